// The examples of the README and of the command reference (docs/commands.md), each run as written
// on a fresh console: the real program on a new data directory with the simulated broker's
// starting book, after only the lines that the documents say must come first. The outside
// services an example reads are loopback stand-ins. A command line written in either document
// that is neither here nor among the examples of the filings' service fails the first test, so
// the two cannot drift apart; the README's table of environment variables is held to the
// settings reader's list of every variable the programs read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/settings.hpp"
#include "hobkit/text.hpp"
#include "hobkit/value.hpp"
#include "support/common.hpp"
#include "support/host_fixture.hpp"
#include "support/http_server.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testsupport::HttpServer;

enum class Service { none, finnhub, yahoo };

struct Example {
  std::string text = {};                 // as the README writes it (a line break inside it as one blank)
  std::vector<std::string> before = {};  // the lines the README says come first, on the same console
  std::vector<std::string> lines = {};   // what runs, where the text stands for several lines
  Service service = Service::none;
  std::string fails = {};                // the README says the line fails: the message that says why
  std::vector<std::string> shows = {};   // texts the run must show (log or printed data)
  std::vector<std::string> hides = {};   // texts it must not show
};

const std::vector<Example>& examples() {
  static const std::vector<Example> all = {
      {.text = "add AAPL", .shows = {"'added': ['AAPL']"}},
      {.text = "add AAPL MSFT", .shows = {"'added': ['AAPL', 'MSFT']"}},
      {.text = "daylevels /ES 10 \"5 mins\"", .shows = {"Saved"}},
      {.text = "tintset bg:ansiblue"},
      {.text = "meta stats", .shows = {"COMMAND SYSTEM STATISTICS"}},
      {.text = "meta detail"},
      {.text = "meta files"},
      {.text = "meta all"},
      {.text = "meta summary"},
      {.text = "meta"},
      {.text = "expand meta {summary,files}"},
      {.text = "fast SPY c 2000 0 0 0 0 preview", .shows = {"[PREVIEW]"}},
      {.text = "buy AAPL 100 LMT @ 150", .shows = {"Placed order 7: BUY 100 LMT @ 150.00"}},
      {.text = "buy MSFT 10 LMT @ 300", .before = {"buy AAPL 100 LMT @ 150"}, .shows = {"Placed order 8"}},
      {.text = "modify 7 @ 155.00", .before = {"buy AAPL 100 LMT @ 150"}, .shows = {"'status': 'modified'"}},
      {.text = "modify 7", .before = {"buy AAPL 100 LMT @ 150"}, .shows = {"'order_id': 7"}},
      {.text = "cancel AAPL*", .before = {"buy AAPL 100 LMT @ 150"}, .shows = {"[1 of 1] Matched order to cancel"}},
      {.text = "cancel 7 8",
       .before = {"buy AAPL 100 LMT @ 150", "buy MSFT 10 LMT @ 300"},
       .shows = {"[2 of 2] Matched order to cancel"}},
      {.text = "cancel :3",
       .before = {"add AAPL MSFT SPY QQQ", "buy QQQ 10 LMT @ 100"},
       .shows = {"[1 of 1] Matched order to cancel: {'orderId': 7"}},
      {.text = "add AAPL MSFT SPY QQQ"},
      {.text = "buy QQQ 10 LMT @ 100", .shows = {"Placed order 7"}},
      {.text = "add AAPL MSFT /ES"},
      {.text = "evict SPY* -1 0", .before = {"positions"}, .shows = {"Placed order"}},
      {.text = "evict AAPL 50", .before = {"add AAPL"}, .shows = {"[AAPL] Placed order 7: SELL 50 MIDPRICE"}},
      {.text = "evict * -1 0.8", .before = {"add AAPL MSFT /ES", "positions"}, .shows = {"[/ESZ", "[MSFT] Placed"}},
      {.text = "scale AAPL 100 LMT @ 180", .lines = {"scale AAPL 100 LMT @ 180", "joblist"},
       .shows = {"[AAPL] Scale-In Automation"}},
      {.text = "scale AAPL 100 LMT @ 180 preview",
       .shows = {"[AAPL] Preview: scale-in BUY 100 LMT @ 180.00, stepping 0.25 toward the ask", "'preview': True"},
       .hides = {"Scale-In Automation", "Scale-in:"}},
      {.text = "buy AAPL 100 LMT @ 180", .shows = {"Placed order 7"}},
      {.text = "buy AAPL -30000 LMT @ 0.01", .fails = "refused: Insufficient buying power"},
      {.text = "chain SPY"},
      {.text = "painpoint SPY 12-18"},
      {.text = "add SPY"},
      {.text = "delx SPY 12-18", .fails = "options have no live delta"},
      {.text = "delx SPY 12-18 money", .shows = {"Total DELX"}, .hides = {"nan"}},
      {.text = "gamx SPY 12-18 money", .shows = {"Total GAMX"}, .hides = {"nan"}},
      {.text = "positions"},
      {.text = "positions SPY"},
      {.text = "executions"},
      {.text = "executions :r"},
      {.text = "executions :self"},
      {.text = "report"},
      {.text = "report NVDA 5"},
      {.text = "balance"},
      {.text = "balance avail", .shows = {"AvailableFunds"}, .hides = {"NetLiquidation"}},
      {.text = "cash"},
      {.text = "info AAPL"},
      {.text = "depth AAPL 3"},
      {.text = "range SPY 10"},
      {.text = "range SPY 0.001", .before = {"range SPY 10"},
       .fails = "; no strikes written, strikes-SPY.txt kept as it was"},
      {.text = "balance nosuch", .fails = "[balance] 'nosuch' begins no tag of the account summary; the tags: "},
      {.text = "gsave \"\" AAPL", .fails = "group: '' rejected: a quote group is named by a word that is not empty"},
      {.text = "range SPX 20 SPXW"},
      {.text = "range /ES 20 ES"},
      {.text = "prequalify /ES 3"},
      {.text = "prequalify /ES"},
      {.text = "straddle /ES", .shows = {"[/ES] Straddle at strike "}},
      {.text = "fund AAPL"},
      {.text = "fundamental AAPL RESC"},
      {.text = "whenrule AAPL last > 180: buy AAPL 100 LMT @ 150; math - 190 0.5", .shows = {"189.5000"}},
      {.text = "whenrule AAPL last > 1: daylevels AAPL 2 \"5 mins\"", .shows = {"Rule fired"}},
      {.text = "daylevels AAPL 2 \"5 mins\""},
      {.text = "whenrule AAPL last>1:math + 1 1", .fails = "rule needs a blank after the ':'"},
      {.text = "whenrule AAPL last > 1: nosuch AAPL", .fails = "[whenrule] Unknown command: nosuch"},
      {.text = "whenclear"},
      {.text = "reporter AAPL", .shows = {"task 1"}},
      {.text = "joblist"},
      {.text = "jobcancel 1", .before = {"reporter AAPL"}, .shows = {"'cancelled': ['1']"}},
      {.text = "agenda-list"},
      {.text = "slist"},
      {.text = "math * 2 (+ 1 2)", .shows = {"6"}},
      {.text = "math + 1 1 \u00e9\u682a", .fails = "unknown token '\u00e9\u682a'", .hides = {"\\xc3"}},
      {.text = "clear noquote|opt|exp|unused", .lines = {"clear noquote", "clear opt", "clear exp", "clear unused"}},
      {.text = "clear highlow"},
      {.text = "clear pnl"},
      {.text = "reconnect"},
      {.text = "reconnect bye"},
      {.text = "daylevels AAPL"},
      {.text = "alert AAPL off bar 300", .before = {"daylevels /ES 10 \"5 mins\""}},
      {.text = "alert AAPL on bar"},
      {.text = "alert AAPL show bar"},
      {.text = "straddle SPX"},
      {.text = "advice", .before = {"add VIX /RTY /ES /NQ"}},
      {.text = "add VIX /RTY /ES /NQ"},
      {.text = "calendar"},
      {.text = "calendar 2026-12-21 2026-12-31"},
      {.text = "calendar trading 2026-12-21 2026-12-23",
       .fails = "2026-12-23, the third word, was read as 'from' and 2026-12-21, the second word, as 'to'. Use: "
                "calendar FROM [TO], or calendar trading - FROM [TO]"},
      {.text = "calendar trading - 2026-12-21 2026-12-23", .shows = {"'from': '2026-12-21', 'to': '2026-12-23'"}},
      {.text = "calendar econ high", .service = Service::finnhub},
      {.text = "calendar ECON HIGH", .service = Service::finnhub},
      {.text = "calendar earnings AAPL 2026-01-20 2026-01-31", .service = Service::finnhub},
      {.text = "calendar ipo", .service = Service::finnhub},
      {.text = "earnings AAPL", .service = Service::yahoo, .shows = {"next_earnings_date"}},
      {.text = "flow-meter AAPL 1w", .service = Service::yahoo},
  };
  return all;
}

