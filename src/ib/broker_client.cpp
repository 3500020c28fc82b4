#include "ib/broker_client.hpp"

#include <optional>

namespace ib {

// Anchors the interface's vtable in this library.
BrokerClient::~BrokerClient() = default;

TradePtr BrokerClient::placeOrder(const Contract& contract, const Order& order) {
  if (orderGate_) orderGate_(contract, order);
  return sendOrder(contract, order);
}

std::optional<MarginJudgement> BrokerClient::whatIfOrder(const Contract&, const Order&) const { return std::nullopt; }

}  // namespace ib
