// Every command that takes a list of symbols counts words that are the same upper-cased as one
// symbol, kept in the spelling typed first: the line with a symbol typed again in other cases does
// what the line with the symbol typed once does (the same answer, the same lines logged, the same
// group stored, quotes live and tasks started).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "quorvex/host/cache.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {
namespace {

using hobkit::Value;

// What a line did on a fresh host.
struct Outcome {
  Value answer;
  std::vector<std::string> logged;
  Value after;  // what the probe reads once the line has run
  std::size_t failures = 0;
};

using Probe = std::function<Value(TestHost&)>;

Value group(TestHost& h) { return h->cache().get({"quotes", "g"}); }
Value liveKeys(TestHost& h) { return Value(h->state().quoteState.keys()); }
Value taskNames(TestHost& h) {
  Value out = Value::array();
  for (const auto& t : h->state().tasks()) out.push_back(t.name);
  return out;
}
Value nothing(TestHost&) { return Value(); }

Outcome outcomeOf(const std::vector<std::string>& setup, const std::string& line, const Probe& probe) {
  TestHost h;
  for (const auto& s : setup) h.run(s);
  hobkit::log::Capture log;
  const std::size_t before = h->dispatch().d.failures();
  Outcome out;
  out.answer = h.run(line);
  out.logged = log.messages();
  out.after = probe(h);
  out.failures = h->dispatch().d.failures() - before;
  return out;
}

TEST(SymbolWords, WordsTheSameUpperCasedNameOneSymbol) {
  struct Case {
    std::vector<std::string> setup;
    std::string repeated;  // the symbols typed again in other cases
    std::string once;      // each typed once, in the first spelling
    Probe probe;
  };
  const Case cases[] = {
      {{}, "gadd g qqqq QQQQ", "gadd g qqqq", group},
      {{}, "gadd g AAPL aapl Aapl MSFT msft", "gadd g AAPL MSFT", group},
      {{}, "gsave g AAPL aapl Aapl", "gsave g AAPL", group},
      {{}, "gsave g nosuchx NOSUCHX AAPL", "gsave g nosuchx AAPL", group},
      {{}, "add aapl AAPL qqqq QQQQ", "add aapl qqqq", liveKeys},
      {{}, "info msft MSFT qqqq Qqqq", "info msft qqqq", nothing},
      {{"add AAPL MSFT"}, "rm aapl AAPL qqqq QQQQ", "rm aapl qqqq", liveKeys},
      {{}, "reporter AAPL aapl nosuchx NOSUCHX", "reporter AAPL nosuchx", taskNames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeated);
    const Outcome repeated = outcomeOf(c.setup, c.repeated, c.probe);
    const Outcome once = outcomeOf(c.setup, c.once, c.probe);
    EXPECT_EQ(repeated.answer.dump(), once.answer.dump());  // as text: NaN is no equal of itself
    EXPECT_EQ(repeated.logged, once.logged);
    EXPECT_EQ(repeated.after, once.after);
    EXPECT_EQ(repeated.failures, once.failures);
  }
}

// A group keeps a symbol in the spelling it holds: gadd of another case adds nothing new.
TEST(SymbolWords, GaddKeepsTheSpellingTheGroupHolds) {
  TestHost h;
  h.run("gsave g AAPL");
  EXPECT_EQ(h.run("gadd g aapl MSFT"), Value::parse(R"({"added": ["aapl", "MSFT"], "failed": []})"));
  EXPECT_EQ(host::setMembers(group(h)), (std::set<std::string>{"AAPL", "MSFT"}));
}

}  // namespace
}  // namespace quorvex::test
