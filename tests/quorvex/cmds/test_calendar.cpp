/*
 * Checks the calendar command at three levels: its date parser, its conversion of UTC texts to the
 * user's zone, and whole command lines run through the host fixture. A command test types
 * "calendar ..." and then looks at the returned value, the log, and the requests that reached an
 * HTTP server playing the Finnhub service. Settings reach the command through environment
 * variables that the fixture holds and the tests change between runs. A run ends in a result, in a
 * value whose one key is "error", or, when the command fails with an exception, in a null value
 * plus one message at exception level. Log and request records pile up across runs, so tests that
 * count them in a loop clear them first.
 */
#include "quorvex/cmds/utilities/calendar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "hobkit/exchange_calendar.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "support/host_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/utc.hpp"
#include "support/zone_rules.hpp"

namespace {

namespace calendar = quorvex::cmds::utilities::calendar;
using hobkit::Value;
using hobkit::log::Level;
using testsupport::HttpServer;
using testsupport::ScopedEnv;
using testsupport::utc;
using ::testing::HasSubstr;
using ::testing::Not;

// Sent as the "token" query parameter and searched for in the log by TearDown. It has to stay a
// text that no ordinary log message could contain, or that search would report false hits.
constexpr const char* kFinnhubCalendarToken = "fh-Calendar-Secret-91";

// ---------------------------------------------------------------- the date grammar

TEST(CalendarDateGrammar, AcceptsTheWholeTextOfAnExistingDayOnly) {
  // A day of nullopt means the parser must refuse the text.
  struct Case {
    const char* text;
    std::optional<date::year_month_day> day;
  };
  using date::year;
  // The accepted rows fix what may vary: month and day may lose their leading zero, the year may
  // not. Leap days follow the Gregorian rule, so 2000-02-29 exists (2000 divides by 400) and
  // 1900-02-29 does not. Years run from 1 to 9999, as 0000 is refused and both ends are accepted.
  const Case cases[] = {
      {"2026-05-01", year{2026} / 5 / 1},
      {"2026-5-1", year{2026} / 5 / 1},
      {"2026-05- 1", year{2026} / 5 / 1},  // a blank in place of the day's leading zero
      {"2026-12-31", year{2026} / 12 / 31},
      {"2024-02-29", year{2024} / 2 / 29},
      {"2000-02-29", year{2000} / 2 / 29},
      {"0001-01-01", year{1} / 1 / 1},
      {"9999-12-31", year{9999} / 12 / 31},
      {"2026-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-00-01", std::nullopt},
      {"2026-0-01", std::nullopt},
      {"2026-05-00", std::nullopt},
      {"2026-05-32", std::nullopt},
      {"2026-05-001", std::nullopt},
      {"2026-005-01", std::nullopt},
      {"2026-05- 10", std::nullopt},  // a blank stands only before a single digit
      {"2026- 5-01", std::nullopt},   // and only in the day
      {"26-05-01", std::nullopt},
      {"02026-05-01", std::nullopt},
      {"+026-05-01", std::nullopt},
      {" 2026-05-01", std::nullopt},
      {"2026-05-01 ", std::nullopt},
      {"2026-05-01x", std::nullopt},
      {"2026/05/01", std::nullopt},
      {"2026-05", std::nullopt},
      {"2026-05-", std::nullopt},
      {"", std::nullopt},
      {"trading", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optional with optional, so a refused day, a wrongly accepted text and a wrong date
    // all fail here.
    EXPECT_EQ(calendar::parseDate(c.text), c.day);
  }
}

// ---------------------------------------------------------------- UTC to the user's zone

TEST(CalendarUtcToLocal, ConvertsOrGivesTheInputBack) {
  struct Case {
    const char* zone;  // QUORVEX_TIMEZONE; nullptr: unset
    const char* in;
    const char* out;
  };
  // The offset in the output is the one in force on that date: 13:30 UTC in May becomes 09:30 at
  // -0400, while 12:00 UTC in January becomes 07:00 at -0500. Offsets need not be whole hours
  // (13:30 plus 5:30 is 19:00 in Kolkata), and the date moves with the clock: 20:00 UTC on 31
  // December plus nine hours is 05:00 on 1 January in Tokyo. That same step from 9999-12-31 would
  // land in year 10000, so the text comes back unconverted.
  const Case cases[] = {
      {nullptr, "2026-05-01 13:30:00", "2026-05-01T09:30:00-0400"},
      {nullptr, "2026-05-01 13:30:00Z", "2026-05-01T09:30:00-0400"},
      {nullptr, "2026-05-01 13:30:00ZZ", "2026-05-01T09:30:00-0400"},
      {nullptr, "2026-05-01 02:00:00Z", "2026-04-30T22:00:00-0400"},
      {nullptr, "2026-01-15 12:00:00Z", "2026-01-15T07:00:00-0500"},
      {nullptr, "2026-5-1 9:5:7Z", "2026-05-01T05:05:07-0400"},
      {"UTC", "2026-05-01 13:30:00Z", "2026-05-01T13:30:00+0000"},
      {"Asia/Kolkata", "2026-05-01 13:30:00Z", "2026-05-01T19:00:00+0530"},
      {"America/St_Johns", "2026-05-01 13:30:00Z", "2026-05-01T11:00:00-0230"},
      {"Asia/Tokyo", "2026-12-31 20:00:00Z", "2027-01-01T05:00:00+0900"},
      // Summer time after the zone files' tables, in both hemispheres.
      {nullptr, "2038-07-01 13:30:00Z", "2038-07-01T09:30:00-0400"},
      {nullptr, "2199-11-01 12:00:00Z", "2199-11-01T08:00:00-0400"},
      {"Europe/London", "2038-03-15 13:30:00Z", "2038-03-15T13:30:00+0000"},
      {"Europe/London", "2150-07-01 12:00:00Z", "2150-07-01T13:00:00+0100"},
      {"Australia/Sydney", "2045-01-15 00:00:00Z", "2045-01-15T11:00:00+1100"},
      {"Australia/Sydney", "2045-07-15 00:00:00Z", "2045-07-15T10:00:00+1000"},
      // Texts of another form come back as they are.
      {nullptr, "Z", "Z"},
      {nullptr, "", ""},
      {nullptr, "2026-05-01T13:30:00Z", "2026-05-01T13:30:00Z"},
      {nullptr, "2026-05-01 13:30:00.5Z", "2026-05-01 13:30:00.5Z"},
      {nullptr, "2026-05-01 13:30:00+00:00", "2026-05-01 13:30:00+00:00"},
      {nullptr, "2026-05-01", "2026-05-01"},
      {nullptr, "2026-05-01  13:30:00", "2026-05-01  13:30:00"},
      {nullptr, "2026-05-01 24:00:00Z", "2026-05-01 24:00:00Z"},
      {nullptr, "2026-05-01 13:60:00Z", "2026-05-01 13:60:00Z"},
      {nullptr, "2026-05-01 13:30:60Z", "2026-05-01 13:30:60Z"},
      {nullptr, "2026-02-30 13:30:00Z", "2026-02-30 13:30:00Z"},
      {nullptr, "0001-01-01 00:00:00Z", "0001-01-01 00:00:00Z"},  // the local day lies before year 1
      {"Asia/Tokyo", "9999-12-31 20:00:00", "9999-12-31 20:00:00"},
      // A zone the database lacks, or an empty name: the input.
      {"Mars/Olympus", "2026-05-01 13:30:00Z", "2026-05-01 13:30:00Z"},
      {"", "2026-05-01 13:30:00Z", "2026-05-01 13:30:00Z"},
  };
  // One object serves all rows. Every pass must call set(), with nullopt for an unset variable, or
  // a row would run under the zone of the row before it.
  ScopedEnv zone{"QUORVEX_TIMEZONE", std::nullopt};
  for (const auto& c : cases) {
    // A null zone needs its own label, because building a std::string from a null pointer is
    // undefined behaviour.
    SCOPED_TRACE(std::string(c.zone ? c.zone : "(unset)") + " " + c.in);
    zone.set(c.zone ? std::optional<std::string>(c.zone) : std::nullopt);
    // The name is returned without a look at the zone database: "Mars/Olympus" comes back as set,
    // and New York is the answer for an unset variable. The unknown name first matters in the
    // conversion below, which then returns its input.
    EXPECT_EQ(calendar::_get_user_timezone(), c.zone ? c.zone : "America/New_York");
    EXPECT_EQ(calendar::_convert_utc_to_local(c.in), c.out);
  }
}

// ---------------------------------------------------------------- the command

class CalendarTest : public quorvex::test::HostTest {
 protected:
  // Sets the day that "today" means in tests that don't set their own: with 2026-04-28 the default
  // range ends seven days later, on 2026-05-05. The three replies are valid empty calendars, so a
  // test that is about words or requests gets a normal result without setting an answer. The
  // members are already built when this body runs, so the server can take replies here.
  CalendarTest() {
    setToday(2026, 4, 28);
    server.on("/economic", HttpServer::Reply::json(R"({"economicCalendar": []})"));
    server.on("/earnings", HttpServer::Reply::json(R"({"earningsCalendar": []})"));
    server.on("/ipo", HttpServer::Reply::json(R"({"ipoCalendar": []})"));
  }
  // Looks through what the log holds at the end of a test. After log.clear() that is the messages
  // since the last clear, so in a loop that clears on each pass the last pass is the one examined
  // here.
  void TearDown() override {
    for (const auto& m : log.messages()) EXPECT_THAT(m, Not(HasSubstr(kFinnhubCalendarToken)));
  }

  // Noon UTC: the same date in every zone the test machine may have.
  void setToday(int y, unsigned m, unsigned d) { th.clock().set(utc(y, m, d, 12)); }

  // The command writes one line here with the mode, symbol and range it settled on, which lets a
  // test see how the words were read even where the result doesn't show it.
  std::vector<std::string> infoLines() const { return log.messages(Level::info); }
  // The failures that reached the dispatcher.
  std::vector<std::string> failures() const { return log.messages(Level::exception); }

  // Must stay declared before url. Members are built in the order of their declaration, and url
  // takes its value from server.base().
  HttpServer server;
  // Unset gives the NYSE, as the trading tests that leave it alone expect.
  ScopedEnv exchange{"QUORVEX_EXCHANGE", std::nullopt};
  // Unset gives America/New_York, the same zone as the default exchange. With both unset, trading
  // days therefore carry no separate user times.
  ScopedEnv zone{"QUORVEX_TIMEZONE", std::nullopt};
  ScopedEnv key{"FINNHUB_KEY", kFinnhubCalendarToken};
  // Points the command at the test's own server. A test may set another address later, as the one
  // for network errors does.
  ScopedEnv url{"QUORVEX_FINNHUB_URL", server.base()};
};

// The words have fixed places: mode, then symbol or impact level (or "-" for none), then start and
// end. A first word that is a date means trading mode with the start in first place. In trading,
// econ and ipo a date in second place is read as the end and the third word as the start, so "ipo
// 2026-05-10 2026-05-01" gives from=2026-05-01, to=2026-05-10, while "ipo 2026-05-01" has an end
// and no start and is refused. In earnings a date in second place is the start and the next word
// the end.
TEST_F(CalendarTest, ArgumentWordsSettleModeSymbolImpactAndRange) {
  // A row without an error must have a logged line, because the later checks take their
  // expectations from it. A row may have both: an unknown mode such as "weekly" is logged first
  // and refused afterwards.
  struct Case {
    const char* words;
    const char* logged;  // what follows "[calendar] " in the info line; nullptr: no line
    const char* error;   // the error mapping's text; nullptr: the mode's result
    const char* impact = nullptr;  // econ: the "impactFilter" expected
  };
  // Today is 2026-04-28; the default range ends 2026-05-05.
  const Case cases[] = {
      {"", "mode=trading, symbol=None, from=2026-04-28, to=2026-05-05", nullptr},
      {"TRADING", "mode=trading, symbol=None, from=2026-04-28, to=2026-05-05", nullptr},
      {"2026-05-01", "mode=trading, symbol=None, from=2026-05-01, to=2026-05-01", nullptr},
      {"2026-05-01 2026-05-10", "mode=trading, symbol=None, from=2026-05-01, to=2026-05-10", nullptr},
      {"econ", "mode=econ, symbol=None, from=2026-04-28, to=2026-05-05", nullptr},
      {"econ high", "mode=econ, symbol=None, from=2026-04-28, to=2026-05-05", nullptr, "high"},
      {"econ low 2026-05-01", "mode=econ, symbol=None, from=2026-05-01, to=2026-05-01", nullptr, "low"},
      {"econ medium 2026-05-01 2026-05-10", "mode=econ, symbol=None, from=2026-05-01, to=2026-05-10", nullptr,
       "medium"},
      {"econ - 2026-05-01", "mode=econ, symbol=None, from=2026-05-01, to=2026-05-01", nullptr},
      {"earnings googl", "mode=earnings, symbol=GOOGL, from=2026-04-28, to=2026-05-05", nullptr},
      {"earnings googl 2026-05-01", "mode=earnings, symbol=GOOGL, from=2026-05-01, to=2026-05-01", nullptr},
      {"earnings googl 2026-05-01 2026-05-10", "mode=earnings, symbol=GOOGL, from=2026-05-01, to=2026-05-10", nullptr},
      {"earnings 2026-05-01", "mode=earnings, symbol=None, from=2026-05-01, to=2026-05-01", nullptr},
      {"earnings 2026-05-01 2026-05-10", "mode=earnings, symbol=None, from=2026-05-01, to=2026-05-10", nullptr},
      {"ipo", "mode=ipo, symbol=None, from=2026-04-28, to=2026-05-05", nullptr},
      {"ipo 2026-05-10 2026-05-01", "mode=ipo, symbol=None, from=2026-05-01, to=2026-05-10", nullptr},
      {"econ 2026-05-01", nullptr,
       "Invalid date combination: 2026-05-01, the second word, was read as 'to', and no word as 'from'. Use: "
       "calendar econ high|medium|low|- FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      {"ipo 2026-05-01", nullptr,
       "Invalid date combination: 2026-05-01, the second word, was read as 'to', and no word as 'from'. Use: "
       "calendar ipo - FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      {"trading 2026-05-01", nullptr,
       "Invalid date combination: 2026-05-01, the second word, was read as 'to', and no word as 'from'. Use: "
       "calendar FROM [TO], or calendar trading - FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      {"ipo 2026-05-01 2026-05-10", nullptr,
       "Invalid date range: 'from' must be before 'to': 2026-05-10, the third word, was read as 'from' and "
       "2026-05-01, the second word, as 'to'. Use: calendar ipo - FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      // A word shaped as a date that is no day says so, wherever a date may stand.
      {"trading 2026-02-30", nullptr, "2026-02-30 is not a date. Use YYYY-MM-DD."},
      {"2026-02-30", nullptr, "2026-02-30 is not a date. Use YYYY-MM-DD, or a mode: trading, econ, earnings, ipo."},
      {"2026-05-01 2026-02-30", nullptr, "2026-02-30 is not a date. Use YYYY-MM-DD."},
      {"2026/05/01", nullptr, "2026/05/01 is not a date. Use YYYY-MM-DD, or a mode: trading, econ, earnings, ipo."},
      {"26-05-01", nullptr, "26-05-01 is not a date. Use YYYY-MM-DD, or a mode: trading, econ, earnings, ipo."},
      {"trading - 2026-02-30", nullptr, "Invalid date: 2026-02-30. Use YYYY-MM-DD."},
      {"trading - 2026-05-01 2026-02-30", nullptr, "Invalid date: 2026-02-30. Use YYYY-MM-DD."},
      {"trading - 2026-02-30 soon", nullptr, "Invalid date: 2026-02-30. Use YYYY-MM-DD."},  // start first
      {"trading - 2026-5-1", "mode=trading, symbol=None, from=2026-5-1, to=2026-5-1", nullptr},
      // The range is compared as days, the texts kept as typed.
      {"trading - 2026-5-1 2026-05-03", "mode=trading, symbol=None, from=2026-5-1, to=2026-05-03", nullptr},
      {"trading - 2026-05-10 2026-5-9", nullptr,
       "Invalid date range: 'from' must be before 'to': 2026-05-10, the third word, was read as 'from' and 2026-5-9, "
       "the fourth word, as 'to'. Use: calendar FROM [TO], or calendar trading - FROM [TO] (dates YYYY-MM-DD, FROM "
       "not after TO)."},
      {"weekly", "mode=weekly, symbol=None, from=2026-04-28, to=2026-05-05",
       "Unknown mode: weekly. Use: trading, econ, earnings, ipo"},
      {"WEEKLY x 2026-05-01", "mode=weekly, symbol=X, from=2026-05-01, to=2026-05-01",
       "Unknown mode: weekly. Use: trading, econ, earnings, ipo"},
      // A word that names nothing in its place is refused, naming it: a word in the second place
      // of a mode that reads none there (a mistyped date among them), and a date that a date
      // before it pushes out of its place.
      {"2026-12-21 2026-12-31x", nullptr,
       "2026-12-31x, the second word, names nothing in trading mode. Use: calendar FROM [TO], or calendar trading - "
       "FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      {"trading x 2026-5-1", nullptr,
       "x, the second word, names nothing in trading mode. Use: calendar FROM [TO], or calendar trading - FROM [TO] "
       "(dates YYYY-MM-DD, FROM not after TO)."},
      {"ipo aapl 2026-05-01", nullptr,
       "aapl, the second word, names nothing in ipo mode. Use: calendar ipo - FROM [TO] (dates YYYY-MM-DD, FROM not "
       "after TO)."},
      // The impact word's case is folded as the mode's is.
      {"econ HIGH", "mode=econ, symbol=None, from=2026-04-28, to=2026-05-05", nullptr, "high"},
      {"Econ high", "mode=econ, symbol=None, from=2026-04-28, to=2026-05-05", nullptr, "high"},
      {"ECON Medium 2026-05-01", "mode=econ, symbol=None, from=2026-05-01, to=2026-05-01", nullptr, "medium"},
      {"econ highest", nullptr,
       "highest, the second word, names nothing in econ mode (an impact level, high, medium or low, follows the word "
       "econ). Use: calendar econ high|medium|low|- FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      {"2026-12-21 2026-12-22 2026-12-23", nullptr,
       "2026-12-23, the third word, names nothing: 2026-12-21, the first word, is the start date. Use: calendar FROM "
       "[TO], or calendar trading - FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      {"trading 2026-12-21 2026-12-20 2026-12-22", nullptr,
       "2026-12-22, the fourth word, names nothing: 2026-12-21, the second word, is the end date. Use: calendar FROM "
       "[TO], or calendar trading - FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      {"earnings 2026-12-21 2026-12-22 2026-12-23", nullptr,
       "2026-12-23, the fourth word, names nothing: 2026-12-22, the third word, is the end date. Use: calendar "
       "earnings [SYMBOL] FROM [TO] (dates YYYY-MM-DD, FROM not after TO)."},
      {"2026-13-01", nullptr, "2026-13-01 is not a date. Use YYYY-MM-DD, or a mode: trading, econ, earnings, ipo."},
      {"2026", "mode=2026, symbol=None, from=2026-04-28, to=2026-05-05",
       "Unknown mode: 2026. Use: trading, econ, earnings, ipo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // The checks below compare the whole set of info lines and the exact number of requests, so
    // leftovers of the previous row would fail this one.
    log.clear();
    server.clearRequests();
    Value r = run(std::string("calendar ") + c.words);
    // Refused words come back as a returned value and not as an exception. A message at exception
    // level here means the command broke instead of answering, and the rest of the row would only
    // confuse the report.
    ASSERT_TRUE(failures().empty()) << failures()[0];
    if (c.logged)
      EXPECT_THAT(infoLines(), ::testing::ElementsAre(std::string("[calendar] ") + c.logged));
    else
      EXPECT_TRUE(infoLines().empty());
    // The value must hold "error" and nothing else, and the words are judged before anything is
    // sent, so the server has seen no request.
    if (c.error) {
      EXPECT_EQ(r, Value({{"error", c.error}}));
      EXPECT_EQ(server.requestCount(), 0u);
      continue;
    }
    // The mode that ran, with the range and symbol the line logged.
    const std::string logged = c.logged;
    // Cuts one value out of the expected line. In "mode=econ, symbol=None, ..." the name "mode"
    // gives at = 5 and the next comma is at 9, so the result is the four characters "econ". After
    // "to=" no comma follows: find returns npos, the length becomes huge, and substr stops at the
    // end of the text.
    auto part = [&](const std::string& name) {
      auto at = logged.find(name + "=") + name.size() + 1;
      return logged.substr(at, logged.find(',', at) - at);
    };
    const std::string mode = part("mode");
    // Trading days are worked out without the service, so this mode must leave the server
    // untouched. The range comes back as text, which is why it can be compared with the logged
    // words directly.
    if (mode == "trading") {
      EXPECT_EQ(r["mode"], "trading");
      EXPECT_EQ(r["from"], part("from"));
      EXPECT_EQ(r["to"], part("to"));
      EXPECT_EQ(server.requestCount(), 0u);
      continue;
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Built in the order the command sends its parameters: from, to, the symbol if there is one,
    // and the token last. "None" is how the log writes a missing symbol; in the request the
    // parameter is left out altogether.
    HttpServer::Fields query{{"from", part("from")}, {"to", part("to")}};
    if (mode == "earnings" && part("symbol") != "None") query.emplace_back("symbol", part("symbol"));
    query.emplace_back("token", kFinnhubCalendarToken);
    // Only econ has a path that differs from its mode word.
    EXPECT_EQ(reqs[0].path, mode == "econ" ? "/economic" : "/" + mode);
    EXPECT_EQ(reqs[0].query, query);
    // An econ result has the "impactFilter" key even without an impact word, and then it is null.
    // Earnings and ipo give the service's answer back with nothing added.
    if (mode == "econ")
      EXPECT_EQ(r["impactFilter"], c.impact ? Value(c.impact) : Value(nullptr));
    else
      EXPECT_EQ(r, Value::parse(mode == "ipo" ? R"({"ipoCalendar": []})" : R"({"earningsCalendar": []})"));
  }
}

// A range refused for its order or for a missing start says which word was read as which date,
// and every word order it offers instead gives that range in that mode.
TEST_F(CalendarTest, RangeMessagesNameTheWordsReadAndFormsThatWork) {
  struct Case {
    const char* words;
    const char* mode;     // the mode the forms are for ("" for every mode)
    const char* read;     // what the message says was read, between its last ": " and "Use: "
    const char* from;     // the range the user meant, to try the forms with
    const char* to;
  };
  // Rows with one date use it as both ends of the meant range, since the forms are filled with a
  // start and an end. In the earnings row with the quoted empty word, that word takes the start's
  // place, so the date after it is the fourth word and is read as the end. "weekly" is no mode, so
  // its message offers forms for all of them.
  const Case cases[] = {
      {"trading 2026-12-21 2026-12-23", "trading",
       "2026-12-23, the third word, was read as 'from' and 2026-12-21, the second word, as 'to'.", "2026-12-21",
       "2026-12-23"},
      {"2026-12-23 2026-12-21", "trading",
       "2026-12-23, the first word, was read as 'from' and 2026-12-21, the second word, as 'to'.", "2026-12-21",
       "2026-12-23"},
      {"trading 2026-12-21", "trading", "2026-12-21, the second word, was read as 'to', and no word as 'from'.",
       "2026-12-21", "2026-12-21"},
      {"econ 2026-12-21", "econ", "2026-12-21, the second word, was read as 'to', and no word as 'from'.",
       "2026-12-21", "2026-12-21"},
      {"econ 2026-12-21 2026-12-23", "econ",
       "2026-12-23, the third word, was read as 'from' and 2026-12-21, the second word, as 'to'.", "2026-12-21",
       "2026-12-23"},
      {"econ high 2026-12-23 2026-12-21", "econ",
       "2026-12-23, the third word, was read as 'from' and 2026-12-21, the fourth word, as 'to'.", "2026-12-21",
       "2026-12-23"},
      {"earnings 2026-12-23 2026-12-21", "earnings",
       "2026-12-23, the second word, was read as 'from' and 2026-12-21, the third word, as 'to'.", "2026-12-21",
       "2026-12-23"},
      {"earnings aapl \"\" 2026-12-21", "earnings",
       "2026-12-21, the fourth word, was read as 'to', and no word as 'from'.", "2026-12-21", "2026-12-21"},
      {"ipo 2026-12-21 2026-12-23", "ipo",
       "2026-12-23, the third word, was read as 'from' and 2026-12-21, the second word, as 'to'.", "2026-12-21",
       "2026-12-23"},
      {"ipo 2026-12-21", "ipo", "2026-12-21, the second word, was read as 'to', and no word as 'from'.", "2026-12-21",
       "2026-12-21"},
      {"weekly 2026-12-21", "", "2026-12-21, the second word, was read as 'to', and no word as 'from'.",
       "2026-12-21", "2026-12-21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    server.clearRequests();
    const Value r = run(std::string("calendar ") + c.words);
    // Stops here if the line was accepted, because the steps below cut the message apart and need
    // it to exist.
    ASSERT_TRUE(r.contains("error")) << r.dump();
    const std::string error = r["error"].get<std::string>();
    const std::size_t use = error.find(" Use: ");
    ASSERT_NE(use, std::string::npos) << error;
    // Searches backwards from " Use: ", so it finds the last ": " before the advice. In "Invalid
    // date range: 'from' must be before 'to': 2026-12-23, the third word, ..." that is the one
    // after 'to', not the one after "range". The two characters of ": " are then skipped at the
    // start of the cut.
    const std::size_t colon = error.rfind(": ", use);
    EXPECT_EQ(error.substr(colon + 2, use - colon - 2), c.read) << error;
    EXPECT_EQ(server.requestCount(), 0u);
    // Each form offered, filled with the meant range, runs in its mode over that range.
    std::string forms = error.substr(use + 6, error.find(" (dates") - use - 6);
    // Holds the offered forms one by one. The text they are cut from runs from behind the six
    // characters of " Use: " up to " (dates", so the remark on date format is not taken for a
    // form.
    std::vector<std::string> lines;
    // Splits at ", " and drops a leading "or ": "calendar FROM [TO], or calendar trading - FROM
    // [TO]" becomes two forms. For the last one end is the length of the text, so at moves two
    // past it and the loop stops.
    for (std::size_t at = 0; at <= forms.size();) {
      std::size_t end = forms.find(", ", at);
      if (end == std::string::npos) end = forms.size();
      std::string form = forms.substr(at, end - at);
      if (form.starts_with("or ")) form.erase(0, 3);
      lines.push_back(form);
      at = end + 2;
    }
    ASSERT_FALSE(lines.empty()) << error;
    // Takes a copy of each form, because the placeholders are overwritten in it.
    for (std::string form : lines) {
      SCOPED_TRACE(form);
      // Asking rfind to search at position 0 alone makes this a test of how the form begins.
      ASSERT_EQ(form.rfind("calendar ", 0), 0u);
      // Turns a form into a line that can be typed: "calendar econ high|medium|low|- FROM [TO]"
      // becomes "calendar econ high 2026-12-21 2026-12-23". A placeholder the form doesn't have is
      // skipped, so one list serves the forms of all modes. Words such as "-" in the trading and
      // ipo forms stay as they are and are typed literally.
      for (auto [from, to] : {std::pair<std::string, std::string>{"high|medium|low|-", "high"},
                              {"[SYMBOL]", "AAPL"}, {"FROM", c.from}, {"[TO]", c.to}})
        if (auto at = form.find(from); at != std::string::npos) form.replace(at, from.size(), to);
      // Drops the info lines of the earlier forms, since exactly one line is expected below.
      log.clear();
      const Value ok = run(form);
      EXPECT_FALSE(ok.contains("error")) << ok.dump();
      // The mode the line meant (every mode's forms for a mode that is none), over the meant range.
      const std::string mode = *c.mode ? std::string("mode=") + c.mode : std::string("mode=");
      // An accepted form is not enough: the logged mode and range show that its words landed in
      // the right places. For the row without a mode the text sought is just "mode=", which any
      // mode satisfies.
      EXPECT_THAT(infoLines(), ::testing::ElementsAre(::testing::AllOf(
                                   HasSubstr(mode), HasSubstr(std::string("from=") + c.from + ", to=" + c.to))));
    }
  }
}

TEST_F(CalendarTest, HelpTextStartsWithItsSummary) {
  auto table = quorvex::cmds::CMD_TABLE();
  // Both levels are checked with ASSERT before they are looked up, so a missing entry ends the
  // test here with a clear message and not inside the lookup.
  ASSERT_TRUE(table.contains("utilities"));
  ASSERT_TRUE(table.at("utilities").contains("calendar"));
  EXPECT_EQ(quorvex::cmds::firstHelpLine(table.at("utilities").at("calendar")->help),
            "Financial calendar command with multiple modes.");
}

// ---------------------------------------------------------------- trading mode

TEST_F(CalendarTest, TradingWeekWithAHolidayAnEarlyCloseAndAWeekend) {
  // The countdown to the next holiday starts from this day, not from the range: 1 July to 4 July
  // gives days_until 3.
  setToday(2024, 7, 1);
  Value r = run("calendar 2024-07-01 2024-07-07");
  // Compares the whole result, so the absence of keys counts too. A closed weekday has
  // "is_holiday" and no hours, a weekend day has neither, and the early close on 3 July differs in
  // "market_close" alone. User times are missing because the user's zone has the same name as the
  // exchange's. The entry in "holidays" has no "days_until", unlike the one in "next_holiday".
  EXPECT_EQ(r, Value::parse(R"({
    "mode": "trading", "exchange": "NYSE", "timezone": "America/New_York", "timezone_user": "America/New_York",
    "from": "2024-07-01", "to": "2024-07-07",
    "days": [
      {"date": "2024-07-01", "is_trading_day": true, "market_open": "09:30", "market_close": "16:00", "has_break": false},
      {"date": "2024-07-02", "is_trading_day": true, "market_open": "09:30", "market_close": "16:00", "has_break": false},
      {"date": "2024-07-03", "is_trading_day": true, "market_open": "09:30", "market_close": "13:00", "has_break": false},
      {"date": "2024-07-04", "is_trading_day": false, "is_holiday": true},
      {"date": "2024-07-05", "is_trading_day": true, "market_open": "09:30", "market_close": "16:00", "has_break": false},
      {"date": "2024-07-06", "is_trading_day": false},
      {"date": "2024-07-07", "is_trading_day": false}
    ],
    "next_holiday": {"date": "2024-07-04", "name": "July 04", "days_until": 3},
    "holidays": [{"date": "2024-07-04", "name": "July 04"}]
  })")) << r.dump(1);
}

// Each day shows its own close: 14:00 and 13:00 early closes of other years' rules, and a day
// the exchange closed once only.
TEST_F(CalendarTest, TradingDaysShowTheirOwnCloseAndOneOffClosures) {
  setToday(2024, 7, 1);
  struct Case {
    const char* exchange;
    const char* day;
    const char* entry;
  };
  // The NYSE rows show that the early close isn't tied to one date: in 2002 it falls on 5 July and
  // 3 July is a full day, while in 2024, in the test above, 3 July is the short one.
  const Case cases[] = {
      {"NYSE", "1992-11-27", R"({"date": "1992-11-27", "is_trading_day": true, "market_open": "09:30",
          "market_close": "14:00", "has_break": false})"},
      {"NYSE", "2002-07-03", R"({"date": "2002-07-03", "is_trading_day": true, "market_open": "09:30",
          "market_close": "16:00", "has_break": false})"},
      {"NYSE", "2002-07-05", R"({"date": "2002-07-05", "is_trading_day": true, "market_open": "09:30",
          "market_close": "13:00", "has_break": false})"},
      {"XTKS", "2020-10-01", R"({"date": "2020-10-01", "is_trading_day": false, "is_holiday": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + " " + c.day);
    exchange.set(c.exchange);
    // Gives the user the exchange's own zone, because otherwise the open days would carry user
    // times and the exact comparison below would fail. The std::string makes this a comparison of
    // text and not of pointers.
    zone.set(c.exchange == std::string("NYSE") ? "America/New_York" : "Asia/Tokyo");
    Value r = run(std::string("calendar ") + c.day);
    ASSERT_TRUE(r.contains("days")) << r.dump(1);
    // One day in the range must give an array of exactly one entry.
    EXPECT_EQ(r["days"], Value::array({Value::parse(c.entry)}));
  }
}

TEST_F(CalendarTest, UserZoneTimesAppearWhenTheZoneNameDiffers) {
  setToday(2024, 7, 1);
  struct Case {
    const char* zone;
    const char* open;
    const char* close;
  };
  // 09:30 in New York in July is 13:30 UTC and so 14:30 in London; 16:00 becomes 21:00 the same
  // way. US/Eastern keeps the same clock as New York under another name, and its row still has
  // user times, equal to the exchange's: the names decide, not the offsets.
  const Case cases[] = {{"Europe/London", "14:30", "21:00"}, {"US/Eastern", "09:30", "16:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    zone.set(c.zone);
    Value r = run("calendar 2024-07-01");
    EXPECT_EQ(r["timezone_user"], c.zone);
    // The doubled braces are fmt's way of writing a single brace. Only the two "{}" are filled in,
    // with the open and close on the user's clock.
    EXPECT_EQ(r["days"], Value::parse(fmt::format(R"([{{"date": "2024-07-01", "is_trading_day": true,
        "market_open": "09:30", "market_close": "16:00", "market_open_user": "{}", "market_close_user": "{}",
        "has_break": false}}])",
                                                  c.open, c.close)));
    // The key is left out when the range holds no holiday; it is not present with an empty list.
    EXPECT_FALSE(r.contains("holidays"));
  }
}

// Past the zone files' tables (2037) the exchange's hours and the user's clock still keep summer
// time: every trading day of 2038-2199 opens when the exchange zone's rule says, and shows that
// instant on the user zone's clock by its own rule, in both hemispheres.
TEST_F(CalendarTest, UserZoneTimesFollowTheZonesRulesInEveryYearAfter2037) {
  using namespace std::chrono;
  struct Case {
    const char* exchange;
    const char* userZone;
    const char* open;  // the exchange's opening time on its own clock
    const char* range;
    // Keeps the test from passing on too few days, as it would if the command marked most days
    // closed. The range 2038 to 2199 has 162 years, and 160 times 240 asks for more than 38,400
    // trading days in it.
    std::size_t tradingDays;  // at least
  };
  // New York's rule is checked in every year through the NYSE's opening instants; on its own clock
  // as the user's zone, over a few years.
  const Case cases[] = {
      {"NYSE", "Europe/London", "09:30", "2038-01-01 2199-12-31", 160u * 240u},
      {"NYSE", "Australia/Sydney", "09:30", "2038-01-01 2199-12-31", 160u * 240u},
      {"XTKS", "America/New_York", "09:00", "2038-01-01 2045-12-31", 8u * 230u},
  };
  // Adds the offset to the UTC instant and prints the sum as if it were UTC, which gives the time
  // on that zone's clock. The date is dropped, so an opening that falls on the next day in Sydney
  // needs no special case.
  auto clock = [](date::sys_seconds t, minutes offset) {
    return date::format("%H:%M", date::floor<minutes>(t + offset));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + " " + c.userZone);
    exchange.set(c.exchange);
    zone.set(c.userZone);
    // The expected times come from the test support's own summer time rules and not from the
    // command's conversion, so a mistake in that conversion can't confirm itself.
    const testsupport::SummerRule& user = testsupport::summerRule(c.userZone);
    const Value r = run(std::string("calendar ") + c.range);
    ASSERT_TRUE(r.contains("days")) << r.dump().substr(0, 300);
    // Keeps at most ten mismatches. A wrong rule could affect thousands of days, and a failure for
    // each would bury the report.
    std::vector<std::string> wrong;
    std::size_t tradingDays = 0;
    for (const Value& day : r["days"]) {
      // Closed days have no opening time to compare, and reading "market_open" from them would
      // find nothing.
      if (!day["is_trading_day"].get<bool>()) continue;
      ++tradingDays;
      const std::string text = day["date"].get<std::string>();
      const auto ymd = calendar::parseDate(text);
      ASSERT_TRUE(ymd) << text;
      // Midnight UTC of the date, used as a base for arithmetic and not as midnight in either
      // zone.
      const date::sys_seconds midnight{date::sys_days{*ymd}};
      // The opening instant by the exchange zone's rule (Tokyo keeps +09:00 all year).
      date::sys_seconds open;
      if (std::string(c.exchange) == "NYSE") {
        const testsupport::SummerRule& ny = testsupport::summerRule("America/New_York");
        // Local time minus the zone's offset gives UTC: 09:30 becomes 13:30 at -4 hours and 14:30
        // at -5. The offset is read at noon UTC, which is 07:00 or 08:00 in New York. That lies
        // after the hour at which its clocks change and before the opening, so it is the offset in
        // force when the market opens.
        open = midnight + hours{9} + minutes{30} - ny.offsetAt(midnight + hours{12});
      } else {
        open = midnight;  // 09:00 at +09:00
      }
      // The user's offset is taken at the opening instant itself, since the two zones change their
      // clocks on different dates.
      const std::string want = clock(open, user.offsetAt(open));
      if ((day["market_open"] != c.open || day["market_open_user"] != want) && wrong.size() < 10)
        wrong.push_back(text + ": " + day["market_open"].get<std::string>() + " / " +
                        day["market_open_user"].get<std::string>() + " instead of " + c.open + " / " + want);
    }
    EXPECT_GT(tradingDays, c.tradingDays);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  }
  // The day the fault was found on: 13:30 UTC is 13:30 in London, before its clocks go forward.
  exchange.set("NYSE");
  zone.set("Europe/London");
  // New York is already at -0400 on this day and London is still at UTC, so the two are four hours
  // apart where five is usual: 09:30 plus four is 13:30.
  EXPECT_EQ(run("calendar 2038-03-15")["days"][0]["market_open_user"], "13:30");
}

