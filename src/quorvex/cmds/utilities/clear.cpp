namespace quorvex::cmds::utilities::clear {
void load() {}
}  // namespace quorvex::cmds::utilities::clear
