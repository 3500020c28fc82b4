// cancel: cancels open orders of this console (orders under its own client id).
//
//   cancel               a multi-select prompt of the open, not inactive orders
//   cancel 123 456       by order id (any status, attached orders too)
//   cancel AAPL*         by a pattern on the local symbol without blanks (case respected);
//                        an attached order still waiting for its parent (PreSubmitted) is
//                        left alone
//   cancel :3            by the symbol of row 3 of the displayed quote list, used as a pattern
//
// Every selector is tried against every open order of this client, so an order that two
// selectors select is cancelled twice. "safe" is a pattern like any other word: it selects only
// a symbol spelled so, and changes nothing else. Each cancellation is one request to the broker; the
// command waits for no confirmation.
//
// The line fails when no order is cancelled: the selectors select none, nothing is ticked, the
// user leaves the prompt, or there is no prompt to ask at. It fails too when one of its selectors
// selects none ("cancel 7 999"): the orders the others select are cancelled, and one line names
// the selectors that found nothing.
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/glob.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/broker_client.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/orders/open_orders.hpp"
#include "quorvex/host/prompts.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

// ---- digits as Python's str.isdigit() and int() know them

// First code points of the runs of ten decimal digits (0 to 9) outside ASCII: int() reads them.
constexpr char32_t kDecimalZeros[] = {
    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,
    0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,
    0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,
    0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
    0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0,
    0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// Digits that are no decimal digits (superscripts, subscripts, circled and similar digits):
// isdigit() accepts them, int() refuses them.
struct Run {
  char32_t lo, hi;
};
constexpr Run kOtherDigits[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0x1369, 0x1371},   {0x19DA, 0x19DA},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2460, 0x2468},   {0x2474, 0x247C},   {0x2488, 0x2490},
    {0x24EA, 0x24EA},   {0x24F5, 0x24FD},   {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},
    {0x278A, 0x2792},   {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A}};

// The value of a decimal digit; -1 for another digit; -2 for anything else.
int digitValue(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  for (char32_t zero : kDecimalZeros)
    if (c >= zero && c <= zero + 9) return static_cast<int>(c - zero);
  for (const Run& r : kOtherDigits)
    if (c >= r.lo && c <= r.hi) return -1;
  return -2;
}

// The next code point of UTF-8 text at `i` (advancing it); nullopt for a malformed sequence.
std::optional<char32_t> nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

// One selector: an order id, or a text (a pattern or a row reference).
using CancelSelector = std::variant<std::int64_t, std::string>;
using CancelSelectors = std::set<CancelSelector>;

// The selectors of the typed words: a word whose characters are all digits is an order id,
// any other word a text as typed; each selector once. A word of digits that is no decimal
// number (superscripts, say) or too large for an order id cannot be converted.
CancelSelectors cancelSelectors(const hobkit::dispatch::Words& words) {
  CancelSelectors out;
  for (const auto& w : words) {
    std::vector<int> digits;
    bool allDigits = !w.empty();
    for (std::size_t i = 0; allDigits && i < w.size();) {
      const std::optional<char32_t> c = nextCodePoint(w, i);
      const int d = c ? digitValue(*c) : -2;
      if (d == -2) allDigits = false;
      digits.push_back(d);
    }
    if (!allDigits) {
      out.insert(w);
      continue;
    }
    std::int64_t id = 0;
    for (int d : digits) {
      if (d < 0) throw std::invalid_argument("'" + w + "' holds digits that are no decimal digits");
      if (id > (INT64_MAX - d) / 10) throw std::invalid_argument("'" + w + "' is too large for an order id");
      id = id * 10 + d;
    }
    out.insert(id);
  }
  return out;
}

// The selectors as the log shows them, in Python's set form: {17, 'AAPL*'}, set() when empty.
std::string selectorsText(const CancelSelectors& selectors) {
  if (selectors.empty()) return "set()";
  Value items = Value::array();
  for (const auto& s : selectors) std::visit([&](const auto& v) { items.push_back(v); }, s);
  const std::string list = pytext::str(items);
  return "{" + list.substr(1, list.size() - 2) + "}";
}

// The prompt's title of an open trade:
// "[12] BUY AAPL   LMT (100.0 * $150.00) == $15,000.00 status:Submitted events:2".
std::string cancelLabel(const host::State& state, const ib::TradeRecord& trade) {
  const ib::Order& o = trade.order;
  const int decimals = state.decimals(trade.contract);
  const double value = o.totalQuantity * o.lmtPrice * state.multiplier(trade.contract);
  return "[" + pytext::str(Value(o.orderId)) + "] " + o.action + " " + state.nameForContract(trade.contract) + " " +
         pytext::format(std::string_view(o.orderType), ">5") + " (" + pytext::repr(o.totalQuantity) + " * $" +
         pytext::format(o.lmtPrice, ".2f") + ") == $" +
         pytext::format(value, ",." + std::to_string(decimals > 0 ? decimals : 4) + "f") +
         " status:" + latestStatus(trade) + " events:" + pytext::str(Value(trade.log.size()));
}

}  // namespace

