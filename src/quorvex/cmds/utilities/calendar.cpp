// calendar: the exchange's trading days and hours, and the economic, earnings and IPO calendars.
namespace quorvex::cmds::utilities::calendar {
void load() {}
}  // namespace quorvex::cmds::utilities::calendar