// The examples that read the filings of real companies from EDGAR: their commands' own tests run
// them against stand-ins of the service (its answers cannot be made up for any company here).
const std::set<std::string>& edgarExamples() {
  static const std::set<std::string> all = {
      "sec AAPL", "sec AAPL 2025 q2", "sec AAPL 2025 q4", "sec AAPL p8", "sec MRVL 2024 q1", "sec MRVL 2024 q1 all",
      "kpi-report AAPL", "kpi-report AAPL IS p8", "fact-statement AAPL ALL p1", "filing AAPL", "filing AAPL 10-K",
      "filing AAPL detail 0000320193-25-000079", "insider-deals AAPL 50", "investors 1067983",
      "investors 1067983 top 10", "investors 1067983 changes", "investors 1067983 top x", "filing MRVL 10Q"};
  return all;
}

std::string readme() { return testsupport::slurp(fs::path(QUORVEX_SOURCE_DIR) / "README.md"); }

// The documents whose examples run here: the README and the command reference.
std::string documents() {
  return readme() + "\n" + testsupport::slurp(fs::path(QUORVEX_SOURCE_DIR) / "docs" / "commands.md");
}

std::string oneLine(std::string s) { return std::regex_replace(s, std::regex("\\s+"), " "); }

// Every text `text` puts in backticks, and the lines typed at the prompt in its examples.
std::vector<std::string> readmeTexts(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex span("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) out.push_back(oneLine((*it)[1]));
  static const std::regex prompt("\n {4,}> ([^\n]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), prompt), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::string firstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

// The command words the console knows.
std::set<std::string> commandWords() {
  quorvex::test::TestHost th;
  auto words = th->dispatch().d.words();
  return {words.begin(), words.end()};
}

TEST(ReadmeExamples, EveryCommandLineOfTheReadmeIsAnExampleRunHereAndEveryLineRunHereIsInIt) {
  // Every command line of the README runs here; the command reference holds the other examples
  // (beside usage forms and fragments that are no lines to run).
  const auto texts = readmeTexts(readme());
  ASSERT_GT(texts.size(), 20u) << "the README was not read";
  const auto documented = readmeTexts(documents());
  ASSERT_GT(documented.size(), 400u) << "the command reference was not read";
  const std::set<std::string> written(documented.begin(), documented.end());
  const auto words = commandWords();

  std::set<std::string> known = edgarExamples();
  for (const auto& e : examples()) known.insert(e.text);
  for (const auto& t : texts)
    if (t.find(' ') != std::string::npos && words.count(firstWord(t))) {
      EXPECT_TRUE(known.count(t)) << "the README's example `" << t << "` is not run by this test";
    }

  for (const auto& e : examples()) {
    EXPECT_TRUE(written.count(e.text)) << "`" << e.text << "` is in neither the README nor docs/commands.md";
    for (const auto& line : e.before)
      EXPECT_TRUE(written.count(line)) << "the documents do not say that `" << line << "` comes before `" << e.text << "`";
  }
  for (const auto& t : edgarExamples())
    EXPECT_TRUE(written.count(t)) << "`" << t << "` is in neither the README nor docs/commands.md";
}

// The README's environment table names every variable the programs read, and what the line editor
// reads beneath them, each once, and no other.
TEST(ReadmeExamples, TheEnvironmentTableNamesEveryVariableTheProgramsRead) {
  const std::string text = readme();
  const auto at = text.find("\n## Environment\n");
  ASSERT_NE(at, std::string::npos) << "the README has no Environment section";
  const std::string section = text.substr(at, text.find("\n## ", at + 1) - at);
  std::multiset<std::string> named;
  static const std::regex row("\n\\| ([^|]+)\\|");
  static const std::regex name("`([A-Z_]+)`");
  for (std::sregex_iterator it(section.begin(), section.end(), row), end; it != end; ++it) {
    const std::string cell = (*it)[1];
    for (std::sregex_iterator n(cell.begin(), cell.end(), name), none; n != none; ++n) named.insert((*n)[1]);
  }
  std::set<std::string> read;
  for (const auto& v : hobkit::settings::variables()) read.emplace(v.name);
  // What the line editor (readline) alone reads, never the programs' own code: the table names it
  // too, since it changes what the console does at a terminal.
  for (const char* v : {"INPUTRC"}) {
    EXPECT_FALSE(read.count(v)) << v << " is read by the programs: it belongs to the settings' list alone";
    read.emplace(v);
  }
  for (const auto& v : read) EXPECT_EQ(named.count(v), 1u) << v << " is read by the programs: the table names it once";
  for (const auto& v : named) EXPECT_TRUE(read.count(v)) << v << " is in the table but no program reads it";
}

// The README's session: every answer the console prints for its lines stands in it, below the line
// that printed it (numbers aside: the simulated market moves). A line whose output the README gives
// in words, in parentheses, reads an outside service and is not run here.
TEST(ReadmeExamples, TheSessionShowsEveryAnswerTheConsolePrintsForItsLines) {
  const fs::path program = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  if (!fs::exists(program)) GTEST_SKIP() << "the quorvex program is not built: " << program;
  const std::string text = readme();
  const auto at = text.find("\n## A session\n");
  ASSERT_NE(at, std::string::npos) << "the README has no session";
  const auto withoutNumbers = [](const std::string& row) {
    static const std::regex number("[0-9]+(\\.[0-9]+)?");
    return std::regex_replace(row, number, "#");
  };
  struct SessionLine {
    std::string line;
    std::set<std::string> shown;  // the rows below it, numbers left out
    bool inWords = false;
  };
  std::vector<SessionLine> session;
  std::istringstream rows(text.substr(at, text.find("\n## ", at + 1) - at));
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("    > ", 0) == 0) {
      session.push_back({row.substr(6), {}, false});
    } else if (row.rfind("    ", 0) == 0 && !session.empty()) {
      session.back().shown.insert(withoutNumbers(row.substr(4)));
      session.back().inWords = session.back().inWords || row.rfind("    (", 0) == 0;
    }
  }
  ASSERT_GE(session.size(), 3u) << "the session was not read";

  testsupport::ScratchDir dir;
  std::vector<std::string> args = {"--data-dir", (dir.path() / "data").string()};
  for (const auto& s : session)
    if (!s.inWords) args.insert(args.end(), {"-c", s.line});
  const testsupport::ProgramEnv env = {{"QUORVEX_DATA_DIR", std::nullopt}, {"TRADIER_TOKEN", std::nullopt},
                                       {"FINNHUB_KEY", std::nullopt},      {"HTTPS_PROXY", std::nullopt},
                                       {"NO_COLOR", std::nullopt}};
  const auto r = testsupport::runProgram(program, args, dir.path() / "run", env);
  ASSERT_EQ(r.status, 0) << r.err;

  std::size_t line = 0;
  std::istringstream answers(r.out);
  for (std::string answer; std::getline(answers, answer);) {
    if (answer.empty()) continue;
    const auto found = std::find_if(session.begin() + static_cast<std::ptrdiff_t>(line), session.end(),
                                    [&](const SessionLine& s) { return s.shown.count(withoutNumbers(answer)) > 0; });
    EXPECT_TRUE(found != session.end()) << "the README's session leaves out the answer\n" << answer;
    if (found != session.end()) line = static_cast<std::size_t>(found - session.begin());
  }
}

class ReadmeExample : public ::testing::TestWithParam<Example> {
 protected:
  void SetUp() override {
    if (!fs::exists(program_)) GTEST_SKIP() << "the quorvex program is not built: " << program_;
  }

  // The Finnhub calendars, empty.
  void serveFinnhub() {
    server_.on("/economic", HttpServer::Reply::json(R"({"economicCalendar": []})"));
    server_.on("/earnings", HttpServer::Reply::json(R"({"earningsCalendar": []})"));
    server_.on("/ipo", HttpServer::Reply::json(R"({"ipoCalendar": []})"));
  }

  // Yahoo Finance: the session hand-shake, a quote summary with an earnings date and two
  // reported quarters, and a chart of a few minute bars.
  void serveYahoo() {
    HttpServer::Reply cookie = HttpServer::Reply::text("");
    cookie.headers.emplace_back("Set-Cookie", "A3=d=session; Path=/");
    server_.on("/", cookie);
    server_.on("/v1/test/getcrumb", HttpServer::Reply::text("crumb-1"));
    server_.on("/v10/finance/quoteSummary/AAPL", HttpServer::Reply::json(R"({"quoteSummary":{"result":[{
      "calendarEvents":{"earnings":{"earningsDate":[1746010740],"earningsAverage":1.62,"earningsLow":1.5,
        "earningsHigh":1.67,"revenueAverage":94076168920,"revenueLow":89370000000,"revenueHigh":95903397000}},
      "earningsHistory":{"history":[
        {"epsActual":{"raw":1.53},"epsEstimate":{"raw":1.5},"epsDifference":{"raw":0.03},
         "surprisePercent":{"raw":0.02},"quarter":{"raw":1711843200}},
        {"epsActual":{"raw":1.4},"epsEstimate":{"raw":1.34},"epsDifference":{"raw":0.06},
         "surprisePercent":{"raw":0.044},"quarter":{"raw":1719705600}}]}}],"error":null}})"));
    hobkit::Value stamps = hobkit::Value::array(), close = hobkit::Value::array(), volume = hobkit::Value::array();
    const long long open = 1'765'549'800;  // a Friday, 09:30 New York time
    for (int i = 0; i < 30; ++i) {
      stamps.push_back(open + 60LL * i);
      close.push_back(190.0 + (i % 5) * 0.1);
      volume.push_back(1000 + 10 * i);
    }
    hobkit::Value quote = {{"open", close}, {"high", close}, {"low", close}, {"close", close}, {"volume", volume}};
    hobkit::Value result = {{"meta", {{"exchangeTimezoneName", "America/New_York"}, {"symbol", "AAPL"}}},
                            {"timestamp", stamps},
                            {"indicators", {{"quote", hobkit::Value::array({quote})}}}};
    server_.on("/v8/finance/chart/AAPL",
               HttpServer::Reply::json(hobkit::Value{{"chart", {{"result", hobkit::Value::array({result})}, {"error", nullptr}}}}.dump()));
  }

  testsupport::ScratchDir dir_;
  fs::path program_ = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  HttpServer server_;
};

