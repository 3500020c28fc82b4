namespace quorvex::cmds::predicates::whenclear {
void load() {}
}  // namespace quorvex::cmds::predicates::whenclear
