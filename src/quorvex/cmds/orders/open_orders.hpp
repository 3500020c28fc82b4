#pragma once
// What `modify` and `cancel` share about the open orders of this console: a trade's latest
// status, and the trades their prompts offer.
#include <algorithm>
#include <string>
#include <vector>

#include "ib/broker_client.hpp"
#include "ib/records.hpp"
#include "quorvex/host/prompts.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

// The status of the trade's latest log entry; the order status when the log is empty.
inline const std::string& latestStatus(const ib::TradeRecord& trade) {
  return trade.log.empty() ? trade.orderStatus.status : trade.log.back().status;
}

// The open trades placed under this console's client id that are not inactive, sorted by
// tradeOrderCmp; trades with equal keys keep the broker's order.
inline std::vector<ib::TradePtr> promptTrades(const host::State& state, const ib::BrokerClient& broker) {
  std::vector<ib::TradePtr> out;
  for (const auto& t : broker.openTrades())
    if (t && t->orderStatus.clientId == state.clientId && latestStatus(*t) != ib::status::Inactive)
      out.push_back(t);
  std::stable_sort(out.begin(), out.end(), [](const ib::TradePtr& a, const ib::TradePtr& b) {
    return host::tradeOrderCmp(*a) < host::tradeOrderCmp(*b);
  });
  return out;
}

}  // namespace quorvex::cmds::orders
