// Order Lang: reads the order text of `buy` and `scale` into an OrderRequest.
#include "quorvex/host/orderlang.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::host {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;
using hobkit::pytext::Decimal;

namespace {

// The words of the text: split at white space; a part in single quotes may hold blanks and
// loses its quotes ('BRK B' is one word, BRK B).
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  std::size_t quoteAt = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (quoted) {
      if (c == '\'') quoted = false;
      else word.push_back(c);
      ++i;
      continue;
    }
    if (const std::size_t blank = pytext::spaceAt(text, i)) {
      if (inWord) out.push_back(std::move(word));
      word.clear();
      inWord = false;
      i += blank;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      quoted = true;
      quoteAt = i;
    } else {
      word.push_back(c);
    }
    ++i;
  }
  if (quoted)
    throw OrderLangError(fmt::format("unterminated single quote in: {}", text.substr(quoteAt)));
  if (inWord) out.push_back(std::move(word));
  return out;
}

bool isAlgo(const std::string& word) {
  for (const char* a : {"MKT", "LMT", "LIM", "AF", "MID", "MIDPRICE", "PRTMKT"})
    if (word == a) return true;
  return false;
}

// A price part: a decimal number above 0 and below kOrderLangPriceBound, kept exactly as
// typed.
Decimal price(const std::string& word, const char* what) {
  Decimal d;
  try {
    d = Decimal::parse(word);
  } catch (const std::invalid_argument&) {
    throw OrderLangError(fmt::format("{} price is not a number: '{}'", what, word));
  }
  // The price sent is the nearest double: a text too small for one (1e-400) is 0.
  checkOrderPrice(d.negative() || d.isZero() ? -1.0 : d.toDouble(), fmt::format("{} price", what), word);
  return d;
}

std::string bound(double b) { return pytext::format(b, ",.0f"); }

// Python's repr of a text ('AAPL'), as pytext writes texts inside a list.
std::string reprText(const std::string& s) {
  Value one = Value::array();
  one.push_back(s);
  std::string inList = pytext::str(one);
  return inList.substr(1, inList.size() - 2);
}

}  // namespace

void checkOrderAlgo(std::string_view word) {
  if (!isAlgo(upper(std::string(word))))
    throw OrderLangError(fmt::format("unknown algorithm '{}' (MKT, LMT, LIM, AF, MID, MIDPRICE, PRTMKT)", word));
}

bool isOrderSize(double size) { return size >= 1 && size <= kOrderQuantityBound && size == std::trunc(size); }

bool isOrderPrice(double price, bool credit) {
  const double size = credit ? std::fabs(price) : price;
  return size > 0 && size < kOrderLangPriceBound;  // NaN fails both tests, an infinity the second
}

void checkOrderQuantity(double qty, std::string_view word, bool sided) {
  if (!isOrderSize(sided ? std::fabs(qty) : qty))
    throw OrderLangError(fmt::format("quantity must be a whole number of shares or contracts from 1 to {}: '{}'",
                                     bound(kOrderQuantityBound), word));
}

void checkOrderPrice(double price, std::string_view what, std::string_view word, bool credit) {
  if (isOrderPrice(price, credit)) return;
  if (std::isfinite(price) && (credit ? price != 0 : price > 0))
    throw OrderLangError(fmt::format("{} must be below {}{}: '{}'", what, bound(kOrderLangPriceBound),
                                     credit ? " in size" : "", word));
  throw OrderLangError(
      fmt::format("{} must be a finite number {}: '{}'", what, credit ? "other than 0" : "above 0", word));
}

Decimal onGrid(const Decimal& price, const ib::PriceGrid& grid, GridSide side) {
  return side == GridSide::Down ? grid.below(price) : grid.above(price);
}

double onGrid(double computed, const ib::PriceGrid& grid, GridSide side) {
  return onGrid(ib::computedPrice(computed), grid, side).toDouble() + 0.0;  // no -0
}

double checkOnPriceStep(const Decimal& price, const ib::PriceGrid& grid, GridSide side, std::string_view what,
                        std::string_view word, std::string_view who) {
  const double step = grid.minTick();
  const Decimal size = price.negative() ? Decimal::parse(price.str().substr(1)) : price;
  if (size < ib::computedPrice(step))
    throw OrderLangError(fmt::format("{} '{}' is less than one price step of the contract ({})", what, word,
                                     pytext::display(step)));
  const Decimal sent = onGrid(price, grid, side);
  if (!who.empty() && !(sent == price)) notePriceMoved(who, what, word, sent);
  return sent.toDouble() + 0.0;
}

void notePriceMoved(std::string_view who, std::string_view what, std::string_view word, const Decimal& sent) {
  log::info("{} {} {} goes out as {} (on the contract's price grid, never past the price given)", who, what, word,
            sent.str());
}

void checkTickStep(double tick, const ib::PriceGrid& grid, std::string_view what, std::string_view word) {
  // One step, within the error of a decimal read into a double (0.05 of a 0.05 step).
  const double step = grid.minTick();
  if (!(std::fabs(tick) >= step * (1 - 1e-9)))
    throw OrderLangError(fmt::format("{} '{}' is less than one price step of the contract ({})", what, word,
                                     pytext::display(step)));
}

