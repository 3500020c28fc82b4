// earnings: the calendar and history parsing, the beat rate and the result; the command end to
// end against a loopback quote-summary service.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hobkit/blocking.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/quotes/earnings.hpp"
#include "quorvex/cmds/yahoo_fixture.hpp"
#include "support/common.hpp"

namespace {

using hobkit::Value;
using quorvex::test::keysOf;
using hobkit::frame::Frame;
namespace earn = quorvex::cmds::quotes::earnings;

using testsupport::kNaN;

// ---- calendar

TEST(EarningsCalendar, Fields) {
  struct Case {
    const char* what;
    Value calendar;
    const char* expected;  // the calendar mapping's JSON, or "none"
  };
  // Just the first entry of the date list counts. With "2025-04-30" and "2025-05-05" the earlier
  // one is taken, and when the first entry is `true` the date is null although the second could be
  // read. An empty list, or text in place of a list, gives no date key at all, and with nothing
  // else in the calendar the whole result is empty.
  const Case cases[] = {
      {"date only", {{"Earnings Date", {"2025-04-30", "2025-05-05"}}}, R"({"next_earnings_date":"2025-04-30"})"},
      {"date not a list", {{"Earnings Date", "2025-04-30"}}, "none"},
      {"empty date list", {{"Earnings Date", Value::array()}}, "none"},
      {"no low", {{"Earnings Average", 1.5}, {"Earnings High", 1.7}},
       R"({"eps_estimate":{"avg":1.5,"low":1.5,"high":1.7}})"},
      // A null estimate is an absent one: it takes the average, and the rest is kept.
      {"null low", {{"Earnings Date", {"2025-04-30"}}, {"Earnings Average", 1.5}, {"Earnings Low", nullptr},
                    {"Earnings High", 2}},
       R"({"next_earnings_date":"2025-04-30","eps_estimate":{"avg":1.5,"low":1.5,"high":2.0}})"},
      {"null average", {{"Earnings Average", nullptr}, {"Earnings Low", 1.0}}, "none"},
      // The dates are read as every date of the service is.
      {"date as seconds", {{"Earnings Date", Value::array({1746010740})}}, R"({"next_earnings_date":"2025-04-30"})"},
      {"date that is no date", {{"Earnings Date", Value::array({true, "2025-05-05"})}},
       R"({"next_earnings_date":null})"},
      {"date left empty", {{"Earnings Date", Value::array({nullptr})}}, R"({"next_earnings_date":null})"},
      {"revenue, integers made floats", {{"Revenue Average", 94076168920}, {"Revenue Low", "89370000000"},
                                        {"Revenue High", 95903397000}},
       R"({"revenue_estimate":{"avg":94076168920.0,"low":89370000000.0,"high":95903397000.0}})"},
  };
  for (const Case& c : cases) {
    // The parser returns an empty optional when the calendar holds neither a date nor an average,
    // which the table writes as "none". Comparing dumped JSON also checks key order and number
    // type: a high of 2 has to come out as 2.0.
    auto got = earn::parseCalendar(c.calendar);
    EXPECT_EQ(got ? got->dump() : "none", c.expected) << c.what;
  }
  // NaN is a number here, not an absent value like null: the estimate is kept, and the missing low
  // takes the average and so is NaN too. It is tested apart from the table because NaN never
  // compares equal, not even to itself.
  auto nan = earn::parseCalendar({{"Earnings Average", kNaN}});
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan((*nan)["eps_estimate"]["low"].get<double>()));
}

TEST(EarningsCalendar, UnreadableCalendarThrows) {
  // Text is accepted for a figure when it reads as a number, as "89370000000" does in the table
  // above. Text such as "low" throws and is not replaced by the average, which is what happens to
  // null. A calendar that is a list and not a mapping throws as well.
  EXPECT_THROW(earn::parseCalendar({{"Earnings Average", 1.5}, {"Earnings Low", "low"}}), std::invalid_argument);
  EXPECT_THROW(earn::parseCalendar(Value::array({1, 2})), std::invalid_argument);
}

// ---- history

Frame historyTable(const std::vector<std::pair<Value, Value>>& rows) {
  Frame t;
  // The pairs put the label first for easy reading, while addRow takes the record first and the
  // label second.
  for (const auto& [label, record] : rows) t.addRow(record, label);
  return t;
}

