// modify: changes the limit price, the stop price or the quantity of an open order and sends it
// again under its own order id.
//
//   modify 123 @ 155.00 - 150.00 200    order 123: limit 155, stop 150, quantity 200
//   modify 123                          order 123's current terms; nothing is sent
//   modify                              choose one of this console's orders, type the new values
//
// With an order id above 0 nothing is asked: the parts after the id ("@" price, "-" stop, a
// bare quantity) may come in any order, each at most once (a term given twice names two values,
// and the line fails naming both), and only values above 0 are changes; a change is a price below 1,000,000,000 or a whole quantity up to
// 10,000,000 (the order commands' bounds), else the line fails naming the word, as it does for a
// word that names no number (nan, inf, abc) and a prefix without its word. Without one (no
// words, or an id of 0 or less) the user picks an order and answers three text prompts; an empty
// answer leaves that term as it is. The host makes the changed copy (State::safeModify), held to
// the same bounds and to the prices the order's type carries (a limit order has no stop); when
// it changes nothing, nothing is sent. A change the broker refuses is a failure, as one the host
// refuses.
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/broker_client.hpp"
#include "quorvex/cmds/orders/modify.hpp"
#include "quorvex/cmds/orders/open_orders.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/prompts.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

// The subject of the order's messages: its contract's local symbol, or the symbol when empty.
std::string subjectOf(const ib::Contract& c) { return c.localSymbol.empty() ? c.symbol : c.localSymbol; }

// A trade record in the log: its fields in Python's literal form.
std::string tradeText(const ib::TradePtr& trade) { return trade ? pytext::str(ib::toValue(*trade)) : "None"; }

// Text left-aligned and filled with blanks up to `width` characters (a longer text stays whole).
std::string padded(std::string_view text, int width) { return pytext::format(text, "<" + std::to_string(width)); }

// The prompt's title of an open trade:
// "BUY  100.0  -> AAPL LMT DAY lmt:$150.00  aux:$0.00    status:Submitted events:2".
std::string modifyLabel(const host::State& state, const ib::TradeRecord& trade) {
  const ib::Order& o = trade.order;
  return padded(o.action, 4) + " " + padded(pytext::repr(o.totalQuantity), 6) + " -> " +
         state.nameForContract(trade.contract) + " " + o.orderType + " " + o.tif + " lmt:$" +
         padded(host::fmtPrice(o.lmtPrice), 7) + " aux:$" + padded(host::fmtPrice(o.auxPrice), 7) +
         " status:" + latestStatus(trade) + " events:" + pytext::str(Value(trade.log.size()));
}

// The order id word: a whole number as Python's int() reads it. One beyond the range of an id
// is too large; below zero it asks for the choice of an order, as any id of 0 or less does.
std::int64_t wholeNumber(const std::string& word) {
  const std::string_view text = pytext::strip(word);
  try {
    return hobkit::dispatch::detail::parseInteger(text);
  } catch (const hobkit::dispatch::NumberOutOfRange&) {
    if (text.front() == '-') return std::numeric_limits<std::int64_t>::min();
    throw std::invalid_argument(fmt::format("order id: '{}' is too large (order ids go up to {})", word,
                                            std::numeric_limits<std::int64_t>::max()));
  } catch (const std::exception&) {
    throw std::invalid_argument(fmt::format("order id: '{}' is not a whole number", word));
  }
}

// A price, stop or quantity word, `what` in the refusal: a decimal number, held as typed (600.29
// is 600.29, not the double nearest it) so that a price goes on the contract's grid by its own
// value and the lines name it as typed. A word that names no number (nan, inf, abc, an empty
// word) is refused, naming it.
pytext::Decimal typedNumber(const std::string& word, const char* what) {
  try {
    return pytext::Decimal::parse(word);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(fmt::format("{} is not a number: '{}'", what, word));
  }
}

// A price or quantity of the current terms: none while the order has none (zero).
Value termOrNone(double x) { return x != 0.0 ? Value(x) : Value(nullptr); }

}  // namespace

std::vector<DArg> IOpOrderModify::argmap() { return {DArg("*tokens", &IOpOrderModify::tokens)}; }

