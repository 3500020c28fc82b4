namespace quorvex::cmds::utilities::reporter {
void load() {}
}  // namespace quorvex::cmds::utilities::reporter
