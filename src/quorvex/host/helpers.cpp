/*
 * Turns symbol text typed by a user into contracts and contracts back into symbol text, and holds
 * small helpers for polling, price steps, price and duration text and the display time zone.
 * contractForName upper-cases its text and then tries one layout after another, the most specific
 * first. lookupKey goes the other way, and both directions rely on the same compact option layout
 * and month codes. checkContractForm joins the two by requiring that the key made from a contract
 * can be read back as a symbol. Apart from the tables, which are constant, the one state kept
 * between calls is the display zone that USE_TZ reads once.
 */
#include "quorvex/host/helpers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <date/tz.h>
#include <fmt/format.h>

#include "hobkit/braces.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/settings.hpp"
#include "hobkit/text.hpp"
#include "quorvex/host/display_zone.hpp"

namespace quorvex::host {
namespace {

bool isUpperAlpha(char c) { return c >= 'A' && c <= 'Z'; }


// A pair of texts for the tables below. In kWeeklyRoots the second member holds the underlying's
// symbol, not an exchange.
struct NamedExchange {
  std::string_view symbol;
  std::string_view exchange;
};

// Indices that a bare symbol names (anything else bare is a stock).
constexpr NamedExchange kIndices[] = {
    {"SPX", "CBOE"},  {"XSP", "CBOE"},  {"VIX", "CBOE"},    {"VIX1D", "CBOE"}, {"VIX9D", "CBOE"},
    {"VVIX", "CBOE"}, {"DJX", "CBOE"},  {"RUT", "RUSSELL"}, {"NDX", "NASDAQ"},
};

// Where futures (and their options) trade; unlisted roots default to CME.
constexpr NamedExchange kFuturesExchanges[] = {
    {"ES", "CME"},    {"MES", "CME"},   {"NQ", "CME"},    {"MNQ", "CME"},   {"RTY", "CME"},
    {"M2K", "CME"},   {"EMD", "CME"},   {"6E", "CME"},    {"6J", "CME"},    {"YM", "CBOT"},
    {"MYM", "CBOT"},  {"ZB", "CBOT"},   {"ZN", "CBOT"},   {"ZF", "CBOT"},   {"ZT", "CBOT"},
    {"ZC", "CBOT"},   {"ZS", "CBOT"},   {"ZW", "CBOT"},   {"CL", "NYMEX"},  {"MCL", "NYMEX"},
    {"NG", "NYMEX"},  {"RB", "NYMEX"},  {"HO", "NYMEX"},  {"GC", "COMEX"},  {"MGC", "COMEX"},
    {"SI", "COMEX"},  {"HG", "COMEX"},
};

// Weekly option classes whose underlying symbol is the root without its "W".
constexpr NamedExchange kWeeklyRoots[] = {
    {"SPXW", "SPX"}, {"NDXW", "NDX"}, {"NDXP", "NDX"}, {"RUTW", "RUT"}, {"VIXW", "VIX"},
};

// An empty result is an answer, not an error: contractForName then takes a bare symbol for a
// stock, and an "I:" symbol for an index without an exchange.
std::optional<std::string_view> indexExchange(std::string_view sym) {
  for (const auto& e : kIndices)
    if (e.symbol == sym) return e.exchange;
  return std::nullopt;
}

std::string futuresExchange(std::string_view root) {
  for (const auto& e : kFuturesExchanges)
    if (e.symbol == root) return std::string(e.exchange);
  return "CME";
}

// A root that is not in the table is its own underlying, so "SPXW" gives "SPX" while "AAPL" stays
// "AAPL".
std::string underlyingOfRoot(std::string_view root) {
  for (const auto& e : kWeeklyRoots)
    if (e.symbol == root) return std::string(e.exchange);
  return std::string(root);
}

// The position of a letter is its month less one: F at 0 is January, H at 2 is March, Z at 11 is
// December. Both the reading and the writing of futures symbols index into it, so the order must
// stay.
constexpr std::string_view kMonthCodes = "FGHJKMNQUVXZ";

// An option layout at the end of `body`: ROOT YYMMDD [CP] SSSSSSSS.
struct OptionParts {
  std::string root;
  // Eight digits, with the century that the symbol text leaves out.
  std::string yyyymmdd;
  std::string right;
  // In units of price; the symbol text carries thousandths.
  double strike = 0;
};

// Cuts from the end, because the root has no fixed length: 8 strike digits, 1 letter, 6 date
// digits, and what is left is the root. "SPXW240119C04800000" gives SPXW, 20240119, C and 4800.0.
// The smallest size, 16, leaves one character for the root and keeps the subtractions below from
// wrapping around.
std::optional<OptionParts> splitOption(std::string_view body) {
  if (body.size() < 16) return std::nullopt;
  auto strike = body.substr(body.size() - 8);
  char right = body[body.size() - 9];
  auto date = body.substr(body.size() - 15, 6);
  auto root = body.substr(0, body.size() - 15);
  if (!allDigits(strike) || (right != 'C' && right != 'P') || !allDigits(date) || root.empty() ||
      !isUpperAlpha(root.front()))
    return std::nullopt;
  // After its leading letter a root may also hold digits and dots.
  for (char c : root)
    if (!isUpperAlpha(c) && !hobkit::text::isAsciiDigit(c) && c != '.') return std::nullopt;
  OptionParts p;
  p.root = std::string(root);
  p.yyyymmdd = "20" + std::string(date);
  p.right = std::string(1, right);
  // The strike was checked to be eight digits above, so the conversion can neither fail nor
  // overflow.
  p.strike = static_cast<double>(std::stoll(std::string(strike))) / 1000.0;
  return p;
}

// Splits a trailing "-CLASS" off `body`.
std::string_view splitTradingClass(std::string_view& body) {
  // The last dash counts. Without one the result is empty and `body` stays as it was; otherwise
  // `body` is shortened in the caller, and both views still point into the caller's text.
  auto dash = body.rfind('-');
  if (dash == std::string_view::npos) return {};
  auto cls = body.substr(dash + 1);
  body = body.substr(0, dash);
  return cls;
}

// Lower case fails here, so callers pass text that has already been upper-cased.
bool plainSymbolText(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isUpperAlpha(c) || hobkit::text::isAsciiDigit(c) || c == '.';
  });
}