TEST_P(ReadmeExample, RunsAsWrittenOnAFreshConsole) {
  const Example& e = GetParam();
  std::vector<std::string> args = {"--data-dir", (dir_.path() / "data").string()};
  for (const auto& line : e.before) args.insert(args.end(), {"-c", line});
  for (const auto& line : e.lines.empty() ? std::vector<std::string>{e.text} : e.lines) args.insert(args.end(), {"-c", line});

  testsupport::ProgramEnv env = {{"QUORVEX_DATA_DIR", std::nullopt}, {"TRADIER_TOKEN", std::nullopt},
                                 {"FINNHUB_KEY", std::nullopt},      {"HTTPS_PROXY", std::nullopt},
                                 {"NO_COLOR", std::nullopt}};
  if (e.service == Service::finnhub) {
    serveFinnhub();
    env.push_back({"FINNHUB_KEY", "readme"});
    env.push_back({"QUORVEX_FINNHUB_URL", server_.base()});
  } else if (e.service == Service::yahoo) {
    serveYahoo();
    env.push_back({"QUORVEX_YAHOO_URL", server_.base()});
    env.push_back({"QUORVEX_YAHOO_COOKIE_URL", server_.base()});
  }
  const auto r = testsupport::runProgram(program_, args, dir_.path() / "run", env);
  const std::string shown = r.err + r.out;
  const std::string context = "`" + e.text + "`:\n" + shown;

  static const std::regex errorLine("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} error ");
  if (e.fails.empty()) {
    EXPECT_EQ(r.status, 0) << context;
    EXPECT_FALSE(std::regex_search(r.err, errorLine)) << context;
    EXPECT_EQ(r.out.find("'error':"), std::string::npos) << context;
  } else {
    EXPECT_EQ(r.status, 1) << context;  // a line that fails fails the run
    EXPECT_NE(shown.find(e.fails), std::string::npos) << context;
  }
  for (const auto& text : e.shows) EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << context;
  for (const auto& text : e.hides) EXPECT_EQ(shown.find(text), std::string::npos) << text << " in " << context;
}

void PrintTo(const Example& e, std::ostream* os) { *os << "`" << e.text << "`"; }

std::string exampleName(const ::testing::TestParamInfo<Example>& info) {
  std::string name;
  for (char c : info.param.text) name += hobkit::text::isAsciiAlnum(c) ? c : '_';
  return fmt::format("{:02}_{}", info.index, name.substr(0, 40));
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(examples()), exampleName);

}  // namespace
