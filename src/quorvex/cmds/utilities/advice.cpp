namespace quorvex::cmds::utilities::advice {
void load() {}
}  // namespace quorvex::cmds::utilities::advice
