#include "quorvex/cmds/portfolio/executions.hpp"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/broker_client.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::portfolio {

namespace log = hobkit::log;
using hobkit::frame::Agg;
using hobkit::frame::col2;
using hobkit::frame::Frame;
using hobkit::frame::isMissing;
using hobkit::frame::NamedAgg;

namespace {

// Keywords among the symbol words (compared upper-cased, as the words arrive).
const std::set<std::string> REFRESH_CHECK{":REFRESH", ":UPDATE", ":U", ":R", ":UPD", ":REF"};
const std::set<std::string> SELF_CHECK{":SELF", ":MINE", ":S", ":M"};

[[maybe_unused]] bool disjoint(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& w : a)
    if (b.contains(w)) return false;
  return true;
}

// Takes every word of `keywords` out of `words`; true when at least one was there.
bool takeKeywords(std::set<std::string>& words, const std::set<std::string>& keywords) {
  bool found = false;
  for (const auto& k : keywords) found = words.erase(k) > 0 || found;
  return found;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A cell as a floating number; anything that is not a number (a missing cell) is NaN.
double num(const Value& v) { return v.is_number() ? v.get<double>() : kNaN; }

// Order and client ids as shown: empty for 0 (not set), else the decimal text.
Value idText(const Value& v) {
  if (!v.is_number()) return v;
  const std::int64_t id = v.is_number_integer() ? v.get<std::int64_t>() : static_cast<std::int64_t>(v.get<double>());
  return id == 0 ? std::string() : std::to_string(id);
}

// Replaces every cell of `column` with the price text of its number (NaN when missing).
void priceTexts(Frame& df, const std::string& column) {
  std::vector<Value> cells;
  cells.reserve(df.size());
  for (std::size_t r = 0; r < df.size(); ++r) cells.emplace_back(host::fmtPrice(num(df.at(r, column))));
  df.setColumn(column, std::move(cells));
}

// The date ("%Y-%m-%d") and time of day ("%H:%M:%S") of an instant on the wall clock of `zone`.
std::pair<std::string, std::string> zonedTexts(hobkit::frame::TimePoint t, const date::time_zone* zone) {
  const auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(t));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{local - day};
  return {fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day())),
          fmt::format("{:02}:{:02}:{:02}", tod.hours().count(), tod.minutes().count(), tod.seconds().count())};
}

// A table of some columns of `df`, labels kept.
Frame columnsOf(const Frame& df, const std::vector<std::string>& columns) {
  Frame out(std::vector<std::string>{});
  for (const auto& c : columns) out.setColumn(c, df.column(c));
  out.setLabels(df.labels());
  return out;
}

// The columns of the executions table as shown and returned, in order.
const std::vector<std::string> kShownColumns{
    "clientId", "secType", "conId",      "symbol",   "conDate",     "right",    "strike",
    "date",     "exchange", "tradingClass", "localSymbol", "time",  "orderId",  "side",
    "shares",   "cumQty",   "price",     "total",    "realizedPNL", "RPNL_each", "commission",
    "c_each",   "c_pct",    "c_pct_RPNL", "dayProfit"};

// The profit aggregation of a group of fills: realized profit, distinct orders, fills, winning
// and losing fills, and distinct opening and closing orders.
const std::vector<NamedAgg>& profitAggs() {
  static const std::vector<NamedAgg> aggs{
      {"realizedPNL", Agg::Sum, "sum"},   {"orderId", Agg::NUnique, "orders"},
      {"orderId", Agg::Count, "executions"}, {"profit", Agg::Count, "count"},
      {"loss", Agg::Count, "count"},      {"opening", Agg::NUnique, "nunique"},
      {"closing", Agg::NUnique, "nunique"}};
  return aggs;
}

// The fills by trading day, ready for the profit tables: the rows labelled by their instant,
// with the profit, loss, opening, closing and trading_day columns, and the rows of each trading
// day ("%Y-%m-%d") in ascending order of the day.
struct TradingDays {
  Frame rows;
  std::map<std::string, std::vector<std::size_t>> days;
};

