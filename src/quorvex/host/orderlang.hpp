#pragma once
// Order Lang: the order text of the host's `buy` command (and of `scale`).
//
//   SYMBOL QTY ALGO [@ LIMIT [STOP]] [key=value ...] [preview]
//
//   SYMBOL  a symbol or quote key as contractForName reads it, or ":N" (a row of the quote
//           list); a part in single quotes may hold blanks ('BRK B')
//   QTY     signed number: positive buys, negative sells ("100", "-3", "-100.0")
//   ALGO    MKT, LMT, LIM, AF, MID, MIDPRICE or PRTMKT (any case)
//   @ ...   price parts: the limit price, then optionally the stop (trigger) price; each
//           above 0 and below kOrderLangPriceBound
//   key=v   configuration (ticklow=0.05 tickhigh=0.10); numbers are kept as reals, other
//           values as text
//   preview ask for the order to be shown, not placed ("preview" or "p")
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

// Every price part is below this bound. No traded price comes near it; a price beyond it
// (1e308) is a slip of the keyboard that would reach the broker, and the log as a number of
// hundreds of digits.
inline constexpr double kOrderLangPriceBound = 1e9;

// Text that is not Order Lang: what() says which word and why.
class OrderLangError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct OrderRequest {
  std::string text;    // the text as given
  std::string symbol;  // upper case, quotes removed
  double qty = 0.0;    // signed; 0 is parsed (commands refuse it)
  std::string algo;    // upper case, one of the words above
  std::optional<Decimal> limit;
  std::optional<Decimal> stop;
  Value config = Value::object();  // key -> value, in the order written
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