TEST_F(CalendarTest, NextHolidayIsCountedFromTodayAndSkipsAHolidayToday) {
  struct Case {
    int y;
    unsigned m, d;
    const char* next;
  };
  // A holiday that falls on today is passed over: on 4 July the next one is 2 September, and the
  // 27 days left in July, 31 in August and 2 in September make 60. The expected name is the month
  // and day of the date, with a zero before a single digit.
  const Case cases[] = {
      {2024, 7, 1, R"({"date": "2024-07-04", "name": "July 04", "days_until": 3})"},
      {2024, 7, 3, R"({"date": "2024-07-04", "name": "July 04", "days_until": 1})"},
      {2024, 7, 4, R"({"date": "2024-09-02", "name": "September 02", "days_until": 60})"},
      {2024, 12, 24, R"({"date": "2024-12-25", "name": "December 25", "days_until": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    setToday(c.y, c.m, c.d);
    // The range plays no part: one far in the past.
    Value r = run("calendar 2001-03-05");
    EXPECT_EQ(r["next_holiday"], Value::parse(c.next));
  }
  // The calendar ends with 2199, so after its last day no holiday follows and the value is null.
  setToday(2199, 12, 31);
  EXPECT_TRUE(run("calendar 2001-03-05")["next_holiday"].is_null());
}

TEST_F(CalendarTest, StartTypedWithoutZerosComesBackAsTyped) {
  // The range repeats the words as typed, but the days are written from the parsed dates. That is
  // why "2026-5-4" stays in "from" while the first day reads "2026-05-04".
  Value r = run("calendar trading - 2026-5-4 2026-05-05");
  EXPECT_EQ(r["from"], "2026-5-4");
  EXPECT_EQ(r["to"], "2026-05-05");
  ASSERT_EQ(r["days"].size(), 2u);
  EXPECT_EQ(r["days"][0]["date"], "2026-05-04");
  EXPECT_EQ(r["days"][1]["date"], "2026-05-05");
}

TEST_F(CalendarTest, ExchangeWithABreakInItsOwnZone) {
  exchange.set("XTKS");
  setToday(2024, 7, 1);
  Value r = run("calendar 2024-07-01");
  EXPECT_EQ(r["exchange"], "XTKS");
  EXPECT_EQ(r["timezone"], "Asia/Tokyo");
  EXPECT_EQ(r["timezone_user"], "America/New_York");
  // 09:00 in Tokyo is 00:00 UTC, which is 20:00 on the evening before in New York; the close at
  // 15:00 is 06:00 UTC, or 02:00. User times have no date, so the close can look earlier than the
  // open. The break is given on the exchange's clock alone.
  EXPECT_EQ(r["days"], Value::parse(R"([{"date": "2024-07-01", "is_trading_day": true,
      "market_open": "09:00", "market_close": "15:00", "market_open_user": "20:00", "market_close_user": "02:00",
      "has_break": true, "break_start": "11:30", "break_end": "12:30"}])"));
  EXPECT_EQ(r["next_holiday"], Value::parse(R"({"date": "2024-07-15", "name": "July 15", "days_until": 14})"));
}

