#pragma once
// Order Lang: the order text of the host's `buy` command (and of `scale`).
//
//   SYMBOL QTY ALGO [@ LIMIT [STOP]] [key=value ...] [preview]
//
//   SYMBOL  a symbol or quote key as contractForName reads it, or ":N" (a row of the quote
//           list); a part in single quotes may hold blanks ('BRK B')
//   QTY     signed whole number: positive buys, negative sells ("100", "-3", "-100.0"); its
//           size at most kOrderQuantityBound (0 parses: each command says why it is no order)
//   ALGO    MKT, LMT, LIM, AF, MID, MIDPRICE or PRTMKT (any case)
//   @ ...   price parts: the limit price, then optionally the stop (trigger) price; each
//           above 0 and below kOrderLangPriceBound
//   key=v   configuration (ticklow=0.05 tickhigh=0.10); numbers are kept as reals, other
//           values as text
//   preview ask for the order to be shown, not placed ("preview" or "p")
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/pytext.hpp"
#include "hobkit/value.hpp"
#include "ib/price_grid.hpp"

namespace quorvex::host {

using hobkit::Value;
using hobkit::pytext::Decimal;

// The bounds every order command (buy, scale, evict, fast through buy, modify, and the host's
// services behind them) holds its numbers to before anything reaches the broker.
//
// Every price, and every tick step a price moves by, is below this bound. No traded price comes
// near it; a price beyond it (1e308) is a slip of the keyboard that would reach the broker, and
// the log as a number of hundreds of digits.
inline constexpr double kOrderLangPriceBound = 1e9;
// Every quantity is a whole number of shares or contracts from 1 up to this bound. Far beyond
// any single order a console's user places (brokers cap one order well below it) while still
// leaving room for any real size; below it every count is exact in a double, and a quantity
// times any price below kOrderLangPriceBound stays far from overflow.
inline constexpr double kOrderQuantityBound = 10'000'000;

// Text that is not Order Lang, or a number beyond the order bounds: what() says which word and
// why, on one line.
class OrderLangError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The algorithm word `word` of an order (any case: "lmt" is LMT). Throws OrderLangError naming
// it unless it is one of MKT, LMT, LIM, AF, MID, MIDPRICE, PRTMKT.
void checkOrderAlgo(std::string_view word);

// Whether `size` (a quantity without its sign) is a whole number from 1 to kOrderQuantityBound.
bool isOrderSize(double size);
// Whether `price` may be sent as a price or used as a tick step: finite, above 0 and below
// kOrderLangPriceBound. A spread's price (`credit`) may also be a credit: below 0, but not 0,
// and of a size below the bound.
bool isOrderPrice(double price, bool credit = false);

// The quantity `qty`, typed as `word`: its sign names the side where `sided` (Order Lang),
// else it is a size of its own (an order's new total). Throws OrderLangError naming the word
// unless isOrderSize(|qty|), or isOrderSize(qty) when not sided.
void checkOrderQuantity(double qty, std::string_view word, bool sided = true);
// The price or tick step `price` called `what` ("limit price", "ticklow"), typed as `word`.
// Throws OrderLangError naming the word unless isOrderPrice(price, credit).
void checkOrderPrice(double price, std::string_view what, std::string_view word, bool credit = false);

// Which way an order's price goes onto its contract's price grid when it lies between two grid
// prices: never past the price asked. A limit is the worst price the trader accepts, so a buy's
// goes down and a sale's up; a stop triggers no earlier than asked, so a buy's goes up and a
// sale's down. A credit (a spread's price below 0) goes the same way on the number line.
enum class GridSide { Down, Up };
inline GridSide limitSide(bool buy) { return buy ? GridSide::Down : GridSide::Up; }
inline GridSide stopSide(bool buy) { return buy ? GridSide::Up : GridSide::Down; }

// The one way an order's price goes on its contract's grid (State::priceGrid): the grid price
// on `side`, exact, so that a price on the grid stays as it is (600.29 is 600.29). A typed price
// is held as the decimal it was typed as; a price the console computed (a double) as the decimal
// it stands for (ib::computedPrice). The double is the one nearest that decimal.
hobkit::pytext::Decimal onGrid(const hobkit::pytext::Decimal& price, const ib::PriceGrid& grid, GridSide side);
double onGrid(double computed, const ib::PriceGrid& grid, GridSide side);

// The price `price` called `what` ("limit price", "lmtPrice"), typed as `word`, on a contract
// whose prices move by `grid`: throws OrderLangError naming the word and the contract's
// smallest step when it is less than one step (such a price would go out as 0), and gives it on
// the grid on `side` (onGrid), as it is sent. When it moves and `who` is given, one info line
// says so: "[/ESZ6] limit price 5000.13 goes out as 5000.00 (on the contract's price grid, never
// past the price given)". Every order command checks its typed prices here.
double checkOnPriceStep(const hobkit::pytext::Decimal& price, const ib::PriceGrid& grid, GridSide side,
                        std::string_view what, std::string_view word, std::string_view who = {});
// The tick step `tick` called `what` ("ticklow"), typed as `word`: throws OrderLangError naming
// the word and the step when it is less than the grid's smallest step (it would never move the
// limit).
void checkTickStep(double tick, const ib::PriceGrid& grid, std::string_view what, std::string_view word);
// The info line of a price that moved onto the grid, as checkOnPriceStep writes it.
void notePriceMoved(std::string_view who, std::string_view what, std::string_view word,
                    const hobkit::pytext::Decimal& sent);

struct OrderRequest {
  std::string text;    // the text as given
  std::string symbol;  // upper case, quotes removed
  double qty = 0.0;    // signed and whole; 0 is parsed (commands refuse it)
  std::string algo;    // upper case, one of the words above
  std::optional<Decimal> limit;
  std::optional<Decimal> stop;
  Value config = Value::object();  // key -> value, in the order written
  std::map<std::string, std::string> configWords;  // key -> its value as typed
  bool preview = false;

  bool isBuy() const { return qty > 0; }
};

// Refuses a setting (key=value) that `command` does not read, so that a misspelt key is never
// passed over for a default: throws OrderLangError naming the first such word and the keys that
// exist ("unknown setting 'tikhigh=1'; scale takes ticklow, tickhigh"; "unknown setting
// 'ticklow=1'; buy takes no settings").
void checkSettings(const OrderRequest& request, std::string_view command, std::span<const std::string_view> keys);

// Order Lang text from the words of a command line (`buy`, `scale`): a word holding white space
// or none (a double-quoted part of the line) is wrapped in single quotes so it stays one part;
// words are joined by single blanks.
std::string orderLangText(const std::vector<std::string>& words);

// For log lines: "OrderRequest(symbol='AAPL', qty=100.0, algo='LMT', limit=180, stop=None,
// config={}, preview=False)".
std::string describe(const OrderRequest& request);

class OrderLang {
 public:
  // Throws OrderLangError for text that does not parse.
  OrderRequest parse(std::string_view text) const;
};

}  // namespace quorvex::host
