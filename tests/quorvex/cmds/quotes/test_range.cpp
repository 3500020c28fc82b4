// range on a test host: stand-ins for `chain` and `add` hand over a staged chain and staged
// quote records (from the `fast` fixture); the strikes file is written in a scratch working
// directory, and the price wait polls without pausing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/orders/fast_fixture.hpp"
#include "quorvex/cmds/quotes/range.hpp"
#include "support/scratch_dir.hpp"
#include "support/common.hpp"

namespace quorvex::test {
namespace {

namespace fs = std::filesystem;
using cmds::quotes::IOpOptionChainRange;

using testsupport::kNaN;
using testsupport::kInf;

// Makes a scratch directory the working directory while it lives, and puts the old one back.
class WorkInScratch {
 public:
  WorkInScratch() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~WorkInScratch() { fs::current_path(old_); }
  const fs::path& path() const { return dir_.path(); }

 private:
  testsupport::ScratchDir dir_;
  fs::path old_;
};

class RangeTest : public FastTest {
 protected:
  RangeTest() : oldPause_(IOpOptionChainRange::pricePollPause) {
    IOpOptionChainRange::pricePollPause = std::chrono::milliseconds{0};
  }
  ~RangeTest() override { IOpOptionChainRange::pricePollPause = oldPause_; }

  Value range(const std::string& args) { return th->wait(d_->runop("range " + args)); }