OrderRequest OrderLang::parse(std::string_view text) const {
  OrderRequest r;
  r.text = std::string(text);
  const std::vector<std::string> w = words(text);
  if (w.empty()) throw OrderLangError("empty order text: expected SYMBOL QTY ALGO [@ LIMIT [STOP]]");

  r.symbol = upper(w[0]);
  if (pytext::isBlank(r.symbol)) throw OrderLangError("empty symbol in order text");

  if (w.size() < 2) throw OrderLangError(fmt::format("missing quantity after '{}'", w[0]));
  Decimal qty;
  try {
    qty = Decimal::parse(w[1]);
  } catch (const std::invalid_argument&) {
    throw OrderLangError(fmt::format("quantity is not a number: '{}'", w[1]));
  }
  r.qty = qty.toDouble() + 0.0;  // -0 is a quantity of 0
  if (!std::isfinite(r.qty)) throw OrderLangError(fmt::format("quantity is not a finite number: '{}'", w[1]));
  // 0 parses (`buy` and `scale` say why it is no order); a number too small for a double
  // (1e-400) is not 0, and is refused.
  if (!qty.isZero()) checkOrderQuantity(r.qty, w[1]);

  if (w.size() < 3) throw OrderLangError(fmt::format("missing algorithm after '{}' (MKT, LMT, LIM, AF, MID, MIDPRICE, PRTMKT)", w[1]));
  checkOrderAlgo(w[2]);
  r.algo = upper(w[2]);

  std::size_t i = 3;
  // Price parts: "@ LIMIT [STOP]" ("@180" reads as "@ 180"). A word after "@" that is neither
  // a setting, the preview word nor another "@" part is a price, so a bad one is named as such.
  auto isPricePart = [&](std::size_t k) {
    if (k >= w.size() || w[k].find('=') != std::string::npos || w[k].starts_with('@')) return false;
    const std::string up = upper(w[k]);
    return up != "PREVIEW" && up != "P";
  };
  if (i < w.size() && w[i].starts_with('@')) {
    std::string limit = w[i].substr(1);
    ++i;
    if (limit.empty()) {
      if (!isPricePart(i)) throw OrderLangError("'@' without a price");
      limit = w[i++];
    }
    r.limit = price(limit, "limit");
    if (isPricePart(i)) r.stop = price(w[i++], "stop");
  }

  std::vector<std::string> leftOver;
  for (; i < w.size(); ++i) {
    const std::string& word = w[i];
    const std::string up = upper(word);
    if (up == "PREVIEW" || up == "P") {
      r.preview = true;
      continue;
    }
    if (const auto eq = word.find('='); eq != std::string::npos) {
      const std::string key = word.substr(0, eq);
      const std::string value = word.substr(eq + 1);
      if (pytext::isBlank(key)) throw OrderLangError(fmt::format("empty key in '{}'", word));
      // A setting given twice names two values, of which one would be taken: which one was
      // meant is not known, so the text names both.
      if (const auto given = r.configWords.find(key); given != r.configWords.end())
        throw OrderLangError(
            fmt::format("setting given twice: '{}={}' and '{}'; give it once", key, given->second, word));
      double number = 0;
      bool isNumber = false;
      try {
        number = Decimal::parse(value).toDouble();
        isNumber = std::isfinite(number);
      } catch (const std::invalid_argument&) {
      }
      if (isNumber) r.config[key] = number;
      else r.config[key] = value;
      r.configWords[key] = value;
      continue;
    }
    // A second price part names prices again: which ones were meant is not known.
    if (word.starts_with('@') && r.limit) {
      std::string first = "@ " + r.limit->str() + (r.stop ? " " + r.stop->str() : "");
      std::string second = word;
      if (word == "@" && isPricePart(i + 1)) second += " " + w[i + 1];
      throw OrderLangError(fmt::format("prices given twice: '{}' and '{}'; give them once", first, second));
    }
    leftOver.push_back(word);
  }
  if (!leftOver.empty()) throw OrderLangError(fmt::format("unexpected words: {}", fmt::join(leftOver, " ")));
  return r;
}

void checkSettings(const OrderRequest& request, std::string_view command, std::span<const std::string_view> keys) {
  for (auto it = request.config.begin(); it != request.config.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) continue;
    const auto typed = request.configWords.find(it.key());
    const std::string word = it.key() + "=" + (typed == request.configWords.end() ? std::string() : typed->second);
    if (keys.empty()) throw OrderLangError(fmt::format("unknown setting '{}'; {} takes no settings", word, command));
    throw OrderLangError(fmt::format("unknown setting '{}'; {} takes {}", word, command, fmt::join(keys, ", ")));
  }
}

std::string orderLangText(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    // An empty word stays a word too ('').
    bool blank = w.empty();
    for (std::size_t i = 0; i < w.size() && !blank; ++i) blank = pytext::spaceAt(w, i) != 0;
    out += blank ? "'" + w + "'" : w;
  }
  return out;
}

std::string describe(const OrderRequest& r) {
  return fmt::format("OrderRequest(symbol={}, qty={}, algo={}, limit={}, stop={}, config={}, preview={})",
                     reprText(r.symbol), pytext::repr(r.qty), reprText(r.algo),
                     r.limit ? r.limit->str() : "None", r.stop ? r.stop->str() : "None", pytext::str(r.config),
                     r.preview ? "True" : "False");
}

}  // namespace quorvex::host
