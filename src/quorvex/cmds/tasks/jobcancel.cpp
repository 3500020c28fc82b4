namespace quorvex::cmds::tasks::jobcancel {
void load() {}
}  // namespace quorvex::cmds::tasks::jobcancel