TEST(EarningsHistory, RowsToQuarterRecords) {
  // Five rows give three records, since NaN and null in epsActual both drop the row. In the
  // September row the NaN estimate also takes the difference away, although 0.02 was given for it.
  // The last row has an estimate, so its null difference and surprise stay as keys.
  Frame t = historyTable({
      {"2024-12-31", {{"epsActual", 2.4}, {"epsEstimate", 2.34}, {"epsDifference", 0.06}, {"surprisePercent", 0.0252}}},
      {"2024-09-30 00:00:00", {{"epsActual", 0.97}, {"epsEstimate", kNaN}, {"epsDifference", 0.02}}},
      {"2024-06-30", {{"epsActual", kNaN}, {"epsEstimate", 1.3}}},
      {"2024-03-31", {{"epsActual", nullptr}, {"epsEstimate", 1.3}}},
      {"2023-12-31", {{"epsActual", 2}, {"epsEstimate", 2}, {"epsDifference", nullptr}, {"surprisePercent", nullptr}}},
  });
  Value got = earn::parseEarningsHistory(t);
  ASSERT_EQ(got.size(), 3u);
  // Table order kept (newest first here), the time of day cut off the label.
  EXPECT_EQ(got[0].dump(),
            R"({"quarter_end":"2024-12-31","eps_actual":2.4,"eps_estimate":2.34,"eps_difference":0.06,)"
            R"("eps_surprise_pct":0.0252})");
  EXPECT_EQ(got[1].dump(), R"({"quarter_end":"2024-09-30","eps_actual":0.97})");
  // This record is checked by key and by type, not by its dump, because its surprise is NaN. The
  // integer 2 of the table has to become a float.
  EXPECT_EQ(keysOf(got[2]),
            (std::vector<std::string>{"quarter_end", "eps_actual", "eps_estimate", "eps_difference", "eps_surprise_pct"}));
  EXPECT_TRUE(got[2]["eps_actual"].is_number_float());
  EXPECT_TRUE(std::isnan(got[2]["eps_surprise_pct"].get<double>()));

  // Without the difference and surprise columns both are 0.
  Frame bare = historyTable({{"2024-03-31", {{"epsActual", 1.5}, {"epsEstimate", 1.4}}}});
  EXPECT_EQ(earn::parseEarningsHistory(bare)[0].dump(),
            R"({"quarter_end":"2024-03-31","eps_actual":1.5,"eps_estimate":1.4,"eps_difference":0.0,)"
            R"("eps_surprise_pct":0.0})");

  // No reported EPS anywhere: an empty list.
  Frame none = historyTable({{"2024-03-31", {{"epsEstimate", 1.4}}}, {"2023-12-31", {{"epsEstimate", 1.2}}}});
  EXPECT_EQ(earn::parseEarningsHistory(none), Value::array());
}

// The quarter is the label's day; a label that is no date is empty with a warning, and so is one
// that is no text (a row's number).
TEST(EarningsHistory, QuarterThatIsNoDateIsEmpty) {
  hobkit::log::Capture log;
  // One good label is followed by four bad ones. "2024-13-45" has the shape of a date but a month
  // 13, so matching the pattern alone would not be enough.
  Frame t = historyTable({
      {"2024-09-30 00:00:00", {{"epsActual", 1.0}}},
      {"x", {{"epsActual", 1.1}}},
      {"2024-13-45", {{"epsActual", 1.2}}},
      {nullptr, {{"epsActual", 1.3}}},
      {7, {{"epsActual", 1.4}}},
  });
  Value got = earn::parseEarningsHistory(t);
  // A bad label costs a row its quarter and nothing more: all five rows stay. Figures that cannot
  // be read drop the row, as the next test shows.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["quarter_end"], "2024-09-30");
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(got[i]["quarter_end"].is_null()) << got[i].dump();
  // The whole list is compared, so it also shows what stays silent: four quarters are empty, yet
  // the null label and the number 7 give no warning.
  EXPECT_EQ(log.messages(hobkit::log::Level::warning),
            (std::vector<std::string>{R"(Yahoo Finance gave a reported quarter as "x", which is no date: left empty)",
                                      R"(Yahoo Finance gave a reported quarter as "2024-13-45", which is no date: left empty)"}));
}

