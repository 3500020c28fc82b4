// alert on a test host: which setup words switch a live quote's level-breach hierarchies on or
// off and which shows them, the bar lengths that pick hierarchies, the words it refuses before
// changing anything, and the symbols and records it cannot find.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/levels.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {
namespace {

using hobkit::log::Level;
using Lines = std::vector<std::string>;
using Flags = std::map<int, bool>;

// AAPL (row :0) and MSFT (row :1) live; AAPL holds hierarchies of one hour, one minute and five
// minutes (stored in that order; the mapping orders them by bar length).
class AlertTest : public HostTest {
 protected:
  void SetUp() override {
    run("add AAPL MSFT");
    aapl = state().quoteState.get("AAPL");
    ASSERT_TRUE(aapl);
    ASSERT_TRUE(state().quoteState.contains("MSFT"));
    for (int seconds : {3600, 60, 300}) {
      std::vector<host::LevelLevels> ls{{"open today", seconds, host::convert_time(seconds), 189.5},
                                        {"sma", 20, "20", 188.25}};
      aapl->levels[seconds] = std::make_shared<host::LevelBreacher>(seconds, std::move(ls));
    }
    log.clear();
  }

  Flags flags() const {
    Flags out;
    for (const auto& [seconds, lb] : aapl->levels) out[seconds] = lb->enabled;
    return out;
  }
  void setAll(bool enabled) {
    for (auto& [seconds, lb] : aapl->levels) lb->enabled = enabled;
  }
  Lines info() const { return log.messages(Level::info); }
  Lines errors() const { return log.messages(Level::error); }
  std::size_t failures() { return th->dispatch().d.failures(); }

