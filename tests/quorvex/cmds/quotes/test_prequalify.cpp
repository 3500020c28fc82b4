// prequalify on a test host: a stand-in for `chain` (from the `fast` fixture) hands over a
// staged chain, and a recording class stands in for the host's qualification; one test runs on
// the simulated market's /ES chain and the host's own qualification.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/orders/fast_fixture.hpp"
#include "quorvex/cmds/quotes/prequalify.hpp"

namespace quorvex::test {
namespace {

using cmds::quotes::IOpPreQualify;
using host::Clock;

// One qualification call: the quote keys of its contracts, in order, and its overwrite flag.
struct QualifyCall {
  std::vector<std::string> keys;
  bool overwrite = false;
  bool operator==(const QualifyCall&) const = default;
};
std::vector<QualifyCall> g_qualified;
std::size_t g_failOnCall = 0;  // 1-based: that call fails; 0: none does
std::size_t g_absentLast = 1;  // how many contracts at the end of each call the broker finds no match for

struct IOpPreQualifyRecorded : IOpPreQualify {
 protected:
  boost::asio::awaitable<std::vector<std::optional<ib::Contract>>> qualifyAll(std::vector<ib::Contract> contracts,
                                                                              bool again) override {
    QualifyCall call{{}, again};
    for (const auto& c : contracts) call.keys.push_back(host::lookupKey(c));
    g_qualified.push_back(call);
    if (g_qualified.size() == g_failOnCall) throw std::runtime_error("broker refused the qualification");
    std::vector<std::optional<ib::Contract>> out(contracts.begin(), contracts.end());
    for (std::size_t i = 0; i < g_absentLast && i < out.size(); ++i) out[out.size() - 1 - i].reset();
    co_return out;
  }
};

class PreQualifyTest : public FastTest {
 protected:
  PreQualifyTest() {
    g_qualified.clear();
    g_failOnCall = 0;
    g_absentLast = 1;
    // Monday 16 June 2025, 10:30 US/Eastern.
    th.clock().set(Clock::fromEastern(2025, 6, 16, 10, 30));
    recordedCls_ = cmds::makeOpClass<IOpPreQualifyRecorded>({"prequalify"}, "");
    hobkit::dispatch::CmdTable table;
    for (const auto& [category, words] : cmds::CMD_TABLE())
      for (const auto& [word, cls] : words)
        if (word != "chain" && word != "prequalify") table[category][word] = cls;
    table["trading"]["chain"] = chainCls_.get();
    table["quotes"]["prequalify"] = recordedCls_.get();
    pd_ = th.dispatcherOver(std::move(table));
  }

  Value prequalify(const std::string& args) { return th->wait(pd_->runop("prequalify " + args)); }

  void reset() {
    resetStage();
    g_qualified.clear();
    g_failOnCall = 0;
    g_absentLast = 1;
  }

  // The expirations of the window tests around Monday 16 June 2025, two strikes each.
  static Value windowChain() {
    return chainOf("/ES", {{"20250613", {6000, 6010}},
                           {"20250616", {6000, 6010}},
                           {"20250620", {6000, 6010}},
                           {"20250701", {6000, 6010}},
                           {"20250702", {6000, 6010}}});
  }
  static std::vector<std::string> qualifiedDates() {
    std::vector<std::string> out;
    for (const auto& c : g_qualified) out.push_back(c.keys.empty() ? "" : c.keys.front().substr(3, 6));
    return out;
  }

