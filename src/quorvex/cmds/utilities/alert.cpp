namespace quorvex::cmds::utilities::alert {
void load() {}
}  // namespace quorvex::cmds::utilities::alert
