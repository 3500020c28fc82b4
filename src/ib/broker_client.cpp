#include "ib/broker_client.hpp"

#include <optional>

namespace ib {

// Anchors the interface's vtable in this library.
BrokerClient::~BrokerClient() = default;

std::optional<MarginJudgement> BrokerClient::whatIfOrder(const Contract&, const Order&) const { return std::nullopt; }

}  // namespace ib
