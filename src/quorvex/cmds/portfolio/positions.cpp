// positions (ls): one table of the account's positions (quantity, cost, price, a suggested
// closing order with its value and profit, market value, unrealized and daily profit, percent
// gain, greeks scaled to the position, dollar delta) with a Total row, then one table for each
// potential option spread (two or more option legs of one symbol and expiration) and the
// closing side the host suggests for it. Words after the command limit the table to those
// symbols. The printed main table is the result, one mapping per row.
//
// Host state left behind: a per-position profit subscription for every position not followed
// yet (its daily profit shows from the next run on), and a live quote for every option position
// that had none (its greeks show once the broker sends them).
#include "quorvex/cmds/portfolio/positions.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <date/date.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "ib/broker_client.hpp"
#include "ib/price_grid.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::cmds::portfolio {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;
namespace frame = hobkit::frame;

namespace {

// The columns of a position row, in display order.
const std::vector<std::string>& rowColumns() {
  static const std::vector<std::string> columns = {
      "type",        "sym",         "conId",           "PC",          "date",          "strike",
      "exch",        "position",    "averageCost",     "marketPrice", "closeOrder",    "closeOrderValue",
      "closeOrderProfit", "marketValue", "totalCost",  "unrealizedPNLPer", "unrealizedPNL", "dailyPNL",
      "%",           "delta",       "gamma",           "theta",       "vega",          "dollarValue"};
  return columns;
}

bool isOptionRow(const Value& type) {
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  return t == ib::sec::Option || t == ib::sec::FuturesOption;
}

// The contract's multiplier as a number; `fallback` when the text is empty or reads 0. A text
// that is not a number is an error.
double multiplierOr(const ib::Contract& c, double fallback) {
  const std::string_view text = pytext::strip(c.multiplier);
  if (text.empty()) return fallback;
  double m = 0.0;
  try {
    m = hobkit::dispatch::detail::parseReal(text);
  } catch (const std::exception&) {
    throw std::invalid_argument(
        fmt::format("{}: contract multiplier is not a number: '{}'", ib::describe(c), c.multiplier));
  }
  return m == 0.0 ? fallback : m;
}

bool allDigits(std::string_view s) {
  for (char ch : s)
    if (!hobkit::text::isAsciiDigit(ch)) return false;
  return !s.empty();
}

// An expiration text ("YYYYMMDD", "YYYY-MM-DD", or a contract month "YYYYMM", read as its first
// day) as "YYYY-MM-DD"; absent for anything else or a date that does not exist.
std::optional<std::string> expirationDate(std::string_view text) {
  std::string_view y, m, d = "01";
  if (text.size() == 8 && allDigits(text)) {
    y = text.substr(0, 4), m = text.substr(4, 2), d = text.substr(6, 2);
  } else if (text.size() == 6 && allDigits(text)) {
    y = text.substr(0, 4), m = text.substr(4, 2);
  } else if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
    if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto num = [](std::string_view s) {
    int n = 0;
    for (char ch : s) n = n * 10 + (ch - '0');
    return n;
  };
  const date::year_month_day ymd{date::year{num(y)}, date::month{static_cast<unsigned>(num(m))},
                                 date::day{static_cast<unsigned>(num(d))}};
  if (!ymd.ok()) return std::nullopt;
  return fmt::format("{}-{}-{}", y, m, d);
}

// A portfolio entry as log lines show it.
std::string entryText(const ib::PortfolioEntry& e) { return pytext::str(ib::toValue(e)); }

// Whether the symbol filter keeps the contract: its symbol, local symbol, local symbol without
// blanks (an option's compact symbol) or trading class is one of the requested symbols.
bool requested(const std::set<std::string>& symbols, const ib::Contract& c) {
  std::string compact = c.localSymbol;
  std::erase(compact, ' ');
  return symbols.contains(c.symbol) || symbols.contains(c.localSymbol) || symbols.contains(compact) ||
         symbols.contains(c.tradingClass);
}

double number(const Value& v) { return v.get<double>(); }

// The columns of exposures to the market, each kept at its number of decimals in every row and
// in the Total row: a sum of rounded numbers is not always one (0.1 + 0.2).
const std::vector<std::pair<std::string, int>>& positionExposureColumns() {
  static const std::vector<std::pair<std::string, int>> columns = {
      {"delta", 4}, {"gamma", 4}, {"theta", 4}, {"vega", 4}, {"dollarValue", 2}};
  return columns;
}

// An exposure at `digits` decimals; zero has no sign (a short position's greek of 0 is 0).
double positionExposure(double x, int digits) { return pytext::round(x, digits) + 0.0; }

// The closing price of a position's first unit, as its row suggests it (NaN when unknown).
double firstUnitClose(const host::ClosePrice& close) {
  if (const auto* price = std::get_if<double>(&close)) return *price;
  const auto& slices = std::get<std::vector<std::pair<double, double>>>(close);
  return slices.empty() ? frame::kNaN : slices.front().second;
}

// Replaces every cell of a column with what `f` makes of it.
template <typename F>
void mapColumn(frame::Frame& df, std::string_view column, F f) {
  std::vector<Value> cells = df.column(column);
  for (auto& v : cells) v = f(v);
  df.setColumn(column, std::move(cells));
}

// A contract id as text: empty for 0 or a missing id, otherwise the whole number without
// separators (the column holds reals once the Total row's missing id is in it).
Value contractIdText(const Value& v) {
  if (frame::isMissing(v)) return "";
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0 ? Value("") : Value(fmt::format("{}", v.get<std::int64_t>()));
  if (v.is_number()) {
    const double x = v.get<double>();
    if (x == 0.0) return "";
    return fmt::format("{}", static_cast<long long>(std::trunc(x)));
  }
  return v;
}

// The weighted percent column: each position's percent times its share of the book's total
// cost (signed by the total cost), and in the Total row their sum. All 0 when the total cost is
// 0 or not a number, or when a cell cannot be used in the arithmetic.
std::vector<Value> weightedPercent(const frame::Frame& df, std::size_t totalRow) {
  const std::size_t rows = df.size();
  try {
    const double tc = number(df.at(totalRow, "totalCost"));
    if (!(std::fabs(tc) > 0.0)) return std::vector<Value>(rows, Value(0.0));
    std::vector<Value> w(rows);
    double sum = 0.0;
    for (std::size_t r = 0; r < totalRow; ++r) {
      const Value& pct = df.at(r, "%");
      const Value& cost = df.at(r, "totalCost");
      if (frame::isMissing(pct) || frame::isMissing(cost)) continue;
      const double x = number(pct) * std::fabs(number(cost)) / tc;
      w[r] = x;
      if (!std::isnan(x)) sum += x;
    }
    w[totalRow] = sum;
    return w;
  } catch (const std::exception&) {
    return std::vector<Value>(rows, Value(0.0));
  }
}

}  // namespace

