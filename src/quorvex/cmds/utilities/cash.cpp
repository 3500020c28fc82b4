// Command: cash
//
// Category: Utilities
//
// The account's available funds and net liquidation value at three margin levels (cash,
// overnight at 2x, day at 4x), each in full and reduced by the buffer factor 1.1, printed as a
// table of dollar amounts and returned unrounded. A value not yet known (NaN) shows as "$nan";
// a tag the account values do not hold at all ends the run before anything is printed.
#include "quorvex/cmds/utilities/cash.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hobkit/frame.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace pytext = hobkit::pytext;
namespace frame = hobkit::frame;

namespace {

constexpr double kBuffer = 1.1;

// An account value by tag, as the host holds it; a tag not held, or a value that is no number,
// is an error naming the tag.
const Value& accountValue(const Value& status, const char* tag) {
  if (!status.is_object() || !status.contains(tag))
    throw std::out_of_range(fmt::format("account value '{}' is not known: the account has not reported it", tag));
  const Value& v = status[tag];
  if (!v.is_number()) throw std::invalid_argument(fmt::format("account value '{}' is not a number: {}", tag, v.dump()));
  return v;
}

// One row of amounts, in the columns Cash, Overnight, Day.
using Row = std::array<Value, 3>;

// The account value and its exact multiples (whole when the value is whole), and the same
// divided by the buffer; each product is formed before it is divided.
std::pair<Row, Row> levels(const Value& x) {
  Row full;
  if (x.is_number_integer()) {
    const auto n = x.get<std::int64_t>();
    full = {Value(n), Value(n * 2), Value(n * 4)};
  } else {
    const double d = x.get<double>();
    full = {Value(d), Value(d * 2), Value(d * 4)};
  }
  Row buffer;
  for (std::size_t i = 0; i < full.size(); ++i) buffer[i] = full[i].get<double>() / kBuffer;
  return {full, buffer};
}

// A table cell: dollars with thousands commas and two decimals ("$-1,234.50", "$nan").
std::string dollars(const Value& amount) { return "$" + pytext::format(amount.get<double>(), ",.2f"); }

}  // namespace

boost::asio::awaitable<Value> IOpCash::run() {
  const Value& status = state->accountStatus;
  const auto [availFull, availBuffer] = levels(accountValue(status, "AvailableFunds"));
  const auto [netFull, netBuffer] = levels(accountValue(status, "NetLiquidation"));

  const std::vector<std::pair<const char*, Row>> result{
      {"Avail Full", availFull}, {"Avail Buffer", availBuffer}, {"Net Full", netFull}, {"Net Buffer", netBuffer}};
  frame::Frame table({"Cash", "Overnight", "Day"});
  for (const auto& [label, row] : result) {
    Value cells = Value::object();
    cells["Cash"] = dollars(row[0]);
    cells["Overnight"] = dollars(row[1]);
    cells["Day"] = dollars(row[2]);
    table.addRow(cells, Value(label));
  }
  frame::printFrame(table, "");

  Value out = Value::object();
  out["available_funds"] = accountValue(status, "AvailableFunds");
  out["net_liquidation"] = accountValue(status, "NetLiquidation");
  out["cash"] = Value{{"available_full", availFull[0]}, {"available_overnight", availFull[1]},
                      {"available_day", availFull[2]},  {"buffer_full", availBuffer[0]},
                      {"buffer_overnight", availBuffer[1]}, {"buffer_day", availBuffer[2]}};
  out["net"] = Value{{"net_full", netFull[0]},           {"net_overnight", netFull[1]},
                     {"net_day", netFull[2]},             {"buffer_full", netBuffer[0]},
                     {"buffer_overnight", netBuffer[1]}, {"buffer_day", netBuffer[2]}};
  co_return out;
}

namespace cash {
void load() { command<IOpCash>({"cash"}, "Display cash and buying power projections."); }
}  // namespace cash

}  // namespace quorvex::cmds::utilities
