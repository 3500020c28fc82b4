#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "support/host_fixture.hpp"
#include "support/scratch_dir.hpp"

using hobkit::Value;

namespace {
class HostRunTest : public quorvex::test::HostTest {};
}  // namespace

TEST_F(HostRunTest, CommandsBorrowTheHostObjects) {
  // A command made by the host's dispatcher sees the host's state, broker and cache.
  auto& d = th->dispatch().d;
  const auto* meta = d.find("meta");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(run("meta nothing")["mode"], "nothing");
  EXPECT_EQ(&state().ib, &th->broker());
  EXPECT_EQ(&state().cache, &th->cache());
  EXPECT_EQ(th->cache().path().parent_path(), th.dataDir());
}

TEST(HostCommands, AHostIsRefusedWithoutItsCommandSet) {
  // The host names no command: whoever makes one hands it the commands, and forgetting to is
  // caught when the host is made, not at the first command line.
  testsupport::ScratchDir dir;
  quorvex::host::HostOptions options;
  options.dataDir = dir.path();
  options.broker = quorvex::test::steppedBroker(options);
  EXPECT_THROW(quorvex::host::Host{options}, std::invalid_argument);

  // Nor does it make its broker: one without a broker, or whose maker makes none, is refused too.
  options.commands = quorvex::cmds::programCommands();
  options.broker = {};
  EXPECT_THROW(quorvex::host::Host{options}, std::invalid_argument);
  options.broker = [](boost::asio::io_context&) { return std::unique_ptr<ib::BrokerClient>(); };
  EXPECT_THROW(quorvex::host::Host{options}, std::invalid_argument);
}

TEST_F(HostRunTest, TheQuoteListShowsRowsThatPositionalReferencesName) {
  auto added = th->wait(state().addQuotes({"AAPL", "SPY"}));
  ASSERT_EQ(added.size(), 2u);
  th.sim().step(3);
  auto lines = quorvex::host::quoteListLines(state(), 200);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(":0   AAPL")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(":1   SPY ")) << lines[1];
  EXPECT_NE(lines[0].find(" x "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("last"), std::string::npos) << lines[0];
  EXPECT_EQ(quorvex::host::quoteListLines(state(), 10)[0].size(), 10u);

  // A removed quote keeps its row until the list is brought in line.
  state().quoteState.erase("AAPL");
  lines = quorvex::host::quoteListLines(state(), 200);
  EXPECT_EQ(lines[0], ":0   AAPL  (removed)");
  state().complyITickersSharedState();
  lines = quorvex::host::quoteListLines(state(), 200);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(":0   SPY")) << lines[0];
}
