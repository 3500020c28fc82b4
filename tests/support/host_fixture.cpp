/*
 * Builds a host around the simulated broker and lets tests drive both by hand. The constructor
 * passes the host a broker maker; when that runs, it also stores the broker's address in `sim_`,
 * on which `holdPosition` relies to step the market.
 */
#include "host_fixture.hpp"

#include <cmath>

#include "quorvex/cmds/dispatch.hpp"
#include "quorvex/cmds/host_wiring.hpp"

namespace quorvex::test {

host::Clock::time_point defaultTestTime() { return host::Clock::fromEastern(2024, 4, 10, 10, 30); }

TestHost::TestHost(TestHostOptions options) : clock_(options.now) {
  host::HostOptions h;
  h.commands = quorvex::cmds::programCommands();
  h.dataDir = dir_.path();
  h.clientId = options.clientId;
  h.clock = clock_.clock();
  ib::SimOptions sim;
  sim.seed = options.seed;
  sim.autoTick = false;
  // `simulatedBroker` reads the clock and client id out of `h` during this call, so both are
  // assigned above.
  h.broker = simulatedBroker(h, sim, &sim_);
  h.modules = std::move(options.modules);
  host_ = std::make_unique<host::Host>(std::move(h));
}

TestHost::~TestHost() { host_.reset(); }

host::BrokerMaker simulatedBroker(const host::HostOptions& host, ib::SimOptions options, ib::SimBroker** made) {
  // The clock is captured by value because the constructor moves `host` away before the maker
  // runs.
  options.now = [clock = host.clock] { return clock.now(); };
  options.clientId = host.clientId;
  return [options, made](boost::asio::io_context& io) {
    auto broker = std::make_unique<ib::SimBroker>(io.get_executor(), options);
    if (made) *made = broker.get();
    return broker;
  };
}

std::unique_ptr<hobkit::dispatch::Dispatch> TestHost::dispatcherOver(hobkit::dispatch::CmdTable table) {
  // The context holds plain pointers into this host, so the dispatcher must not outlive it.
  return std::make_unique<hobkit::dispatch::Dispatch>(
      std::move(table), cmds::lendTo(cmds::OpContext{&host_->state(), &host_->broker(), &host_->cache()}));
}

void holdPosition(TestHost& th, const ib::Contract& c, double qty) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_NE(c.conId, 0) << "not a qualified contract: " << ib::describe(c);
  ib::Order o;
  o.action = qty > 0 ? "BUY" : "SELL";
  o.totalQuantity = std::abs(qty);
  o.orderType = "MKT";
  auto t = th->broker().placeOrder(c, o);
  for (int i = 0; i < 50 && !t->isDone(); ++i) {
    th->poll();
    if (!t->isDone()) th.sim().step();
  }
  ASSERT_EQ(t->orderStatus.status, "Filled") << ib::describe(c);
}

}  // namespace quorvex::test
