namespace quorvex::cmds::utilities::math {
void load() {}
}  // namespace quorvex::cmds::utilities::math