TEST_F(CalendarTest, UnknownExchangeIsAnErrorMapping) {
  exchange.set("XXXX");
  std::string what;
  // The command's message ends with the text of the lookup's own exception. Fetching that text
  // here keeps the test from repeating its wording.
  try {
    hobkit::exchange_calendar::lookup("XXXX");
  } catch (const std::exception& e) {
    what = e.what();
  }
  // Also fails when lookup doesn't throw, since what would then still be empty.
  ASSERT_FALSE(what.empty());
  EXPECT_EQ(run("calendar 2024-07-01"), Value({{"error", "Unknown exchange: XXXX. " + what}}));
  exchange.set("");
  EXPECT_EQ(run("calendar 2024-07-01")["error"].get<std::string>().rfind("Unknown exchange: . ", 0), 0u);
}

TEST_F(CalendarTest, UnknownUserZoneFailsOnlyAtATradingDay) {
  // An unknown zone is harmless until a time has to be shown in it. 6 and 7 July 2024 are a
  // weekend and need no user times, so the first run succeeds and gives the name back as set. 8
  // July is a Monday with trading hours, so adding that one day makes the run fail.
  for (const char* name : {"Mars/Olympus", ""}) {
    SCOPED_TRACE(name);
    zone.set(name);
    log.clear();
    Value weekend = run("calendar 2024-07-06 2024-07-07");
    EXPECT_EQ(weekend["timezone_user"], name);
    EXPECT_EQ(weekend["days"].size(), 2u);
    EXPECT_TRUE(failures().empty());

    // The failure takes the whole result with it: the two weekend days already worked out are not
    // returned.
    EXPECT_TRUE(run("calendar 2024-07-06 2024-07-08").is_null());
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_THAT(failures()[0], HasSubstr("[calendar] Command failed"));
    EXPECT_THAT(failures()[0], HasSubstr(std::string("QUORVEX_TIMEZONE names no known time zone: '") + name + "'"));
  }
}