  std::shared_ptr<const hobkit::dispatch::OpClass> recordedCls_;
  std::unique_ptr<hobkit::dispatch::Dispatch> pd_;
};

TEST_F(PreQualifyTest, IsRegisteredUnderQuotes) {
  const auto* cls = cmds::CMD_TABLE().at("quotes").find("prequalify");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ((*cls)->name, "IOpPreQualify");
  EXPECT_EQ((*cls)->names, std::vector<std::string>{"prequalify"});
  EXPECT_EQ(cmds::firstHelpLine((*cls)->help),
            "Pre-qualify FOP contracts ahead of time for same-day expiration trading.");
}

// The window runs from today through `days` days ahead, both ends included; a negative count
// qualifies nothing but still logs the entry's line.
TEST_F(PreQualifyTest, WindowOfDays) {
  struct Case {
    const char* args;
    const char* highest;
    std::vector<std::string> dates;
  };
  const Case cases[] = {
      {"/ES", "2025-07-01", {"250616", "250620", "250701"}},
      {"/ES 15", "2025-07-01", {"250616", "250620", "250701"}},
      {"/ES 4", "2025-06-20", {"250616", "250620"}},
      {"/ES 0", "2025-06-16", {"250616"}},
      {"/ES -1", "2025-06-15", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    reset();
    stage.chain = windowChain();
    EXPECT_TRUE(prequalify(c.args).is_null());
    EXPECT_EQ(qualifiedDates(), c.dates);
    EXPECT_EQ(messagesStarting(Level::info, "[/ES] Qualifying contracts"),
              std::vector<std::string>{fmt::format(
                  "[/ES] Qualifying contracts for dates between 2025-06-16 and {}: ['20250613', '20250616', "
                  "'20250620', '20250701', '20250702']",
                  c.highest)});
    EXPECT_EQ(messagesStarting(Level::info, "[/ES :: ").size(), c.dates.size());
  }

  // Days 0 on a day without an expiration: nothing.
  reset();
  th.clock().set(Clock::fromEastern(2025, 6, 17, 23, 59));
  stage.chain = windowChain();
  prequalify("/ES 0");
  EXPECT_TRUE(g_qualified.empty());
}

// Two names a strike, put first, in the chain's order, all in one call for the expiration; the
// contracts are those the names denote, trading class included.
TEST_F(PreQualifyTest, NamesAndOneCallPerExpiration) {
  stage.chain = chainOf("/ES", {{"20250620", {6000, 6010.5}}, {"20250627", {5990}}});
  prequalify("/ES");
  const std::vector<QualifyCall> plain = {
      {{"/ES250620P06000000", "/ES250620C06000000", "/ES250620P06010500", "/ES250620C06010500"}, false},
      {{"/ES250627P05990000", "/ES250627C05990000"}, false}};
  EXPECT_EQ(g_qualified, plain);
  EXPECT_TRUE(log.contains("[/ES :: 20250620] Qualifying 4 contracts (overwrite: False)..."));
  EXPECT_TRUE(log.contains("[/ES :: 20250627] Qualifying 2 contracts (overwrite: False)..."));

  reset();
  stage.chain = chainOf("/ES", {{"20250620", {6010.5}}});
  prequalify("/ES 15 \"\" \"\" EW3");
  const std::vector<QualifyCall> classed = {{{"/ES250620P06010500-EW3", "/ES250620C06010500-EW3"}, false}};
  EXPECT_EQ(g_qualified, classed);
}

// The typed symbol (upper-cased) is the root and what `chain` is asked, whatever key the chain
// answers under; an empty strike list still makes its (empty) call.
TEST_F(PreQualifyTest, TypedSymbolIsTheRoot) {
  stage.chain = chainOf("ES", {{"20250620", {6000}}, {"20250623", {}}});
  prequalify("/es 7");
  EXPECT_EQ(stage.chainCalls, std::vector<std::string>{"/ES"});
  EXPECT_TRUE(log.contains("[ES] Qualifying contracts for dates between 2025-06-16 and 2025-06-23: "));
  const std::vector<QualifyCall> want = {{{"/ES250620P06000000", "/ES250620C06000000"}, false}, {{}, false}};
  EXPECT_EQ(g_qualified, want);
  EXPECT_TRUE(log.contains("[/ES :: 20250623] Qualifying 0 contracts (overwrite: False)..."));
}

// Any non-empty word turns verbose and overwrite on; verbose logs each call's result.
TEST_F(PreQualifyTest, VerboseAndOverwriteWords) {
  struct Case {
    const char* args;
    bool verbose, overwrite;
  };
  const Case cases[] = {
      {"/ES 15", false, false}, {"/ES 15 0", true, false}, {"/ES 15 false true", true, true}, {"/ES 15 \"\" no", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    reset();
    stage.chain = chainOf("/ES", {{"20250620", {6000}}});
    prequalify(c.args);
    ASSERT_EQ(g_qualified.size(), 1u);
    EXPECT_EQ(g_qualified[0].overwrite, c.overwrite);
    EXPECT_TRUE(log.contains(fmt::format("(overwrite: {})...", c.overwrite ? "True" : "False")));
    EXPECT_EQ(log.contains("['/ES250620P06000000', None]"), c.verbose);
  }
}

// The contracts the broker does not qualify are one warning line for their expiration: how many
// of how many, the first three names, and how many more.
TEST_F(PreQualifyTest, UnqualifiedContractsAreOneLinePerExpiration) {
  struct Case {
    std::size_t absent;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {0, {}},
      {1,
       {"[/ES :: 20250620] Unknown contract: 1 of 6 not qualified: /ES250620C06020000",
        "[/ES :: 20250627] Unknown contract: 1 of 2 not qualified: /ES250627C05990000"}},
      {3,
       {"[/ES :: 20250620] Unknown contract: 3 of 6 not qualified: /ES250620C06010000, /ES250620P06020000, "
        "/ES250620C06020000",
        "[/ES :: 20250627] Unknown contract: 2 of 2 not qualified: /ES250627P05990000, /ES250627C05990000"}},
      {5,
       {"[/ES :: 20250620] Unknown contract: 5 of 6 not qualified: /ES250620C06000000, /ES250620P06010000, "
        "/ES250620C06010000 and 2 more",
        "[/ES :: 20250627] Unknown contract: 2 of 2 not qualified: /ES250627P05990000, /ES250627C05990000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.absent);
    reset();
    g_absentLast = c.absent;
    stage.chain = chainOf("/ES", {{"20250620", {6000, 6010, 6020}}, {"20250627", {5990}}});
    EXPECT_TRUE(prequalify("/ES").is_null());
    EXPECT_EQ(log.messages(Level::warning), c.warnings);
    EXPECT_EQ(g_qualified.size(), 2u);
    EXPECT_TRUE(log.messages(Level::error).empty());
  }
}

// An empty chain result: no line, no call, no value.
TEST_F(PreQualifyTest, EmptyChainDoesNothing) {
  stage.chain = Value::object();
  EXPECT_TRUE(prequalify("/ES").is_null());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(g_qualified.empty());
}

// Date keys in ISO form are read too, and the names still carry YYMMDD.
TEST_F(PreQualifyTest, IsoDateKeys) {
  stage.chain = Value::object({{"/ES", Value::object({{"2025-06-20", Value::array({6000})}})}});
  prequalify("/ES");
  ASSERT_EQ(g_qualified.size(), 1u);
  EXPECT_EQ(g_qualified[0].keys, (std::vector<std::string>{"/ES250620P06000000", "/ES250620C06000000"}));
  EXPECT_TRUE(log.contains("[/ES :: 2025-06-20] Qualifying 2 contracts"));
}

// A trading class that lists none of the chain's strikes, on the simulated market through the
// host's own qualification: each expiration of the window is one warning line, not one line for
// each of its contracts; a contract qualified alone still gets the broker's line of its own.
TEST_F(PreQualifyTest, SimulatedMarketUnknownClassIsOneLinePerExpiration) {
  th.clock().set(defaultTestTime());
  const Value chain = run("chain /ES");
  ASSERT_TRUE(chain.is_object() && chain.contains("/ES"));
  std::vector<std::string> inWindow;  // Wednesday 10 April 2024 and the 2 days after
  for (const auto& [exp, strikes] : chain["/ES"].items())
    if (exp >= "20240410" && exp <= "20240412") inWindow.push_back(exp);
  ASSERT_FALSE(inWindow.empty());

  log.clear();
  const std::size_t failures = th->dispatch().d.failures();
  EXPECT_TRUE(run("prequalify /ES 2 yes \"\" XW9").is_null());
  EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  std::vector<std::string> want;
  std::size_t named = 0;
  for (const auto& exp : inWindow) {
    const std::size_t count = chain["/ES"][exp].size() * 2;
    named += count;
    ASSERT_GT(count, 3u);
    const std::string first = host::compactOptionSymbol("/ES", exp, "P", chain["/ES"][exp][0].get<double>());
    const std::string second = host::compactOptionSymbol("/ES", exp, "C", chain["/ES"][exp][0].get<double>());
    const std::string third = host::compactOptionSymbol("/ES", exp, "P", chain["/ES"][exp][1].get<double>());
    want.push_back(fmt::format(
        "[/ES :: {}] Unknown contract: {} of {} not qualified: {}-XW9, {}-XW9, {}-XW9 and {} more", exp, count,
        count, first, second, third, count - 3));
  }
  // Not one qualified: the line fails, its report saying so after the expirations' lines.
  want.push_back(fmt::format("[/ES] None of the {} contracts named qualified", named));
  EXPECT_EQ(log.messages(Level::warning), want);
  EXPECT_TRUE(log.messages(Level::error).empty());
  EXPECT_TRUE(log.messages(Level::exception).empty());

  // Elsewhere the broker still names each contract it does not know.
  log.clear();
  const std::string name =
      host::compactOptionSymbol("/ES", inWindow.front(), "C", chain["/ES"][inWindow.front()][0].get<double>());
  auto alone = th->wait(state().qualify(std::vector<ib::Contract>{host::contractForName(name + "-XW9")}));
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_FALSE(alone[0]);
  ASSERT_EQ(log.messages(Level::warning).size(), 1u);
  EXPECT_TRUE(log.messages(Level::warning)[0].starts_with("Unknown contract: FOP ")) << log.messages(Level::warning)[0];
}

// What ends the run, with the expirations before the failure qualified: no chain, an entry that
// is no chain, a key that is no date, a strike list that is no list, a failed qualification.
TEST_F(PreQualifyTest, FailuresEndTheRun) {
  struct Case {
    const char* name;
    Value chain;
    std::size_t failOn;
    const char* text;
    std::size_t calls;
  };
  auto two = [](const char* first, Value second) {
    Value e = Value::object();
    e["20250616"] = Value::array({6000});
    e[first] = std::move(second);
    e["20250618"] = Value::array({6000});
    return Value::object({{"/ES", e}});
  };
  const Case cases[] = {
      {"no chain", Value(), 0, "[/ES] No option chain for /ES; nothing qualified", 0},
      {"entry is no chain", Value::object({{"/ES", Value::array({6000})}}), 0,
       "[/ES] The option chain's entry is not a mapping of expirations", 0},
      {"key is no date", two("June 17", Value::array({6000})), 0,
       "[/ES] The option chain's expiration 'June 17' is not a date; expirations after it are not qualified", 1},
      {"impossible date", two("20250631", Value::array({6000})), 0,
       "[/ES] The option chain's expiration '20250631' is not a date", 1},
      {"strikes no list", two("20250617", Value("6000")), 0,
       "[/ES] The option chain's entry for 20250617 is not a list of strikes", 1},
      {"qualification fails", windowChain(), 2, "broker refused the qualification", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    stage.chain = c.chain;
    g_failOnCall = c.failOn;
    EXPECT_TRUE(prequalify("/ES").is_null());
    EXPECT_TRUE(log.contains(c.text));
    EXPECT_EQ(log.messages(Level::exception).size(), 1u);
    EXPECT_EQ(g_qualified.size(), c.calls);
  }
}

TEST(ReadDateText, Forms) {
  using date::year_month_day;
  using namespace date::literals;
  EXPECT_EQ(cmds::quotes::readDateText("20250620"), year_month_day{2025_y / 6 / 20});
  EXPECT_EQ(cmds::quotes::readDateText("2025-06-20"), year_month_day{2025_y / 6 / 20});
  EXPECT_EQ(cmds::quotes::readDateText("2025-06-20T16:00:00"), year_month_day{2025_y / 6 / 20});
  EXPECT_EQ(cmds::quotes::readDateText("20240229"), year_month_day{2024_y / 2 / 29});
  for (const char* bad : {"", "2025062", "202506201", "20250229", "20251301", "2025062x", "June 20", "-2025062"})
    EXPECT_FALSE(cmds::quotes::readDateText(bad)) << bad;
}

// On the simulated market, whose broker (like the real one) refuses to qualify a futures option
// on its expiration day: qualified the day before, the contract is at hand on the day.
TEST_F(PreQualifyTest, SimulatedMarketEsQualifiedTheDayBefore) {
  // Wednesday 10 April 2024 is an /ES expiration.
  th.clock().set(defaultTestTime());
  const Value today = run("chain /ES");
  ASSERT_TRUE(today.is_object() && today.contains("/ES"));
  ASSERT_TRUE(today["/ES"].contains("20240410"));
  const std::string name =
      host::compactOptionSymbol("/ES", "20240410", "C", today["/ES"]["20240410"][0].get<double>());
  auto onTheDay = [&] { return th->wait(state().qualify(std::vector<ib::Contract>{host::contractForName(name)})); };
  auto refused = onTheDay();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0]) << "qualified on its expiration day without prequalify";

  // The day before: the expirations of the next 3 days, each qualified again (overwrite).
  th.clock().set(Clock::fromEastern(2024, 4, 9, 10, 30));
  const Value chain = run("chain /ES");
  ASSERT_TRUE(chain.is_object() && chain.contains("/ES"));
  std::vector<std::string> inWindow;
  for (const auto& [exp, strikes] : chain["/ES"].items())
    if (exp >= "20240409" && exp <= "20240412") inWindow.push_back(exp);
  ASSERT_FALSE(inWindow.empty());
  log.clear();
  EXPECT_TRUE(run("prequalify /ES 3 yes yes").is_null());
  EXPECT_EQ(messagesStarting(Level::info, "[/ES :: ").size(), inWindow.size());
  for (const auto& exp : inWindow)
    EXPECT_TRUE(log.contains(fmt::format("[/ES :: {}] Qualifying {} contracts (overwrite: True)...", exp,
                                         chain["/ES"][exp].size() * 2)));
  // The verbose lines, one per expiration in order: today's all refused, the later ones all held.
  std::vector<std::string> results;
  for (const auto& m : log.messages(Level::info))
    if (m.rfind("['", 0) == 0 || m.rfind("[None", 0) == 0) results.push_back(m);
  ASSERT_EQ(results.size(), inWindow.size());
  ASSERT_EQ(inWindow.front(), "20240409");
  EXPECT_EQ(results.front().find("'"), std::string::npos) << results.front().substr(0, 200);
  for (std::size_t k = 1; k < results.size(); ++k)
    EXPECT_EQ(results[k].find("None"), std::string::npos) << inWindow[k] << ": " << results[k].substr(0, 200);
  EXPECT_TRUE(log.messages(Level::error).empty());
  EXPECT_TRUE(log.messages(Level::exception).empty());

  // Today's contracts, all refused, are one warning for the day, with no line for each contract.
  const std::vector<std::string> unknown = messagesStarting(Level::warning, "[/ES :: 20240409] Unknown contract: ");
  ASSERT_EQ(unknown.size(), 1u);
  const std::size_t count = chain["/ES"]["20240409"].size() * 2;
  EXPECT_TRUE(unknown[0].starts_with(
      fmt::format("[/ES :: 20240409] Unknown contract: {} of {} not qualified: /ES240409", count, count)))
      << unknown[0];
  EXPECT_TRUE(unknown[0].ends_with(fmt::format(" and {} more", count - 3))) << unknown[0];
  EXPECT_EQ(log.messages(Level::warning).size(), 1u);

  th.clock().set(defaultTestTime());
  auto held = onTheDay();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(held[0]);
  EXPECT_NE(held[0]->conId, 0);
}

}  // namespace
}  // namespace quorvex::test