  // The strikes file of `root` in the working directory, absent when there is none.
  std::optional<std::string> strikesFile(const std::string& root) {
    const fs::path p = cwd.path() / ("strikes-" + root + ".txt");
    if (!fs::exists(p)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> filesInWorkDir() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(cwd.path())) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> gotLines() { return messagesStarting(Level::info, "Got: "); }

  // SPY priced at 100 with one expiration two days ahead (today is Wednesday 10 April 2024).
  void stageSpy(const std::vector<double>& strikes, double last = 100.0, double close = kNaN) {
    stage.chain = chainOf("SPY", {{"20240412", strikes}});
    stageUnderlying("SPY", last, close);
  }

  WorkInScratch cwd;

 private:
  std::chrono::milliseconds oldPause_;
};

TEST_F(RangeTest, IsRegisteredUnderQuotes) {
  const auto* cls = cmds::CMD_TABLE().at("quotes").find("range");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ((*cls)->name, "IOpOptionChainRange");
  EXPECT_EQ((*cls)->names, std::vector<std::string>{"range"});
  EXPECT_EQ(cmds::firstHelpLine((*cls)->help),
            "Print OCC option symbols for an underlying with specified strike width range.");
}

// The whole run: add with the symbol quoted, chain with it bare, the log lines in order, and
// the file of puts and calls strictly inside the bounds, put first, in the chain's order.
TEST_F(RangeTest, WritesThePutAndCallOfEveryStrictlyInsideStrike) {
  stageSpy({85, 90, 95, 100, 105, 110, 115});
  EXPECT_TRUE(range("spy 10").is_null());

  EXPECT_EQ(stage.addCalls, std::vector<std::string>{"SPY"});
  EXPECT_EQ(stage.chainCalls, std::vector<std::string>{"SPY"});
  const std::vector<std::string> names = {"SPY240412P00095000", "SPY240412C00095000", "SPY240412P00100000",
                                          "SPY240412C00100000", "SPY240412P00105000", "SPY240412C00105000"};
  EXPECT_EQ(strikesFile("SPY"), "SPY240412P00095000\nSPY240412C00095000\nSPY240412P00100000\n"
                                "SPY240412C00100000\nSPY240412P00105000\nSPY240412C00105000\n");
  std::vector<std::string> info = {
      "[SPY :: 10.0] Providing option chain range between [90.0, 110.0] using current price 100.00",
      "[20240412] Using date as basis for strike generation..."};
  for (const auto& n : names) info.push_back("Got: " + n);
  info.push_back("[SPY :: 10.0] Saved strikes to: strikes-SPY.txt");
  EXPECT_EQ(log.messages(Level::info), info);
  EXPECT_TRUE(log.messages(Level::warning).empty());
  EXPECT_TRUE(log.messages(Level::error).empty());
}

// A symbol with a blank reaches `add` as one word; the file is replaced at the next run.
TEST_F(RangeTest, QuotesTheSymbolForAddAndReplacesTheFile) {
  stage.chain = chainOf("BRK B", {{"20240412", {400, 402, 405}}});
  stageUnderlying("BRK B", 402);
  std::ofstream(cwd.path() / "strikes-BRK B.txt") << "old line 1\nold line 2\nold line 3\nold line 4\nold\n";
  range("\"brk b\" 1");
  EXPECT_EQ(stage.addCalls, std::vector<std::string>{"BRK B"});
  const std::vector<std::string> got = gotLines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(strikesFile("BRK B"), got[0].substr(5) + "\n" + got[1].substr(5) + "\n");
}

// A range that selects no strike answers nothing: a width that holds none of the expiration's
// strikes (narrower than the gap to the nearest, or between two of them), or a chain with no
// expiration from today on. The line fails naming the width and the price, and the file an
// earlier run wrote is kept byte for byte; nothing is written where there was none.
TEST_F(RangeTest, ARangeThatSelectsNoStrikeFailsAndKeepsTheFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<double>>> listed;
    double last;
    const char* width;
    std::string says;
  };
  const std::string kept = "; no strikes written, strikes-SPY.txt kept as it was";
  const Case cases[] = {
      {"narrower than the gap", {{"20240412", {95, 100, 105}}}, 100.5, "0.001",
       "[SPY] No strike of the 20240412 expiration lies within 0.001 of the price 100.50" + kept},
      {"between two strikes", {{"20240412", {95, 100, 105}}}, 102.5, "0.25",
       "[SPY] No strike of the 20240412 expiration lies within 0.25 of the price 102.50" + kept},
      {"an expiration without strikes", {{"20240412", {}}}, 100, "10",
       "[SPY] No strike of the 20240412 expiration lies within 10.0 of the price 100.00" + kept},
      {"every expiration past", {{"20240408", {100}}, {"20240409", {100}}}, 100, "10",
       "[SPY] The option chain lists no expiration from 20240410 on" + kept},
      {"no expirations", {}, 100, "10", "[SPY] The option chain lists no expiration from 20240410 on" + kept},
  };
  const std::string old = "SPY240412P00095000\nSPY240412C00095000\n";
  for (const bool oldFile : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (oldFile ? ", over an old file" : ", no file"));
      resetStage();
      fs::remove(cwd.path() / "strikes-SPY.txt");
      if (oldFile) std::ofstream(cwd.path() / "strikes-SPY.txt", std::ios::binary) << old;
      Value entry = Value::object();
      for (const auto& [exp, strikes] : c.listed) entry[exp] = strikes;
      stage.chain = Value::object({{"SPY", entry}});
      stageUnderlying("SPY", c.last);
      const std::size_t failures = d_->failures();
      range(std::string("SPY ") + c.width);
      EXPECT_EQ(d_->failures(), failures + 1);
      EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{c.says});
      EXPECT_TRUE(gotLines().empty());
      EXPECT_FALSE(log.contains("Saved strikes to"));
      if (oldFile)
        EXPECT_EQ(strikesFile("SPY"), old);
      else
        EXPECT_TRUE(filesInWorkDir().empty());
    }
  }
}