  host::ITickerPtr aapl;
};

TEST_F(AlertTest, TheSetupWordDisablesEnablesOrShows) {
  struct Case {
    const char* line;
    std::optional<bool> enabled;  // every hierarchy's flag afterwards; absent: "show", unchanged
  };
  const Case cases[] = {
      {"alert AAPL off bar", false},     {"alert AAPL no bar", false},   {"alert AAPL false bar", false},
      {"alert AAPL 0 bar", false},       {"alert AAPL disable bar", false},
      {"alert aapl OFF BAR", false},     {"alert AAPL Disable Bar", false},
      {"alert AAPL on bar", true},       {"alert AAPL enable bar", true}, {"alert AAPL maybe bar", true},
      {"alert AAPL 1 bar", true},        {"alert AAPL off2 bar", true},   {"alert AAPL ON BAR", true},
      {"alert AAPL show bar", std::nullopt}, {"alert AAPL SHOW bar", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Start from the opposite of what the word sets (mixed for show), so a change is visible.
    setAll(!c.enabled.value_or(true));
    if (!c.enabled) aapl->levels.at(300)->enabled = true;
    const Flags before = flags();
    log.clear();
    EXPECT_TRUE(run(c.line).is_null());
    EXPECT_TRUE(errors().empty());
    const Lines lines = info();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[AAPL] Updating alert settings...");
    if (c.enabled) {
      EXPECT_EQ(flags(), (Flags{{60, *c.enabled}, {300, *c.enabled}, {3600, *c.enabled}}));
      EXPECT_EQ(lines.size(), 4u);
    } else {
      EXPECT_EQ(flags(), before);
      EXPECT_EQ(lines, (Lines{"[AAPL] Updating alert settings...", host::describe(aapl->levels)}));
    }
  }
}

TEST_F(AlertTest, BarAloneSwitchesEveryHierarchyInMappingOrder) {
  run("alert AAPL off bar");
  EXPECT_EQ(info(), (Lines{"[AAPL] Updating alert settings...",
                           "Now enabled=False for 1 minute levels (2, disabled)",
                           "Now enabled=False for 5 minutes levels (2, disabled)",
                           "Now enabled=False for 1 hour levels (2, disabled)"}));
  log.clear();
  run("alert AAPL on bar");
  EXPECT_EQ(info(), (Lines{"[AAPL] Updating alert settings...",
                           "Now enabled=True for 1 minute levels (2, enabled)",
                           "Now enabled=True for 5 minutes levels (2, enabled)",
                           "Now enabled=True for 1 hour levels (2, enabled)"}));
  EXPECT_EQ(flags(), (Flags{{60, true}, {300, true}, {3600, true}}));
}

TEST_F(AlertTest, BarLengthsPickHierarchiesInTypedOrder) {
  // Absent lengths (15 s, a negative one, one past any int) pass silently; 300 given twice is
  // switched twice; "+60" and "3_600" read as Python reads whole numbers.
  run("alert AAPL off bar 300 15 -60 99999999999 300");
  EXPECT_EQ(info(), (Lines{"[AAPL] Updating alert settings...",
                           "Now enabled=False for 5 minutes levels (2, disabled)",
                           "Now enabled=False for 5 minutes levels (2, disabled)"}));
  EXPECT_EQ(flags(), (Flags{{60, true}, {300, false}, {3600, true}}));

  log.clear();
  run("alert AAPL 0 bar +60 3_600");  // "0" as setup disables; as a data word it would be a length
  EXPECT_EQ(info(), (Lines{"[AAPL] Updating alert settings...",
                           "Now enabled=False for 1 minute levels (2, disabled)",
                           "Now enabled=False for 1 hour levels (2, disabled)"}));
  EXPECT_EQ(flags(), (Flags{{60, false}, {300, false}, {3600, false}}));

  log.clear();
  run("alert AAPL on bar 300");
  EXPECT_EQ(flags(), (Flags{{60, false}, {300, true}, {3600, false}}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(AlertTest, ShowLogsTheMappingOnceAndIgnoresFurtherWords) {
  aapl->levels.at(60)->enabled = false;
  run("alert AAPL show bar 60 x");
  EXPECT_EQ(info(), (Lines{"[AAPL] Updating alert settings...", host::describe(aapl->levels)}));
  EXPECT_TRUE(info()[1].starts_with("60: 1 minute levels (2, disabled)\n  open today")) << info()[1];
  EXPECT_EQ(flags(), (Flags{{60, false}, {300, true}, {3600, true}}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(AlertTest, ARowReferenceNamesTheRowsSymbol) {
  run("alert :0 off bar 60");
  EXPECT_EQ(info(), (Lines{"[AAPL] Updating alert settings...",
                           "Now enabled=False for 1 minute levels (2, disabled)"}));
  log.clear();
  run("alert :1 off bar");  // MSFT has no hierarchies: nothing to switch
  EXPECT_EQ(log.messages(), (Lines{"[MSFT] Updating alert settings..."}));
}

// Refused before the symbol is resolved: one error line naming the bad word (or the missing
// one), no "Updating" line, no flag changed and no quote made live; the line fails (a console's
// -c run ends with status 1), and a command that runs it sees the error.
TEST_F(AlertTest, BadWordsAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* line;
    std::string error;
  };
  const std::string usage = " (usage: alert symbol setup *data)";
  const std::string lengths = "; bar lengths are whole numbers of seconds" + usage;
  auto notBar = [&](const std::string& word) {
    return "[alert] data: '" + word +
           "' rejected: only level-breach alerts by bar length can be set; use bar [SECONDS ...]" + usage;
  };
  const Case cases[] = {
      // only bar alerts exist: another first data word is refused, whatever the setup word
      {"alert AAPL on nonbar", notBar("nonbar")},
      {"alert SPY on nonbar", notBar("nonbar")},
      {"alert AAPL off last", notBar("last")},
      {"alert AAPL off bid 60", notBar("bid")},
      {"alert AAPL show last", notBar("last")},
      {"alert AAPL off BARS", notBar("bars")},
      {"alert AAPL off", "[alert] missing argument 'data'" + usage},
      {"alert SPY off", "[alert] missing argument 'data'" + usage},
      {"alert AAPL off bar 60 x 300", "[alert] data: 'x' rejected: not a whole number" + lengths},
      {"alert AAPL on bar 1.5", "[alert] data: '1.5' rejected: not a whole number" + lengths},
      {"alert SPY off bar 300 6o", "[alert] data: '6o' rejected: not a whole number" + lengths},
      {"alert AAPL off bar 99999999999999999999",
       "[alert] data: '99999999999999999999' rejected: whole number out of range" + lengths},
  };
  setAll(true);
  const auto keys = state().quoteState.keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    const std::size_t failuresBefore = failures();
    EXPECT_TRUE(run(c.line).is_null());
    EXPECT_EQ(log.messages(), (Lines{c.error}));
    EXPECT_EQ(errors(), (Lines{c.error}));
    EXPECT_EQ(failures() - failuresBefore, 1u);
    EXPECT_EQ(flags(), (Flags{{60, true}, {300, true}, {3600, true}}));
    EXPECT_EQ(state().quoteState.keys(), keys);

    log.clear();
    const std::string line = c.line;
    EXPECT_THROW(th->wait(th->dispatch().d.runoplive("alert", line.substr(line.find(' ') + 1))),
                 hobkit::dispatch::RunError);
    EXPECT_EQ(log.messages(), (Lines{c.error}));
  }
  // A line that is fine does not fail.
  const std::size_t failuresBefore = failures();
  run("alert AAPL on bar");
  EXPECT_EQ(failures(), failuresBefore);
}

TEST_F(AlertTest, AnUnknownSymbolOrRowIsNotFound) {
  const auto keys = state().quoteState.keys();
  for (const char* line : {"alert NOSUCHX off bar", "alert :9 off bar", "alert ZZZZZZZZQ show bar"}) {
    SCOPED_TRACE(line);
    log.clear();
    EXPECT_TRUE(run(line).is_null());
    // (the host may log why the broker found nothing before)
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back(), "Symbol not found? Can't update alert state!");
    EXPECT_FALSE(log.contains("Updating"));
  }
  EXPECT_EQ(state().quoteState.keys(), keys);
  EXPECT_EQ(flags(), (Flags{{60, true}, {300, true}, {3600, true}}));
}

TEST_F(AlertTest, ASymbolWithoutLevelsBecomesLiveAndHasNothingToSwitch) {
  run("alert SPY off bar");
  EXPECT_EQ(log.messages(), (Lines{"[SPY] Updating alert settings..."}));
  ASSERT_TRUE(state().quoteState.contains("SPY"));
  log.clear();
  run("alert SPY show bar");
  EXPECT_EQ(log.messages(), (Lines{"[SPY] Updating alert settings...", "{}"}));
}

TEST_F(AlertTest, ARowWhoseQuoteWasRemovedFailsAfterTheUpdatingLineAndChangesNothing) {
  // The row keeps its quote until the list is brought in line, but the table has no record.
  ASSERT_TRUE(state().quoteState.erase("AAPL"));
  run("alert :0 off bar");
  EXPECT_EQ(info(), (Lines{"[AAPL] Updating alert settings..."}));
  const Lines failures = log.messages(Level::exception);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("[AAPL] no live quote under 'AAPL'; alert settings not changed"), std::string::npos)
      << failures[0];
  EXPECT_EQ(flags(), (Flags{{60, true}, {300, true}, {3600, true}}));
  EXPECT_FALSE(state().quoteState.contains("AAPL"));
}

}  // namespace
}  // namespace quorvex::test