// Being noreturn, it serves the callers as a guard without a return after it. They pass the text
// as it was given, so that the message quotes what the user wrote rather than the upper-cased
// remainder.
[[noreturn]] void unreadable(std::string_view text) {
  throw std::invalid_argument(fmt::format("cannot make a contract of '{}'", text));
}

// Reads a futures name without its slash; the number of trailing digits chooses the form.
// "ES202403" is an expiry as written, "ESH24" becomes 202403, "ESH4" goes by its local symbol, and
// "ES" alone is the continuous future. A root that itself starts with a digit, such as "6E", works
// because digits are counted from the end only.
ib::Contract futureForBody(std::string_view original, std::string_view body) {
  if (!plainSymbolText(body)) unreadable(original);
  // Trailing digits: a date (8), a contract month (6), or the year of a month code (1 or 2).
  std::size_t digitsAt = body.size();
  while (digitsAt > 0 && hobkit::text::isAsciiDigit(body[digitsAt - 1])) --digitsAt;
  auto digits = body.substr(digitsAt);
  auto head = body.substr(0, digitsAt);
  if ((digits.size() == 8 || digits.size() == 6) && !head.empty())
    return ib::Future(std::string(head), std::string(digits), futuresExchange(head));
  // At least two characters before the digits leave one for the root once the month letter is
  // taken off.
  if ((digits.size() == 1 || digits.size() == 2) && head.size() >= 2 &&
      kMonthCodes.find(head.back()) != std::string_view::npos) {
    auto root = head.substr(0, head.size() - 1);
    auto month = kMonthCodes.find(head.back()) + 1;
    if (digits.size() == 2)
      return ib::Future(std::string(root), fmt::format("20{}{:02}", digits, month), futuresExchange(root));
    // One year digit does not tell the decade, so the expiry stays empty and the local symbol
    // identifies the contract.
    auto c = ib::Future(std::string(root), "", futuresExchange(root));
    c.localSymbol = std::string(body);
    return c;
  }
  // Digits alone name no root.
  if (!digits.empty() && head.empty()) unreadable(original);
  return ib::ContFuture(std::string(body), futuresExchange(body));
}

}  // namespace

