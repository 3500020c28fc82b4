#include "ib/broker_client.hpp"

namespace ib {

// Anchors the interface's vtable in this library.
BrokerClient::~BrokerClient() = default;

}  // namespace ib
