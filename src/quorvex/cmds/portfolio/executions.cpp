#include "quorvex/cmds/portfolio/executions.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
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
namespace frame = hobkit::frame;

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

// A cell as a floating number; anything that is not a number (a missing cell) is NaN.
double num(const Value& v) { return v.is_number() ? v.get<double>() : frame::kNaN; }

// Order and client ids as shown: empty for 0 (not set), else the decimal text.
Value orderIdText(const Value& v) {
  if (!v.is_number()) return v;
  const std::int64_t id = v.is_number_integer() ? v.get<std::int64_t>() : static_cast<std::int64_t>(v.get<double>());
  return id == 0 ? std::string() : std::to_string(id);
}

// Replaces every cell of `column` with the price text of its number (NaN when missing).
void priceTexts(frame::Frame& df, const std::string& column) {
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

// The columns of the executions table as shown and returned, in order.
const std::vector<std::string> kShownColumns{
    "clientId", "secType", "conId",      "symbol",   "conDate",     "right",    "strike",
    "date",     "exchange", "tradingClass", "localSymbol", "time",  "orderId",  "side",
    "shares",   "cumQty",   "price",     "total",    "realizedPNL", "RPNL_each", "commission",
    "c_each",   "c_pct",    "c_pct_RPNL", "dayProfit"};

// The profit aggregation of a group of fills: realized profit, distinct orders, fills, winning
// and losing fills, and distinct opening and closing orders.
const std::vector<frame::NamedAgg>& profitAggs() {
  static const std::vector<frame::NamedAgg> aggs{
      {"realizedPNL", frame::Agg::Sum, "sum"},      {"orderId", frame::Agg::NUnique, "orders"},
      {"orderId", frame::Agg::Count, "executions"}, {"profit", frame::Agg::Count, "count"},
      {"loss", frame::Agg::Count, "count"},         {"opening", frame::Agg::NUnique, "nunique"},
      {"closing", frame::Agg::NUnique, "nunique"}};
  return aggs;
}

// The fills by trading day, ready for the profit tables: the rows labelled by their instant,
// with the profit, loss, opening, closing and trading_day columns, and the rows of each trading
// day ("%Y-%m-%d") in ascending order of the day.
struct TradingDays {
  frame::Frame rows;
  std::map<std::string, std::vector<std::size_t>> days;
};

// From the fills' instants, order ids (as shown) and realized profits, in table order.
TradingDays prepareTradingDays(std::vector<Value> stamps, std::vector<Value> orderIds, std::vector<Value> profits) {
  std::vector<Value> profit, loss, opening, closing, tradingDay;
  const std::size_t n = stamps.size();
  profit.reserve(n), loss.reserve(n), opening.reserve(n), closing.reserve(n), tradingDay.reserve(n);
  TradingDays out;
  // The day's text and rows are looked up again only when the day changes from the row before.
  std::optional<std::chrono::sys_days> lastDay;
  std::string dayText;
  std::vector<std::size_t>* dayRows = nullptr;
  for (std::size_t r = 0; r < n; ++r) {
    const Value& pnlCell = profits[r];
    const double pnl = num(pnlCell);
    const Value& order = orderIds[r];
    profit.push_back(pnl > 0 ? pnlCell : Value());
    loss.push_back(pnl < 0 ? pnlCell : Value());
    // NaN compares unequal to 0, so a fill without a known profit counts as closing.
    opening.push_back(pnl == 0 ? order : Value());
    closing.push_back(pnl != 0 ? order : Value());
    const auto day = assign_trading_day(hobkit::frame::cellTime(stamps[r]));
    if (!lastDay || *lastDay != day) {
      lastDay = day;
      dayText = date::format("%Y-%m-%d", day);
      dayRows = &out.days[dayText];
    }
    dayRows->push_back(r);
    tradingDay.emplace_back(dayText);
  }
  frame::Frame& rows = out.rows;
  rows.setColumn("timestamp", stamps);
  rows.setColumn("orderId", std::move(orderIds));
  rows.setColumn("realizedPNL", std::move(profits));
  rows.setLabels(std::move(stamps));
  rows.setColumn("profit", std::move(profit));
  rows.setColumn("loss", std::move(loss));
  rows.setColumn("opening", std::move(opening));
  rows.setColumn("closing", std::move(closing));
  rows.setColumn("trading_day", std::move(tradingDay));
  return out;
}

// Prints the profit per half hour of each trading day, earliest day first, then the profit per
// trading day.
void printTradingDays(const TradingDays& td, const date::time_zone* zone, const std::string& suffix) {
  const std::string pnlSum = frame::col2("realizedPNL", "sum");
  const std::vector<std::string> counts{frame::col2("orderId", "orders"),  frame::col2("orderId", "executions"),
                                        frame::col2("profit", "count"),    frame::col2("loss", "count"),
                                        frame::col2("opening", "nunique"), frame::col2("closing", "nunique")};

  frame::Frame summary = td.rows.groupBy({"trading_day"}, profitAggs());
  summary.setLabels(summary.column("trading_day"));
  summary.dropColumn("trading_day");

  for (const auto& [day, rowsOfDay] : td.days) {
    frame::Frame dayProfit =
        td.rows.take(rowsOfDay).resample("timestamp", std::chrono::minutes{30}, zone, profitAggs());
    const std::string running = frame::col2("dayProfit", "");
    dayProfit.setColumn(running, dayProfit.cumsum(pnlSum));
    priceTexts(dayProfit, pnlSum);
    priceTexts(dayProfit, running);
    Value sumRow = Value::object();
    for (const auto& c : counts) sumRow[c] = static_cast<std::int64_t>(std::llround(dayProfit.sum(c)));
    dayProfit.addRowSafe("sum", sumRow);
    dayProfit.bestTypes();
    hobkit::frame::printFrame(dayProfit, "Profit by Half Hour for Trading Day " + day + suffix);
  }

  const std::string total = frame::col2("totalProfit", "");
  summary.setColumn(total, summary.column(pnlSum));
  priceTexts(summary, pnlSum);
  priceTexts(summary, total);
  summary.bestTypes();
  hobkit::frame::printFrame(summary, "Profit by Trading Day" + suffix);
}

// One row per complete order (order id, side, local symbol): first date, first and last fill
// time, mean price, sums, mean commission per share, duration and commission share.
frame::Frame byCompleteOrder(const frame::Frame& df) {
  frame::Frame g = df.groupBy({"orderId", "side", "localSymbol"},
                              {{"date", frame::Agg::Min, "min"},
                               {"time", frame::Agg::Min, "start"},
                               {"time", frame::Agg::Max, "finish"},
                               {"price", frame::Agg::Mean, "mean"},
                               {"shares", frame::Agg::Sum, "sum"},
                               {"total", frame::Agg::Sum, "sum"},
                               {"commission", frame::Agg::Sum, "sum"},
                               {"c_each", frame::Agg::Mean, "mean"},
                               {"timestamp", frame::Agg::Min, "first"},
                               {"timestamp", frame::Agg::Max, "last"}});
  const std::string first = frame::col2("timestamp", "first"), last = frame::col2("timestamp", "last");
  const std::string totalSum = frame::col2("total", "sum"), commissionSum = frame::col2("commission", "sum");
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
  g.setColumn(frame::col2("duration", ""), std::move(duration));
  g.setColumn(frame::col2("c_pct", ""), std::move(share));
  for (const auto& c : {frame::col2("price", "mean"), frame::col2("shares", "sum"), totalSum, commissionSum,
                        frame::col2("c_each", "mean")})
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
  if (fills.empty()) {
    for (const char* name : {"Contracts", "Executions", "Commissions"}) log::info("No {}", name);
    return Value();
  }

  // The fills in table order: by execution time (a fill without a time last), then client id,
  // equal keys in their order among the fills. The keys compare as floating numbers, as the
  // table's cells would. Fill i keeps i as its row label.
  const std::size_t all = fills.size();
  std::vector<double> timeKey(all), clientKey(all);
  std::vector<bool> timed(all);
  for (std::size_t i = 0; i < all; ++i) {
    const auto& e = fills[i].execution;
    timed[i] = e.time != ib::Time{};
    timeKey[i] = static_cast<double>(hobkit::frame::timeCell(e.time).get<std::int64_t>());
    clientKey[i] = static_cast<double>(e.clientId);
  }
  std::vector<std::size_t> order;
  order.reserve(all);
  for (std::size_t i = 0; i < all; ++i) {
    const auto& f = fills[i];
    if (ownClient && static_cast<std::int64_t>(f.execution.clientId) != *ownClient) continue;
    // A contract id is always present, so only the symbol decides.
    if (!symbols.empty() && !symbols.contains(f.contract.symbol)) continue;
    order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (timed[a] != timed[b]) return static_cast<bool>(timed[a]);
    if (timed[a] && timeKey[a] != timeKey[b]) return timeKey[a] < timeKey[b];
    return clientKey[a] < clientKey[b];
  });
  if (order.empty()) {
    log::info("[{}] No execution history found!", fmt::join(symbols, " "));
    return false;
  }
  for (std::size_t i : order)
    if (!timed[i])
      throw std::invalid_argument(fmt::format("executions: fill {} has no execution time",
                                              hobkit::frame::cellText(Value(i))));

  const std::size_t n = order.size();
  std::vector<Value> labels;
  labels.reserve(n + 6);
  for (std::size_t i : order) labels.emplace_back(i);

  // The contract multiplier, 1 when not given; any other text is read as Python's float() reads
  // it, a text that is no number failing the run.
  std::vector<double> multiplier(n, 1.0);
  if (std::any_of(order.begin(), order.end(), [&](std::size_t i) { return !fills[i].contract.multiplier.empty(); })) {
    std::vector<Value> cells;
    cells.reserve(n);
    for (std::size_t i : order) {
      const std::string& m = fills[i].contract.multiplier;
      cells.push_back(m.empty() ? Value(1.0) : Value(m));
    }
    frame::Frame m;
    m.setColumn("multiplier", std::move(cells));
    m.setLabels(labels);
    m.toNumbers("multiplier");
    for (std::size_t r = 0; r < n; ++r) multiplier[r] = m.at(r, "multiplier").get<double>();
  }

  // The numbers of each fill. Divisions by 0 give infinities or NaN, shown like any number.
  std::vector<double> shares(n), price(n), commission(n), pnl(n), total(n), cEach(n);
  std::vector<Value> stamps, dates, times, orderIds;
  for (auto* v : {&stamps, &dates, &times, &orderIds}) v->reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto& f = fills[order[r]];
    // Date and time of day in the display zone; the instant stays as the timestamp.
    auto [dateText, timeText] = zonedTexts(f.execution.time, zone);
    stamps.push_back(hobkit::frame::timeCell(f.execution.time));
    dates.emplace_back(std::move(dateText));
    times.emplace_back(std::move(timeText));
    orderIds.push_back(orderIdText(Value(f.execution.orderId)));
    shares[r] = f.execution.shares;
    price[r] = f.execution.price;
    commission[r] = f.commissionReport.commission;
    pnl[r] = f.commissionReport.realizedPNL;
    // The average price of the execution, rounded to cents before the multiplier.
    total[r] = hobkit::pytext::round(shares[r] * f.execution.avgPrice, 2) * multiplier[r];
    cEach[r] = commission[r] / shares[r];
  }

  // One row per complete order, from the fills' own numbers.
  frame::Frame byTrade;
  {
    frame::Frame src;
    auto numbers = [](const std::vector<double>& xs) { return std::vector<Value>(xs.begin(), xs.end()); };
    auto texts = [&](auto field) {
      std::vector<Value> cells;
      cells.reserve(n);
      for (std::size_t i : order) cells.emplace_back(field(fills[i]));
      return cells;
    };
    src.setColumn("orderId", orderIds);
    src.setColumn("side", texts([](const ib::FillRecord& f) -> const std::string& { return f.execution.side; }));
    src.setColumn("localSymbol",
                  texts([](const ib::FillRecord& f) -> const std::string& { return f.contract.localSymbol; }));
    src.setColumn("date", dates);
    src.setColumn("time", times);
    src.setColumn("price", numbers(price));
    src.setColumn("shares", numbers(shares));
    src.setColumn("total", numbers(total));
    src.setColumn("commission", numbers(commission));
    src.setColumn("c_each", numbers(cEach));
    src.setColumn("timestamp", stamps);
    byTrade = byCompleteOrder(src);
  }

  // The fills by trading day, from their instants, order ids and profits.
  TradingDays tradingDays;
  {
    std::vector<Value> profits;
    profits.reserve(n);
    for (double x : pnl) profits.emplace_back(x);
    tradingDays = prepareTradingDays(std::move(stamps), orderIds, std::move(profits));
  }

  // Summary rows: sums over all, bought and sold fills, the sold-minus-bought row, and the
  // median and mean over every row present when each is added. Sums, medians and means take
  // the cells that are not NaN, in row order.
  struct Sums {
    double shares = 0, price = 0, commission = 0, total = 0;
  };
  auto addPresent = [](double& to, double x) {
    if (!std::isnan(x)) to += x;
  };
  Sums sumAll, sumBuy, sumSell;
  for (std::size_t r = 0; r < n; ++r) {
    const std::string& side = fills[order[r]].execution.side;
    Sums* sided = side == "BOT" ? &sumBuy : side == "SLD" ? &sumSell : nullptr;
    for (Sums* s : {&sumAll, sided}) {
      if (!s) continue;
      addPresent(s->shares, shares[r]);
      addPresent(s->price, price[r]);
      addPresent(s->commission, commission[r]);
      addPresent(s->total, total[r]);
    }
  }
  const double profitTotal = sumSell.total - sumBuy.total, profitPrice = sumSell.price - sumBuy.price;
  // The cells of c_each, shares and price in the rows so far, and the median and mean rows.
  std::vector<double> cEachCells = cEach, shareCells = shares, priceCells = price;
  for (const Sums* s : {&sumAll, &sumBuy, &sumSell}) {
    shareCells.push_back(s->shares);
    priceCells.push_back(s->price);
  }
  priceCells.push_back(profitPrice);
  auto present = [](const std::vector<double>& xs) {
    std::vector<double> out;
    out.reserve(xs.size());
    for (double x : xs)
      if (!std::isnan(x)) out.push_back(x);
    return out;
  };
  auto median = [&](const std::vector<double>& xs) { return frame::medianOf(present(xs)); };
  auto mean = [&](const std::vector<double>& xs) { return frame::meanOf(present(xs)); };
  const double medEach = median(cEachCells), medShares = median(shareCells), medPrice = median(priceCells);
  cEachCells.push_back(medEach), shareCells.push_back(medShares), priceCells.push_back(medPrice);
  const double meanEach = mean(cEachCells), meanShares = mean(shareCells), meanPrice = mean(priceCells);

  // The table as shown and returned: price texts, -1 for a missing contract id, empty text for
  // every other missing cell. Summary rows leave every other cell missing.
  constexpr std::size_t kSummaryRows = 6;
  const std::size_t rows = n + kSummaryRows;
  for (const char* label : {"sum", "sum-buy", "sum-sell", "profit", "med", "mean"})
    labels.emplace_back(std::string(label));
  const Value blank = std::string();
  auto textColumn = [&](auto field) {
    std::vector<Value> cells;
    cells.reserve(rows);
    for (std::size_t i : order) cells.emplace_back(field(fills[i]));
    cells.resize(rows, blank);
    return cells;
  };
  auto realColumn = [&](auto field) {
    std::vector<Value> cells;
    cells.reserve(rows);
    for (std::size_t i : order) {
      const double x = field(fills[i]);
      cells.push_back(std::isnan(x) ? blank : Value(x));
    }
    cells.resize(rows, blank);
    return cells;
  };
  // A price column: the fills' numbers, then the summary rows'. A summary row that sets no
  // value in the column (NaN here) shows an empty cell, like every other missing cell.
  auto priceColumn = [&](auto cellOfFill, std::array<double, kSummaryRows> summary) {
    std::vector<Value> cells;
    cells.reserve(rows);
    for (std::size_t r = 0; r < n; ++r) cells.emplace_back(host::fmtPrice(cellOfFill(r)));
    for (double x : summary) cells.push_back(std::isnan(x) ? blank : Value(host::fmtPrice(x)));
    return cells;
  };
  constexpr double nan = frame::kNaN;
  auto ofFills = [](const std::vector<double>& xs) { return [&xs](std::size_t r) { return xs[r]; }; };

  frame::Frame df;
  {
    std::vector<Value> clientIds;
    clientIds.reserve(rows);
    for (std::size_t i : order) clientIds.push_back(orderIdText(Value(fills[i].execution.clientId)));
    clientIds.resize(rows, blank);
    df.setColumn("clientId", std::move(clientIds));
  }
  df.setColumn("secType", textColumn([](const ib::FillRecord& f) -> const std::string& { return f.contract.secType; }));
  {
    std::vector<Value> conIds;
    conIds.reserve(rows);
    for (std::size_t i : order) conIds.emplace_back(fills[i].contract.conId);
    conIds.resize(rows, Value(std::int64_t{-1}));
    df.setColumn("conId", std::move(conIds));
    df.setFormat("conId", "d");  // an id, written without thousands separators
  }
  df.setColumn("symbol", textColumn([](const ib::FillRecord& f) -> const std::string& { return f.contract.symbol; }));
  df.setColumn("conDate", textColumn([](const ib::FillRecord& f) -> const std::string& {
                 return f.contract.lastTradeDateOrContractMonth;
               }));
  df.setColumn("right", textColumn([](const ib::FillRecord& f) -> const std::string& { return f.contract.right; }));
  df.setColumn("strike", realColumn([](const ib::FillRecord& f) { return f.contract.strike; }));
  dates.resize(rows, blank);
  df.setColumn("date", std::move(dates));
  df.setColumn("exchange",
               textColumn([](const ib::FillRecord& f) -> const std::string& { return f.contract.exchange; }));
  df.setColumn("tradingClass",
               textColumn([](const ib::FillRecord& f) -> const std::string& { return f.contract.tradingClass; }));
  df.setColumn("localSymbol",
               textColumn([](const ib::FillRecord& f) -> const std::string& { return f.contract.localSymbol; }));
  times.resize(rows, blank);
  df.setColumn("time", std::move(times));
  orderIds.resize(rows, blank);
  df.setColumn("orderId", std::move(orderIds));
  df.setColumn("side", textColumn([](const ib::FillRecord& f) -> const std::string& { return f.execution.side; }));
  df.setColumn("shares", priceColumn(ofFills(shares), {sumAll.shares, sumBuy.shares, sumSell.shares, nan, medShares,
                                                       meanShares}));
  df.setColumn("cumQty", realColumn([](const ib::FillRecord& f) { return f.execution.cumQty; }));
  df.setColumn("price", priceColumn(ofFills(price), {sumAll.price, sumBuy.price, sumSell.price, profitPrice, medPrice,
                                                     meanPrice}));
  df.setColumn("total", priceColumn(ofFills(total), {sumAll.total, sumBuy.total, sumSell.total, profitTotal, nan,
                                                     nan}));
  df.setColumn("realizedPNL", priceColumn(ofFills(pnl), {nan, nan, nan, nan, nan, nan}));
  df.setColumn("RPNL_each",
               priceColumn([&](std::size_t r) { return pnl[r] / shares[r]; }, {nan, nan, nan, nan, nan, nan}));
  df.setColumn("commission", priceColumn(ofFills(commission), {sumAll.commission, sumBuy.commission,
                                                               sumSell.commission, nan, nan, nan}));
  df.setColumn("c_each", priceColumn(ofFills(cEach), {nan, nan, nan, nan, medEach, meanEach}));
  df.setColumn("c_pct", priceColumn([&](std::size_t r) { return commission[r] / (total[r] + commission[r]); },
                                    {nan, nan, nan, nan, nan, nan}));
  df.setColumn("c_pct_RPNL",
               priceColumn([&](std::size_t r) { return (commission[r] * 2) / (pnl[r] + commission[r] * 2); },
                           {nan, nan, nan, nan, nan, nan}));
  {
    // The running profit, not reset per trading day: over every fill shown, a fill without a
    // known profit adding nothing.
    std::vector<double> running(n);
    double sum = 0;
    for (std::size_t r = 0; r < n; ++r) running[r] = std::isnan(pnl[r]) ? pnl[r] : (sum += pnl[r]);
    df.setColumn("dayProfit", priceColumn(ofFills(running), {nan, nan, nan, nan, nan, nan}));
  }
  df.setLabels(std::move(labels));
  assert(df.columns() == kShownColumns);

  std::string suffix;
  if (!symbols.empty()) suffix = fmt::format(" Filtered for: {}", fmt::join(symbols, ", "));

  // The result holds the cells as they are; only the printed table gets the display types.
  Value result = df.toRecords();
  df.bestTypes();
  hobkit::frame::printFrame(df, "Execution Summary" + suffix);
  printTradingDays(tradingDays, zone, suffix);
  byTrade.sortBy(
      std::vector<std::string>{frame::col2("date", "min"), frame::col2("time", "start"), "orderId", "localSymbol"});
  byTrade.bestTypes();
  hobkit::frame::printFrame(byTrade, "Execution Summary by Complete Order" + suffix);

  return result;
}

void load() { command<IOpExecutions>({"executions"}, "Display all executions (fills) for the current day with commissions and PnL."); }

}  // namespace executions

}  // namespace quorvex::cmds::portfolio
