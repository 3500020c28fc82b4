#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class TintsetTest : public QuotesTest {};

TEST_F(TintsetTest, StoresTheStylePerClientAndAppliesIt) {
  EXPECT_TRUE(run("tintset bg:AnsiBlue").is_null());
  EXPECT_EQ(cache().get({"colors", "client-7"}), Value::parse(R"({"colors": {"toolbar": "bg:AnsiBlue"}})"));
  EXPECT_EQ(state().toolbarStyle(), "bg:AnsiBlue");
  run("tintset \"fg:#ff8800 BOLD\"");
  EXPECT_EQ(cache().get({"colors", "client-7"}), Value::parse(R"({"colors": {"toolbar": "fg:#ff8800 BOLD"}})"));
  EXPECT_EQ(state().toolbarStyle(), "fg:#ff8800 BOLD");
  EXPECT_TRUE(log.messages().empty());
}

// A style with a word the toolbar cannot draw is refused naming every such word; the stored and
// applied style stay as they were, and the line fails.
TEST_F(TintsetTest, AStyleWordItCannotDrawIsRefusedNamingIt) {
  run("tintset bg:green");
  const std::string use =
      "; the style was not changed. Use colours (red, ansiblue, brightred, #rrggbb, #rgb; bg: or fg: before one) "
      "and bold, italic, underline, blink, reverse, hidden";
  const std::pair<std::string, std::string> cases[] = {
      {"fg:notacolour", "[tintset] 'fg:notacolour' is no style word the toolbar can draw" + use},
      {"no-such-style", "[tintset] 'no-such-style' is no style word the toolbar can draw" + use},
      {"\"Solarized bg:#12 bold\"", "[tintset] 'Solarized', 'bg:#12' are no style words the toolbar can draw" + use},
      {"bg:", "[tintset] 'bg:' is no style word the toolbar can draw" + use},
  };
  for (const auto& [style, error] : cases) {
    SCOPED_TRACE(style);
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_TRUE(run("tintset " + style).is_null());
    EXPECT_EQ(log.messages(), std::vector<std::string>{error});
    EXPECT_EQ(messages(Level::error), std::vector<std::string>{error});
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
    EXPECT_EQ(cache().get({"colors", "client-7"})["colors"]["toolbar"], "bg:green");
    EXPECT_EQ(state().toolbarStyle(), "bg:green");
  }
}

TEST_F(TintsetTest, ClientsKeepSeparateEntriesAndAStyleSurvivesARestart) {
  auto options = [&](int clientId) {
    host::HostOptions o;
    o.commands = quorvex::cmds::programCommands();
    o.dataDir = th.dataDir();
    o.clientId = clientId;
    o.clock = host::Clock::fixed(defaultTestTime());
    o.broker = steppedBroker(o);
    return o;
  };
  run("tintset red");
  {
    // Another console, client 3, on the same data directory.
    host::Host other(options(3));
    other.run("tintset green");
  }
  cache().refresh();
  EXPECT_EQ(cache().get({"colors", "client-3"})["colors"]["toolbar"], "green");
  EXPECT_EQ(cache().get({"colors", "client-7"})["colors"]["toolbar"], "red");

  // Started again on the same data directory, each console finds its own style.
  host::Host again(options(7));
  EXPECT_EQ(again.state().toolbarStyle(), "red");
}

// The cache keeps texts as UTF-8: a style with bytes that are no UTF-8 is refused with the line,
// once, and nothing is stored or applied.
TEST_F(TintsetTest, AStyleThatIsNotUtf8IsRefusedAndNothingIsStored) {
  run("tintset bg:green");
  log.clear();
  const std::size_t failures = th->dispatch().d.failures();
  EXPECT_TRUE(run("tintset bg:\xff\x1b[2J").is_null());
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"Line is not valid UTF-8 (byte 0xFF at column 12)"});
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(cache().get({"colors", "client-7"})["colors"]["toolbar"], "bg:green");
  EXPECT_EQ(state().toolbarStyle(), "bg:green");
  EXPECT_EQ(th->dispatch().d.failures(), failures + 1);

  // Well-formed UTF-8 that names no colour is refused naming the word as typed.
  EXPECT_TRUE(run("tintset bg:gr\xc3\xbcn").is_null());
  EXPECT_TRUE(log.contains("[tintset] 'bg:gr\xc3\xbcn' is no style word the toolbar can draw"));
  EXPECT_EQ(cache().get({"colors", "client-7"})["colors"]["toolbar"], "bg:green");
}

// The quote list is drawn in the style tintset chose: each row between the style's escape
// sequence and the reset, clipped to its width first. Without colour (NO_COLOR at the console),
// and for a style that names nothing the terminal shows, the rows are plain.
TEST_F(TintsetTest, TheQuoteListIsDrawnInTheStyle) {
  run("add AAPL");
  const std::pair<std::string, std::string> cases[] = {
      {"bg:AnsiBlue", "\033[44m"},
      {"\"fg:ansibrightred bold\"", "\033[91;1m"},
      {"red", "\033[31m"},
      {"\"bg:#08f fg:ansiwhite underline\"", "\033[48;2;0;136;255;97;4m"},
      {"fg:#FF8800", "\033[38;2;255;136;0m"},
  };
  for (const auto& [style, sequence] : cases) {
    SCOPED_TRACE(style);
    run("tintset " + style);
    const std::string plain = host::quoteListLines(state(), 200).at(0);
    ASSERT_TRUE(plain.starts_with(":0   AAPL")) << plain;
    const auto lines = host::quoteListLines(state(), 200, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], sequence.empty() ? plain : sequence + plain + "\033[0m");
    EXPECT_EQ(host::quoteListLines(state(), 200, false).at(0), plain);
  }
  run("tintset bg:ansiblue");
  EXPECT_EQ(host::quoteListLines(state(), 10, true).at(0), "\033[44m:0   AAPL\033[0m");  // a narrow row too

  // A style kept from before words were checked draws what it can; one that names nothing
  // leaves the rows plain.
  const std::string plain = host::quoteListLines(state(), 200).at(0);
  state().updateToolbarStyle("Solarized bg:#12 bold");
  EXPECT_EQ(host::quoteListLines(state(), 200, true).at(0), "\033[1m" + plain + "\033[0m");
  state().updateToolbarStyle("no-such-style");
  EXPECT_EQ(host::quoteListLines(state(), 200, true).at(0), plain);
}

TEST_F(TintsetTest, AMissingStyleIsRefused) {
  EXPECT_TRUE(run("tintset").is_null());
  EXPECT_EQ(messages(Level::error).size(), 1u);
  EXPECT_TRUE(cache().get({"colors", "client-7"}).is_null());
}

}  // namespace
}  // namespace quorvex::test
