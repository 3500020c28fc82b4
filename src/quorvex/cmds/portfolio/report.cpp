// Command: report
//
// Category: Portfolio
//
// The position groups this console's order manager logged from its own fills: for each group
// its positions, its trades with their age, its opening and closing orders and its entry and
// exit levels for a stop percentage; then one summary table over all groups.
//
//   report                every group, stop percentage 10
//   report NVDA AAPL      the groups holding a contract whose underlying symbol is one of these
//   report NVDA 5         the same with a stop percentage of 5 (the last word, when a number)
//
// The command only reads: what it awaits is the qualification of each group's contract id,
// one id after the other, and then the price step of each contract it shows (the order lines
// put their prices on it, 0.25 for an /ES future), before the first group is written. A group whose id no longer qualifies (an expired
// option) is skipped with a warning. A group listed under each of its legs' ids is shown once,
// under the first of them.
#include "quorvex/cmds/portfolio/report.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/records.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/ordermgr.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::portfolio {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;
namespace frame = hobkit::frame;

namespace {

// The algorithm word of the order texts the groups give.
constexpr const char* kAlgo = "LIM";

// A mapping that keeps the order in which its keys were first set; setting a key again replaces
// its value in place.
template <typename V>
class Ordered {
 public:
  V& operator[](std::int64_t key) {
    if (auto it = index_.find(key); it != index_.end()) return items_[it->second].second;
    index_.emplace(key, items_.size());
    items_.emplace_back(key, V{});
    return items_.back().second;
  }
  const V* find(std::int64_t key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<std::int64_t, V>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::int64_t, V>> items_;
  std::unordered_map<std::int64_t, std::size_t> index_;
};

// The last word read as a percentage, when it is a decimal number as Python's float() reads it.
std::optional<double> percentWord(const std::string& word) {
  try {
    return hobkit::dispatch::detail::parseReal(word);
  } catch (const hobkit::dispatch::ArgError&) {
    return std::nullopt;
  }
}

// The leg record of one position of a shown group.
Value legRecord(const host::GroupPosition& p, const ib::Contract& c) {
  Value leg = Value::object();
  leg["symbol"] = c.symbol;
  leg["localSymbol"] = c.localSymbol;
  leg["conId"] = p.key;
  leg["qty"] = p.qty;
  leg["avg_price"] = p.average_price;
  leg["commission"] = p.total_commission;
  return leg;
}

}  // namespace

Value reportRecords(const std::vector<ReportRow>& rows, double stopPct) {
  std::vector<std::string> columns;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (!row.summary.is_object()) throw std::invalid_argument("a group's summary is not a mapping: " + row.summary.dump());
    for (const auto& [column, value] : row.summary.items())
      if (seen.insert(column).second) columns.push_back(column);
  }
  Value records = Value::array();
  for (const auto& row : rows) {
    Value record = Value::object();
    for (const auto& column : columns)
      record[column] = row.summary.contains(column) ? row.summary[column]
                                                    : Value(std::numeric_limits<double>::quiet_NaN());
    record["key"] = row.key;
    record["legs"] = row.legs.is_null() ? Value::array() : row.legs;
    record["stopPct"] = stopPct;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<DArg> IOpOrderReport::argmap() { return {DArg("*symbols", &IOpOrderReport::symbols)}; }

double IOpOrderReport::livePriceFetcher(std::int64_t key) const {
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  const auto keys = state->contractIdsToQuoteKeysMappings();
  const auto it = keys.find(key);
  if (it == keys.end()) return kUnknown;
  const host::ITickerPtr quote = state->quoteState.get(it->second);
  if (!quote) return kUnknown;
  // A bid or ask not yet known is NaN and makes the mid NaN through the arithmetic.
  return (quote->bid() + quote->ask()) / 2.0;
}

boost::asio::awaitable<Value> IOpOrderReport::run() {
  // The last word is the stop percentage when it reads as a number; otherwise it is a symbol.
  if (!symbols.empty()) {
    if (auto pct = percentWord(symbols.back())) {
      stopPct = *pct / 100.0;
      symbols.pop_back();
    }
  }

  const auto groups = state->ordermgr.position_groups();
  if (groups.empty()) {
    log::info("No saved positions to report!");
    co_return Value();
  }

  // Qualify each group's contract id, one at a time; an id that no longer resolves is skipped.
  Ordered<ib::Contract> conIdMap;
  std::vector<std::int64_t> expired;
  for (const auto& [key, group] : groups) {
    std::string why;
    try {
      auto found = co_await state->qualify(ib::ContractById(key));
      if (!found.empty() && found.front()) {
        conIdMap[key] = *found.front();
        continue;
      }
      why = "no contract has this id";
    } catch (const std::exception& e) {
      if (hobkit::blocking::isCancellation(std::current_exception())) throw;
      why = e.what();
    }
    log::warning("Contract {} is expired or unresolvable, skipping: {}", key, why);
    expired.push_back(key);
  }

  if (conIdMap.empty()) {
    log::info("No valid contracts to report (all expired or unresolvable)!");
    co_return Value();
  }
  log::info("Skipped {} expired contracts: {}", expired.size(), pytext::str(Value(expired)));

  const std::set<std::int64_t> expiredSet(expired.begin(), expired.end());
  std::set<std::string> symbolsUpper;
  for (const auto& s : symbols) symbolsUpper.insert(host::upper(s));

  // Groups whose key qualified and, with symbols given, that hold a contract of one of them.
  auto matches = [&](const host::PositionGroup& g) {
    if (symbolsUpper.empty()) return true;
    for (const auto& p : g.positions) {
      const ib::Contract* c = conIdMap.find(p.key);
      if (c && symbolsUpper.contains(host::upper(c->symbol))) return true;
    }
    return false;
  };
  std::vector<std::pair<std::int64_t, host::PositionGroupPtr>> validGroups;
  for (const auto& [key, group] : groups)
    if (!expiredSet.contains(key) && matches(*group)) validGroups.emplace_back(key, group);
  if (validGroups.empty()) {
    log::info("No valid position groups to report!");
    co_return Value();
  }

  // The price step of each contract of the groups to show, asked once per contract before the
  // first group is written: the entry and exit levels go on it.
  std::unordered_map<std::int64_t, ib::PriceGrid> grids;
  for (const auto& [key, group] : validGroups)
    for (const auto& p : group->positions)
      if (const ib::Contract* c = conIdMap.find(p.key); c && !grids.contains(p.key))
        grids[p.key] = co_await state->priceGrid(*c, fmt::format("[key {}] [{}]", group->key, c->localSymbol));
  const host::PriceStepOf stepOf = [&grids](std::int64_t id, double price) {
    const auto it = grids.find(id);
    return it == grids.end() ? 0.0 : it->second.increment(price);
  };

  // Every price of the run takes the decimals of the first contract that qualified.
  const int digits = state->decimals(conIdMap.items().front().second);
  const host::Clock::time_point now = state->clock.now();
  const host::PriceFetcher fetcher = [this](std::int64_t id) { return livePriceFetcher(id); };

  std::set<std::int64_t> topLevelPresented;
  Ordered<Value> summaries;
  Ordered<Value> legsData;
  const double pct = stopPct * 100;
  for (const auto& [key, group] : validGroups) {
    // Shown already, as a leg of an earlier group.
    if (topLevelPresented.contains(key)) continue;

    std::vector<std::string> components;
    std::vector<std::string> details;
    Value legs = Value::array();
    for (const auto& p : group->positions) {
      // A position whose contract did not qualify is passed over, as in the leg list.
      const ib::Contract* c = conIdMap.find(p.key);
      if (!c) continue;
      components.push_back(fmt::format("[{} {}] [qty {}] [avg ${}]", c->secType, c->localSymbol,
                                        pytext::repr(p.qty), pytext::grouped(p.average_price, digits)));
      topLevelPresented.insert(p.key);
      for (const auto& [execId, t] : p.trades) {
        const double age = std::chrono::duration<double>(now - t.timestamp).count();
        details.push_back(fmt::format("\t[key {}] [{}] [ord {}] {} @ ${} ({} ago)", group->key, c->localSymbol,
                                      t.orderid, pytext::grouped(t.qty), pytext::grouped(t.average_price, digits),
                                      host::as_duration(age)));
      }
      legs.push_back(legRecord(p, *c));
    }
    const std::string name = fmt::format("{}", fmt::join(components, " :: "));

    summaries[group->key] = group->summary(stopPct, fetcher);
    legsData[group->key] = std::move(legs);

    log::info("[key {}] [{}]", group->key, name);
    log::info("[key {}] [{}] :: TRADES\n{}", group->key, name, fmt::join(details, "\n"));
    log::info("[key {}] OPEN: {}", group->key, group->open(kAlgo, stepOf));
    log::info("[key {}] CLOSE: {}", group->key, group->close(kAlgo, stepOf));
    log::info("[key {}] ENTR ({} % max incr): {}", group->key, pytext::formatBounded(pct, ">6,.2f"),
              group->start(stopPct, kAlgo, stepOf));
    log::info("[key {}] EXIT ({} % max loss): {}", group->key, pytext::formatBounded(pct, ">6,.2f"),
              group->stop(stopPct, kAlgo, stepOf));
    log::info("[key {}] EXIT ({} % max wins): {}", group->key, pytext::formatBounded(-stopPct * 100, ">6,.2f"),
              group->stop(-stopPct, kAlgo, stepOf));
    log::info("---");
  }

  // The summary table: one row per shown group, columns in the order they first appear.
  std::vector<ReportRow> rows;
  for (const auto& [key, summary] : summaries.items()) {
    const Value* legs = legsData.find(key);
    rows.push_back({key, summary, legs ? *legs : Value::array()});
  }
  Value summaryRows = Value::array();
  std::vector<Value> labels;
  for (const auto& row : rows) {
    summaryRows.push_back(row.summary);
    // A contract id, shown as the id it is (without thousands separators).
    labels.emplace_back(std::to_string(row.key));
  }
  frame::Frame table = frame::Frame::fromRecords(summaryRows);
  table.setLabels(std::move(labels));
  table.bestTypes();
  frame::printFrame(table, "Groups Summary");

  Value records = reportRecords(rows, stopPct);
  Value result = Value::object();
  result["result"]["report"] = std::move(records);
  co_return result;
}

namespace report {
void load() { command<IOpOrderReport>({"report"}, "Show position details and trade history using OrderMgr logged records."); }
}  // namespace report

}  // namespace quorvex::cmds::portfolio
