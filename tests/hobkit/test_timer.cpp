/*
 * Checks the lines Timer logs and the intervals it measures, with a counter moved by hand so that
 * durations come out exact. A scope starts the measuring, step() counts and logs at each multiple
 * of the chosen number, and leaving the scope logs the last interval, if there were steps, and
 * then the total. The lines are read back from a log capture, so tests of the closing lines must
 * let the scope end before they look.
 */
#include "hobkit/timer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "hobkit/log.hpp"

namespace {

using hobkit::Timer;
using hobkit::Value;

// A performance counter the test moves by hand; every reading can also move it on by `tick`.
struct FakeCounter {
  double now = 100.0;
  double tick = 0.0;
  // The closure points back to this object, which must therefore outlive the Timer; here it is a
  // fixture member and the timers are locals of the tests.
  Timer::Clock clock() {
    return [this] {
      // The reading is the value before the tick: with a tick of 0.25 the first gives 100.0 and
      // leaves the counter at 100.25.
      double t = now;
      now += tick;
      return t;
    };
  }
};

class TimerTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const { return capture.messages(hobkit::log::Level::info); }
  FakeCounter counter;
  hobkit::log::Capture capture;
};

TEST_F(TimerTest, ScopeWithoutStepsLogsOnlyTheTotal) {
  {
    // A step number this large is not reached, so step() itself logs nothing.
    Timer t("Completed!", std::numeric_limits<std::int64_t>::max(), counter.clock());
    auto scope = t.scope();
    counter.now += 2.5;
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"[Completed!] Duration: 2.5000"});
}

TEST_F(TimerTest, EmptyNameAndGroupedTotal) {
  Timer t("", std::numeric_limits<std::int64_t>::max(), counter.clock());
  {
    auto scope = t.scope();
    counter.now += 1234.5;
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"Duration: 1,234.5000"});
}

TEST_F(TimerTest, StepLinesEveryNthStepThenLastIntervalThenTotal) {
  struct Case {
    std::int64_t every;
    int steps;
    std::vector<std::string> expected;
  };
  // With 12 steps and a line every 5, the closing interval covers steps 11 and 12: 2.0000. With 10
  // steps it is empty but still logged, as 0.0000. In the last case 1,000 steps give just the two
  // closing lines.
  const std::vector<Case> cases{
      {5, 12,
       {"[Event Processor] Duration (5): 5.0000", "[Event Processor] Duration (10): 5.0000",
        "[Event Processor] Duration (12): 2.0000", "[Event Processor] Duration: 12.0000"}},
      {5, 10,
       {"[Event Processor] Duration (5): 5.0000", "[Event Processor] Duration (10): 5.0000",
        "[Event Processor] Duration (10): 0.0000", "[Event Processor] Duration: 10.0000"}},
      {std::numeric_limits<std::int64_t>::max(), 1000,
       {"[Event Processor] Duration (1,000): 1,000.0000", "[Event Processor] Duration: 1,000.0000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    capture.clear();
    // A new timer for each case, as the step count would carry over from the last one.
    Timer t("Event Processor", c.every, counter.clock());
    {
      auto scope = t.scope();
      for (int i = 0; i < c.steps; ++i) {
        counter.now += 1.0;  // one second of work per step
        t.step();
      }
    }
    EXPECT_EQ(lines(), c.expected);
    EXPECT_EQ(t.count, c.steps);
  }
}

TEST_F(TimerTest, LogWithoutStepsOnlyMeasures) {
  Timer t("T", 5, counter.clock());
  auto scope = t.scope();
  counter.now += 3;
  // With a count of 0 the call updates end and interval, but it logs no line, drops its argument
  // and leaves start alone.
  t.log(Value("ignored"));
  EXPECT_TRUE(lines().empty());
  EXPECT_DOUBLE_EQ(*t.interval, 3.0);
  EXPECT_DOUBLE_EQ(*t.start, 100.0);  // the interval keeps running
  EXPECT_DOUBLE_EQ(*t.end, 103.0);
}

TEST_F(TimerTest, ExtraSuffixForms) {
  struct Case {
    Value extra;
    std::string suffix;
  };
  // Text goes in as it is, a fraction gets four decimals and an integer its thousands separators;
  // zero, false, empty text and null add no suffix at all.
  const std::vector<Case> cases{
      {Value("phase two"), " (phase two)"}, {Value(2.5), " (2.5000)"}, {Value(1234567), " (1,234,567)"},
      {Value(0), ""},                       {Value(false), ""},        {Value(""), ""},
      {Value(), ""},                        {Value(0.0), ""},
  };
  Timer t("T", std::numeric_limits<std::int64_t>::max(), counter.clock());
  auto scope = t.scope();
  // One step is needed for log() to write a line.
  t.step();
  for (const Case& c : cases) {
    capture.clear();
    // Each log() starts a new interval, so every case measures 1.0000 and not a growing sum.
    counter.now += 1.0;
    t.log(c.extra);
    EXPECT_EQ(lines(), std::vector<std::string>{"[T] Duration" + c.suffix + ": 1.0000"}) << c.extra.dump();
  }
}

TEST_F(TimerTest, NextIntervalStartsAfterTheLine) {
  counter.tick = 0.25;  // every reading costs a quarter second
  Timer t("T", 1, counter.clock());
  auto scope = t.scope();  // reads 100.0, counter at 100.25
  t.step();                // end 100.25, new start 100.5
  EXPECT_EQ(lines(), std::vector<std::string>{"[T] Duration (1): 0.2500"});
  // The step took two readings, one before its line and one after, so the quarter second between
  // them belongs to neither interval.
  EXPECT_DOUBLE_EQ(*t.start, 100.5);
}

TEST_F(TimerTest, ErrorLeavingTheScopeStillLogsAndPassesThrough) {
  Timer t("Failing", 2, counter.clock());
  try {
    // Declared inside the try block, so unwinding ends the scope and writes both lines before the
    // handler runs.
    auto scope = t.scope();
    t.step();
    counter.now += 4;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Failing] Duration (1): 4.0000", "[Failing] Duration: 4.0000"}));
}

TEST_F(TimerTest, ReenteringKeepsTheStepCount) {
  Timer t("R", 3, counter.clock());
  for (int round = 0; round < 2; ++round) {
    auto scope = t.scope();
    t.step();
    t.step();
  }
  EXPECT_EQ(t.count, 4);
  // Round one: exit line (2). Round two: step 3 logs, exit line (4).
  auto l = lines();
  // Two lines from the first round and three from the second; those at 1 and 4 are the totals.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "[R] Duration (2): 0.0000");
  EXPECT_EQ(l[2], "[R] Duration (3): 0.0000");
  EXPECT_EQ(l[3], "[R] Duration (4): 0.0000");
}

TEST_F(TimerTest, RefusesEveryZeroAndUseOutsideTheScope) {
  EXPECT_THROW(Timer("x", 0), std::invalid_argument);
  Timer t("x", 1, counter.clock());
  EXPECT_THROW(t.step(), std::logic_error);
  EXPECT_THROW(t.log(), std::logic_error);
  // In C++ 1 % -2 is 1 and 2 % -2 is 0, so the second step logs.
  Timer negative("n", -2, counter.clock());  // a negative modulus still picks every 2nd step
  auto scope = negative.scope();
  negative.step();
  negative.step();
  // Read while the scope is still open, hence no closing lines.
  EXPECT_EQ(lines(), std::vector<std::string>{"[n] Duration (2): 0.0000"});
}

}  // namespace