TEST(EarningsHistory, AnUnreadableRowIsSkippedWithAWarning) {
  hobkit::log::Capture log;
  // The two middle rows each hold one value that is no number: text for the actual, an object for
  // the surprise. The December row is dropped for its surprise alone, though its actual and
  // estimate are fine, and the rows on either side are untouched.
  Frame t = historyTable({
      {"2024-06-30", {{"epsActual", 1.4}, {"epsEstimate", 1.3}, {"surprisePercent", 0.04}}},
      {"2024-09-30", {{"epsActual", "n/a"}, {"epsEstimate", 1.3}}},
      {"2024-12-31", {{"epsActual", 2.4}, {"epsEstimate", 2.3}, {"surprisePercent", Value::object()}}},
      {"2025-03-31", {{"epsActual", 1.6}, {"epsEstimate", 1.7}, {"surprisePercent", -0.05}}},
  });
  Value got = earn::parseEarningsHistory(t);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["quarter_end"], "2024-06-30");
  EXPECT_EQ(got[1]["quarter_end"], "2025-03-31");
  auto warnings = log.messages(hobkit::log::Level::warning);
  ASSERT_EQ(warnings.size(), 2u);
  // Each warning has to name the quarter it concerns, in table order, so that a reader can tell
  // which row is missing from the answer.
  EXPECT_NE(warnings[0].find("[earnings]"), std::string::npos);
  EXPECT_NE(warnings[0].find("2024-09-30"), std::string::npos);
  EXPECT_NE(warnings[1].find("2024-12-31"), std::string::npos);
}

// ---- beat rate

TEST(EarningsBeatRate, Counts) {
  // Builds history records that differ only in their surprise. For null the key is left out, which
  // is the form parseEarningsHistory gives a quarter without an estimate.
  auto quarters = [](const std::vector<Value>& surprises) {
    Value h = Value::array();
    for (const Value& s : surprises) {
      Value r = {{"quarter_end", "2024-03-31"}, {"eps_actual", 1.0}};
      if (!s.is_null()) r["eps_surprise_pct"] = s;
      h.push_back(r);
    }
    return h;
  };
  struct Case {
    std::vector<Value> surprises;  // null: a record without an estimate
    const char* expected;
  };
  // A surprise above 0 is a beat and one below 0 a miss, while zero, NaN and a missing one are
  // neither but still count in the total. So 0.0, none, NaN and 0.5 give 1 beat, 0 misses and a
  // total of 4, which is 25.0 percent. Percentages keep one decimal: 2 of 3 is 66.7.
  const Case cases[] = {
      {{0.1, 0.2, -0.1}, R"({"eps_beat_count":2,"eps_miss_count":1,"eps_total":3,"eps_beat_pct":66.7})"},
      {{0.1, 0.2, 0.3, -0.1}, R"({"eps_beat_count":3,"eps_miss_count":1,"eps_total":4,"eps_beat_pct":75.0})"},
      {{0.0, nullptr, kNaN, 0.5}, R"({"eps_beat_count":1,"eps_miss_count":0,"eps_total":4,"eps_beat_pct":25.0})"},
      {{-0.1}, R"({"eps_beat_count":0,"eps_miss_count":1,"eps_total":1,"eps_beat_pct":0.0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(earn::computeBeatRate(quarters(c.surprises)).dump(), c.expected);
  // With no quarters there is no total to divide by, so the rate is null and not a mapping of
  // zeros.
  EXPECT_TRUE(earn::computeBeatRate(Value::array()).is_null());
}

// ---- result

TEST(EarningsBuild, KeysFollowWhatWasFetched) {
  const Value quarter = {{"quarter_end", "2024-03-31"}, {"eps_actual", 1.5}, {"eps_estimate", 1.4},
                         {"eps_difference", 0.1}, {"eps_surprise_pct", 0.07}};
  struct Case {
    const char* what;
    Value fetched;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> base{"symbol", "source", "as_of"};
  // These three keys come as a group: once a calendar was fetched they are all present, and those
  // without a value are null.
  const std::vector<std::string> cal{"next_earnings_date", "next_eps_estimate", "next_revenue_estimate"};
  // The first list is taken by value, so `base` and `cal` stay unchanged and can be reused in
  // several rows of the table.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The key lists are compared in order as well as content. An empty history counts as nothing
  // fetched, so neither `quarterly` nor `beat_rate` appears, not even as an empty list or null.
  const Case cases[] = {
      {"both", {{"calendar", {{"next_earnings_date", "2025-04-30"}}}, {"earnings_history", {quarter}}},
       join(join(base, cal), {"quarterly", "beat_rate"})},
      {"calendar only", {{"calendar", {{"next_earnings_date", "2025-04-30"}}}}, join(base, cal)},
      {"history only", {{"earnings_history", {quarter}}}, join(base, {"quarterly", "beat_rate"})},
      {"empty history", {{"earnings_history", Value::array()}}, base},
  };
  for (const Case& c : cases) {
    Value r = earn::build("AAPL", c.fetched, "2024-04-10");
    EXPECT_EQ(keysOf(r), c.keys) << c.what;
    EXPECT_EQ(r["source"], "yahoo_finance");
    EXPECT_EQ(r["as_of"], "2024-04-10");
  }
  // With a date alone, the two estimates must be present as null. The key check above cannot tell
  // null from a value.
  Value dateOnly = earn::build("AAPL", {{"calendar", {{"next_earnings_date", "2025-04-30"}}}}, "2024-04-10");
  EXPECT_EQ(dateOnly["next_earnings_date"], "2025-04-30");
  EXPECT_TRUE(dateOnly["next_eps_estimate"].is_null());
  EXPECT_TRUE(dateOnly["next_revenue_estimate"].is_null());
}

// ---- the command

constexpr const char* kCalendarEvents = R"({"quoteSummary":{"result":[{"calendarEvents":{"earnings":{
  "earningsDate":[1746010740,1746446400],"earningsAverage":1.61696,"earningsLow":null,"earningsHigh":1.67,
  "revenueAverage":94076168920,"revenueLow":89370000000,"revenueHigh":95903397000}}}],"error":null}})";