// A rename word gives the root of the names and of the file; the log lines keep the symbol.
TEST_F(RangeTest, RenameWordGivesTheRoot) {
  stage.chain = chainOf("SPX", {{"20240411", {5150, 5160, 5200}}});
  stageUnderlying("SPX", kNaN, 5155);
  range("SPX 20 spxw");
  EXPECT_EQ(strikesFile("SPXW"), "SPXW240411P05150000\nSPXW240411C05150000\nSPXW240411P05160000\n"
                                 "SPXW240411C05160000\n");
  EXPECT_FALSE(strikesFile("SPX"));
  EXPECT_TRUE(log.contains("[SPX :: 20.0] Providing option chain range between [5135.0, 5175.0] using current price "
                           "5,155.00"));
  EXPECT_TRUE(log.contains("[SPX :: 20.0] Saved strikes to: strikes-SPXW.txt"));
  EXPECT_EQ(stage.chainCalls, std::vector<std::string>{"SPX"});
}

// Which expiration is the basis: the first (in date order) that is not before today; an
// expiration dated today counts all day.
TEST_F(RangeTest, TheFirstExpirationNotInThePastIsTheBasis) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<double>>> listed;  // in the chain's order
    const char* file;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"today counts", {{"20240410", {100}}, {"20240412", {99}}}, "SPY240410P00100000\nSPY240410C00100000\n", {}},
      {"yesterday is skipped",
       {{"20240409", {100}}, {"20240411", {101}}, {"20240412", {99}}},
       "SPY240411P00101000\nSPY240411C00101000\n",
       {"[20240409] Skipping date because it's in the past..."}},
      {"listed out of order",
       {{"20240419", {98}}, {"20240412", {99}}, {"20240405", {100}}, {"20240411", {101}}},
       "SPY240411P00101000\nSPY240411C00101000\n",
       {"[20240405] Skipping date because it's in the past..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetStage();
    Value entry = Value::object();
    for (const auto& [exp, strikes] : c.listed) entry[exp] = strikes;
    stage.chain = Value::object({{"SPY", entry}});
    stageUnderlying("SPY", 100);
    range("SPY 2.5");
    EXPECT_EQ(strikesFile("SPY"), c.file);
    EXPECT_EQ(log.messages(Level::warning), c.skipped);
    EXPECT_TRUE(log.contains("[SPY :: 2.5] Saved strikes to: strikes-SPY.txt"));
  }
}

// The strike digits of a name: times 1000 in at least eight digits, rounded to the nearest
// thousandth (8.03 is 8029.999... thousandths as a double), longer numbers in full.
TEST_F(RangeTest, StrikeDigits) {
  struct Case {
    double price, width, strike;
    const char* put;
    const char* call;
  };
  const Case cases[] = {
      {500, 1, 500, "SPY240412P00500000", "SPY240412C00500000"},
      {1.5, 0.5, 1.5, "SPY240412P00001500", "SPY240412C00001500"},
      {150000, 10, 150000, "SPY240412P150000000", "SPY240412C150000000"},
      {8, 0.5, 8.03, "SPY240412P00008030", "SPY240412C00008030"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strike);
    resetStage();
    stageSpy({c.strike}, c.price);
    range(fmt::format("SPY {}", c.width));
    EXPECT_EQ(strikesFile("SPY"), std::string(c.put) + "\n" + c.call + "\n");
  }
}

// Strikes equal to a bound are left out: a width of 5 around 100 keeps 100 alone.
TEST_F(RangeTest, BoundsAreStrict) {
  stageSpy({95, 100, 105});
  range("SPY 5");
  EXPECT_EQ(strikesFile("SPY"), "SPY240412P00100000\nSPY240412C00100000\n");
  EXPECT_EQ(gotLines().size(), 2u);
  EXPECT_TRUE(log.contains("[SPY :: 5.0] Saved strikes to: strikes-SPY.txt"));
}