// Writes the layout that splitOption reads: SPXW, 20240119, C and 4800 give "SPXW240119C04800000".
// A date of eight or more characters loses its century, a shorter one is used as it is, and of
// `right` only the first letter counts, so "CALL" gives "C".
std::string compactOptionSymbol(std::string_view root, std::string_view yyyymmdd, std::string_view right,
                                double strike) {
  auto date = yyyymmdd.size() >= 8 ? yyyymmdd.substr(2, 6) : yyyymmdd;
  // Rounded, not truncated: a product that lands just below a whole number would otherwise name a
  // strike one thousandth lower.
  auto milli = static_cast<long long>(std::llround(strike * 1000.0));
  return fmt::format("{}{}{}{:08}", root, date, right.empty() ? std::string_view{} : right.substr(0, 1), milli);
}

namespace {

// Tells whether a compact symbol can be built at all. The size and emptiness tests come before the
// substr and the index that depend on them, and a NaN strike fails the comparison.
bool hasOptionFields(const ib::Contract& c) {
  return c.lastTradeDateOrContractMonth.size() >= 8 && allDigits(c.lastTradeDateOrContractMonth.substr(0, 8)) &&
         !c.right.empty() && (c.right[0] == 'C' || c.right[0] == 'P') && c.strike > 0;
}

// A sold leg gets "-", any other action "+": selling 1 of id 123 is "-1x123".
std::string legText(const ib::ComboLegEntry& leg) {
  return fmt::format("{}{}x{}", leg.action == "SELL" ? '-' : '+', leg.ratio, leg.conId);
}

// Takes the first that is known of local symbol, symbol and id. An id of 0 counts as none, and the
// result is empty when all three are missing, which checkContractForm tests for.
std::string fallbackKey(const ib::Contract& c) {
  if (!c.localSymbol.empty()) return upper(withoutBlanks(c.localSymbol));
  if (!c.symbol.empty()) return upper(c.symbol);
  return c.conId ? std::to_string(c.conId) : std::string();
}

// The key of an option or futures option that has the option fields, with its own trading
// class (`withClass`) or as if it had the underlying's.
std::string optionKey(const ib::Contract& c, bool withClass) {
  if (c.isOption()) {
    // The class takes the place of the root here, so an SPX option of class SPXW has a key
    // starting with SPXW, and contractForName finds SPX again through kWeeklyRoots.
    auto root = upper(withClass && !c.tradingClass.empty() ? c.tradingClass : c.symbol);
    return compactOptionSymbol(root, c.lastTradeDateOrContractMonth, c.right, c.strike);
  }
  auto sym = upper(c.symbol);
  auto key = "/" + compactOptionSymbol(sym, c.lastTradeDateOrContractMonth, c.right, c.strike);
  // A futures option keeps its symbol as the root and carries a differing class as a "-CLASS"
  // suffix, the form that splitTradingClass takes apart. A class equal to the symbol adds nothing
  // and is left out.
  if (withClass) {
    auto cls = upper(c.tradingClass);
    if (!cls.empty() && cls != sym) key += "-" + cls;
  }
  return key;
}

}  // namespace