TEST_F(CalendarTest, DayOutsideTheCalendarsYearsReachesTheDispatcher) {
  struct Case {
    const char* words;
    const char* message;  // names the first day outside the years, written as every date is
  };
  // The message names the first day of the range that lies outside, whether it is the start
  // (1989-12-29) or a later day: 2199-12-31 is accepted, so the range ending 2200-01-01 fails at
  // its second day. The date is written from its parsed value, so the typed "0001-1-1" appears as
  // 0001-01-01.
  const Case cases[] = {
      {"1989-12-29 1990-01-02", "1989-12-29 is outside the calendar's years 1990 to 2199"},
      {"0001-01-01", "0001-01-01 is outside the calendar's years 1990 to 2199"},
      {"0001-1-1 2024-01-02", "0001-01-01 is outside the calendar's years 1990 to 2199"},
      {"0999-12-31 2024-01-02", "0999-12-31 is outside the calendar's years 1990 to 2199"},
      {"9999-12-31", "9999-12-31 is outside the calendar's years 1990 to 2199"},
      {"2024-01-02 9999-12-31", "9999-12-31 is outside the calendar's years 1990 to 2199"},
      {"2199-12-31 2200-01-01", "2200-01-01 is outside the calendar's years 1990 to 2199"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    log.clear();
    // These dates are valid to the parser, so they are not refused with an error value like a
    // mistyped one. The run fails with an exception when the calendar is asked for the day, and
    // the result is null.
    EXPECT_TRUE(run(std::string("calendar ") + c.words).is_null());
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_THAT(failures()[0], HasSubstr("[calendar] Command failed"));
    EXPECT_THAT(failures()[0], HasSubstr(c.message));
  }
  // The years' own edges are days of the calendar.
  log.clear();
  EXPECT_EQ(run("calendar 1990-01-02")["days"][0]["is_trading_day"], true);
  EXPECT_EQ(run("calendar 2199-12-31")["days"][0]["date"], "2199-12-31");
  EXPECT_TRUE(failures().empty());
}

TEST_F(CalendarTest, SeveralYearsGiveOneEntryPerDay) {
  Value r = run("calendar 2023-01-01 2025-12-31");
  const Value& days = r["days"];
  // 2024 is a leap year, hence the 366 in the middle. A day lost or doubled where one year meets
  // the next would change this count.
  ASSERT_EQ(days.size(), 365u + 366u + 365u);
  EXPECT_EQ(days[0]["date"], "2023-01-01");
  EXPECT_EQ(days[days.size() - 1]["date"], "2025-12-31");
  // NYSE's ten or so holidays a year, each listed once and flagged on its day.
  std::size_t flagged = 0;
  // contains() gives a bool, which adds 1 for a day that has the key and 0 otherwise.
  for (const auto& d : days) flagged += d.contains("is_holiday");
  EXPECT_EQ(flagged, r["holidays"].size());
  // Nine to eleven holidays a year over three years. The bounds are loose so the test doesn't
  // depend on the exact list; the equality above ties the flags to the list.
  EXPECT_GE(flagged, 27u);
  EXPECT_LE(flagged, 33u);
}

// ---------------------------------------------------------------- service modes

TEST_F(CalendarTest, WithoutATokenNoModeSendsAnything) {
  // An unset variable and an empty one must be treated alike. Trading mode is not in the list of
  // lines, as it needs no service and so no token.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    key.set(value);
    for (const char* line : {"calendar econ", "calendar econ high", "calendar earnings googl", "calendar ipo"}) {
      SCOPED_TRACE(line);
      EXPECT_EQ(run(line), Value({{"error", "FINNHUB_KEY not configured"}}));
    }
  }
  // The requests are not cleared between the runs, so this one check covers all eight of them.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CalendarTest, ServiceErrorsPassThroughEveryModeUnchanged) {
  // Codes 401 and 403 have messages of their own, while 500 falls into the general form that
  // repeats the code. The error value goes back as the service layer made it, which for econ means
  // without the "impactFilter" key that a successful answer gets.
  server.on("/economic", HttpServer::Reply::json("{}", 401));
  server.on("/earnings", HttpServer::Reply::json("{}", 500));
  server.on("/ipo", HttpServer::Reply::json("{}", 403));
  EXPECT_EQ(run("calendar econ high"), Value({{"error", "Invalid API key"}}));  // no "impactFilter"
  EXPECT_EQ(run("calendar earnings"), Value({{"error", "API error: 500"}}));
  EXPECT_EQ(run("calendar ipo"), Value({{"error", "API access forbidden"}}));
  const std::string refused = "127.0.0.1:" + std::to_string(HttpServer::closedPort());
  // Works in the middle of a test because the command reads the address when it runs. Nothing
  // listens on the closed port, so the connection itself fails and there is no status to report.
  url.set("http://" + refused);
  EXPECT_EQ(run("calendar econ"), Value({{"error", "Network error"}}));
  // What the user sees besides the mapping names the host it could not reach.
  EXPECT_TRUE(log.contains("[finnhub] economic calendar: Network error: cannot connect to " + refused));
}

