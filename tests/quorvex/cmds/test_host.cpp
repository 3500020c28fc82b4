#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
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
  EXPECT_EQ(quorvex::host::quoteListLines(state(), 10)[0], ":0   AAPL");

  // A removed quote keeps its row until the list is brought in line.
  state().quoteState.erase("AAPL");
  lines = quorvex::host::quoteListLines(state(), 200);
  EXPECT_EQ(lines[0], ":0   AAPL  (removed)");
  state().complyITickersSharedState();
  lines = quorvex::host::quoteListLines(state(), 200);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(":0   SPY")) << lines[0];
}

namespace {

// The words of a row, split at blanks.
std::vector<std::string> wordsOf(const std::string& row) {
  std::istringstream in(row);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// A window too narrow for the whole row drops padding first, then whole columns, never cutting a
// figure: each width's rows are the widest layout that fits, all rows in one layout (their
// columns one under another); a removed quote's row takes the widest that fits it.
TEST_F(HostRunTest, TheQuoteRowsOfANarrowWindowDropPaddingThenColumnsAndCutNoFigure) {
  ASSERT_EQ(th->wait(state().addQuotes({"AAPL", "SPY", "MSFT"})).size(), 3u);
  auto set = [&](const char* key, double bid, double ask, double last, double close) {
    auto& t = *state().quoteState.at(key).ticker;
    t.bid = bid;
    t.ask = ask;
    t.last = last;
    t.close = close;
  };
  set("AAPL", 187.25, 187.27, 187.26, 186.29);
  set("SPY", 1234.5, 1234.75, 1234.6, 1250);
  state().quoteState.erase("MSFT");  // removed: its row stays until the list is brought in line

  const struct {
    std::size_t width;
    std::vector<std::string> rows;
  } cases[] = {
      {200, {":0   AAPL      187.25 x 187.27      last     187.26    +0.52%",
             ":1   SPY     1,234.50 x 1,234.75    last   1,234.60    -1.23%", ":2   MSFT  (removed)"}},
      {61, {":0   AAPL      187.25 x 187.27      last     187.26    +0.52%",
            ":1   SPY     1,234.50 x 1,234.75    last   1,234.60    -1.23%", ":2   MSFT  (removed)"}},
      {60, {":0   AAPL    187.25 x 187.27    last   187.26  +0.52%",
            ":1   SPY   1,234.50 x 1,234.75  last 1,234.60  -1.23%", ":2   MSFT  (removed)"}},
      {53, {":0   AAPL    187.25 x 187.27    last   187.26  +0.52%",
            ":1   SPY   1,234.50 x 1,234.75  last 1,234.60  -1.23%", ":2   MSFT  (removed)"}},
      {52, {":0   AAPL   187.25 x 187.27   last   187.26 +0.52%", ":1   SPY  1,234.50 x 1,234.75 last 1,234.60 -1.23%",
            ":2   MSFT  (removed)"}},
      {50, {":0   AAPL   187.25 x 187.27   last   187.26 +0.52%", ":1   SPY  1,234.50 x 1,234.75 last 1,234.60 -1.23%",
            ":2   MSFT  (removed)"}},
      {49, {":0   AAPL last   187.26 +0.52%", ":1   SPY  last 1,234.60 -1.23%", ":2   MSFT  (removed)"}},
      {30, {":0   AAPL last   187.26 +0.52%", ":1   SPY  last 1,234.60 -1.23%", ":2   MSFT  (removed)"}},
      {29, {":0   AAPL last   187.26", ":1   SPY  last 1,234.60", ":2   MSFT  (removed)"}},
      {23, {":0   AAPL last   187.26", ":1   SPY  last 1,234.60", ":2   MSFT  (removed)"}},
      {22, {":0   AAPL   187.26", ":1   SPY  1,234.60", ":2   MSFT  (removed)"}},
      {19, {":0   AAPL   187.26", ":1   SPY  1,234.60", ":2   MSFT"}},
      {18, {":0   AAPL   187.26", ":1   SPY  1,234.60", ":2   MSFT"}},
      {17, {":0   AAPL", ":1   SPY", ":2   MSFT"}},
      {9, {":0   AAPL", ":1   SPY", ":2   MSFT"}},
      {8, {":0", ":1", ":2"}},
      {2, {":0", ":1", ":2"}},
      {1, {"", "", ""}},
      {0, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(quorvex::host::quoteListLines(state(), c.width), c.rows);
  }

  // At every width: each row fits, and its words are whole words of the whole row, in order.
  const auto whole = quorvex::host::quoteListLines(state(), 1000);
  for (std::size_t width = 0; width <= 70; ++width) {
    const auto rows = quorvex::host::quoteListLines(state(), width);
    ASSERT_EQ(rows.size(), whole.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(std::to_string(width) + " columns: " + rows[r]);
      EXPECT_LE(hobkit::text::columns(rows[r]), width);
      const auto all = wordsOf(whole[r]);
      auto at = all.begin();
      for (const auto& word : wordsOf(rows[r])) {
        at = std::find(at, all.end(), word);
        ASSERT_NE(at, all.end()) << "'" << word << "' is not a whole word of " << whole[r];
        ++at;
      }
    }
  }
}