// The kind of contract decides the form of the key. Options without the full option fields fall
// back to local symbol, symbol or id, and futures and futures options have a leading slash, which
// sends contractForName down its futures branch.
std::string lookupKey(const ib::Contract& c) {
  if (c.isOption()) return hasOptionFields(c) ? optionKey(c, true) : fallbackKey(c);
  if (c.isFuturesOption()) return hasOptionFields(c) ? optionKey(c, true) : "/" + fallbackKey(c);
  if (c.isFuture()) {
    if (!c.localSymbol.empty()) return "/" + upper(withoutBlanks(c.localSymbol));
    auto key = "/" + upper(c.symbol);
    const auto& m = c.lastTradeDateOrContractMonth;
    // Without a local symbol the short form is built from the expiry: "202403" has month 3, hence
    // H, and year digit 4, so ES gives "/ESH4". An expiry that is too short or has no month from 1
    // to 12 leaves just the root.
    if (m.size() >= 6 && allDigits(m.substr(0, 6))) {
      int month = std::stoi(m.substr(4, 2));
      if (month >= 1 && month <= 12) key += fmt::format("{}{}", kMonthCodes[month - 1], m[3]);
    }
    return key;
  }
  if (c.isCash()) return upper(c.symbol + c.currency);
  if (c.isBag()) {
    auto key = upper(c.symbol);
    // Legs are written in the order the contract lists them, so another order gives another key.
    for (const auto& leg : c.comboLegs) key += ":" + legText(leg);
    return key;
  }
  if (c.isStock() || c.isIndex()) return c.symbol.empty() ? fallbackKey(c) : upper(c.symbol);
  return fallbackKey(c);
}

// Differs from lookupKey only for options with full fields: an SPXW option gets the key it would
// have under class SPX.
std::string standardClassKey(const ib::Contract& c) {
  if ((c.isOption() || c.isFuturesOption()) && hasOptionFields(c)) return optionKey(c, false);
  return lookupKey(c);
}

std::string nameForContract(const ib::Contract& c) {
  if (c.isBag()) {
    auto name = upper(c.symbol) + " spread";
    for (const auto& leg : c.comboLegs) name += " " + legText(leg);
    return name;
  }
  return lookupKey(c);
}

// The order of the attempts matters: digits alone are an id, a slash means futures, "I:" an index,
// and the option layout comes before plain symbols because its text would also pass as a stock's.
// `body` is a view into `sym`, so `sym` must stay unchanged while `body` is in use.
ib::Contract contractForName(std::string_view text) {
  // Trim.
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) throw std::invalid_argument("cannot make a contract of an empty symbol");
  auto e = text.find_last_not_of(" \t\r\n");
  auto sym = upper(text.substr(b, e - b + 1));
  std::string_view body = sym;

  if (allDigits(body)) {
    // Any number of 18 digits fits a 64-bit integer, so the conversion below cannot overflow.
    if (body.size() > 18) unreadable(text);
    return ib::ContractById(std::stoll(sym));
  }

  if (body.front() == '/') {
    body.remove_prefix(1);
    // The class must come off first, since splitOption counts its fields from the end of the text.
    auto cls = splitTradingClass(body);
    if (auto opt = splitOption(body)) {
      return ib::FuturesOption(opt->root, opt->yyyymmdd, opt->strike, opt->right, futuresExchange(opt->root),
                               std::string(cls));
    }
    // A trading class belongs to options only; on a future it is refused.
    if (!cls.empty()) unreadable(text);
    return futureForBody(text, body);
  }

  if (body.size() > 2 && body.substr(0, 2) == "I:") {
    auto idx = body.substr(2);
    if (!plainSymbolText(idx)) unreadable(text);
    auto exch = indexExchange(idx);
    return ib::Index(std::string(idx), exch ? std::string(*exch) : std::string());
  }

  {
    // Works on a copy of the view: when the text is no option, the checks below still see it with
    // its dash and refuse it.
    auto optBody = body;
    auto cls = splitTradingClass(optBody);
    if (auto opt = splitOption(optBody)) {
      // For "SPXW240119C04800000" the symbol becomes SPX and the trading class SPXW; a class
      // written after a dash wins over the root.
      auto underlying = underlyingOfRoot(opt->root);
      return ib::Option(underlying, opt->yyyymmdd, opt->strike, opt->right, "SMART",
                        cls.empty() ? opt->root : std::string(cls));
    }
  }

  // A share class after a blank is part of a stock's symbol ("BRK B"); other blanks are not.
  if (auto blank = body.find(' '); blank != std::string_view::npos) {
    // Cut after the first blank, so a second blank makes this part longer than one letter and the
    // text is refused.
    auto cls = body.substr(blank + 1);
    if (!plainSymbolText(body.substr(0, blank)) || cls.size() != 1 || !isUpperAlpha(cls.front()))
      unreadable(text);
    return ib::Stock(sym);
  }
  if (!plainSymbolText(body)) unreadable(text);
  if (auto exch = indexExchange(body)) return ib::Index(sym, std::string(*exch));
  return ib::Stock(sym);
}