TradingDays prepareTradingDays(Frame rows) {
  rows.setLabels(rows.column("timestamp"));
  std::vector<Value> profit, loss, opening, closing, tradingDay;
  const std::size_t n = rows.size();
  profit.reserve(n), loss.reserve(n), opening.reserve(n), closing.reserve(n), tradingDay.reserve(n);
  TradingDays out;
  for (std::size_t r = 0; r < n; ++r) {
    const Value& pnlCell = rows.at(r, "realizedPNL");
    const double pnl = num(pnlCell);
    const Value& order = rows.at(r, "orderId");
    profit.push_back(pnl > 0 ? pnlCell : Value());
    loss.push_back(pnl < 0 ? pnlCell : Value());
    // NaN compares unequal to 0, so a fill without a known profit counts as closing.
    opening.push_back(pnl == 0 ? order : Value());
    closing.push_back(pnl != 0 ? order : Value());
    const auto day = assign_trading_day(hobkit::frame::cellTime(rows.at(r, "timestamp")));
    std::string dayText = date::format("%Y-%m-%d", day);
    out.days[dayText].push_back(r);
    tradingDay.emplace_back(std::move(dayText));
  }
  rows.setColumn("profit", std::move(profit));
  rows.setColumn("loss", std::move(loss));
  rows.setColumn("opening", std::move(opening));
  rows.setColumn("closing", std::move(closing));
  rows.setColumn("trading_day", std::move(tradingDay));
  out.rows = std::move(rows);
  return out;
}

// Prints the profit per half hour of each trading day, earliest day first, then the profit per
// trading day.
void printTradingDays(const TradingDays& td, const date::time_zone* zone, const std::string& suffix) {
  const std::string pnlSum = col2("realizedPNL", "sum");
  const std::vector<std::string> counts{col2("orderId", "orders"), col2("orderId", "executions"),
                                        col2("profit", "count"),   col2("loss", "count"),
                                        col2("opening", "nunique"), col2("closing", "nunique")};

  Frame summary = td.rows.groupBy({"trading_day"}, profitAggs());
  summary.setLabels(summary.column("trading_day"));
  summary.dropColumn("trading_day");

  for (const auto& [day, rowsOfDay] : td.days) {
    Frame dayProfit = td.rows.take(rowsOfDay).resample("timestamp", std::chrono::minutes{30}, zone, profitAggs());
    const std::string running = col2("dayProfit", "");
    dayProfit.setColumn(running, dayProfit.cumsum(pnlSum));
    priceTexts(dayProfit, pnlSum);
    priceTexts(dayProfit, running);
    Value sumRow = Value::object();
    for (const auto& c : counts) sumRow[c] = static_cast<std::int64_t>(std::llround(dayProfit.sum(c)));
    dayProfit.addRowSafe("sum", sumRow);
    dayProfit.bestTypes();
    hobkit::frame::printFrame(dayProfit, "Profit by Half Hour for Trading Day " + day + suffix);
  }

  const std::string total = col2("totalProfit", "");
  summary.setColumn(total, summary.column(pnlSum));
  priceTexts(summary, pnlSum);
  priceTexts(summary, total);
  summary.bestTypes();
  hobkit::frame::printFrame(summary, "Profit by Trading Day" + suffix);
}

