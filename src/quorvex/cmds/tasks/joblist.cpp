namespace quorvex::cmds::tasks::joblist {
void load() {}
}  // namespace quorvex::cmds::tasks::joblist