// Returns quietly when the contract can be shown and read back, and otherwise throws
// std::invalid_argument saying which text is at fault. Contracts built from contractForName are
// discarded; only whether the reading succeeds matters.
void checkContractForm(const ib::Contract& c) {
  // A control character (C0 with tab and line feed, DEL, C1) or a byte that is not UTF-8. Plain
  // ASCII, which nearly every text is, needs no closer look (a restore of thousands).
  auto holdsControls = [](const std::string& text) {
    bool beyondAscii = false;
    for (const char ch : text) {
      const auto byte = static_cast<unsigned char>(ch);
      if (byte < 0x20 || byte == 0x7f) return true;
      beyondAscii = beyondAscii || byte >= 0x80;
    }
    return beyondAscii && hobkit::log::printable(text) != text;
  };
  // A contract known by its id alone shows under the id.
  const std::string name = c.isBag() ? c.symbol : lookupKey(c);
  if (name.empty()) throw std::invalid_argument("a contract without a symbol or an id");
  // A control character is no part of a symbol, also where contractForName would pass over it
  // (white space at either end).
  auto readsAsSymbol = [&](const std::string& text) {
    if (holdsControls(text)) throw std::invalid_argument(fmt::format("cannot make a contract of '{}'", text));
    (void)contractForName(text);
  };
  readsAsSymbol(name);
  if (!c.localSymbol.empty()) {
    // The error is replaced by one that names the contract and shows the local symbol with its
    // blanks, since the inner message would quote only the shortened text.
    try {
      readsAsSymbol(withoutBlanks(c.localSymbol));
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(fmt::format("the local symbol of {} is '{}'", name, c.localSymbol));
    }
  }
  // Symbol and local symbol are looked at again because the name need not contain them: an
  // option's key may show the trading class instead of the symbol. Empty texts pass.
  const std::pair<const char*, const std::string*> texts[] = {
      {"symbol", &c.symbol},         {"local symbol", &c.localSymbol},
      {"security type", &c.secType}, {"expiry", &c.lastTradeDateOrContractMonth},
      {"right", &c.right},           {"multiplier", &c.multiplier},
      {"exchange", &c.exchange},     {"primary exchange", &c.primaryExchange},
      {"currency", &c.currency},     {"trading class", &c.tradingClass},
  };
  for (const auto& [what, text] : texts)
    if (holdsControls(*text)) throw std::invalid_argument(fmt::format("the {} of {} is '{}'", what, name, *text));
}

// Null and NaN count as not set; zero, false and an empty string count as set.
bool isset(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_number_float()) return !std::isnan(v.get<double>());
  return true;
}

