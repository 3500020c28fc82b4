namespace quorvex::cmds::quotes::flow_meter {
void load() {}
}  // namespace quorvex::cmds::quotes::flow_meter
