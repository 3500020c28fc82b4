#pragma once
// A simulated broker on a private event loop, a fixed clock (US/Eastern wall time) and a market
// that moves only when the test steps it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <date/tz.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ib/sim_broker.hpp"

namespace ib::testing {

// An instant given as US/Eastern wall-clock time.
inline Time eastern(int y, unsigned m, unsigned d, int hh, int mm = 0) {
  auto local = date::local_days{date::year{y} / date::month{m} / date::day{d}} +
               std::chrono::hours(hh) + std::chrono::minutes(mm);
  return date::make_zoned("America/New_York", local).get_sys_time();
}

inline Order makeOrder(std::string action, double qty, std::string type, double lmt = 0, double aux = 0) {
  Order o;
  o.action = std::move(action);
  o.totalQuantity = qty;
  o.orderType = std::move(type);
  o.lmtPrice = lmt;
  o.auxPrice = aux;
  return o;
}

// The statuses of a trade's log, oldest first.
inline std::vector<std::string> statuses(const TradeRecord& t) {
  std::vector<std::string> out;
  for (const auto& l : t.log) out.push_back(l.status);
  return out;
}

class SimFixture : public ::testing::Test {
 protected:
  boost::asio::io_context ctx;
  // Wednesday 10 April 2024, 11:00 in New York.
  Time clock = eastern(2024, 4, 10, 11);
  std::unique_ptr<SimBroker> broker;

  void SetUp() override { broker = make(7); }

  std::unique_ptr<SimBroker> make(std::uint64_t seed) {
    SimOptions o;
    o.seed = seed;
    o.now = [this] { return clock; };
    o.autoTick = false;
    return std::make_unique<SimBroker>(ctx.get_executor(), o);
  }

  // Runs every handler that is ready (first quotes, order status, cancellations).
  void settle() {
    ctx.restart();
    ctx.poll();
  }

  // Runs an awaitable to its end on the loop and gives its value (or rethrows).
  template <typename T>
  T await(boost::asio::awaitable<T> a) {
    std::optional<T> value;
    std::exception_ptr error;
    boost::asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value = std::move(v);
    });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  void await(boost::asio::awaitable<void> a) {
    std::exception_ptr error;
    boost::asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e) { error = e; });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
  }

  Contract qualify(const Contract& c) { return await(broker->qualifyContractsAsync({c})).at(0); }
};

}  // namespace ib::testing
