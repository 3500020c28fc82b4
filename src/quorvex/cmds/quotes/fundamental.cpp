// fundamental / fund: one fundamental report of one stock, fetched from the broker and returned
// as the broker's XML text, unparsed. The command table does not load this module; the host
// loads it by name (the console does at start), and from then on it dispatches like any other.
#include "quorvex/cmds/quotes/fundamental.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/broker_client.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace log = hobkit::log;

const std::vector<std::string> VALID_REPORT_TYPES = {"ReportsFinSummary",    "ReportsOwnership", "ReportSnapshot",
                                                     "ReportsFinStatements", "RESC",             "CalendarReport"};

std::vector<DArg> IOpFundamental::argmap() {
  return {
      DArg("symbol", &IOpFundamental::symbol).desc("Stock symbol to fetch fundamental data for"),
      DArg("report_type?", &IOpFundamental::report_type)
          .defaultValue(std::string("ReportSnapshot"))
          .desc(fmt::format("Report type ({})", fmt::join(VALID_REPORT_TYPES, "/"))),
  };
}

void IOpFundamental::checkWords() {
  if (symbol.empty()) throw Failure("No symbol provided", Value{{"error", "No symbol provided"}, {"count", 0}});

  // Checked before anything is built or asked: the names are compared exactly, case included.
  if (std::find(VALID_REPORT_TYPES.begin(), VALID_REPORT_TYPES.end(), report_type) == VALID_REPORT_TYPES.end()) {
    const Value valid(VALID_REPORT_TYPES);
    throw Failure(fmt::format("Invalid report type: {}. Valid types: {}", report_type, hobkit::pytext::str(valid)),
                  Value{{"error", "Invalid report type: " + report_type}, {"valid_types", valid}, {"count", 0}});
  }
}

boost::asio::awaitable<Value> IOpFundamental::run() {

  const ib::Contract wanted = host::contractForName(symbol);
  const std::vector<std::optional<ib::Contract>> contracts = co_await state->qualify(wanted);
  if (contracts.empty() || !contracts.front())
    throw Failure(fmt::format("Could not qualify contract for symbol: {}", symbol),
                  Value{{"error", "Could not qualify contract for " + symbol}, {"count", 0}});

  const ib::Contract contract = *contracts.front();
  if (contract.conId == 0)
    throw Failure(fmt::format("Contract has no conId: {}", ib::describe(contract)),
                  Value{{"error", "Contract has no conId"}, {"count", 0}});

  log::info("[{}] Requesting fundamental data: {}", symbol, report_type);
  std::string data;
  try {
    data = co_await ib->reqFundamentalDataAsync(contract, report_type);
  } catch (const std::exception& e) {
    // A stopped run is no failed request: the cancellation goes on to the console.
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    throw Failure(fmt::format("Error fetching fundamental data: {}", e.what()),
                  Value{{"error", e.what()}, {"symbol", symbol}, {"report_type", report_type}, {"count", 0}});
  }

  log::info("[{}] Received {} bytes of fundamental data", symbol, data.size());
  co_return Value{{"symbol", symbol}, {"report_type", report_type}, {"data", data}, {"count", 1}};
}

namespace fundamental {
void load() {
  command<IOpFundamental>({"fundamental", "fund"}, R"(Fetch fundamental data for a stock from IBKR.

  fundamental SYMBOL [REPORT]   the broker's report as XML text; REPORT is one of
                                ReportsFinSummary (financial summary), ReportsOwnership
                                (ownership structure), ReportSnapshot (financial overview,
                                the default), ReportsFinStatements (financial statements),
                                RESC (analyst estimates), CalendarReport (company calendar).)");
}
}  // namespace fundamental

}  // namespace quorvex::cmds::quotes