void IOpOrderModify::parse_tokens() {
  if (tokens.empty()) return;
  order_id = wholeNumber(tokens.front());
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string& word = tokens[i];
    const bool limit = word == "@";
    Term* term = &quantity_;
    const char* what = "quantity";
    if (limit || word == "-") {
      // A prefix names the term of the word after it; without one it names nothing.
      if (++i == tokens.size())
        throw std::invalid_argument(fmt::format("'{}' without a {}", word, limit ? "limit price" : "stop price"));
      term = limit ? &price_ : &stop_;
      what = limit ? "limit price" : "stop price";
    }
    // A term given twice names two values, of which the line would send one: which one was meant
    // is not known, so the line names both.
    const std::string written = limit || word == "-" ? word + " " + tokens[i] : tokens[i];
    if (term->given)
      throw std::invalid_argument(
          fmt::format("{} given twice: '{}' and '{}'; give it once", what, term->written, written));
    term->given = true;
    term->written = written;
    term->word = tokens[i];
    term->value = typedNumber(tokens[i], what);
    // A value of 0 or less leaves the term as it is.
    term->asked = !term->value.negative() && !term->value.isZero();
  }
  price = price_.value.toDouble();
  stop = stop_.value.toDouble();
  quantity = quantity_.value.toDouble();
}

void IOpOrderModify::check_changes() const {
  if (price_.asked) host::checkOrderPrice(price, "limit price", price_.word);
  if (stop_.asked) host::checkOrderPrice(stop, "stop price", stop_.word);
  if (quantity_.asked) host::checkOrderQuantity(quantity, quantity_.word, false);
}

void IOpOrderModify::checkWords() {
  parse_tokens();
  // A change beyond the bounds ends the line before any order is looked up.
  if (order_id > 0) check_changes();
}

host::OrderChanges IOpOrderModify::changesAsked() const {
  host::OrderChanges changes;
  if (price_.asked) changes.emplace_back("lmtPrice", price_.value);
  if (stop_.asked) changes.emplace_back("stop", stop_.value);
  if (quantity_.asked) changes.emplace_back("totalQuantity", quantity_.value);
  return changes;
}

ib::TradePtr IOpOrderModify::openTrade() const {
  for (const auto& t : ib->openTrades())
    if (t && t->order.orderId == order_id) return t;
  return nullptr;
}

boost::asio::awaitable<void> IOpOrderModify::checkLookedUpWords() {
  if (order_id <= 0) co_return;
  const ib::TradePtr trade = openTrade();
  host::OrderChanges changes = changesAsked();
  if (!trade || changes.empty()) co_return;
  const host::State::ModifyJudgement judged = co_await state->judgeModify(trade->contract, trade->order, std::move(changes));
  if (!judged.changed) throw std::invalid_argument(judged.refusal);
}

boost::asio::awaitable<Value> IOpOrderModify::run() {
  if (order_id > 0) co_return co_await _run_direct();
  co_await runInteractive();
  co_return nullptr;
}

boost::asio::awaitable<void> IOpOrderModify::runInteractive() {
  // Without a prompt (piped input, -c) no one chooses: say so rather than that a user left.
  if (!state->canAsk())
    throw Failure("Nothing can be asked here (the console has no prompt), so no order is modified; "
                  "name it: modify 123 @ 155.00",
                  nullptr, log::Level::warning);
  // The trades on offer: this console's open orders that are not inactive.
  std::vector<host::Choice> choices;
  for (const auto& t : promptTrades(*state, *ib)) choices.push_back({modifyLabel(*state, *t), t});
  std::vector<host::Question> questions{host::Q("Current Order", std::move(choices)), host::Q("New Limit Price"),
                                        host::Q("New Stop Price"), host::Q("New Quantity")};

  std::optional<std::string> subject;  // set once a trade is chosen
  try {
    const host::Answers answers = co_await state->qask(std::move(questions));
    if (answers.empty()) throw Failure("User canceled modification request", nullptr, log::Level::info);
    const auto chosen = answers.find("Current Order");
    if (chosen == answers.end()) throw std::runtime_error("no order was chosen");
    const ib::TradePtr trade = std::any_cast<ib::TradePtr>(chosen->second.choice);
    if (!trade) throw std::runtime_error("the chosen entry holds no order");
    const ib::Contract contract = trade->contract;
    const ib::Order order = trade->order;
    subject = subjectOf(contract);

    auto typed = [&](const char* title) {
      const auto it = answers.find(title);
      return it == answers.end() ? std::string() : it->second.text;
    };
    const std::pair<const char*, std::string> answered[] = {{"lmtPrice", typed("New Limit Price")},
                                                            {"stop", typed("New Stop Price")},
                                                            {"totalQuantity", typed("New Quantity")}};
    host::OrderChanges changes;
    for (const auto& [key, text] : answered)
      if (!text.empty()) changes.emplace_back(key, typedNumber(text, key));
    if (changes.empty()) co_return;

    const std::optional<ib::Order> changed = co_await safeModify(contract, order, std::move(changes));
    if (!changed) throw std::runtime_error("the host made no change to the order");
    if (const auto refused = send(trade, contract, *changed))
      throw std::runtime_error("the broker refused the change: " + *refused);
  } catch (const Failure&) {
    throw;
  } catch (const host::UserInterrupt&) {
    throw Failure(fmt::format("[{}] Canceled update!", subject.value_or("modify")), nullptr, log::Level::warning);
  } catch (...) {
    // Cancellation of the line goes on to the console.
    if (hobkit::blocking::isCancellation(std::current_exception())) {
      if (subject) log::warning("[{}] Canceled update!", *subject);
      throw;
    }
    // Logged with the error's text; "[modify]" before an order was chosen.
    throw Failure(fmt::format("[{}] Failed to update?", subject.value_or("modify")), nullptr, log::Level::exception);
  }
}