// Figures come wrapped as {"raw": ...} and quarters as epoch seconds: 1711843200 is 2024-03-31.
// The second row has a positive difference but a negative surprise, so a beat rate counted from
// the wrong field would show. The third row's actual is text, which makes that row unreadable.
constexpr const char* kEarningsHistory = R"({"quoteSummary":{"result":[{"earningsHistory":{"history":[
  {"epsActual":{"raw":1.53},"epsEstimate":{"raw":1.49923},"epsDifference":{"raw":0.03},
   "surprisePercent":{"raw":0.0205},"quarter":{"raw":1711843200}},
  {"epsActual":{"raw":1.4},"epsEstimate":{"raw":1.34086},"epsDifference":{"raw":0.06},
   "surprisePercent":{"raw":-0.0441},"quarter":{"raw":1719705600}},
  {"epsActual":{"raw":"n/a"},"epsEstimate":{"raw":1.0},"quarter":{"raw":1727654400}}
  ]}}],"error":null}})";

// Adds canned quote-summary answers to the shared host fixture. Both modules are asked for on one
// path and differ only in the `modules` parameter, so a single handler has to serve them.
class EarningsCommandTest : public quorvex::test::YahooHostTest {
 protected:
  // Quote-summary answers by module; a module without one is answered with `other`.
  void serveModules(std::optional<Reply> calendar, std::optional<Reply> history, Reply other = Reply::json("{}", 500)) {
    // The replies are captured by copy because the handler runs after serveModules has returned,
    // when references to its parameters would dangle.
    server.on("/v10/finance/quoteSummary/AAPL", [=](const Request& r) {
      const auto module = r.param("modules").value_or("");
      if (module == "calendarEvents" && calendar) return *calendar;
      if (module == "earningsHistory" && history) return *history;
      return other;
    });
  }
};