class IOpOrderCancel : public IOp {
 public:
  CancelSelectors orderids;

  std::vector<DArg> argmap() override {
    return {DArg("*orderids", &IOpOrderCancel::orderids, cancelSelectors)
                .errmsg("Order IDs can be order id integers or glob strings for symbols to cancel.")};
  }

  boost::asio::awaitable<Value> run() override {
    std::vector<ib::Order> matched;
    if (orderids.empty()) {
      // Without a prompt (piped input, -c) no one chooses: say so rather than that a user left.
      if (!state->canAsk())
        throw Failure("Nothing can be asked here (the console has no prompt), so no order is cancelled; "
                      "name them: cancel 123, cancel AAPL*",
                      nullptr, log::Level::warning);
      std::vector<host::Choice> choices;
      for (const auto& t : promptTrades(*state, *ib)) choices.push_back({cancelLabel(*state, *t), t->order});
      std::vector<host::Question> questions;
      questions.push_back(host::CB("Orders to Cancel", std::move(choices)));
      const host::Answers answers = co_await state->qask(std::move(questions));
      if (answers.empty()) throw Failure("Cancel canceled by user cancelling", nullptr, log::Level::info);
      if (auto it = answers.find("Orders to Cancel"); it != answers.end())
        for (const auto& v : it->second.choices) matched.push_back(std::any_cast<const ib::Order&>(v));
    }
    CancelSelectors missed;  // selectors that select no open order
    if (!orderids.empty()) matched = selected(missed);

    if (matched.empty()) throw Failure(fmt::format("[{}] No match for orders cancel!", selectorsText(orderids)));
    for (std::size_t i = 0; i < matched.size(); ++i) {
      log::info("[{} of {}] Matched order to cancel: {}", i + 1, matched.size(), pytext::str(ib::toValue(matched[i])));
      ib->cancelOrder(matched[i]);
    }
    // The orders found are cancelled all the same; a word that found none fails the line.
    if (!missed.empty())
      throw Failure(fmt::format("No open order found for {} (the orders found were cancelled)", selectorsText(missed)));
    co_return nullptr;
  }

 private:
  // The orders the selectors select, once for every selector that selects each; `missed` gets
  // each selector that selects none.
  std::vector<ib::Order> selected(CancelSelectors& missed) const {
    std::vector<ib::Order> out;
    for (const auto& selector : orderids) {
      const std::size_t before = out.size();
      // A row reference becomes its row's symbol at the first trade that needs it; a row that
      // names nothing selects nothing.
      std::optional<std::optional<std::string>> pattern;
      for (const auto& t : ib->openTrades()) {
        if (!t || t->orderStatus.clientId != state->clientId) continue;
        if (const auto* id = std::get_if<std::int64_t>(&selector)) {
          if (t->order.orderId == *id) out.push_back(t->order);
          continue;
        }
        if (!pattern) pattern = patternOf(std::get<std::string>(selector));
        if (!*pattern) continue;
        std::string name;
        for (char c : t->contract.localSymbol)
          if (c != ' ') name += c;
        if (!hobkit::glob::match(name, **pattern)) continue;
        // An attached order that waits for its parent goes with the parent, not by pattern.
        if (t->order.parentId != 0 && latestStatus(*t) == ib::status::PreSubmitted) continue;
        out.push_back(t->order);
      }
      if (out.size() == before) missed.insert(selector);
    }
    return out;
  }

  // A text selector as the pattern it stands for: a row reference (":3") is the symbol of that
  // row of the displayed quote list, or nothing when there is no such row.
  std::optional<std::string> patternOf(const std::string& text) const {
    if (!text.starts_with(":")) return text;
    return state->quoteResolve(text).first;
  }
};

namespace cancel {
void load() {
  command<IOpOrderCancel>({"cancel"}, R"(Cancel waiting orders via order IDs or interactive prompt.

  cancel             choose among this console's open orders
  cancel 123 456     orders 123 and 456
  cancel AAPL*       orders whose local symbol matches the pattern (case respected)
  cancel :3          orders on the symbol of row 3 of the quote list)");
}
}  // namespace cancel

}  // namespace quorvex::cmds::orders
