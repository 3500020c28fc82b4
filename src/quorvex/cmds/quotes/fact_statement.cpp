namespace quorvex::cmds::quotes::fact_statement {
void load() {}
}  // namespace quorvex::cmds::quotes::fact_statement