// One entry for each situation the econ mode has to handle: an impact in another case or missing,
// elements that are not objects, and a time that is absent, empty, already marked with Z or
// outside the converter's form. "note" is there to show that keys beside the list survive.
const char* kEconAnswer = R"({"economicCalendar": [
    {"event": "CPI", "impact": "high", "time": "2026-05-01 13:30:00", "actual": 3.1},
    {"event": "PPI", "impact": "High", "time": "2026-05-01 13:30:00"},
    {"event": "no impact", "time": "2026-05-01 14:00:00"},
    42,
    "text",
    {"event": "overnight", "impact": "high", "time": "2026-05-01 02:00:00"},
    {"event": "empty time", "impact": "high", "time": ""},
    {"event": "already Z", "impact": "high", "time": "2026-05-01 13:30:00Z"},
    {"event": "no time", "impact": "high"},
    {"event": "fraction", "impact": "low", "time": "2026-05-01 13:30:00.5"}
  ], "note": "kept"})";

TEST_F(CalendarTest, EconFiltersByImpactAndAddsLocalTimes) {
  server.on("/economic", HttpServer::Reply::json(kEconAnswer));
  // The service's impact is compared exactly, so "High" is dropped although the typed word is
  // folded to lower case. A time without a final Z gets one, and "timeLocal" is made from the
  // result: 02:00 UTC becomes 22:00 on the day before. An empty time turns into "Z", which can't
  // be converted and is copied. An entry without a time gets neither key.
  EXPECT_EQ(run("calendar econ high"), Value::parse(R"({"economicCalendar": [
      {"event": "CPI", "impact": "high", "time": "2026-05-01 13:30:00Z", "actual": 3.1,
       "timeLocal": "2026-05-01T09:30:00-0400"},
      {"event": "overnight", "impact": "high", "time": "2026-05-01 02:00:00Z", "timeLocal": "2026-04-30T22:00:00-0400"},
      {"event": "empty time", "impact": "high", "time": "Z", "timeLocal": "Z"},
      {"event": "already Z", "impact": "high", "time": "2026-05-01 13:30:00Z", "timeLocal": "2026-05-01T09:30:00-0400"},
      {"event": "no time", "impact": "high"}
    ], "note": "kept", "impactFilter": "high"})"));

  // Without a filter the entries of any impact stay, but the number and the string are still
  // removed, leaving eight of the ten elements in their original order.
  Value all = run("calendar econ");
  EXPECT_TRUE(all["impactFilter"].is_null());
  std::vector<std::string> events;
  for (const auto& e : all["economicCalendar"]) events.push_back(e["event"].get<std::string>());
  EXPECT_THAT(events, ::testing::ElementsAre("CPI", "PPI", "no impact", "overnight", "empty time", "already Z",
                                             "no time", "fraction"));
  // The Z is added to this time too, yet a fraction of a second is not a form the converter
  // accepts, so the local text is the UTC text unchanged.
  EXPECT_EQ(all["economicCalendar"][7]["timeLocal"], "2026-05-01 13:30:00.5Z");
}