TEST_F(EarningsCommandTest, ResultOfBothRequests) {
  serveModules(Reply::json(kCalendarEvents), Reply::json(kEarningsHistory));
  // The quotes keep the blanks inside the argument, so the command itself has to trim and
  // upper-case " aapl " to AAPL. The stub is registered for AAPL alone.
  Value r = run("earnings \" aapl \"");
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"symbol", "source", "as_of", "next_earnings_date", "next_eps_estimate",
                                                 "next_revenue_estimate", "quarterly", "beat_rate"}))
      << r.dump();
  EXPECT_EQ(r["symbol"], "AAPL");
  EXPECT_EQ(r["source"], "yahoo_finance");
  EXPECT_EQ(r["as_of"], "2024-04-10");
  EXPECT_EQ(r["next_earnings_date"], "2025-04-30");
  // The null low takes the average's value; the rest of the calendar stays.
  EXPECT_EQ(r["next_eps_estimate"].dump(), R"({"avg":1.61696,"low":1.61696,"high":1.67})");
  EXPECT_EQ(r["next_revenue_estimate"]["low"], 89370000000.0);
  // The quarter that cannot be read is left out with a warning; the other two stay.
  ASSERT_EQ(r["quarterly"].size(), 2u);
  EXPECT_EQ(r["quarterly"][0]["quarter_end"], "2024-03-31");
  // The surprises of the two readable quarters are 0.0205 and -0.0441, so one beat and one miss of
  // two give 50.0. The skipped row is not in the total.
  EXPECT_EQ(r["beat_rate"].dump(), R"({"eps_beat_count":1,"eps_miss_count":1,"eps_total":2,"eps_beat_pct":50.0})");
  EXPECT_TRUE(log.contains("[earnings] Skipped earnings-history row 2024-09-30"));
  // The session hand-shake comes before the data: the cookie request is first, the crumb request
  // second, and the quote summaries follow.
  EXPECT_EQ(server.requests()[1].path, "/v1/test/getcrumb");
}

TEST_F(EarningsCommandTest, SymbolIsAskedForWhollyUpperCased) {
  // %C3%84 is the percent-encoded UTF-8 form of Ä. Upper-casing ASCII letters alone would leave ä
  // as it is and ask for another path.
  server.on("/v10/finance/quoteSummary/%C3%84PFEL", [](const Request& r) {
    return Reply::json(r.param("modules") == "calendarEvents" ? kCalendarEvents : kEarningsHistory);
  });
  Value r = run("earnings äpfel");
  EXPECT_EQ(r["symbol"], "ÄPFEL");
  EXPECT_EQ(r["next_earnings_date"], "2025-04-30");
  EXPECT_EQ(r["quarterly"].size(), 2u);
}

// A date the service gives in a form that cannot be read is empty (null) in the answer, and so is
// the quarter derived from it, with a warning naming it: never the value's text, never 'None',
// never the history row's number.
TEST_F(EarningsCommandTest, ADateThatCannotBeReadIsEmptyWithAWarning) {
  // None of these may be rescued by a guess: a good `fmt` does not stand in for a null `raw`,
  // digits given as text are not taken as seconds, and 1e300 is far beyond any date.
  const char* unreadable[] = {
      R"({"raw": null, "fmt": "2025-10-29"})", R"({"raw": null})", R"({"raw": "1746010740"})", R"({"raw": "x"})",
      R"({"raw": 1e300})", "true", R"({"fmt": "soon"})", R"("x")",
  };
  for (const char* cell : unreadable) {
    SCOPED_TRACE(cell);
    // The warnings are compared as a complete list further down, so those of the previous cell
    // have to go first.
    log.clear();
    // The cell is put first in the date list, before a readable 1746446400 that must not be used
    // instead, and as the quarter of the second history row. The third row has no quarter at all:
    // it ends up null as well, but without a warning, which is why two warnings are expected and
    // not three.
    serveModules(Reply::json(std::string(R"({"quoteSummary":{"result":[{"calendarEvents":{"earnings":{
        "earningsDate":[)") + cell + R"(,1746446400],"earningsAverage":1.5}}}],"error":null}})"),
                 Reply::json(std::string(R"({"quoteSummary":{"result":[{"earningsHistory":{"history":[
        {"epsActual":{"raw":1.4},"epsEstimate":{"raw":1.3},"quarter":{"raw":1719705600}},
        {"epsActual":{"raw":1.5},"epsEstimate":{"raw":1.4},"quarter":)") + cell + R"(},
        {"epsActual":{"raw":1.6},"epsEstimate":{"raw":1.5}}]}}],"error":null}})"));
    const Value r = run("earnings AAPL");
    ASSERT_TRUE(r.contains("next_earnings_date")) << r.dump();
    EXPECT_TRUE(r["next_earnings_date"].is_null()) << r.dump();
    ASSERT_EQ(r["quarterly"].size(), 3u) << r.dump();
    EXPECT_EQ(r["quarterly"][0]["quarter_end"], "2024-06-30");
    for (std::size_t row : {1u, 2u}) {
      EXPECT_TRUE(r["quarterly"][row].contains("quarter_end")) << r.dump();
      EXPECT_TRUE(r["quarterly"][row]["quarter_end"].is_null()) << r.dump();
    }
    EXPECT_EQ(r["quarterly"][1]["eps_actual"], 1.5);
    // The warning shows the value as re-serialised JSON, so the cell goes through parse and dump
    // to get the same spacing and number format.
    const std::string shown = Value::parse(cell).dump();
    EXPECT_EQ(log.messages(hobkit::log::Level::warning),
              (std::vector<std::string>{
                  "Yahoo Finance gave an earnings date of AAPL as " + shown + ", which is no date: left empty",
                  "Yahoo Finance gave the quarter of an earnings-history row of AAPL as " + shown +
                      ", which is no date: left empty"}));
  }
}