std::vector<DArg> IOpPositions::argmap() {
  return {DArg("*symbols", &IOpPositions::symbols).convert([](const std::vector<std::string>& words) {
    std::set<std::string> out;
    for (const auto& w : words) out.insert(host::upper(w));
    return out;
  })};
}

IOpPositions::CloseCells IOpPositions::closingColumns(const host::ClosePrice& close, double averageCost,
                                                      double position, double multiplier) {
  const double a = averageCost, q = position, m1 = multiplier;
  const bool isLong = q > 0;
  // Money in cents; what rounds to no money has no sign.
  auto money = [](double x) { return pytext::format(pytext::round(x, 2) + 0.0, ",.2f"); };
  CloseCells out;
  if (const auto* slices = std::get_if<std::vector<std::pair<double, double>>>(&close)) {
    std::vector<std::string> orders, values, profits;
    for (const auto& [s, p] : *slices) {
      orders.push_back("(" + pytext::repr(s) + ", " + pytext::repr(p) + ")");
      values.push_back(money(s * p * m1));
      profits.push_back(money(isLong ? -(s * p * m1 + a * s) : s * a - s * p * m1));
    }
    out.closeOrder = fmt::format("{}", fmt::join(orders, " "));
    out.closeOrderValue = fmt::format("{}", fmt::join(values, " "));
    out.closeOrderProfit = fmt::format("{}", fmt::join(profits, " "));
    return out;
  }
  const double c = std::get<double>(close) + 0.0;  // a price of 0 has no sign
  out.closeOrder = c;
  if (isLong) {
    // A sale: the price is negative, so the value is money coming in.
    out.closeOrderValue = money(c * q * m1);
    out.closeOrderProfit = money(-(c * q * m1 + a * q));
  } else {
    // A purchase of the units held short, at a positive price.
    const double held = std::fabs(q);
    out.closeOrderValue = money(c * held * m1);
    out.closeOrderProfit = money(a * held - c * held * m1);
  }
  return out;
}

