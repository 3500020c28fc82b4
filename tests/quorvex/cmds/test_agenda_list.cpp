// agenda-list / slist on a test host: the count logged first, the scheduler's own report, the
// names in the scheduler's order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/_cmdtable.hpp"
#include "support/host_fixture.hpp"

using hobkit::Value;
using hobkit::log::Level;
using namespace std::chrono_literals;

namespace {

class AgendaListTest : public quorvex::test::HostTest {
 protected:
  // Work that finishes as soon as it is awaited: these tests look only at the names and times of
  // events, so what an event does is irrelevant.
  static quorvex::host::ScheduledWork nothing() {
    return []() -> boost::asio::awaitable<void> { co_return; };
  }
  using Lines = std::vector<std::string>;
};

TEST_F(AgendaListTest, AnEmptySchedulerStillReports) {
  EXPECT_EQ(run("agenda-list"), Value::parse(R"({"events": [], "count": 0})"));
  EXPECT_EQ(log.messages(), (Lines{"Listing 0 scheduled events by name...", "No events are scheduled."}));
  // The empty report goes to the log alone; no table is drawn for it.
  EXPECT_TRUE(tables.tables().empty());
}

TEST_F(AgendaListTest, ThreeEventsInTheSchedulersOrderUnderEitherWord) {
  const auto t0 = quorvex::test::defaultTestTime();  // 10:30 US/Eastern
  // Added out of time order on purpose. The expected levels (11:00), close (16:00), open (09:30
  // next day) is neither the order of adding nor the alphabetical one, so only sorting by run time
  // passes.
  state().scheduler.add("close", t0 + 5h + 30min, nothing());
  state().scheduler.add("open", t0 + 23h, nothing());
  state().scheduler.add("levels", t0 + 30min, nothing());

  const Value expected = Value::parse(R"({"events": ["levels", "close", "open"], "count": 3})");
  const Value listed = run("agenda-list");
  EXPECT_EQ(listed, expected);
  // JSON equality can hold 3 and 3.0 equal, so the integer type is checked on its own.
  EXPECT_TRUE(listed.at("count").is_number_integer());
  EXPECT_EQ(log.messages(Level::info),
            (Lines{"Listing 3 scheduled events by name...",
                   "Scheduled event levels: runs 2024-04-10 11:00:00 US/Eastern (in 30m 0s)",
                   "Scheduled event close: runs 2024-04-10 16:00:00 US/Eastern (in 5h 30m)",
                   "Scheduled event open: runs 2024-04-11 09:30:00 US/Eastern (in 23h 0m)"}));
  // Without this the count below would include the first listing's lines; slist alone logs four,
  // the count line plus one per event.
  log.clear();
  EXPECT_EQ(run("slist"), expected);
  EXPECT_EQ(log.messages(Level::info).size(), 4u);
  EXPECT_EQ(state().scheduler.size(), 3u) << "listing changes nothing";

  const auto& schedule = quorvex::cmds::CMD_TABLE().at("schedule");
  // Both words lead to the same table entry, so they cannot drift apart in behaviour.
  EXPECT_EQ(schedule.at("agenda-list"), schedule.at("slist"));
  EXPECT_EQ(schedule.at("slist")->name, "IOpScheduleEventList");
  EXPECT_EQ(schedule.at("slist")->names, (Lines{"agenda-list", "slist"}));
}

TEST_F(AgendaListTest, ArgumentsAreRefused) {
  // A refused line answers null, and the error's usage text names the word that was typed.
  EXPECT_TRUE(run("slist now").is_null());
  EXPECT_EQ(log.messages(Level::error), (Lines{"[slist] unexpected words: now (usage: slist)"}));
}

}  // namespace
