namespace quorvex::cmds::utilities::reconnect {
void load() {}
}  // namespace quorvex::cmds::utilities::reconnect