std::optional<frame::Frame> IOpPositions::totalFrame(frame::Frame& df, bool costPrice) {
  if (df.empty()) return std::nullopt;

  std::vector<std::string> totalCols = {"marketValue", "totalCost", "unrealizedPNL", "dailyPNL", "%",
                                        "delta",       "gamma",     "theta",         "vega",     "dollarValue"};
  if (costPrice) {
    totalCols.push_back("averageCost");
    totalCols.push_back("marketPrice");
  }

  Value total = Value::object();
  bool everySumNonZero = true;
  for (const auto& col : totalCols) {
    double s = df.sum(col);
    for (const auto& [column, digits] : positionExposureColumns())
      if (column == col) s = positionExposure(s, digits);
    total[col] = s;
    if (s == 0.0) everySumNonZero = false;
  }
  // The legs' net quantity: "0" in a spread table's Total row tells that the legs balance.
  if (costPrice) total["position"] = df.sum("position");
  df.addRowSafe("Total", total);
  const std::size_t totalRow = df.size() - 1;

  // The book's percent gain over the mean of its value and its cost.
  const double mv = number(total["marketValue"]), tc = number(total["totalCost"]);
  if (everySumNonZero && mv + tc != 0.0) df.at(totalRow, "%") = 100.0 * (mv - tc) / ((mv + tc) / 2.0);

  df.setColumn("w%", weightedPercent(df, totalRow));

  mapColumn(df, "conId", contractIdText);

  for (const char* col : {"marketPrice", "averageCost", "strike"}) {
    df.toNumbers(col, false);
    mapColumn(df, col, [](const Value& v) -> Value {
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (!s.empty() && s.find(' ') == std::string::npos)
          return host::fmtPrice(hobkit::dispatch::detail::parseReal(s));
        return v;
      }
      if (frame::isMissing(v)) return "";
      return v;
    });
  }

  for (const char* col : {"%", "w%", "unrealizedPNLPer", "unrealizedPNL", "dailyPNL", "totalCost", "marketValue"}) {
    df.toNumbers(col, true);
    mapColumn(df, col,
              [](const Value& v) -> Value {
                // What rounds to no cent has no sign.
                return frame::isMissing(v) ? "" : pytext::format(pytext::round(number(v), 2) + 0.0, ",.2f");
              });
  }

  df.toNumbers("position", true);
  mapColumn(df, "position",
            [](const Value& v) -> Value { return frame::isMissing(v) ? "" : pytext::format(number(v), ",.10g"); });

  return df;
}

