#pragma once
// A Host for command tests: a temporary data directory, the simulated broker with its market
// stepped by hand, a clock the test sets, and captures of the log and of printed tables.
//
//   class AddTest : public quorvex::test::HostTest {};
//   TEST_F(AddTest, ...) { auto r = run("add AAPL"); EXPECT_TRUE(log.contains("...")); }
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/dispatch.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/host.hpp"
#include "support/scratch_dir.hpp"

namespace quorvex::test {

// Wednesday 10 April 2024, 10:30 US/Eastern: a regular trading day, the market open.
host::Clock::time_point defaultTestTime();

struct TestHostOptions {
  int clientId = 7;
  std::uint64_t seed = 1;
  host::Clock::time_point now = defaultTestTime();
  std::vector<std::string> modules;  // command modules loaded by name besides the table
};

class TestHost {
 public:
  explicit TestHost(TestHostOptions options = {});
  ~TestHost();

  host::Host& host() { return *host_; }
  host::Host* operator->() { return host_.get(); }
  host::ManualClock& clock() { return clock_; }
  // The host's broker: the simulated one, its market stepped by hand.
  ib::SimBroker& sim() { return *sim_; }
  const std::filesystem::path& dataDir() const { return dir_.path(); }

  hobkit::Value run(std::string_view line) { return host_->run(line); }

  // A dispatcher over `table` (the command table with some words standing in for others) that
  // lends this host's state, broker and cache to every command it makes.
  std::unique_ptr<hobkit::dispatch::Dispatch> dispatcherOver(hobkit::dispatch::CmdTable table);

 private:
  testsupport::ScratchDir dir_;
  host::ManualClock clock_;
  ib::SimBroker* sim_ = nullptr;  // owned by the host
  std::unique_ptr<host::Host> host_;
};

// A broker for HostOptions: the simulated broker with `options`, on the host's loop and at the
// clock and client id of `host` (set those first). `*made`, when given, points at it once the
// host is made.
host::BrokerMaker simulatedBroker(const host::HostOptions& host, ib::SimOptions options = {},
                                  ib::SimBroker** made = nullptr);
// The same for a market that moves only when a test steps it.
inline host::BrokerMaker steppedBroker(const host::HostOptions& host, ib::SimBroker** made = nullptr) {
  ib::SimOptions options;
  options.autoTick = false;
  return simulatedBroker(host, options, made);
}

// Holds `qty` of `c` (negative: short) through a market order to the simulated broker, stepping
// the market until it fills (at most 50 steps); a failure to fill fails the test.
void holdPosition(TestHost& th, const ib::Contract& c, double qty);

class HostTest : public ::testing::Test {
 protected:
  hobkit::Value run(std::string_view line) { return th.run(line); }
  host::State& state() { return th->state(); }

  hobkit::log::Capture log;
  hobkit::frame::Capture tables;
  TestHost th;
};

}  // namespace quorvex::test