// A word that names nothing (a width of 0 or less holds no strike; a word after the rename word)
// refuses the line naming it, before anything runs: no quote added, no chain read, and the
// strikes file keeps what it held.
TEST_F(RangeTest, AWordThatNamesNothingIsRefusedAndTheFileKeepsItsLines) {
  struct Case {
    const char* words;
    const char* named;  // in the one error line
    const char* file;   // the strikes file the line would have written
  };
  const Case cases[] = {
      {"SPY -10", "width: '-10' rejected", "SPY"},
      {"SPY -0", "width: '-0' rejected", "SPY"},
      {"SPY 0", "width: '0' rejected", "SPY"},
      {"SPY -0.5 SPYX", "width: '-0.5' rejected", "SPYX"},
      {"SPY 10 SPYX EXTRA", "'EXTRA' after 'SPYX' names nothing", "SPYX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    resetStage();
    stageSpy({95, 100, 105});
    const fs::path file = cwd.path() / (std::string("strikes-") + c.file + ".txt");
    std::ofstream(file) << "SPY240412P00100000\nold\n";
    log.clear();
    const std::size_t failures = d_->failures();
    range(c.words);
    EXPECT_EQ(d_->failures(), failures + 1);
    const auto errors = log.messages(Level::error);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_NE(errors[0].find(c.named), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].rfind("[range] ", 0), 0u) << errors[0];
    EXPECT_EQ(strikesFile(c.file), "SPY240412P00100000\nold\n");
    EXPECT_TRUE(stage.addCalls.empty());
    EXPECT_TRUE(stage.chainCalls.empty());
  }
}

