namespace quorvex::cmds::quotes::earnings {
void load() {}
}  // namespace quorvex::cmds::quotes::earnings
