#pragma once
// Command: report
//
// Category: Portfolio
//
// The position groups of this console's order manager, with their trades, levels and a
// summary table.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::portfolio {

class IOpOrderReport : public IOp {
 public:
  std::vector<std::string> symbols;
  double stopPct = 0.1;

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;

  // The live mid price of a contract id, NaN while not known.
  double livePriceFetcher(std::int64_t key) const;
};

// One shown group's row of the summary: its key, its summary mapping and its leg records.
struct ReportRow {
  std::int64_t key = 0;
  Value summary;
  Value legs;
};

// The records the run returns, one per row in order: the summary columns in the order in which
// they first appear over all rows (NaN where a row's summary lacks a column), then "key",
// "legs" and "stopPct" (replacing summary columns of those names in place).
Value reportRecords(const std::vector<ReportRow>& rows, double stopPct);

namespace report {
void load();
}

}  // namespace quorvex::cmds::portfolio