boost::asio::awaitable<Value> IOpOrderModify::_run_direct() {
  std::optional<std::string> subject;  // set once the trade is found
  try {
    const ib::TradePtr trade = openTrade();
    if (!trade) {
      // An order that is no longer open (refused by the broker, cancelled, filled) cannot be
      // changed: say why.
      ib::TradePtr gone;
      for (const auto& t : ib->trades())
        if (t && t->order.orderId == order_id) gone = t;
      if (gone) {
        const auto refused = host::refusedAtOnce(*gone);
        const std::string why = fmt::format("Order {} cannot be changed: it is {}{}", order_id,
                                            gone->orderStatus.status, refused ? " (" + *refused + ")" : "");
        throw Failure(why, errorResult(why));
      }
      throw Failure(fmt::format("Order [{}] not found!", order_id),
                    errorResult(fmt::format("Order {} not found", order_id)));
    }
    const ib::Contract contract = trade->contract;
    const ib::Order order = trade->order;
    subject = subjectOf(contract);

    host::OrderChanges changes = changesAsked();
    if (changes.empty()) {
      Value terms = Value::object();
      terms["order_id"] = order.orderId;
      terms["symbol"] = state->nameForContract(contract);
      terms["action"] = order.action;
      terms["quantity"] = order.totalQuantity;
      terms["price"] = termOrNone(order.lmtPrice);
      terms["stop"] = termOrNone(order.auxPrice);
      terms["order_type"] = order.orderType;
      terms["status"] = trade->orderStatus.status;
      co_return terms;
    }

    // Refused by the host (nothing is sent) or by the broker (the order keeps its terms).
    const std::optional<ib::Order> changed = co_await safeModify(contract, order, std::move(changes));
    std::optional<std::string> refused;
    if (changed) refused = send(trade, contract, *changed);
    if (!changed || refused) {
      // The broker's refusal says why ("Error 201: Insufficient buying power"); the host's
      // refusal logged its own line.
      const std::string why = refused ? ": " + *refused : "";
      throw Failure(fmt::format("Failed to modify order [{}]{}", order_id, why),
                    Value{{"success", false}, {"error", fmt::format("Failed to modify order {}{}", order_id, why)}});
    }
    co_return Value{{"order_id", order_id}, {"new_order_id", changed->orderId}, {"status", "modified"}};
  } catch (const Failure&) {
    throw;
  } catch (...) {
    if (hobkit::blocking::isCancellation(std::current_exception())) {
      if (subject) log::exception("[{}] Failed to update?", *subject);
      throw;
    }
    // Logged with the error's text; whether the change reached the broker is not known.
    throw Failure(fmt::format("[{}] Failed to update?", subject.value_or("modify")), nullptr, log::Level::exception);
  }
}

boost::asio::awaitable<std::optional<ib::Order>> IOpOrderModify::safeModify(const ib::Contract& contract,
                                                                            const ib::Order& order,
                                                                            host::OrderChanges changes) {
  return state->safeModify(contract, order, std::move(changes));
}

// Sends the changed order of `trade` under its own id and reads the broker's answer
// (State::placeChange): the refusal ("Error 321: Invalid limit price: inf"), or nothing when the
// change was taken (logged with the trade as it now is).
std::optional<std::string> IOpOrderModify::send(const ib::TradePtr& trade, const ib::Contract& contract,
                                                const ib::Order& changed) {
  log::info("Submitting order update: {} :: {}", pytext::str(ib::toValue(contract)), pytext::str(ib::toValue(changed)));
  const host::State::ChangeAnswer answer = state->placeChange(contract, trade, changed);
  if (!answer.refused) log::info("Updated: {}", tradeText(answer.trade));
  return answer.refused;
}

namespace modify {
void load() {
  command<IOpOrderModify>({"modify"}, R"(Modify an existing order's price, quantity, or stop level.

  modify 123 @ 155.00 - 150.00 200    limit 155, stop 150, quantity 200 for order 123
  modify 123                          the current terms of order 123
  modify                              choose an order and type the new values)");
}
}  // namespace modify

}  // namespace quorvex::cmds::orders
