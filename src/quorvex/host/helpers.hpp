#pragma once
// Naming and small helpers of the host: quote keys, display names, contracts from typed
// symbols, symbol-word expansion, "is this value known" tests and a bounded wait for a value
// to become known, price text.
//
// Symbol forms that contractForName reads (case does not matter):
//   AAPL                    stock (SMART, USD); "BRK B": a share class after one blank
//   SPX VIX RUT NDX ...     index, for the indices listed in helpers.cpp; I:XYZ for any other
//   /ES                     continuous future (the front month)
//   /ESM5  /ES202506        future by local symbol, or by contract month (or YYYYMMDD date)
//   SPY240412C00500000      option: root, YYMMDD, C or P, strike x 1000 in eight digits;
//                           SPXW, NDXW, NDXP, RUTW, VIXW roots are weekly classes of their index
//   /ES250620P06000000      futures option, same layout after the slash;
//   ...-EW3                 a trailing "-" and trading class picks the class (options, futures options)
//   12345                   a contract id alone (qualification fills in the rest)
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/text.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"

namespace date {
class time_zone;
}

namespace quorvex::host {

using hobkit::Value;

// Compact option symbol: root unpadded, YYMMDD, "C" or "P", strike x 1000 as eight digits
// ("SPY240412C00500000"). `yyyymmdd` is the expiration as eight digits.
std::string compactOptionSymbol(std::string_view root, std::string_view yyyymmdd, std::string_view right,
                                double strike);

// The quote key under which the host keeps a contract's live quote:
//   stock, index: the upper-case symbol ("AAPL", "VIX")
//   option: the compact option symbol ("SPY240412C00500000", "SPXW240412C05000000")
//   future: "/" and the local symbol ("/ESM5"); "/ES" for an unresolved continuous future
//   futures option: "/" and the compact symbol ("/ES250620P06000000"), with "-" and the trading
//                   class when that differs from the symbol ("/ES250620P06000000-EW3")
//   currency pair: symbol and currency ("EURUSD")
//   spread: symbol and each leg as sign, ratio, "x", contract id ("AAPL:+1x101:-1x202")
std::string lookupKey(const ib::Contract& c);

// The quote key an option or futures option has in its underlying's own trading class: the
// underlying symbol as the root and no class after it ("SPX260417C05000000" for an SPXW option,
// "/ES260417C05000000" for "/ES260417C05000000-EW3"). Equal to lookupKey for an option of the
// standard class and for every other kind of contract. QuoteTable::getAnyClass finds a quote by it.
std::string standardClassKey(const ib::Contract& c);

// The display name of a contract; its first word is the symbol or quote key under which the
// quote shows. It is the quote key for all kinds but spreads, whose name is the symbol,
// "spread" and the legs ("AAPL spread +1x101 -1x202").
std::string nameForContract(const ib::Contract& c);

// An unqualified contract for a typed symbol (forms above). Throws std::invalid_argument for
// empty text or text that names no contract (other blanks inside, a malformed option symbol).
ib::Contract contractForName(std::string_view text);

// A contract that comes from elsewhere than the broker (a stored client snapshot) checked as
// `add` checks a typed symbol: the name it shows under (its quote key; a spread's symbol) and its
// local symbol (blanks left out) each read as a symbol by contractForName, and its other texts
// hold no control character and no byte that is not UTF-8. Throws std::invalid_argument naming
// the text that is not of a contract's form.
void checkContractForm(const ib::Contract& c);

// False for an absent value and for NaN.
inline bool isset(double x) { return !std::isnan(x); }
bool isset(const Value& v);
template <typename T>
bool isset(const std::optional<T>& v) {
  if (!v) return false;
  if constexpr (std::is_floating_point_v<T>) return isset(*v);
  return true;
}
template <typename T>
bool isset(const std::shared_ptr<T>& p) {
  return p != nullptr;
}

// Where a bounded poll tests its bound in each round:
//   AfterLook   look, then test: the poll looks once more when the bound has come and ends
//               there without a pause (n pauses, n + 1 looks);
//   BeforeLook  test, then look: every look that sees nothing is followed by a pause, and the
//               last pause by no look (n pauses, n looks).
enum class PollBound { AfterLook, BeforeLook };

// Waits a bounded time for `known` to give true: looks at once, then again after every pause of
// `interval` on a steady timer of the caller's executor, until `known` gives true (answers true)
// or the pauses so far add up to `bound` (answers false); a bound of 0 or less means no pause.
// `expired`, when given, also ends the poll where the bound is tested (a deadline on another
// clock). `known` may note what it saw and log; what it throws, and the cancellation of a pause
// (operation_aborted), pass through to the caller. A pause of `interval` 0 or less would never
// reach the bound: std::invalid_argument where the poll would take one.
boost::asio::awaitable<bool> pollUntil(std::function<bool()> known, std::chrono::milliseconds interval,
                                       std::chrono::milliseconds bound, PollBound where = PollBound::AfterLook,
                                       std::function<bool()> expired = {});

// The position of the value nearest to `value` (the first one on a tie); NaN entries are
// skipped (all NaN gives 0). Throws std::invalid_argument for an empty list.
std::size_t find_nearest(const std::vector<double>& values, double value);

// The symbol words of a command line: each word brace-expanded ("{AAPL,MSFT}" gives AAPL and
// MSFT), trimmed, inner runs of blanks made one blank, upper-cased; empty results are dropped.
// Order is kept, duplicates stay. Positional references (":3") pass through unchanged.
std::vector<std::string> expand_symbols(const std::vector<std::string>& words);

// `x` on the grid of `step`, the nearest multiple, written as the double nearest to the decimal
// it stands for (187.15, not 187.15000000000001). Order prices go on their contract's grid by
// onGrid (orderlang.hpp), on the side that does not pass them.
double onStep(double x, double step);
// The decimals that write a price step exactly, at least two: 0.01 and 0.25 need 2, 0.005
// needs 3, 0.00005 needs 5. Prices on that step are written with them.
int stepDecimals(double step);
// The decimals that write every price of a price grid: those of its finest increment.
int gridDecimals(const ib::PriceGrid& grid);

// Why the broker refused an order it was just sent, when it did so at once: the trade came back
// rejected or cancelled before anything filled, or held "Inactive". Gives the broker's reason (the
// latest message of the trade's log, else its status); nothing for an order that works or filled.
std::optional<std::string> refusedAtOnce(const ib::TradeRecord& trade);

// Price text: thousands separators and two decimals ("1,234.50"); "nan" while unknown; a
// number of 1e16 or more in scientific notation with six decimals ("1.000000e+300").
std::string fmtPrice(double price);

// The display time zone: America/New_York, or the zone that QUORVEX_TIMEZONE names (read
// once; an unknown name is logged and New York used).
const date::time_zone* USE_TZ();

// A duration as text: "45.3s", "12m 5s", "3h 2m", "2d 4h" (the two largest units; seconds with
// one decimal below a minute). Negative durations carry a leading "-".
std::string as_duration(double seconds);

// The text helpers, from hobkit (hobkit/text.hpp), under the names the commands know them by.
using hobkit::text::allDigits;
using hobkit::text::lower;
using hobkit::text::startsWithNoCase;
using hobkit::text::upper;
using hobkit::text::withoutBlanks;

}  // namespace quorvex::host
