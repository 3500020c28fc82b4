// gadd and gsave: quote groups of qualified symbols, kept as typed (words the same upper-cased
// name one symbol).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quorvex/cmds/quotes/quotes_fixture.hpp"

#include "hobkit/dispatch.hpp"

namespace quorvex::test {
namespace {

class GroupStoreTest : public QuotesTest {
 protected:
  Value members(const std::string& group) {
    Value v = stored(group);
    if (!host::isSet(v)) return v;
    return *v.begin();
  }
};

TEST_F(GroupStoreTest, GaddCreatesAGroupOfTheQualifiedSymbolsAsTyped) {
  Value r = run("gadd newgroup SPY aapl NOSUCH");
  EXPECT_EQ(r, Value::parse(R"({"added": ["SPY", "aapl"], "failed": ["NOSUCH"]})"));
  // A new group is no error: the line is done.
  const auto warnings = messages(Level::warning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "[newgroup] No quote group found. Creating new quote group!");
  EXPECT_TRUE(messages(Level::error).empty()) << ::testing::PrintToString(messages(Level::error));
  EXPECT_EQ(members("newgroup"), texts({"SPY", "aapl"}));
  EXPECT_TRUE(liveKeys().empty()) << "groups start no quotes";

  // Adding unites: "AAPL" names the symbol the group holds as "aapl", which stays as it is; a
  // member added again stays once, and a symbol typed twice is listed once.
  log.clear();
  r = run("gadd newgroup AAPL SPY SPY MSFT");
  EXPECT_EQ(r, Value::parse(R"({"added": ["AAPL", "SPY", "MSFT"], "failed": []})"));
  EXPECT_TRUE(messages(Level::error).empty());
  EXPECT_EQ(members("newgroup"), texts({"MSFT", "SPY", "aapl"}));
}

// Every command that names one quote group (its argument "group", found in the command table, so
// that a command added later is held to it too) refuses a word that names none, empty or blank,
// naming it: no group of that name is made, no symbol is asked for, no quote started.
TEST_F(GroupStoreTest, EveryCommandThatNamesAGroupRefusesAWordThatNamesNone) {
  auto& d = th->dispatch().d;
  std::vector<std::string> naming;  // each such command by its first word
  std::vector<std::string> rest;    // the words after the group: a symbol where it takes more
  for (const std::string& word : d.words()) {
    const auto* cls = d.find(word);
    if (!cls || cls->names.front() != word) continue;
    const auto op = cls->factory();
    const auto args = op->argmap();
    for (const auto& a : args)
      if (a.name() == "group") {
        naming.push_back(word);
        rest.push_back(args.size() > 1 ? " AAPL" : "");
      }
  }
  std::vector<std::string> sorted = naming;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"gadd", "gclean", "gremove", "grestore", "gsave"}));
  run("add SPY");
  const std::vector<std::string> live = liveKeys();
  for (std::size_t i = 0; i < naming.size(); ++i) {
    const std::string& word = naming[i];
    for (const char* name : {"", " ", "   "}) {
      SCOPED_TRACE(word + " '" + name + "'");
      log.clear();
      const std::size_t failures = d.failures();
      run(fmt::format("{} \"{}\"{}", word, name, rest[i]));
      EXPECT_EQ(d.failures(), failures + 1);
      const auto errors = messages(Level::error);
      ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
      EXPECT_NE(errors[0].find(fmt::format("group: '{}' rejected: a quote group is named by a word that is not empty "
                                           "or blank",
                                           name)),
                std::string::npos)
          << errors[0];
      EXPECT_TRUE(stored(name).is_null());
      EXPECT_EQ(liveKeys(), live);
    }
  }
}

TEST_F(GroupStoreTest, GaddWithoutAcceptedSymbolsStillStoresTheGroup) {
  EXPECT_EQ(run("gadd empty"), Value::parse(R"({"added": [], "failed": []})"));
  EXPECT_EQ(members("empty"), Value::array());
  // An empty group counts as missing: the same line again.
  EXPECT_EQ(run("gadd empty NOSUCH SPY200101X"), Value::parse(R"({"added": [], "failed": ["NOSUCH", "SPY200101X"]})"));
  const auto warnings = messages(Level::warning);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "[empty] No quote group found. Creating new quote group!"), 2);
  EXPECT_TRUE(messages(Level::error).empty()) << ::testing::PrintToString(messages(Level::error));
  EXPECT_EQ(members("empty"), Value::array());
}

// Two gadd lines on one group at once: each waits for the broker, and neither loses the
// other's symbols.
TEST_F(GroupStoreTest, ConcurrentAddsToOneGroupBothLand) {
  std::vector<boost::asio::awaitable<Value>> runs;
  runs.push_back(th->dispatch().runop("gadd tech AAPL"));
  runs.push_back(th->dispatch().runop("gadd tech MSFT NVDA"));
  th->wait(hobkit::dispatch::gather(std::move(runs)));
  EXPECT_EQ(members("tech"), texts({"AAPL", "MSFT", "NVDA"}));
}