TEST_F(CalendarTest, EconLocalTimesFollowTheUserZone) {
  server.on("/economic", HttpServer::Reply::json(R"({"economicCalendar": [{"time": "2026-05-01 13:30:00"}]})"));
  struct Case {
    const char* zone;
    const char* local;
  };
  // Here an unknown zone costs nothing but the conversion: the UTC text stands in "timeLocal" and
  // the run succeeds. Trading mode, by contrast, fails when it has to show a time in such a zone.
  const Case cases[] = {{"UTC", "2026-05-01T13:30:00+0000"},
                        {"Europe/London", "2026-05-01T14:30:00+0100"},
                        {"Not/AZone", "2026-05-01 13:30:00Z"},
                        {"", "2026-05-01 13:30:00Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    zone.set(c.zone);
    EXPECT_EQ(run("calendar econ")["economicCalendar"][0]["timeLocal"], c.local);
  }
}

TEST_F(CalendarTest, EconAnswerShapes) {
  struct Case {
    const char* body;
    const char* result;   // nullptr: the failure reaches the dispatcher
  };
  // An error from the service is returned untouched, without "impactFilter". Under the right key,
  // a string or an object counts as a list without entries, while null, a number or a boolean
  // makes the run fail. A list with a numeric time fails too, since the time has to be text.
  const Case cases[] = {
      {R"({"error": "from the service"})", R"({"error": "from the service"})"},
      {R"({})", nullptr},
      {R"({"economicCalendar": "none"})", R"({"economicCalendar": [], "impactFilter": null})"},
      {R"({"economicCalendar": {"a": {"time": "x"}}})", R"({"economicCalendar": [], "impactFilter": null})"},
      {R"({"economicCalendar": null})", nullptr},
      {R"({"economicCalendar": 5})", nullptr},
      {R"({"economicCalendar": true})", nullptr},
      {R"({"economicCalendar": [{"time": 1714570200}]})", nullptr},
      {"null", nullptr},
      {"not json", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.on("/economic", HttpServer::Reply::json(c.body));
    log.clear();
    Value r = run("calendar econ");
    // The two outcomes exclude each other: a value and no failure in the log, or a null value and
    // exactly one failure.
    if (c.result) {
      EXPECT_EQ(r, Value::parse(c.result));
      EXPECT_TRUE(failures().empty());
    } else {
      EXPECT_TRUE(r.is_null());
      ASSERT_EQ(failures().size(), 1u);
      EXPECT_THAT(failures()[0], HasSubstr("[calendar] Command failed"));
    }
  }
}

TEST_F(CalendarTest, EarningsSendsTheWholeSymbolInUpperCase) {
  struct Case {
    const char* typed;
    const char* sent;
  };
  // Upper case has to work on whole characters and not on bytes: ä, é and Cyrillic letters change
  // as well, and the single letter ß becomes two, so "straße" is sent as "STRASSE". Digits, dots
  // and hyphens pass through.
  const Case cases[] = {
      {"googl", "GOOGL"},     {"BRK.b", "BRK.B"},   {"äpfel", "ÄPFEL"},          {"Äpfel", "ÄPFEL"},
      {"straße", "STRASSE"},  {"école", "ÉCOLE"},   {"nestlé-ä2", "NESTLÉ-Ä2"}, {"мтс", "МТС"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    log.clear();
    server.clearRequests();
    EXPECT_EQ(run(std::string("calendar earnings ") + c.typed + " 2026-05-01"),
              Value::parse(R"({"earningsCalendar": []})"));
    EXPECT_THAT(infoLines(), ::testing::ElementsAre(std::string("[calendar] mode=earnings, symbol=") + c.sent +
                                                    ", from=2026-05-01, to=2026-05-01"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The log line above and the request are checked separately, because the symbol must reach the
    // service in the same form in which it is logged.
    EXPECT_EQ(reqs[0].param("symbol"), std::optional<std::string>(c.sent));
  }
}

TEST_F(CalendarTest, NumberBeyondADoubleFailsNamingTheCalendar) {
  struct Case {
    const char* mode;
    const char* path;
    const char* body;
    const char* number;
  };
  // A double ends near 1.8e308, so 1e400 and -2E+999 can't be held. The message quotes the number
  // as the service spelled it, with its sign and capital E.
  const Case cases[] = {
      {"earnings", "/earnings", R"({"earningsCalendar": [{"symbol": "AAPL", "epsEstimate": 1e400}]})", "1e400"},
      {"econ", "/economic", R"({"economicCalendar": [{"time": "2026-05-01 13:30:00", "actual": -2E+999}]})",
       "-2E+999"},
      {"ipo", "/ipo", R"({"ipoCalendar": [{"numberOfShares": 1e400}]})", "1e400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    log.clear();
    server.on(c.path, HttpServer::Reply::json(c.body));
    EXPECT_TRUE(run(std::string("calendar ") + c.mode).is_null());
    ASSERT_EQ(failures().size(), 1u);
    // c.path + 1 skips the leading slash, so "/economic" gives the name used in the message, which
    // is the service's word and not the typed mode "econ".
    EXPECT_THAT(failures()[0], HasSubstr(std::string("the Finnhub ") + (c.path + 1) +
                                         " calendar answered with a number too large to read (" + c.number + ")"));
    // The user reads a sentence about the calendar and the number, without the name of an
    // exception type in it.
    EXPECT_THAT(failures()[0], Not(HasSubstr("out_of_range")));
  }
}

// An answer of every service mode that holds neither the mode's calendar nor an error (null, an
// empty object, a message, another mode's calendar) or is no JSON at all fails the line naming the
// service and what it answered; it is neither printed as a calendar nor passed as an empty one.
TEST_F(CalendarTest, AnAnswerHoldingNeitherTheCalendarNorAnErrorFailsTheLine) {
  // The typed mode and the service's endpoint are kept apart because they differ for econ; the
  // failure message uses the endpoint.
  struct Mode {
    const char* mode;
    const char* endpoint;
    const char* otherList;  // another mode's calendar
  };
  const Mode modes[] = {{"earnings", "earnings", "ipoCalendar"},
                        {"econ", "economic", "earningsCalendar"},
                        {"ipo", "ipo", "economicCalendar"}};
  struct Body {
    std::string body;
    std::string held;  // what the failure says was answered
  };
  for (const Mode& m : modes) {
    // Built anew for each mode, because the fourth body holds a list that belongs to another mode.
    // For earnings it is an object with "ipoCalendar", and the message must name that key so the
    // reader can see what came instead.
    const std::vector<Body> bodies = {
        {"null", "null"},
        {"{}", "an empty object"},
        {R"({"message": "Not Found"})", R"(the message "Not Found")"},
        {fmt::format(R"({{"{}": [{{"symbol": "AAPL"}}]}})", m.otherList), fmt::format(R"(an object of "{}")", m.otherList)},
        {"<html>busy</html>", "a body that is not JSON"},
    };
    for (const Body& b : bodies) {
      SCOPED_TRACE(std::string(m.mode) + " answered " + b.body);
      log.clear();
      server.on(std::string("/") + m.endpoint, HttpServer::Reply::json(b.body));
      // The dispatcher's count runs on across the cases and log.clear() doesn't reset it, so the
      // test notes it beforehand and expects it to grow by exactly one.
      const std::size_t failedBefore = th->dispatch().d.failures();
      EXPECT_TRUE(run(std::string("calendar ") + m.mode).is_null());
      EXPECT_EQ(th->dispatch().d.failures(), failedBefore + 1);
      ASSERT_EQ(failures().size(), 1u);
      EXPECT_THAT(failures()[0], HasSubstr(std::string("the Finnhub ") + m.endpoint + " calendar answered with " + b.held));
      if (b.held != "a body that is not JSON") {
        // Where the answer was JSON, the message also says what was expected, and the list's name
        // is the endpoint plus "Calendar", such as "economicCalendar". For a body that is not JSON
        // this part is not checked.
        EXPECT_THAT(failures()[0], HasSubstr(std::string("not its \"") + m.endpoint + "Calendar\" list nor an error"));
      }
    }
  }
}

}  // namespace
