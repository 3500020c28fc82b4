namespace quorvex::cmds::quotes::kpi_report {
void load() {}
}  // namespace quorvex::cmds::quotes::kpi_report
