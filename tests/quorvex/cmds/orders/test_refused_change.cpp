// A change of a working order that the broker refuses is no change made, on every path that
// changes one: `modify` with the order named or chosen at the prompt, a rule's action, and a step
// of the scale-in routine. Each goes through the dispatcher to the simulated broker, which leaves
// the order working at its old price and reports an error for it; the path says so, fails its
// line where it has one, asks the broker only once, and nothing says the order moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "quorvex/host/prompts.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {
namespace {

using hobkit::log::Level;
using namespace std::chrono_literals;

// The account holds 1,000,000 and a purchase takes 25% of its notional from it: 30,000 AAPL
// (quoted 188.06 x 188.09) working at 130 fit (975,000); at 140 (1,050,000) they do not.
TEST(ARefusedChange, IsNoChangeMadeOnAnyPath) {
  hobkit::log::Capture log;
  struct Path {
    const char* name;
    // The line that asks for the change to 140 of the working order `id` (0: the line places it).
    std::string (*line)(std::int64_t id);
    bool placesItsOrder;  // the line places the order at 130 itself, then changes it
    bool prompt;          // the order is chosen at the prompt, the new limit typed
    int lineFails;        // failed lines: the line's own, or a rule's firing that failed (1); 0 when the
                          // line did what it was asked and the change fails later within a run of its own
    Level level;          // of the line that says the change was refused
    // That line, for the order `id`; a part of it when `whole` is off.
    std::string (*says)(std::int64_t id);
    bool whole = true;
    long refusals = 1;  // times the broker refused the change (a step its what-if judges refused is not sent)
  };
  const Path paths[] = {
      {"modify, the order named", [](std::int64_t id) { return fmt::format("modify {} @ 140", id); }, false, false, 1,
       Level::error,
       [](std::int64_t id) { return fmt::format("Failed to modify order [{}]: Error 201: Insufficient buying power", id); }},
      {"modify, the order chosen at the prompt", [](std::int64_t) { return std::string("modify"); }, false, true, 1,
       Level::exception,
       [](std::int64_t) {
         return std::string("[AAPL] Failed to update?\nthe broker refused the change: Error 201: Insufficient buying power");
       }},
      {"a rule's action",
       [](std::int64_t id) { return fmt::format("whenrule AAPL last > 0: modify {} @ 140", id); }, false, false, 1,
       Level::error,
       [](std::int64_t id) {
         return fmt::format("] Rule action failed: modify {} @ 140: Failed to modify order [{}]: Error 201: Insufficient "
                            "buying power",
                            id, id);
       },
       false},
      {"a step of the scale-in routine",
       [](std::int64_t) { return std::string("scale AAPL 30000 LMT @ 130 ticklow=10 tickhigh=10"); }, true, false, 0,
       Level::warning,
       [](std::int64_t id) {
         return fmt::format("[AAPL] Scale-in: order {} limit 130.00 -> 140.00 not sent: the broker would refuse it (",
                            id);
       },
       false, 0},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    log.clear();
    TestHost h;
    host::State& state = h->state();
    state.scaleInStep = 1ms;
    ASSERT_EQ(h.run("add AAPL")["added"].size(), 1u);
    h->poll();
    std::int64_t id = 0;
    if (!path.placesItsOrder) {
      const hobkit::Value working = h.run("buy AAPL 30000 LMT @ 130");
      ASSERT_TRUE(working.is_object() && working.contains("orderId")) << working.dump();
      id = working["orderId"].get<std::int64_t>();
    }
    if (path.prompt) {
      state.setAsker([](std::vector<host::Question> qs) -> boost::asio::awaitable<host::Answers> {
        host::Answers a;
        a["Current Order"].choice = qs.at(0).choices.at(0).value;
        a["New Limit Price"].text = "140";
        co_return a;
      });
    }

    const std::size_t failuresBefore = h->dispatch().d.failures();
    h.run(path.line(id));
    // The market moves (a rule fires on it), and the routine takes many steps.
    for (int i = 0; i < 3; ++i) {
      h->poll();
      h.sim().step();
    }
    h->io().restart();
    for (int i = 0; i < 40 && !state.tasks().empty(); ++i) h->io().run_one_for(1s);
    h->poll();

    const auto trades = h->broker().trades();
    ASSERT_EQ(trades.size(), 1u);
    const ib::TradePtr t = trades.front();
    id = t->order.orderId;
    // Working at its old price, the broker asked once (the scale-in's step not at all).
    EXPECT_EQ(t->orderStatus.status, "Submitted");
    EXPECT_EQ(t->order.lmtPrice, 130.0);
    EXPECT_EQ(std::count_if(t->log.begin(), t->log.end(), [](const ib::TradeLogLine& l) { return l.errorCode == 201; }),
              path.refusals)
        << ::testing::PrintToString(log.messages());
    EXPECT_EQ(h->dispatch().d.failures() - failuresBefore, static_cast<std::size_t>(path.lineFails))
        << ::testing::PrintToString(log.messages());
    // Said once, as refused.
    const auto said = log.messages(path.level);
    const std::string refusal = path.says(id);
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [&](const std::string& m) {
                              return path.whole ? m == refusal : m.find(refusal) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(log.messages());
    // Nothing says the order moved.
    for (const auto& line : log.messages(Level::info)) {
      EXPECT_FALSE(line.starts_with("Updated: ")) << line;
      EXPECT_NE(line, fmt::format("[AAPL] Scale-in: order {} limit 130.00 -> 140.00", id));
    }
  }
}

}  // namespace
}  // namespace quorvex::test
