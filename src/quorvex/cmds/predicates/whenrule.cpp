namespace quorvex::cmds::predicates::whenrule {
void load() {}
}  // namespace quorvex::cmds::predicates::whenrule
