namespace quorvex::cmds::utilities::daylevels {
void load() {}
}  // namespace quorvex::cmds::utilities::daylevels