boost::asio::awaitable<Value> IOpPositions::run() {
  const std::vector<ib::PortfolioEntry> portfolio = ib->portfolio();

  // Every position's contract as the broker gave it, before the symbol filter: the legs a
  // spread's closing side is priced from.
  std::vector<ib::Contract> backQuickRef;
  // Beside each: its qualified contract and, once asked, its price grid.
  std::vector<ib::Contract> qualifiedRef;
  std::vector<std::optional<ib::PriceGrid>> gridRef;
  // Beside each, its first unit's closing price as its row suggests it (NaN: no row).
  std::vector<double> unitRef;
  frame::Frame df(rowColumns());

  for (const auto& entry : portfolio) {
    const ib::Contract& contract = entry.contract;
    backQuickRef.push_back(contract);

    const auto found = co_await state->qualify(contract);
    if (found.size() != 1 || !found.front())
      throw std::runtime_error(fmt::format("Position contract did not qualify: {}", ib::describe(contract)));
    const ib::Contract qualified = *found.front();
    const int digits = state->decimals(qualified);
    qualifiedRef.push_back(qualified);
    gridRef.emplace_back();
    unitRef.push_back(frame::kNaN);

    if (!symbols.empty() && !requested(symbols, contract)) continue;

    const std::string& type = contract.secType;
    const double q = entry.position;
    const double a = entry.averageCost;
    const double mp = entry.marketPrice;

    Value row = Value::object();
    row["conId"] = contract.conId;
    row["type"] = type;
    row["sym"] = contract.symbol;

    if (contract.isOption() || contract.isWarrant() || contract.isFuturesOption()) {
      if (auto d = expirationDate(contract.lastTradeDateOrContractMonth))
        row["date"] = *d;
      else
        log::error("Row didn't have a good date? {}", entryText(entry));
      row["strike"] = contract.strike;
      row["PC"] = contract.right;
    }

    row["exch"] = contract.primaryExchange.substr(0, 3);
    row["position"] = q;
    row["marketPrice"] = pytext::round(mp, digits + 1);

    // The closing suggestion goes on the contract's own price grid (0.25 for /ES; an option's
    // step widens with its price), and its value and profit with it.
    const ib::PriceGrid grid = co_await state->priceGrid(qualified, fmt::format("[{}]", host::lookupKey(qualified)));
    gridRef.back() = grid;
    const host::ClosePrice close = state->orderPriceForContract(contract, q, grid);
    unitRef.back() = firstUnitClose(close);
    const double m1 = multiplierOr(contract, 1.0);
    CloseCells closing = closingColumns(close, a, q, m1);
    row["closeOrder"] = std::move(closing.closeOrder);
    row["closeOrderValue"] = std::move(closing.closeOrderValue);
    row["closeOrderProfit"] = std::move(closing.closeOrderProfit);

    row["marketValue"] = entry.marketValue;
    row["totalCost"] = a * q;
    row["unrealizedPNLPer"] = q != 0.0 ? entry.unrealizedPNL / std::fabs(q) : frame::kNaN;
    row["unrealizedPNL"] = entry.unrealizedPNL;

    // The day's profit of a followed position; a value the broker has not sent yet stays
    // empty. A position not followed yet is subscribed now and shows from the next run on.
    const auto followed = state->pnlSingle.find(contract.conId);
    if (followed != state->pnlSingle.end() && followed->second) {
      if (host::isset(followed->second->dailyPnL)) row["dailyPNL"] = followed->second->dailyPnL;
    } else {
      log::warning("Subscribing to live PNL updates for: {}",
                   contract.localSymbol.empty() ? contract.symbol : contract.localSymbol);
      state->pnlSingle[contract.conId] = ib->reqPnLSingle(state->accountId, "", contract.conId);
    }

    // Cost per unit and percent gain on cost; futures and options compare per contract.
    auto gain = [a](double value) { return a != 0.0 ? (value - a) / a * 100.0 : frame::kNaN; };
    if (type == ib::sec::Future || type == ib::sec::Option || type == ib::sec::FuturesOption) {
      row["averageCost"] = pytext::round(a / m1, digits + 1);
      row["%"] = gain(mp * m1);
    } else if (type == ib::sec::Bag) {
      log::info("available: {}", entryText(entry));
    } else {
      row["%"] = gain(mp);
      row["averageCost"] = pytext::round(a, digits + 1);
    }

    if (q < 0.0)
      for (const char* key : {"%", "averageCost", "marketPrice"})
        if (row.contains(key)) row[key] = 0.0 - number(row[key]);  // no signed zero

    // Greeks per unit, the multiplier they scale by and the underlying's price.
    double d = 0.0, g = 0.0, th = 0.0, v = 0.0, m = m1, undPrice = 0.0;
    if (type == ib::sec::Option || type == ib::sec::FuturesOption) {
      const std::string symkey = host::lookupKey(qualified);
      ib::TickerPtr ticker;
      if (host::ITickerPtr record = state->quoteState.get(symkey)) {
        ticker = record->ticker;
      } else {
        state->addQuoteFromContract(qualified);
        if (host::ITickerPtr added = state->quoteState.get(symkey)) ticker = added->ticker;
      }
      const ib::OptionGreeks* mg = ticker && ticker->modelGreeks ? &*ticker->modelGreeks : nullptr;
      // A greek of 0 counts as not known; a NaN stays NaN.
      auto greek = [mg](double ib::OptionGreeks::*field) {
        return mg && mg->*field != 0.0 ? pytext::round(mg->*field, 4) : 0.0;
      };
      d = greek(&ib::OptionGreeks::delta);
      g = greek(&ib::OptionGreeks::gamma);
      th = greek(&ib::OptionGreeks::theta);
      v = greek(&ib::OptionGreeks::vega);
      m = multiplierOr(contract, 100.0);
      undPrice = mg && mg->undPrice != 0.0 ? mg->undPrice : mp;
    } else if (type == ib::sec::Stock) {
      d = 1.0;
      undPrice = mp;
    }
    const double delta = positionExposure(d * q * m, 4);
    const double unscaled[] = {delta, g * q * m, th * q * m, v * q * m, delta * undPrice};
    for (std::size_t i = 0; i < positionExposureColumns().size(); ++i)
      row[positionExposureColumns()[i].first] = positionExposure(unscaled[i], positionExposureColumns()[i].second);

    df.addRow(row);
  }

  // Dated rows by date, symbol, right and strike; undated rows (stocks, futures) after them.
  df.sortBy(std::vector<std::string>{"date", "sym", "PC", "strike"});
  df.resetLabels();

  frame::Frame shown = df;
  std::optional<frame::Frame> allPositions = totalFrame(shown, false);
  if (!allPositions) {
    log::info("No current positions found!");
    co_return Value();
  }

  std::string title = "All Positions";
  if (!symbols.empty()) title += fmt::format(" for {}", fmt::join(symbols, ", "));
  hobkit::frame::printFrame(*allPositions, title);

  // Potential spreads: two or more legs of one kind of option on one symbol and expiration.
  std::map<std::tuple<std::string, std::string, std::string>, int> legs;
  for (std::size_t r = 0; r < df.size(); ++r) {
    const Value& type = df.at(r, "type");
    const Value& sym = df.at(r, "sym");
    const Value& date = df.at(r, "date");
    if (!type.is_string() || !sym.is_string() || !date.is_string()) continue;
    ++legs[{type.get<std::string>(), sym.get<std::string>(), date.get<std::string>()}];
  }
  std::set<std::pair<std::string, std::string>> spreadSyms;
  for (const auto& [key, count] : legs) {
    const auto& [type, sym, date] = key;
    if ((type == ib::sec::Option || type == ib::sec::FuturesOption) && count > 1) spreadSyms.insert({sym, date});
  }

  for (const auto& [sym, date] : spreadSyms) {
    const frame::Frame spread = df.filter([&](std::size_t r) {
      return isOptionRow(df.at(r, "type")) && df.at(r, "sym") == sym && df.at(r, "date") == date;
    });
    frame::Frame spreadShown = spread;
    std::optional<frame::Frame> formatted = totalFrame(spreadShown, true);
    hobkit::frame::printFrame(*formatted, "[" + sym + "] Potential Spread Identified");

    // Each leg priced as its row's closing suggestion is, from the same prices: a quote this run
    // made live for a leg's greeks does not price the line where it did not price the row.
    std::vector<ib::Contract> matchingContracts;
    std::vector<ib::PriceGrid> legGrids;
    std::vector<double> legUnits;
    for (std::size_t i = 0; i < backQuickRef.size(); ++i) {
      const ib::Contract& c = backQuickRef[i];
      if (!((c.secType == ib::sec::Option || c.secType == ib::sec::FuturesOption) && c.symbol == sym)) continue;
      matchingContracts.push_back(c);
      if (!gridRef[i]) {
        const ib::Contract& q = qualifiedRef[i];
        gridRef[i] = co_await state->priceGrid(q, fmt::format("[{}]", host::lookupKey(q)));
      }
      legGrids.push_back(*gridRef[i]);
      legUnits.push_back(unitRef[i]);
    }

    // Balanced legs close as one spread of the first leg's size; otherwise the host takes
    // the legs' own positions.
    double equality = 0.0;
    if (formatted->at(formatted->size() - 1, "position") == Value("0")) equality = number(spread.at(0, "position"));

    const Value closeit = state->orderPriceForSpread(matchingContracts, equality, legGrids, legUnits);
    log::info("Potential Closing Side: {}", pytext::str(closeit));
  }

  co_return allPositions->toRecords();
}

namespace positions {
void load() { command<IOpPositions>({"positions", "ls"}, "Display a datatable of all positions with P&L and Greeks."); }
}  // namespace positions

}  // namespace quorvex::cmds::portfolio