TEST_F(GroupStoreTest, GaddLeavesAnEntryThatIsNoGroupAsItIs) {
  run("add AAPL");  // writes this client's snapshot under "client-7"
  Value before = snapshot();
  EXPECT_TRUE(run("gadd client-7 MSFT").is_null());
  auto errors = messages(Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[client-7] Not a quote group", 0), 0u) << errors[0];
  EXPECT_EQ(snapshot(), before);

  cache().set({"quotes", "odd"}, Value::parse("42"));
  EXPECT_TRUE(run("gadd odd MSFT").is_null());
  EXPECT_EQ(stored("odd"), Value::parse("42"));
}

TEST_F(GroupStoreTest, GsaveReplacesTheGroupWithTheQualifiedSymbols) {
  run("gadd mygroup SPY QQQ");
  log.clear();
  Value r = run("gsave mygroup AAPL MSFT NOSUCH");
  EXPECT_EQ(r, Value::parse(R"({"added": ["AAPL", "MSFT"], "failed": ["NOSUCH"]})"));
  EXPECT_EQ(members("mygroup"), texts({"AAPL", "MSFT"}));
  EXPECT_EQ(messages(Level::info), std::vector<std::string>{"[mygroup] ['AAPL', 'MSFT']"});
  EXPECT_TRUE(messages(Level::error).empty());
}

// gsave saves the symbols given: a line with none would empty the group. It is refused, saying
// what gsave takes and that gdelete drops a group, and the group is left as it was (a missing one
// is not made).
TEST_F(GroupStoreTest, GsaveWithoutSymbolsIsRefusedAndTheGroupLeftAsItWas) {
  run("gadd mygroup SPY QQQ");
  for (const char* name : {"mygroup", "newgroup"}) {
    SCOPED_TRACE(name);
    const Value before = members(name);
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_TRUE(run(std::string("gsave ") + name).is_null());
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
    EXPECT_EQ(members(name), before);
    EXPECT_EQ(cache().contains({"quotes", name}), std::string(name) == "mygroup");
    const auto errors = messages(Level::error);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(errors[0], fmt::format("[gsave] no symbols to save: gsave {0} SYMBOL ... saves the symbols given as "
                                     "the group (at least one); gdelete {0} drops the group. The group is left as "
                                     "it was.",
                                     name));
    EXPECT_TRUE(messages(Level::info).empty());
  }
}

// A replace of a group's members by symbols of which the broker knows some keeps those; by
// symbols of which it knows none it leaves the group as it was, and the line names the words
// refused. Through the real commands and cache, for each way a group is replaced.
TEST_F(GroupStoreTest, AReplaceInWhichNothingQualifiedLeavesTheGroupAsItWas) {
  struct Case {
    std::string line;
    Value answer;
    Value members;          // of "alpha" after the line
    std::string refusal;    // the line's one error line; empty: none
  };
  const Case cases[] = {
      {"gsave alpha IBMX", Value::parse(R"({"added": [], "failed": ["IBMX"]})"), texts({"JPM", "KO"}),
       "[alpha] No symbol the broker knows among IBMX; the group is left as it was"},
      {"gsave alpha ibmx KOX ibmx", Value::parse(R"({"added": [], "failed": ["ibmx", "KOX"]})"), texts({"JPM", "KO"}),
       "[alpha] No symbol the broker knows among ibmx KOX; the group is left as it was"},
      {"gsave alpha IBMX SPY", Value::parse(R"({"added": ["SPY"], "failed": ["IBMX"]})"), texts({"SPY"}), ""},
      {"gsave alpha SPY", Value::parse(R"({"added": ["SPY"], "failed": []})"), texts({"SPY"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    cache().erase({"quotes", "alpha"});
    run("gadd alpha KO JPM");
    ASSERT_EQ(members("alpha"), texts({"JPM", "KO"}));
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_EQ(run(c.line), c.answer);
    EXPECT_EQ(members("alpha"), c.members);
    EXPECT_EQ(th->dispatch().d.failures(), failures + (c.answer["failed"].empty() ? 0 : 1));
    if (!c.refusal.empty()) {
      EXPECT_EQ(messages(Level::error), std::vector<std::string>{c.refusal});
      EXPECT_TRUE(messages(Level::info).empty()) << "nothing stored is announced";
    }
  }
}

// One unknown symbol typed 20,000 times: asked for, warned about and listed once, by both
// commands; the line fails.
TEST_F(GroupStoreTest, ASymbolTypedManyTimesIsWarnedAboutAndListedOnce) {
  std::string words;
  for (int i = 0; i < 20'000; ++i) words += " NOSUCH";
  for (const char* command : {"gadd", "gsave"}) {
    SCOPED_TRACE(command);
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    Value r = run(std::string(command) + " many SPY" + words + " SPY");
    EXPECT_EQ(r, Value::parse(R"({"added": ["SPY"], "failed": ["NOSUCH"]})"));
    // gadd also says that it makes the group.
    EXPECT_EQ(messages(Level::warning).size(), std::string_view(command) == "gadd" ? 2u : 1u);
    EXPECT_LE(log.messages().size(), 3u);
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  }
}

TEST_F(GroupStoreTest, GsaveOverAClientSnapshotMakesItAGroup) {
  run("add AAPL");
  run("gsave client-7 MSFT");
  EXPECT_EQ(members("client-7"), texts({"MSFT"}));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"}) << "the live list is not consulted";
}

}  // namespace
}  // namespace quorvex::test
