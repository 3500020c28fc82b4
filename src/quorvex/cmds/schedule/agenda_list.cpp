namespace quorvex::cmds::schedule::agenda_list {
void load() {}
}  // namespace quorvex::cmds::schedule::agenda_list