// One row per complete order (order id, side, local symbol): first date, first and last fill
// time, mean price, sums, mean commission per share, duration and commission share.
Frame byCompleteOrder(const Frame& df) {
  Frame g = df.groupBy({"orderId", "side", "localSymbol"},
                       {{"date", Agg::Min, "min"},
                        {"time", Agg::Min, "start"},
                        {"time", Agg::Max, "finish"},
                        {"price", Agg::Mean, "mean"},
                        {"shares", Agg::Sum, "sum"},
                        {"total", Agg::Sum, "sum"},
                        {"commission", Agg::Sum, "sum"},
                        {"c_each", Agg::Mean, "mean"},
                        {"timestamp", Agg::Min, "first"},
                        {"timestamp", Agg::Max, "last"}});
  const std::string first = col2("timestamp", "first"), last = col2("timestamp", "last");
  const std::string totalSum = col2("total", "sum"), commissionSum = col2("commission", "sum");
  std::vector<Value> duration, share;
  duration.reserve(g.size()), share.reserve(g.size());
  for (std::size_t r = 0; r < g.size(); ++r) {
    // From the instants, not the clock texts: an order filled across midnight (or over several
    // days) still gets its true length. Whole seconds, as the start and finish texts show them.
    using std::chrono::floor;
    using std::chrono::seconds;
    const auto from = floor<seconds>(hobkit::frame::cellTime(g.at(r, first)));
    const auto to = floor<seconds>(hobkit::frame::cellTime(g.at(r, last)));
    duration.emplace_back(static_cast<std::int64_t>((to - from).count()));
    const double c = num(g.at(r, commissionSum));
    share.emplace_back(c / (num(g.at(r, totalSum)) + c));
  }
  g.dropColumn(first);
  g.dropColumn(last);
  g.setColumn(col2("duration", ""), std::move(duration));
  g.setColumn(col2("c_pct", ""), std::move(share));
  for (const auto& c : {col2("price", "mean"), col2("shares", "sum"), totalSum, commissionSum, col2("c_each", "mean")})
    priceTexts(g, c);
  return g;
}

}  // namespace

std::chrono::sys_days assign_trading_day(std::chrono::system_clock::time_point t) {
  const auto local = host::Clock::eastern()->to_local(t);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::sys_days date{day.time_since_epoch()};
  return local - day >= std::chrono::hours{18} ? date + std::chrono::days{1} : date;
}

std::vector<DArg> IOpExecutions::argmap() {
  return {DArg("*symbols", &IOpExecutions::symbols)
              .convert([](const hobkit::dispatch::Words& words) {
                std::set<std::string> out;
                for (const auto& w : words) out.insert(host::upper(w));
                return out;
              })
              .desc("Optional symbols to filter for in result listings")};
}

boost::asio::awaitable<Value> IOpExecutions::run() {
  assert(disjoint(REFRESH_CHECK, SELF_CHECK) && "There are conflicting keywords in REFRESH_CHECK vs SELF_CHECK?");
  if (takeKeywords(symbols, REFRESH_CHECK)) co_await state->loadExecutions();
  const std::vector<ib::FillRecord> fills = ib->fills();
  std::optional<int> own;
  if (takeKeywords(symbols, SELF_CHECK)) own = state->clientId;
  co_return executions::report(fills, symbols, own, host::USE_TZ());
}

namespace executions {

Value report(const std::vector<ib::FillRecord>& fills, const std::set<std::string>& symbols,
             std::optional<int> ownClient, const date::time_zone* zone) {
  // One table per kind of record; fill i is row i of each.
  Value contracts = Value::array(), execs = Value::array(), commissions = Value::array();
  for (const auto& f : fills) {
    contracts.push_back(ib::toValue(f.contract));
    execs.push_back(ib::toValue(f.execution));
    commissions.push_back(ib::toValue(f.commissionReport));
  }
  // Of each record only the fields that are shown or computed with go on; a field that an
  // earlier record has too (the execution's exchange, the commission report's execId and
  // currency) would be dropped by the join anyway.
  const std::vector<std::string> contractFields{"conId", "symbol", "secType", "lastTradeDateOrContractMonth",
                                                "strike", "right", "multiplier", "exchange", "localSymbol",
                                                "tradingClass"};
  const std::vector<std::string> executionFields{"time", "side", "shares", "price", "clientId",
                                                 "orderId", "cumQty", "avgPrice"};
  const std::vector<std::string> commissionFields{"commission", "realizedPNL"};
  std::vector<Frame> parts;
  for (const auto& [name, records, fields] :
       {std::tuple<const char*, const Value*, const std::vector<std::string>*>{"Contracts", &contracts, &contractFields},
        {"Executions", &execs, &executionFields},
        {"Commissions", &commissions, &commissionFields}}) {
    if (records->empty()) {
      log::info("No {}", name);
      continue;
    }
    parts.push_back(Frame::fromRecords(*records));
    parts.back().select(*fields);
  }
  if (parts.empty()) return Value();

  // Side by side; a field name in several records keeps the contract's, then the execution's.
  Frame df = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) df.joinByLabel(parts[i]);

