#pragma once
// A test host for the option exposure commands: the open-interest service is a loopback server
// (QUORVEX_TRADIER_URL and TRADIER_TOKEN point at it for the life of the test and are restored
// after), the clock stands on a day before the April expirations of 2026, and helpers put
// quotes with model greeks into the quote table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

namespace quorvex::test {

using hobkit::Value;
using hobkit::log::Level;

// One option of a scripted chain.
struct ChainOption {
  double strike;
  const char* side;
  long long oi;
};

inline constexpr const char* kChainsPath = "/v1/markets/options/chains";

// A chains answer body of the open-interest service.
inline std::string chainBody(const std::vector<ChainOption>& options) {
  Value list = Value::array();
  for (const auto& o : options) {
    Value v = Value::object();
    v["strike"] = o.strike;
    v["option_type"] = o.side;
    v["open_interest"] = o.oi;
    list.push_back(v);
  }
  Value body = Value::object();
  body["options"]["option"] = list;
  return body.dump();
}

class ExposureTest : public HostTest {
 protected:
  ExposureTest() { th.clock().set(host::Clock::fromEastern(2026, 4, 10, 10, 30)); }

  // The next fetch answers with this chain.
  void serveChain(const std::vector<ChainOption>& options) {
    server.on(kChainsPath, testsupport::HttpServer::Reply::json(chainBody(options)));
  }

  // A quote of the table with the given prices (NaN: not known yet).
  std::shared_ptr<ib::BrokerTicker> putQuote(const std::string& key, double last, double bid = ib::NaN,
                                             double ask = ib::NaN) {
    auto t = std::make_shared<ib::BrokerTicker>();
    t->last = last;
    t->bid = bid;
    t->ask = ask;
    state().quoteState.insert(key, std::make_shared<host::ITicker>(t, host::Clock::time_point{}));
    return t;
  }

  // An option quote of the table carrying model greeks.
  void putGreeks(const std::string& key, double delta, double gamma) {
    auto t = putQuote(key, ib::NaN);
    ib::OptionGreeks g;
    g.delta = delta;
    g.gamma = gamma;
    t->modelGreeks = g;
  }
  // The same by root, YYMMDD, right and strike.
  void putGreeks(const std::string& root, const std::string& yymmdd, const char* right, double strike, double delta,
                 double gamma) {
    putGreeks(host::compactOptionSymbol(root, yymmdd, right, strike), delta, gamma);
  }

  std::vector<std::string> infos() { return log.messages(Level::info); }
  static Value error(const std::string& text) { return Value{{"error", text}}; }

  testsupport::HttpServer server;
  testsupport::ScopedEnv url{"QUORVEX_TRADIER_URL", server.base()};
  testsupport::ScopedEnv token{"TRADIER_TOKEN", "test-token"};
};

}  // namespace quorvex::test