// Waiting is counted in intervals, not by the clock, so time spent in `known` is not included.
// With a bound of 1000 ms and an interval of 250 ms, BeforeLook looks at 0, 250, 500 and 750 and
// gives up at 1000, while AfterLook looks once more at 1000. With a bound of zero, AfterLook still
// looks once and BeforeLook not at all. `expired`, when given, ends the wait early at the same
// point as the bound.
boost::asio::awaitable<bool> pollUntil(std::function<bool()> known, std::chrono::milliseconds interval,
                                       std::chrono::milliseconds bound, PollBound where,
                                       std::function<bool()> expired) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto reached = [&](std::chrono::milliseconds waited) {
    return waited >= bound || (expired && expired());
  };
  for (std::chrono::milliseconds waited{0};; waited += interval) {
    if (where == PollBound::BeforeLook && reached(waited)) co_return false;
    if (known()) co_return true;
    if (where == PollBound::AfterLook && reached(waited)) co_return false;
    // Tested only when a pause is really needed, so a zero interval is accepted if the first look
    // already settles the matter. Past this point it would loop without end.
    if (interval <= std::chrono::milliseconds::zero())
      throw std::invalid_argument(fmt::format("pollUntil: a pause of {} ms never reaches the bound", interval.count()));
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Returns an index, not a value, and needs no sorted input. Of two equally near values the earlier
// one wins, because only a strictly smaller distance replaces the best.
std::size_t find_nearest(const std::vector<double>& values, double value) {
  if (values.empty()) throw std::invalid_argument("find_nearest: no values to search");
  // A value not known yet (NaN) is never the nearest; when nothing is known, the first.
  std::size_t best = 0;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < values.size(); ++i) {
    double d = std::fabs(values[i] - value);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

// Keeps the order of words and alternatives, and duplicates too. Each alternative is upper-cased
// and its runs of white space become one blank: " brk  b " gives "BRK B".
std::vector<std::string> expand_symbols(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& word : words) {
    for (auto& alt : hobkit::braces::expand_string_curly_braces(word)) {
      std::string norm;
      norm.reserve(alt.size());
      bool blank = false;
      for (char c : alt) {
        if (hobkit::text::isAsciiSpace(c)) {
          // A blank is only remembered here and written before the next character, which drops
          // white space at both ends.
          blank = !norm.empty();
          continue;
        }
        if (blank) norm.push_back(' ');
        blank = false;
        norm.push_back(hobkit::text::toUpperAscii(c));
      }
      if (!norm.empty()) out.push_back(std::move(norm));
    }
  }
  return out;
}

// The nearest multiple of `step`, which must not be zero: 1.23 on a step of 0.05 is 24.6 steps, so
// 25, giving 1.25. The second rounding, to eight decimals, removes binary noise such as
// 0.30000000000000004 for three steps of 0.1.
double onStep(double x, double step) {
  const double steps = std::round(x / step);
  return std::round(steps * step * 1e8) / 1e8;
}

// The fewest decimals, from 2 to 10, that write the step exactly: 0.25 needs 2, 0.005 needs 3,
// 0.03125 needs 5. The scaled step must round to at least 1, or a tiny step would pass as a whole
// number by being close to zero.
int stepDecimals(double step) {
  for (int d = 2; d < 10; ++d) {
    const double scaled = step * std::pow(10.0, d);
    if (std::round(scaled) >= 1 && std::fabs(scaled - std::round(scaled)) < 1e-6) return d;
  }
  return 10;
}

// The finest band decides for the whole grid, so prices of all bands line up; a grid without bands
// gets 2.
int gridDecimals(const ib::PriceGrid& grid) {
  int d = 2;
  for (const auto& band : grid.bands()) d = std::max(d, stepDecimals(band.increment));
  return d;
}

std::optional<std::string> refusedAtOnce(const ib::TradeRecord& trade) {
  const std::string& st = trade.orderStatus.status;
  // A cancelled order counts as refused only when nothing was filled; Inactive counts regardless
  // of fills.
  const bool refused = st == ib::status::Inactive ||
                       ((st == ib::status::Cancelled || st == ib::status::ApiCancelled) && trade.filled() == 0);
  if (!refused) return std::nullopt;
  // The newest log entry with a message gives the reason; without one the status itself is
  // returned, so a refusal always yields a value.
  for (auto it = trade.log.rbegin(); it != trade.log.rend(); ++it)
    if (!it->message.empty()) return it->message;
  return st;
}

std::string fmtPrice(double price) {
  // Python's ",.2f" written directly (tables format thousands of cells with it): two decimals
  // correctly rounded, thousands grouped, "-" for every negative number, -0 included.
  // Infinities and NaN take the general formatter's words.
  if (!std::isfinite(price)) return hobkit::pytext::format(price, ",.2f");
  // A number of 1e16 or more is not spelled out digit by digit (309 digits for 1e308): it
  // shows at the display precision of the tables, in scientific notation ("1.000000e+300").
  if (std::fabs(price) >= hobkit::pytext::kDisplayHuge) return hobkit::pytext::formatBounded(price, ",.2f");
  char digits[32];  // below 1e16: at most 16 integer digits
  // Formatted without its sign, so that the grouping below counts digits only.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, std::fabs(price), std::chars_format::fixed, 2);
  if (ec != std::errc{}) return hobkit::pytext::format(price, ",.2f");
  const std::size_t len = static_cast<std::size_t>(end - digits);
  const std::size_t whole = len - 3;  // digits before ".dd"
  std::string out;
  out.reserve(len + whole / 3 + 1);
  if (std::signbit(price)) out += '-';
  // A comma goes before each digit that has a multiple of three digits left, itself included:
  // 1234567.5 has 7 whole digits, so commas fall before positions 1 and 4, giving "1,234,567.50".
  for (std::size_t i = 0; i < whole; ++i) {
    if (i > 0 && (whole - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  out.append(digits + whole, 3);
  return out;
}

const date::time_zone* displayZoneNamed(std::string_view name) {
  static constexpr const char* kDefaultZone = "America/New_York";
  auto trimmed = hobkit::pytext::strip(name);
  // The default zone is looked up outside the try, here and in the handler, so if the tz database
  // lacks it the exception reaches the caller.
  if (trimmed.empty()) return date::locate_zone(kDefaultZone);
  try {
    return date::locate_zone(trimmed);
  } catch (const std::exception&) {
    hobkit::log::warning("{}: unknown time zone '{}', using {}", kTimezoneVariable, trimmed, kDefaultZone);
    return date::locate_zone(kDefaultZone);
  }
}

// The variable is read at the first call, and later changes to it have no effect. Initialisation
// of the static is thread-safe, and if it throws, the next call tries again.
const date::time_zone* USE_TZ() {
  // Read once: every display of the session uses the same zone.
  static const date::time_zone* zone = [] {
    return displayZoneNamed(hobkit::settings::text(kTimezoneVariable));
  }();
  return zone;
}

// Shows the two largest units: 3725 s is "1h 2m" and 90061 s is "1d 1h", the smaller rest being
// cut off. 59.96 s rounds to 60.0 and therefore shows as "1m 0s".
std::string as_duration(double seconds) {
  if (std::isnan(seconds)) return "nan";
  if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
  const std::string sign = seconds < 0 ? "-" : "";
  const double magnitude = std::fabs(seconds);
  // Below a minute, tenths of a second; a value that rounds up to 60.0 is a whole minute.
  if (hobkit::pytext::round(magnitude, 1) < 60.0)
    return sign + hobkit::pytext::format(magnitude, ".1f") + "s";
  // Beyond about three billion years the whole seconds no longer fit a 64-bit count.
  if (magnitude >= 1e17) return sign + hobkit::pytext::format(std::floor(magnitude / 86400.0), ".0f") + "d 0h";
  // Rounded to whole seconds before the split, so a carry reaches the larger units: 3599.6 s
  // becomes "1h 0m", never "59m 60s".
  const auto whole = static_cast<long long>(std::llround(magnitude));
  const long long days = whole / 86400, hours = whole / 3600 % 24, minutes = whole / 60 % 60, secs = whole % 60;
  if (days > 0) return fmt::format("{}{}d {}h", sign, days, hours);
  if (hours > 0) return fmt::format("{}{}h {}m", sign, hours, minutes);
  return fmt::format("{}{}m {}s", sign, minutes, secs);
}

}  // namespace quorvex::host
