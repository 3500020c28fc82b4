// ordadd: starts live quotes for the contracts of open orders: every open order, or the
// orders whose ids are given. Contracts the host does not know yet are qualified first, one
// at a time (for a spread, each unknown leg). The client snapshot is refreshed at the end.
// An id with no open order is an error line, and the line fails (after adding the others).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace log = hobkit::log;

namespace {

// An order id as Python's int() reads it: sign, digits with single '_' between them, and white
// space around the whole ignored.
std::int64_t orderId(std::string_view word) {
  return hobkit::dispatch::detail::parseInteger(hobkit::pytext::strip(word));
}

}  // namespace

class IOpQuotesAddFromOrderId : public IOp {
 public:
  std::vector<std::int64_t> orderIds;

  std::vector<DArg> argmap() override {
    return {DArg("*orderIds", &IOpQuotesAddFromOrderId::orderIds, [](const hobkit::dispatch::Words& words) {
      std::vector<std::int64_t> ids;
      ids.reserve(words.size());
      for (const auto& w : words) ids.push_back(orderId(w));
      return ids;
    })};
  }

  boost::asio::awaitable<Value> run() override {
    const std::vector<ib::TradePtr> trades = ib->openTrades();

    std::vector<ib::TradePtr> addTrades;
    std::vector<std::int64_t> missing;  // ids with no open order, in the order given
    if (orderIds.empty()) {
      addTrades = trades;
    } else {
      for (std::int64_t oid : orderIds) {
        ib::TradePtr useTrade;
        for (const auto& t : trades)
          if (t && t->order.orderId == oid) {
            useTrade = t;
            break;
          }
        if (!useTrade) {
          missing.push_back(oid);
          continue;
        }
        addTrades.push_back(useTrade);
      }
    }
    // One error line per id without an order, the last of them the failure's report. When no id
    // had one, nothing is added; otherwise the others' quotes are added first.
    auto failMissing = [&missing]() {
      auto noOrder = [](std::int64_t oid) { return fmt::format("No order found for id {}", oid); };
      for (std::size_t i = 0; i + 1 < missing.size(); ++i) log::error("{}", noOrder(missing[i]));
      throw Failure(noOrder(missing.back()));
    };
    if (addTrades.empty()) {
      if (missing.empty()) co_return nullptr;  // no open order to add: nothing was asked for
      failMissing();
    }

    for (const auto& useTrade : addTrades) {
      const ib::Contract contract = useTrade->contract;
      if (!contract.comboLegs.empty()) {
        for (const auto& leg : contract.comboLegs)
          if (!state->conIdMemo.contains(leg.conId)) co_await state->qualify(ib::ContractById(leg.conId));
      } else if (!state->conIdMemo.contains(contract.conId)) {
        co_await state->qualify(ib::ContractById(contract.conId));
      }
      state->addQuoteFromContract(contract);
    }
    co_await runoplive("gsnapshot", "");
    // Some ids had no order: the others' quotes stand, and the line fails all the same.
    if (!missing.empty()) failMissing();
    co_return nullptr;
  }
};

namespace ordadd {
void load() {
  command<IOpQuotesAddFromOrderId>({"ordadd"}, R"(Add symbols from active orders to the live quotes view.

  ordadd           the contracts of every open order
  ordadd 12 15     the contracts of orders 12 and 15)");
}
}  // namespace ordadd

}  // namespace quorvex::cmds::quotes
