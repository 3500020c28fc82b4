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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/pytext.hpp"
#include "hobkit/value.hpp"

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

// The price or tick step `price` called `what`, typed as `word`, on a contract whose prices move
// by `step` (its own price step, State::priceStep: 0.01 for a stock, 0.25 for an E-mini future,
// 0.05 for its options): throws OrderLangError naming the word and the step when it is less
// than one step (such a price would go out as 0 or off the grid; such a tick step would never
// move the limit), and gives it on the step's grid (onStep), as a price is sent. Every order
// command checks its prices and tick steps here.
double checkOnPriceStep(double price, double step, std::string_view what, std::string_view word);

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

// Order Lang text from the words of a command line (`buy`, `scale`): a word holding white space
// (a double-quoted part of the line) is wrapped in single quotes so it stays one part; words
// are joined by single blanks.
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