// The price: last as soon as it is known, close while last is not (or is not finite); a waiting
// line per poll while neither is known.
TEST_F(RangeTest, PriceComesFromLastElseClose) {
  struct Case {
    double last, close;
    const char* price;
  };
  const Case cases[] = {{101, kNaN, "101.00"}, {kNaN, 99, "99.00"}, {101, 99, "101.00"}, {kInf, 99, "99.00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    resetStage();
    stageSpy({100}, c.last, c.close);
    range("SPY 5");
    EXPECT_TRUE(log.contains(fmt::format("using current price {}", c.price)));
    EXPECT_TRUE(messagesStarting(Level::info, "[SPY] Waiting").empty());
    EXPECT_TRUE(strikesFile("SPY"));
  }
}

TEST_F(RangeTest, WaitsForAPriceThatArrives) {
  auto spy = stageUnderlying("SPY", kNaN, kNaN);
  stage.chain = chainOf("SPY", {{"20240412", {100, 104}}});
  // Beside the run on the loop: the price arrives once three waiting lines are out (bounded
  // turns, so a run that ends early leaves nothing spinning).
  boost::asio::co_spawn(
      th->io(),
      [&]() -> boost::asio::awaitable<void> {
        for (int turn = 0; turn < 1000; ++turn) {
          if (messagesStarting(Level::info, "[SPY] Waiting for price to populate...").size() >= 3) {
            spy->ticker->last = 102;
            co_return;
          }
          co_await boost::asio::post(boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  range("SPY 3");
  const auto waited = messagesStarting(Level::info, "[SPY] Waiting for price to populate...").size();
  EXPECT_GE(waited, 3u);
  EXPECT_LT(waited, static_cast<std::size_t>(IOpOptionChainRange::kPricePolls));
  EXPECT_TRUE(log.contains("[SPY :: 3.0] Providing option chain range between [99.0, 105.0] using current price 102.00"));
  EXPECT_EQ(strikesFile("SPY"), "SPY240412P00100000\nSPY240412C00100000\nSPY240412P00104000\nSPY240412C00104000\n");
}

// A quote that never gets a price ends the run after the bound: one error naming the symbol,
// no file, nothing raised.
TEST_F(RangeTest, PriceWaitIsBounded) {
  stageSpy({100}, kNaN, kNaN);
  EXPECT_TRUE(range("SPY 5").is_null());
  EXPECT_EQ(messagesStarting(Level::info, "[SPY] Waiting for price to populate...").size(),
            static_cast<std::size_t>(IOpOptionChainRange::kPricePolls));
  const auto errors = log.messages(Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "[SPY] No price after waiting 10 seconds (last and close still unknown); no strikes written");
  EXPECT_TRUE(log.messages(Level::exception).empty());
  EXPECT_TRUE(filesInWorkDir().empty());
}

// A root that is no plain file name (a future's "/ES", a rename word with a separator or "..")
// is refused before anything runs; nothing is written anywhere.
TEST_F(RangeTest, RootThatIsNoPlainFileNameIsRefused) {
  struct Case {
    const char* args;
    const char* root;
  };
  const Case cases[] = {
      {"/ES 5", "/ES"}, {"SPY 5 ../up", "../UP"}, {"SPY 5 sub/dir", "SUB/DIR"}, {"SPY 5 a\\b", "A\\B"}, {"SPY 5 ..", ".."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    resetStage();
    stageSpy({100});
    EXPECT_TRUE(range(c.args).is_null());
    const auto errors = log.messages(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(fmt::format("Cannot write strikes-{}.txt", c.root)), std::string::npos) << errors[0];
    EXPECT_TRUE(stage.addCalls.empty());
    EXPECT_TRUE(stage.chainCalls.empty());
    EXPECT_TRUE(filesInWorkDir().empty());
  }
  EXPECT_FALSE(fs::exists(cwd.path().parent_path() / "strikes-UP.txt"));
}

// The strikes file is replaced whole or not at all. A write that fails (the process's file-size
// limit, met as a full disk is, with SIGXFSZ ignored as the console ignores it; a folder in the
// file's place) leaves the old file byte for byte and nothing beside it, and fails the line with
// one error line naming the system's cause.
TEST_F(RangeTest, AFailedWriteKeepsTheOldFileWholeAndSaysWhy) {
  struct Case {
    const char* name;
    bool folder;
    const char* cause;
  };
  const Case cases[] = {{"the file-size limit", false, "File too large"}, {"a folder", true, "Is a directory"}};
  const fs::path file = cwd.path() / "strikes-SPY.txt";
  const std::string old = "SPY240412P00095000\nSPY240412C00095000\n";
  std::vector<double> strikes;
  for (int s = 1; s < 200; ++s) strikes.push_back(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetStage();
    stageSpy(strikes);
    fs::remove_all(file);
    if (c.folder) {
      fs::create_directory(file);
      std::ofstream(file / "kept") << old;
    } else {
      std::ofstream(file, std::ios::binary) << old;
    }
    const std::size_t failuresBefore = d_->failures();
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (!c.folder) {
      struct rlimit small = saved;
      small.rlim_cur = 1024;  // the list is about 7 KiB
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    const Value answer = range("SPY 1000");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(answer.is_null());
    EXPECT_EQ(d_->failures() - failuresBefore, 1u);
    EXPECT_EQ(log.messages(Level::error),
              std::vector<std::string>{fmt::format("[SPY] Cannot write strikes to strikes-SPY.txt: {}", c.cause)});
    EXPECT_TRUE(log.messages(Level::exception).empty());
    EXPECT_FALSE(log.contains("Saved strikes"));
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(file));
      EXPECT_EQ(testsupport::slurp(file / "kept"), old);
      EXPECT_EQ(filesInWorkDir(), (std::vector<std::string>{"strikes-SPY.txt", "kept"}));
    } else {
      EXPECT_EQ(strikesFile("SPY"), old);
      EXPECT_EQ(filesInWorkDir(), std::vector<std::string>{"strikes-SPY.txt"});  // no temporary file left
    }
  }
}

// A future's options with a plain root given as rename word.
TEST_F(RangeTest, FutureWithPlainRoot) {
  stage.chain = chainOf("/ES", {{"20240412", {5200, 5210.5, 5250}}});
  stageUnderlying("/ES", 5205);
  range("/ES 10 ES");
  EXPECT_EQ(strikesFile("ES"), "ES240412P05200000\nES240412C05200000\nES240412P05210500\nES240412C05210500\n");
}

// What ends the run before the file: no chain (an unknown symbol), no entry for the symbol, no
// live quote, a basis expiration that is no date, a strike that is no number. Each is one
// failure line of the dispatcher and no file.
TEST_F(RangeTest, FailuresEndTheRunWithoutAFile) {
  struct Case {
    const char* name;
    Value chain;
    bool quoted;
    const char* text;
  };
  const Case cases[] = {
      {"no chain", Value(), true, "[SPY] The option chain holds no entry for SPY; no strikes written"},
      {"other symbol", chainOf("QQQ", {{"20240412", {100}}}), true,
       "[SPY] The option chain holds no entry for SPY; no strikes written"},
      {"not a mapping", Value::object({{"SPY", Value::array({1, 2})}}), true,
       "[SPY] The option chain's entry is not a mapping of expirations; no strikes written"},
      {"no live quote", chainOf("SPY", {{"20240412", {100}}}), false,
       "[SPY] No live quote under SPY; no strikes written"},
      {"no date", Value::object({{"SPY", Value::object({{"soon", Value::array({100})}})}}), true,
       "[SPY] The option chain's expiration 'soon' is not a date of eight digits (YYYYMMDD)"},
      {"strike text", Value::object({{"SPY", Value::object({{"20240412", Value::array({"100"})}})}}), true,
       "[SPY] The option chain lists a strike that is not a number for 20240412: 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetStage();
    stage.chain = c.chain;
    if (c.quoted) stageUnderlying("SPY", 100);
    EXPECT_TRUE(range("SPY 5").is_null());
    EXPECT_TRUE(log.contains(c.text)) << fmt::format("{}", fmt::join(log.messages(Level::exception), " | "));
    EXPECT_FALSE(log.contains("Saved strikes"));
    EXPECT_TRUE(filesInWorkDir().empty());
  }
}

// On the simulated market: SPY's first expiration from today, every strike within 5 of the
// live price, put then call.
TEST_F(RangeTest, SimulatedMarketSpy) {
  th.sim().step();
  Value chain = run("chain SPY");
  ASSERT_TRUE(chain.is_object());
  EXPECT_TRUE(run("range SPY 5").is_null());
  auto spy = state().quoteState.get("SPY");
  ASSERT_NE(spy, nullptr);
  const double price = std::isfinite(spy->last()) ? spy->last() : spy->close();
  ASSERT_TRUE(std::isfinite(price));

  std::string basis;
  for (const auto& [exp, strikes] : chain["SPY"].items())
    if (exp >= "20240410") {
      basis = exp;
      break;
    }
  ASSERT_FALSE(basis.empty());
  std::string want;
  for (const auto& k : chain["SPY"][basis]) {
    const double strike = k.get<double>();
    if (price - 5 < strike && strike < price + 5)
      want += host::compactOptionSymbol("SPY", basis, "P", strike) + "\n" +
              host::compactOptionSymbol("SPY", basis, "C", strike) + "\n";
  }
  EXPECT_NE(want, "");
  EXPECT_EQ(strikesFile("SPY"), want);
  EXPECT_TRUE(log.contains("[SPY :: 5.0] Saved strikes to: strikes-SPY.txt"));
  EXPECT_TRUE(log.messages(Level::error).empty());
}

// A future typed in its continuous form is quoted under its month's key; with a plain root the
// run finds that quote and writes its strikes.
TEST_F(RangeTest, SimulatedMarketFutureUnderAPlainRoot) {
  th.sim().step();
  EXPECT_TRUE(run("range /ES 20 ES").is_null());
  EXPECT_TRUE(log.messages(Level::error).empty());
  const auto text = strikesFile("ES");
  ASSERT_TRUE(text);
  ASSERT_GT(text->size(), 1u);
  std::istringstream lines(*text);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_EQ(line.rfind("ES2404", 0), 0u) << line;
  EXPECT_EQ(n % 2, 0u);
  EXPECT_TRUE(log.contains("[/ES :: 20.0] Saved strikes to: strikes-ES.txt"));
}

}  // namespace
}  // namespace quorvex::test
