namespace quorvex::cmds::quotes::sec {
void load() {}
}  // namespace quorvex::cmds::quotes::sec