TEST_F(EarningsCommandTest, BlankSymbolAsksNothing) {
  for (const char* line : {"earnings", "earnings \"   \""}) {
    EXPECT_EQ(run(line).dump(), R"({"error":"Symbol is required. Usage: earnings <symbol>"})") << line;
  }
  // The symbol is checked before the session is opened, so not even the cookie request goes out.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(EarningsCommandTest, CalendarFailingAloneKeepsTheHistory) {
  // The missing calendar reply falls back to the default HTTP 500. A failed request costs only its
  // own keys, and the answer carries no error.
  serveModules(std::nullopt, Reply::json(kEarningsHistory));
  Value r = run("earnings AAPL");
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"symbol", "source", "as_of", "quarterly", "beat_rate"})) << r.dump();
  EXPECT_TRUE(log.contains("[earnings] Yahoo Finance calendar request failed"));
  EXPECT_FALSE(log.contains("earnings-history request failed"));
}

// Both requests failed: the line's one error line and its answer say why, each request's reason
// once (no warning says it before).
TEST_F(EarningsCommandTest, NothingFetchedSaysWhyNoEarningsDataCame) {
  struct Case {
    const char* what;
    Reply reply;
    std::string fragment;  // what the answer says of each failure
  };
  for (const Case& c : {Case{"500", Reply::json("{}", 500), "HTTP 500 from"},
                        Case{"429", Reply::text("Too Many Requests", 429), "HTTP 429"}}) {
    SCOPED_TRACE(c.what);
    log.clear();
    // Without a fresh session the second case would start from the state the first one left
    // behind.
    quorvex::services::yahoo::resetSession();
    serveModules(std::nullopt, std::nullopt, c.reply);
    // Taken before the run, because the check at the end is on the difference: two failed requests
    // count as one failed line.
    const std::size_t failures = th->dispatch().d.failures();
    Value r = run("earnings aapl");
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"symbol", "error"})) << r.dump();
    const std::string error = r["error"].get<std::string>();
    // Both failures, the calendar's first.
    EXPECT_EQ(error.rfind("No earnings data available: ", 0), 0u) << error;
    const std::size_t calendar = error.find("the Yahoo Finance calendarEvents for AAPL");
    // The "; " between the two reasons splits the text for the checks below: the fragment has to
    // occur once before it and once after it, so that each request gives its own reason.
    const std::size_t history = error.find("; ", calendar);
    ASSERT_NE(calendar, std::string::npos) << error;
    ASSERT_NE(history, std::string::npos) << error;
    EXPECT_NE(error.find("the Yahoo Finance earningsHistory for AAPL", history), std::string::npos) << error;
    EXPECT_LT(error.find(c.fragment), history) << error;
    EXPECT_NE(error.find(c.fragment, history), std::string::npos) << error;
    EXPECT_TRUE(log.messages(hobkit::log::Level::warning).empty());
    EXPECT_EQ(log.messages(hobkit::log::Level::error), std::vector<std::string>{"[earnings] " + error});
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  }
}

