// info: everything the host knows about a contract and its live quote, logged and printed per
// contract and returned as plain data: {"contracts": [identity rows], "items": [item records]}.
//
// For each qualified contract with a live quote the report runs four sections in order, each
// adding its keys to the contract's item record: the quote fields (prices, sizes, volatility,
// the last trade and a spread's legs), the tick directions with the spread and the halt flag,
// the rolling statistics (score tables, quote flow, ATR/RSI/nine counts, price septiles), and
// the legs and greeks tables.
#include "quorvex/cmds/quotes/info.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace info {

std::string tickerText(const ib::BrokerTicker& ticker) {
  const Value fields = ib::toValue(ticker);
  std::string out = "Ticker(";
  bool first = true;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += it.key();
    out += '=';
    out += it.key() == "contract" ? quote_mgmt::pretty(host::contractValue(ticker.contract))
                                  : quote_mgmt::pretty(*it);
  }
  return out + ")";
}

std::string withoutAbsent(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t at = 0;
  while (true) {
    std::size_t comma = text.find(',', at);
    std::string_view field = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (field.find("=None") == std::string_view::npos) {
      if (!first) out += ',';
      first = false;
      out += field;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

std::vector<double> septiles(std::vector<double> values) {
  const std::size_t m = values.size();
  if (m < 2) throw std::invalid_argument("septiles need at least two values");
  // NaN sorts last, so that the order stays a strict weak one whatever the history holds.
  std::sort(values.begin(), values.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  std::vector<double> cuts;
  cuts.reserve(6);
  for (std::size_t i = 1; i <= 6; ++i) {
    const std::size_t j = i * (m - 1) / 7;
    const std::size_t d = i * (m - 1) % 7;
    cuts.push_back((values[j] * static_cast<double>(7 - d) + values[j + 1] * static_cast<double>(d)) / 7.0);
  }
  return cuts;
}

}  // namespace info

namespace {

// A count the broker holds as a real (sizes, volume, open interest) as a whole number, the
// fraction cut toward zero. Past the range of 64-bit integers it stays a (whole) real.
Value wholeValue(double x) {
  const double whole = std::trunc(x);
  if (std::abs(whole) < 9.2e18) return Value(static_cast<std::int64_t>(whole));
  return Value(whole);
}

// A count that has a whole-number value: known (finite) and passing the truth test. A count that
// is not finite counts as unset.
bool countSet(double x) { return pytext::truthy(x) && std::isfinite(x); }

// A size as a line shows it: a whole size without decimals ("100"), any other as held ("0.5",
// "nan").
std::string sizeText(double x) {
  if (std::isfinite(x) && x == std::trunc(x)) return pytext::format(x, ".0f");
  return pytext::repr(x);
}

// The same with thousands separators ("1,200", "1,200.5", "nan").
std::string groupedSizeText(double x) {
  if (std::isfinite(x) && x == std::trunc(x)) return pytext::grouped(x, 0);
  return pytext::grouped(x);
}

// The combo legs of a spread as plain data: [{conId, ratio, action, exchange}, ...].
Value legsValue(const std::vector<ib::ComboLegEntry>& legs) {
  Value out = Value::array();
  for (const auto& leg : legs) out.push_back(ib::toValue(leg));
  return out;
}

// The spread's legs as text: action, ratio and contract id of each leg, all apart by blanks
// ("BUY 1 1001 SELL 2 1002").
std::string legText(const std::vector<ib::ComboLegEntry>& legs) {
  std::string out;
  for (const auto& leg : legs) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {} {}", leg.action, leg.ratio, leg.conId);
  }
  return out;
}

// A contract as the log lines show it.
std::string contractText(const ib::Contract& c) { return quote_mgmt::pretty(host::contractValue(c)); }

// The report of one contract: the values the run hands every section, and the sections.
struct Report {
  host::State& state;
  host::ITicker& rec;
  ib::BrokerTicker& ticker;
  int digits;
  Value& item;

  // The subject of the bracketed lines: the ticker's own local symbol.
  const std::string& sym() const { return ticker.contract.localSymbol; }
  std::string price(double x) const { return pytext::grouped(x, digits); }

  // ---- quote fields, volatility, last trade and a spread's legs

  boost::asio::awaitable<void> quoteFields() {
    if (pytext::truthy(ticker.bid)) item["bid"] = ticker.bid;
    if (pytext::truthy(ticker.ask)) item["ask"] = ticker.ask;
    if (pytext::truthy(ticker.last)) item["last"] = ticker.last;
    if (pytext::truthy(ticker.bid) && pytext::truthy(ticker.ask)) item["spread"] = ticker.ask - ticker.bid;
    const std::pair<const char*, double> counts[] = {{"bidSize", ticker.bidSize},
                                                     {"askSize", ticker.askSize},
                                                     {"lastSize", ticker.lastSize},
                                                     {"volume", ticker.volume},
                                                     {"openInterest", ticker.openInterest}};
    for (const auto& [key, x] : counts)
      if (countSet(x)) item[key] = wholeValue(x);

    const double hv = ticker.histVolatility, iv = ticker.impliedVolatility;
    if (pytext::truthy(hv)) {
      log::info("[{}] Historical Volatility: {}", sym(), price(hv));
      item["histVolatility"] = hv;
    }
    if (pytext::truthy(iv)) {
      log::info("[{}] Implied Volatility: {}", sym(), price(iv));
      item["impliedVolatility"] = iv;
    }
    if (pytext::truthy(hv) && pytext::truthy(iv)) {
      // The rise of the larger volatility over the smaller one, in percent.
      const bool rising = hv < iv;
      const double change = rising ? 100 * (iv / hv - 1) : 100 * (hv / iv - 1);
      const char* trend = rising ? "RISING" : "FALLING";
      log::info("[{}] Volatility: {} ({} %)", sym(), trend, price(change));
      item["volatilityTrend"] = trend;
      item["volatilityChange"] = change;
    }

    if (pytext::truthy(ticker.last))
      log::info("[{}] Last: ${} x {}", sym(), price(ticker.last), sizeText(ticker.lastSize));

    if (ticker.contract.isBag()) co_await bagLegs();
  }

  boost::asio::awaitable<void> bagLegs() {
    const std::vector<ib::ComboLegEntry> legs = ticker.contract.comboLegs;
    log::info("Bag has {} legs:", legs.size());
    std::vector<ib::Contract> byId;
    byId.reserve(legs.size());
    for (const auto& leg : legs) byId.push_back(ib::ContractById(leg.conId));
    const std::vector<std::optional<ib::Contract>> qualified = co_await state.qualify(std::move(byId));

    // Legs and their qualified contracts by position, up to the shorter list; a leg the broker
    // could not qualify has no contract to show and is left out.
    Value bagLegs = Value::array();
    for (std::size_t i = 0; i < std::min(legs.size(), qualified.size()); ++i) {
      if (!qualified[i]) continue;
      const auto& leg = legs[i];
      const std::string& local = qualified[i]->localSymbol;
      log::info("    {:>4} {:>3} {:<} ({:<})", leg.action, leg.ratio, local, host::withoutBlanks(local));
      Value entry = Value::object();
      entry["action"] = leg.action;
      entry["ratio"] = leg.ratio;
      entry["conId"] = leg.conId;
      entry["localSymbol"] = local;
      bagLegs.push_back(std::move(entry));
    }
    item["bagLegs"] = std::move(bagLegs);

    // The ticker as it stands after the wait.
    log::info("{}", legText(ticker.contract.comboLegs));
    item["bagQuoteSyntax"] = legText(ticker.contract.comboLegs);
  }

  // ---- tick directions, spread and halt

  // One line for a side whose current and previous values are set: its direction and move,
  // with the exchanges quoting it when known.
  void tickTickBoom(double current, double prev, std::string_view name, const std::string* xchanges = nullptr,
                    double xsize = ib::NaN) const {
    if (!pytext::truthy(current) || !pytext::truthy(prev)) return;
    const double amt = current - prev;
    const char* udl = amt > 0 ? "UP" : amt < 0 ? "DOWN" : "FLAT";
    std::string details;
    if (xchanges && !xchanges->empty())
      details = fmt::format(" @ ${} x {} on {} exchanges", price(current), groupedSizeText(xsize),
                            pytext::charCount(*xchanges));
    log::info("[{}] {} tick {} (${}){}", sym(), name, udl, price(amt), details);
  }

  void ticks() {
    tickTickBoom(ticker.bid, ticker.prevBid, "BID", &ticker.bidExchange, ticker.bidSize);
    tickTickBoom(ticker.ask, ticker.prevAsk, "ASK", &ticker.askExchange, ticker.askSize);
    tickTickBoom(ticker.last, ticker.prevLast, "LAST");

    if (pytext::truthy(ticker.bid) && pytext::truthy(ticker.ask)) {
      const double spread = ticker.ask - ticker.bid;
      log::info("[{}] Spread: ${} (± ${})", sym(), price(spread), price(spread / 2));
    }
    // Halted only when known: NaN is an unknown halt state, not a halt.
    if (std::isfinite(ticker.halted) && ticker.halted != 0) {
      log::warning("[{}] IS HALTED!", sym());
      item["halted"] = true;
    }
  }

  // ---- rolling statistics, quote flow and indicators

  void scoreTable(const host::EmaSet& set, int decimalsArg, std::string_view head, std::string_view form,
                  const char* key) {
    const hobkit::frame::Frame scores = set.logScoreFrame(decimalsArg);
    const std::string title = fmt::format("{}{}] [vwap {}]]", head, pytext::format(set.diffPrevLogScore(), form),
                                          pytext::format(set.diffVWAPLogScore(), form));
    hobkit::frame::printFrame(scores, title);
    if (scores.empty()) return;
    Value entry = Value::object();
    entry["prevLogScore"] = set.diffPrevLogScore();
    entry["vwapLogScore"] = set.diffVWAPLogScore();
    entry["data"] = scores.toDict();
    item[key] = std::move(entry);
  }

  // "$<amount>" -> "<mean seconds> s (<moves>)" for one direction of the quote flow.
  static Value flowTimes(const Value& speeds, const Value& lens) {
    Value out = Value::object();
    for (auto it = speeds.begin(); it != speeds.end(); ++it)
      out["$" + it.key()] = fmt::format("{} s ({})", pytext::format(*it, ",.3f"), pytext::str(lens.at(it.key())));
    return out;
  }

  static Value asReals(const Value& m) {
    Value out = Value::object();
    for (auto it = m.begin(); it != m.end(); ++it) out[it.key()] = it->get<double>();
    return out;
  }

  static Value asWholes(const Value& m) {
    Value out = Value::object();
    for (auto it = m.begin(); it != m.end(); ++it) out[it.key()] = wholeValue(it->get<double>());
    return out;
  }

  void statistics() {
    const ib::Contract& kind = rec.contract();
    const bool optionLike = kind.isOption() || kind.isFuturesOption() || kind.isBag();
    scoreTable(rec.emaTradeRate, 0, "Trade Rate Stats [scores [prev ", ".10f", "tradeRateStats");
    scoreTable(rec.emaVolumeRate, 2, "Volume Rate Stats [scores [prev ", ".10f", "volumeRateStats");
    if (optionLike) {
      scoreTable(rec.emaIV, 3, "IV Stats [scores [prev ", ".10f", "ivStats");
      scoreTable(rec.emaDelta, 3, "Delta Stats [scores [prev ", ".10f", "deltaStats");
    }
    scoreTable(rec.ema, digits, "Price Stats [scores [prev ", ".22f", "priceStats");

    const Value qf = rec.quoteflow.analyze();
    log::info("[{}] QuoteFlow Duration: {} s", sym(), pytext::format(qf.at("duration"), ",.3f"));
    Value flow = Value::object();
    flow["duration"] = qf.at("duration");
    flow["upSpeed"] = asReals(qf.at("upspeed"));
    flow["upLen"] = asWholes(qf.at("uplen"));
    flow["downSpeed"] = asReals(qf.at("downspeed"));
    flow["downLen"] = asWholes(qf.at("downlen"));
    item["quoteFlow"] = std::move(flow);
    log::info("[{}] QuoteFlow UP Average Time: {}", sym(), pytext::str(flowTimes(qf.at("upspeed"), qf.at("uplen"))));
    log::info("[{}] QuoteFlow DOWN Average Time: {}", sym(),
              pytext::str(flowTimes(qf.at("downspeed"), qf.at("downlen"))));

    indicators();
    priceStatistics();
  }

  void indicators() {
    if (!rec.atrs.empty()) {
      Value atr = Value::object();
      // An ATR that has seen nothing holds the whole number it was made with.
      for (const auto& [lookback, a] : rec.atrs)
        atr[std::to_string(lookback)] = a.current_is_integer() ? wholeValue(a.current()) : Value(a.current());
      item["atr"] = std::move(atr);
    }
    for (const auto& [lookback, a] : rec.atrs) log::info("[{}] ATR [{}]: {}", sym(), lookback, price(a.current()));

    if (!rec.rsis.empty()) {
      Value rsi = Value::object();
      for (const auto& [lookback, r] : rec.rsis) rsi[std::to_string(lookback)] = pytext::round(r.current(), 2);
      item["rsi"] = std::move(rsi);
    }
    for (const auto& [lookback, r] : rec.rsis) {
      const double value = r.current();
      const char* status = value >= 70 ? " (超买)" : value <= 30 ? " (超卖)" : "";
      log::info("[{}] RSI [{}]: {}{}", sym(), lookback, pytext::repr(pytext::round(value, 2)), status);
    }

    if (!rec.nines.empty()) {
      Value nine = Value::object();
      for (const auto& [lookback, n] : rec.nines) {
        const auto c = n.current();
        Value counts = Value::object();
        counts["buy_count"] = c.buy_count;
        counts["sell_count"] = c.sell_count;
        counts["buy_signal"] = c.buy_signal;
        counts["sell_signal"] = c.sell_signal;
        nine[std::to_string(lookback)] = std::move(counts);
      }
      item["nine"] = std::move(nine);
    }
    for (const auto& [lookback, n] : rec.nines)
      log::info("[{}] Nine [{}]: buy={} sell={} buy_sig={} sell_sig={}", sym(), lookback, n.buy_count(),
                n.sell_count(), n.buy_signal() ? "True" : "False", n.sell_signal() ? "True" : "False");
  }

  // The price history's range, spread and septiles, with the current price's place among them.
  // A history too short for them (fewer than two prices) reports nothing.
  void priceStatistics() {
    const std::size_t m = rec.history.size();
    if (m < 2) return;
    std::vector<double> h;
    h.reserve(m);
    for (std::size_t i = 0; i < m; ++i) h.push_back(rec.history[i]);
    try {
      const std::vector<double> qs = info::septiles(h);
      const double current = rec.ema[0];
      const auto bpos = std::count_if(qs.begin(), qs.end(), [&](double q) { return q < current; });
      std::vector<std::string> qss;
      for (double q : qs) qss.push_back(price(q));
      qss.insert(qss.begin() + bpos, "[X]");

      const auto [lowIt, highIt] = std::minmax_element(h.begin(), h.end());
      const double low = *lowIt, high = *highIt;
      const double sd = sampleStd(h);
      log::info("[{}] stats (from {}): [range {}] [min {}] [max {}] [std {}]", sym(), m, price(high - low), price(low),
                price(high), price(sd));
      Value stats = Value::object();
      stats["range"] = high - low;
      stats["min"] = low;
      stats["max"] = high;
      stats["std"] = sd;
      stats["count"] = static_cast<std::int64_t>(m);
      item["stats"] = std::move(stats);
      log::info("[{}] range: {}", sym(), fmt::join(qss, " :: "));
    } catch (const std::exception&) {
      // The statistics are a convenience: whatever fails here leaves the rest of the report.
    }
  }

  static double sampleStd(const std::vector<double>& xs) {
    const double mean = hobkit::frame::meanOf(xs);
    double squares = 0;
    for (double x : xs) squares += (x - mean) * (x - mean);
    return std::sqrt(squares / static_cast<double>(xs.size() - 1));
  }

  // ---- spreads holding this quote, tracked legs and greeks

  void legsAndGreeks() {
    if (!rec.bags.empty()) {
      Value legLists = Value::array();
      for (const auto& bag : rec.bags) legLists.push_back(legsValue(bag.comboLegs));
      log::info("[{}] Bags ({}): {}", sym(), rec.bags.size(), pytext::str(legLists));
    }
    if (!rec.legs.empty()) {
      log::info("[{}] Tracking Legs ({}):", sym(), rec.legs.size());
      for (const auto& [ratio, weak] : rec.legs) {
        if (auto leg = weak.lock())
          log::info("    [ratio {:>2}] {}", ratio, contractText(leg->contract()));
        else
          log::warning("    LEG NOT PRESENT");
      }
    }
    greeksTables();
  }

  void greeksTables() {
    const std::pair<const char*, const std::optional<ib::OptionGreeks>*> sides[] = {{"bid", &ticker.bidGreeks},
                                                                                   {"ask", &ticker.askGreeks},
                                                                                   {"last", &ticker.lastGreeks},
                                                                                   {"model", &ticker.modelGreeks}};
    std::vector<std::pair<std::string, ib::OptionGreeks>> greeks;
    for (const auto& [name, g] : sides)
      if (*g) greeks.emplace_back(name, **g);

    const ib::Contract& c = ticker.contract;
    if (greeks.empty() || !(c.isBag() || c.isOption() || c.isFuturesOption())) return;

    hobkit::frame::Frame df;
    for (const auto& [name, g] : greeks) df.addRow(ib::toValue(g), Value(name));
    // Derived columns, rounded to cents; a division by zero gives an infinity or NaN, and a
    // projected price below 0 is 0.
    auto derived = [&](const char* column, auto f, bool floorAtZero) {
      std::vector<Value> cells;
      for (const auto& [name, g] : greeks) {
        double x = pytext::round(f(g), 2);
        if (floorAtZero && x < 0) x = 0.0;
        cells.emplace_back(x);
      }
      df.setColumn(column, std::move(cells));
    };
    derived("theta%", [](const ib::OptionGreeks& g) { return g.theta / g.optPrice; }, false);
    derived("delta%", [](const ib::OptionGreeks& g) { return g.delta / g.optPrice; }, false);
    derived("Θ/Δ", [](const ib::OptionGreeks& g) { return -g.theta / g.delta; }, false);
    derived("day+1", [](const ib::OptionGreeks& g) { return g.optPrice + g.theta; }, true);
    derived("day+2", [](const ib::OptionGreeks& g) { return g.optPrice + 2 * g.theta; }, true);
    derived("day+3", [](const ib::OptionGreeks& g) { return g.optPrice + 3 * g.theta; }, true);
    df.dropColumn("pvDividend");
    df.dropColumn("tickAttrib");
    hobkit::frame::printFrame(df, "Greeks Table");

    auto known = [](double x) { return pytext::truthy(x) ? Value(x) : Value(nullptr); };
    Value byRow = Value::object();
    for (const auto& [name, g] : greeks) {
      Value row = Value::object();
      row["delta"] = known(g.delta);
      row["gamma"] = known(g.gamma);
      row["theta"] = known(g.theta);
      row["vega"] = known(g.vega);
      row["optPrice"] = known(g.optPrice);
      row["impliedVol"] = known(g.impliedVol);
      byRow[name] = std::move(row);
    }
    item["greeks"] = std::move(byRow);

    if (df.size() < 2) return;
    Value mins = Value::object(), maxs = Value::object(), means = Value::object();
    for (const auto& column : df.columns()) {
      mins[column] = df.min(column);
      maxs[column] = df.max(column);
      means[column] = df.mean(column);
    }
    hobkit::frame::Frame summary;
    summary.addRow(mins, Value("min"));
    summary.addRow(maxs, Value("max"));
    summary.addRow(means, Value("mean"));
    hobkit::frame::printFrame(summary, "Summary Greeks Table");
    Value summaryGreeks = Value::object();
    summaryGreeks["min"] = std::move(mins);
    summaryGreeks["max"] = std::move(maxs);
    summaryGreeks["mean"] = std::move(means);
    item["summaryGreeks"] = std::move(summaryGreeks);
  }
};

// The contracts of a run as the log shows them; an absent one as None.
std::string contractsText(const std::vector<std::optional<ib::Contract>>& contracts) {
  Value list = Value::array();
  for (const auto& c : contracts) list.push_back(c ? host::contractValue(*c) : Value(nullptr));
  return quote_mgmt::pretty(list);
}

}  // namespace

class IOpInfo : public IOp {
 public:
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override { return {DArg("*symbols", &IOpInfo::symbols).convert(host::expand_symbols)}; }

  boost::asio::awaitable<Value> run() override {
    // Each word once, at its first place: a word typed again, in any case, is looked up and
    // reported once.
    const std::vector<std::string> words = hobkit::text::distinctUpper(symbols);
    // Why each word gave no report; empty for a word that gave one.
    std::vector<std::string> missed(words.size());

    // Words the host cannot resolve are dropped; every other is qualified, in order.
    std::vector<ib::Contract> contracts;
    std::vector<std::size_t> wordOf;  // the word of each contract
    for (std::size_t i = 0; i < words.size(); ++i) {
      host::Resolved resolved = co_await state->positionalQuoteRepopulate(words[i]);
      if (resolved.second) {
        contracts.push_back(std::move(*resolved.second));
        wordOf.push_back(i);
      } else {
        missed[i] = notFound(words[i]);
      }
    }
    log::info("Inbound Contracts:\n{}", contractsText({contracts.begin(), contracts.end()}));

    const std::vector<std::optional<ib::Contract>> qcontracts = co_await state->qualify(contracts);
    log::info("Qualified Contracts:\n{}", contractsText(qcontracts));

    Value result = Value::object();
    Value identities = Value::array();
    for (const auto& c : qcontracts) {
      if (!c) continue;
      Value row = Value::object();
      row["symbol"] = c->symbol;
      row["secType"] = c->secType;
      row["conId"] = c->conId;
      row["primaryExchange"] = c->primaryExchange;
      identities.push_back(std::move(row));
    }
    result["contracts"] = std::move(identities);
    result["items"] = Value::array();

    for (std::size_t j = 0; j < wordOf.size(); ++j) {
      const std::size_t w = wordOf[j];
      const std::optional<ib::Contract> qualified = j < qcontracts.size() ? qcontracts[j] : std::nullopt;
      // Not qualified (a spread is reported without an id of its own), or no live quote: listed
      // among the contracts, not reported.
      if (!qualified || (!qualified->isBag() && qualified->conId == 0)) {
        missed[w] = notFound(words[w]);
        continue;
      }
      const ib::Contract& contract = *qualified;
      Value item = Value::object();
      item["symbol"] = contract.symbol;
      item["conId"] = contract.conId;
      item["secType"] = contract.secType;
      const int digits = state->decimals(contract);
      host::ITickerPtr rec = state->quoteState.get(host::lookupKey(contract));
      if (!rec) {
        missed[w] = fmt::format("[{}] No live quote of {} to report on; add it first", words[w],
                                host::lookupKey(contract));
        continue;
      }
      // Hold the broker ticker for the whole report: the host may replace the record's meanwhile.
      std::shared_ptr<ib::BrokerTicker> ticker = rec->ticker;
      if (!ticker) throw std::logic_error("info: live quote without a broker ticker");
      ticker->created.reset();
      log::info("Ticker:\n{}", info::withoutAbsent(info::tickerText(*ticker)));

      Report report{*state, *rec, *ticker, digits, item};
      co_await report.quoteFields();
      report.ticks();
      report.statistics();
      report.legsAndGreeks();
      result["items"].push_back(std::move(item));
    }
    // A word that gave no report (not resolved, not qualified, no live quote) was not done: one
    // warning for each such word, and the line fails with what the others gave.
    std::vector<std::string> why;
    for (auto& m : missed)
      if (!m.empty()) why.push_back(std::move(m));
    if (!why.empty()) {
      for (std::size_t i = 0; i + 1 < why.size(); ++i) log::warning("{}", why[i]);
      throw Failure(why.back(), std::move(result), log::Level::warning);
    }
    co_return result;
  }

 private:
  // Why a word named nothing to report on: a row the quote list does not have, or no contract.
  std::string notFound(const std::string& word) const {
    if (word.starts_with(":")) {
      const std::size_t rows = state->quotesPositional().size();
      if (rows == 0) return fmt::format("[{}] No such row: the quote list is empty", word);
      return fmt::format("[{}] No such row: the quote list has rows :0 to :{}", word, rows - 1);
    }
    return fmt::format(
        "[{}] No contract found: info takes a symbol (AAPL, /ES), a compact option symbol, a contract id or a row "
        ":N of the quote list",
        word);
  }
};

namespace info {
void load() {
  command<IOpInfo>({"info"}, R"(Show the underlying IBKR contract details for a symbol.

  info AAPL                  a stock
  info SPY240412C00500000    an option by its compact symbol
  info :0 :1                 rows of the quote list (a spread by its row)

Makes each quote live, then logs the broker's ticker, the quote's prices, sizes, volatility,
ticks, spread, rolling scores, quote flow, indicators, price range and greeks, and answers
{"contracts": [...], "items": [...]} with the same facts.)");
}
}  // namespace info

}  // namespace quorvex::cmds::quotes