  // The execution time as an instant (its text form does not sort when some times carry
  // fractions of a second); a fill without a time stays missing until it is shown.
  std::vector<Value> instants;
  instants.reserve(fills.size());
  for (const auto& f : fills)
    instants.push_back(f.execution.time == ib::Time{} ? Value() : hobkit::frame::timeCell(f.execution.time));
  df.setColumn("time", std::move(instants));
  df.sortBy(std::vector<std::string>{"time", "clientId"});

  if (ownClient)
    df = df.filter([&df, id = *ownClient](std::size_t r) {
      const Value& c = df.at(r, "clientId");
      return c.is_number() && c.get<std::int64_t>() == id;
    });
  if (!symbols.empty())
    df = df.filter([&df, &symbols](std::size_t r) {
      const Value& s = df.at(r, "symbol");
      return s.is_string() && symbols.contains(s.get<std::string>()) && !isMissing(df.at(r, "conId"));
    });
  if (df.empty()) {
    log::info("[{}] No execution history found!", fmt::join(symbols, " "));
    return false;
  }

  const std::size_t n = df.size();
  // Date and time of day in the display zone; the instant stays as `timestamp`.
  {
    std::vector<Value> stamps, dates, times;
    stamps.reserve(n), dates.reserve(n), times.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      const Value& t = df.at(r, "time");
      if (isMissing(t))
        throw std::invalid_argument(
            fmt::format("executions: fill {} has no execution time", hobkit::frame::cellText(df.label(r))));
      auto [dateText, timeText] = zonedTexts(hobkit::frame::cellTime(t), zone);
      stamps.push_back(t);
      dates.emplace_back(std::move(dateText));
      times.emplace_back(std::move(timeText));
    }
    df.setColumn("timestamp", std::move(stamps));
    df.setColumn("date", std::move(dates));
    df.setColumn("time", std::move(times));
  }

  // Money columns of each fill. Divisions by 0 give infinities or NaN, shown like any number.
  {
    std::vector<Value> multiplier = df.column("multiplier");
    for (auto& m : multiplier)
      if (isMissing(m) || (m.is_string() && m.get<std::string>().empty())) m = 1.0;
    df.setColumn("multiplier", std::move(multiplier));
    df.toNumbers("multiplier");

    std::vector<Value> cEach, clientIds, orderIds, total, rpnlEach, cPct, cPctRpnl;
    for (auto* v : {&cEach, &clientIds, &orderIds, &total, &rpnlEach, &cPct, &cPctRpnl}) v->reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      const double commission = num(df.at(r, "commission"));
      const double shares = num(df.at(r, "shares"));
      const double pnl = num(df.at(r, "realizedPNL"));
      // The average price of the execution, rounded to cents before the multiplier.
      const double value = hobkit::pytext::round(shares * num(df.at(r, "avgPrice")), 2) * num(df.at(r, "multiplier"));
      cEach.emplace_back(commission / shares);
      clientIds.push_back(idText(df.at(r, "clientId")));
      orderIds.push_back(idText(df.at(r, "orderId")));
      total.emplace_back(value);
      rpnlEach.emplace_back(pnl / shares);
      cPct.emplace_back(commission / (value + commission));
      cPctRpnl.emplace_back((commission * 2) / (pnl + commission * 2));
    }
    df.setColumn("c_each", std::move(cEach));
    df.setColumn("clientId", std::move(clientIds));
    df.setColumn("orderId", std::move(orderIds));
    df.setColumn("total", std::move(total));
    // Not reset per trading day: the running sum over every fill shown.
    df.setColumn("dayProfit", df.cumsum("realizedPNL"));
    df.setColumn("RPNL_each", std::move(rpnlEach));
    df.setColumn("c_pct", std::move(cPct));
    df.setColumn("c_pct_RPNL", std::move(cPctRpnl));
  }

  Frame byTrade = byCompleteOrder(df);
  Frame byTime = columnsOf(df, {"timestamp", "orderId", "realizedPNL"});

  // Summary rows: sums over all, bought and sold fills, the sold-minus-bought row, and the
  // median and mean over every row present when each is added.
  {
    const std::vector<std::string> summed{"shares", "price", "commission", "total"};
    auto sums = [&summed](const Frame& f) {
      Value row = Value::object();
      for (const auto& c : summed) row[c] = f.sum(c);
      return row;
    };
    const Frame sided = columnsOf(df, {"side", "shares", "price", "commission", "total"});
    auto ofSide = [&sided](const char* side) {
      return sided.filter([&sided, side](std::size_t r) {
        const Value& s = sided.at(r, "side");
        return s.is_string() && s.get<std::string>() == side;
      });
    };
    const Value all = sums(df), bought = sums(ofSide("BOT")), sold = sums(ofSide("SLD"));
    df.addRowSafe("sum", all);
    df.addRowSafe("sum-buy", bought);
    df.addRowSafe("sum-sell", sold);
    Value profit = Value::object();
    profit["total"] = sold["total"].get<double>() - bought["total"].get<double>();
    profit["price"] = sold["price"].get<double>() - bought["price"].get<double>();
    df.addRowSafe("profit", profit);
    for (const char* stat : {"med", "mean"}) {
      Value row = Value::object();
      for (const char* c : {"c_each", "shares", "price"})
        row[c] = std::string_view(stat) == "med" ? df.median(c) : df.mean(c);
      df.addRowSafe(stat, row);
    }
  }

  // The table as shown and returned: price texts, -1 for a missing contract id, empty text for
  // every other missing cell.
  for (const char* c : {"c_each", "shares", "price", "commission", "realizedPNL", "RPNL_each", "total", "dayProfit",
                        "c_pct", "c_pct_RPNL"})
    priceTexts(df, c);
  df.renameColumn("lastTradeDateOrContractMonth", "conDate");
  df.select(kShownColumns);
  for (const auto& column : kShownColumns) {
    std::vector<Value> cells = df.column(column);
    const Value blank = column == "conId" ? Value(std::int64_t{-1}) : Value(std::string());
    for (auto& v : cells)
      if (isMissing(v)) v = blank;
    df.setColumn(column, std::move(cells));
  }

  const TradingDays tradingDays = prepareTradingDays(std::move(byTime));

  std::string suffix;
  if (!symbols.empty()) suffix = fmt::format(" Filtered for: {}", fmt::join(symbols, ", "));

  // The result holds the cells as they are; only the printed table gets the display types.
  Value result = df.toRecords();
  df.bestTypes();
  hobkit::frame::printFrame(df, "Execution Summary" + suffix);
  printTradingDays(tradingDays, zone, suffix);
  byTrade.sortBy(std::vector<std::string>{col2("date", "min"), col2("time", "start"), "orderId", "localSymbol"});
  byTrade.bestTypes();
  hobkit::frame::printFrame(byTrade, "Execution Summary by Complete Order" + suffix);

  return result;
}

void load() { command<IOpExecutions>({"executions"}, "Display all executions (fills) for the current day with commissions and PnL."); }

}  // namespace executions

}  // namespace quorvex::cmds::portfolio