// A Yahoo that gives no session or never answers: the line tries once (so waits one time-out, not
// one per request), and the cause is said once, in the line's one error line and its answer. The
// next line tries again.
TEST_F(EarningsCommandTest, NoSessionOrNoAnswerIsTriedOnceAndSaidOnce) {
  Reply stalled;
  stalled.stall = true;
  const std::string base = server.base();
  struct Case {
    const char* what;
    const char* path;
    Reply reply;
    std::string cause;
    std::size_t requests;  // all the line asks: the hand-shake up to the failing step, or with the first module
  };
  // The request count shows where the line gave up: 1 is the cookie, 2 adds the crumb, 3 adds the
  // calendar. In the last case the history is never asked for, since a service that did not answer
  // the first module would only cost a second time-out.
  const Case cases[] = {
      {"cookie request unanswered", "/", stalled,
       "the Yahoo Finance cookie request failed: waiting for the response from " + base + "/ timed out after 0.3 s", 1},
      {"crumb unanswered", "/v1/test/getcrumb", stalled,
       "the Yahoo Finance crumb request failed: waiting for the response from " + base +
           "/v1/test/getcrumb timed out after 0.3 s",
       2},
      {"crumb refused", "/v1/test/getcrumb", Reply::text("Too many", 429),
       "Too Many Requests: the Yahoo Finance crumb request is rate limited (HTTP 429)", 2},
      {"quote summary unanswered", "/v10/finance/quoteSummary/AAPL", stalled,
       "the Yahoo Finance calendarEvents for AAPL failed: waiting for the response from " + base +
           "/v10/finance/quoteSummary/AAPL timed out after 0.3 s",
       3},
  };
  // The 0.3 here is the time-out quoted in the expected causes above, so the two have to change
  // together.
  quorvex::services::yahoo::setLimits({0.5, 0.3, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply cookie = Reply::text("");
    cookie.headers.emplace_back("Set-Cookie", "A3=d=session; Path=/");
    // Working answers are set for every step first and the failing one is put over them
    // afterwards. In the other order the failure would be overwritten and the line would succeed.
    server.on("/", cookie);
    server.on("/v1/test/getcrumb", Reply::text("crumb-1"));
    serveModules(Reply::json(kCalendarEvents), Reply::json(kEarningsHistory));
    server.on(c.path, c.reply);
    // Both rounds must make the same number of requests and give the same answer, so a failure is
    // neither remembered nor skipped the second time.
    for (int line = 0; line < 2; ++line) {
      SCOPED_TRACE(line);
      log.clear();
      server.clearRequests();
      quorvex::services::yahoo::resetSession();
      const Value r = run("earnings AAPL");
      EXPECT_EQ(r, Value({{"symbol", "AAPL"}, {"error", "No earnings data available: " + c.cause}}));
      // One try at the failing step, nothing after it.
      EXPECT_EQ(requestsTo(c.path), 1u);
      EXPECT_EQ(server.requestCount(), c.requests);
      std::size_t saying = 0;
      // Messages of every level are searched, and each one holding the cause adds 1, so a repeat
      // at a lower level would be caught too.
      for (const auto& m : log.messages()) saying += m.find(c.cause) != std::string::npos;
      EXPECT_EQ(saying, 1u) << ::testing::PrintToString(log.messages());
      EXPECT_TRUE(log.messages(hobkit::log::Level::warning).empty());
    }
  }
}

TEST_F(EarningsCommandTest, NoCalendarAndAnEmptyHistoryIsNoData) {
  // Both requests succeed but hold nothing: no `earnings` in the calendar and no rows in the
  // history. That is an answer, not a failure, so the error text gives no cause and the log gets a
  // warning.
  serveModules(Reply::json(R"({"quoteSummary":{"result":[{"calendarEvents":{}}],"error":null}})"),
               Reply::json(R"({"quoteSummary":{"result":[{"earningsHistory":{"history":[]}}],"error":null}})"));
  EXPECT_EQ(run("earnings AAPL").dump(), R"({"symbol":"AAPL","error":"No earnings data available"})");
  EXPECT_FALSE(log.contains("request failed"));
  EXPECT_EQ(log.messages(hobkit::log::Level::warning),
            std::vector<std::string>{"[earnings] AAPL: No earnings data available (Yahoo Finance lists no coming "
                                     "report and no reported quarter)"});
}

// Ctrl-C while the service holds a request: the line stops at once (the time-outs are far off),
// as a stop and not as failed requests, at each of its steps.
TEST_F(EarningsCommandTest, StoppedWhileTheServiceIsSilent) {
  Reply stalled;
  stalled.stall = true;
  Reply cookie = Reply::text("");
  cookie.headers.emplace_back("Set-Cookie", "A3=d=session; Path=/");
  // With limits this long, a line that ends soon can only have ended through the stop and not
  // through a time-out.
  quorvex::services::yahoo::setLimits({30, 30, 60});
  const char* steps[] = {"/", "/v1/test/getcrumb", "/v10/finance/quoteSummary/AAPL"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    log.clear();
    server.clearRequests();
    // A session kept from the previous step would let the line skip the cookie and crumb requests,
    // and a stop at those steps would never be reached.
    quorvex::services::yahoo::resetSession();
    server.on("/", cookie);
    server.on("/v1/test/getcrumb", Reply::text("crumb-1"));
    serveModules(stalled, stalled);
    // Set last, so that it replaces the working answer of the hand-shake step under test. For the
    // quote-summary step it repeats what serveModules has just set.
    server.on(step, stalled);
    const auto ended = runStoppedAt("earnings AAPL", step);
    ASSERT_TRUE(ended) << "the line did not stop";
    EXPECT_TRUE(hobkit::blocking::isCancellation(*ended));
    EXPECT_FALSE(log.contains("request failed")) << "a stop is no failed request";
    // Stopped at the quote summary, the calendar request has gone out and the history must not
    // follow, hence 1. Stopped during the hand-shake, no quote summary may be asked for, hence 0.
    // "/v1/test/getcrumb" does not start with "/v10".
    EXPECT_EQ(requestsTo("/v10/finance/quoteSummary/AAPL"), std::string_view(step).starts_with("/v10") ? 1u : 0u)
        << "nothing more is asked once stopped";
  }
  // The console goes on: the next line runs as usual.
  server.on("/", cookie);
  server.on("/v1/test/getcrumb", Reply::text("crumb-1"));
  // The quote summary was still stalled from the last step. The session is not reset here, so the
  // line has to work from whatever state the stop left.
  serveModules(Reply::json(kCalendarEvents), Reply::json(kEarningsHistory));
  EXPECT_EQ(run("earnings AAPL")["next_earnings_date"], "2025-04-30");
}

TEST_F(EarningsCommandTest, RecordedAnswers) {
  auto calendar = referenceBody("quoteSummary-calendarEvents-AAPL.json");
  auto history = referenceBody("quoteSummary-earningsHistory-AAPL.json");
  // The recorded answers are optional: without both of them the test is skipped, not failed.
  if (!calendar || !history) GTEST_SKIP() << "no recorded Yahoo Finance answers here";
  serveModules(Reply::json(*calendar), Reply::json(*history));
  Value r = run("earnings AAPL");
  EXPECT_EQ(r["next_earnings_date"], "2025-04-30");
  // The recorded calendar has a low of its own, so 1.5 is kept and the average does not replace
  // it.
  EXPECT_EQ(r["next_eps_estimate"].dump(), R"({"avg":1.61696,"low":1.5,"high":1.67})");
  ASSERT_EQ(r["quarterly"].size(), 4u);
  // The service lists the oldest quarter first and the answer keeps that order.
  EXPECT_EQ(r["quarterly"][0]["quarter_end"], "2024-03-31");
  EXPECT_EQ(r["quarterly"][3]["quarter_end"], "2024-12-31");
  EXPECT_EQ(r["beat_rate"].dump(), R"({"eps_beat_count":4,"eps_miss_count":0,"eps_total":4,"eps_beat_pct":100.0})");
}

}  // namespace
