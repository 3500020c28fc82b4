/*
 * Tests the Frame table from building and editing through sorting, joining, grouping and
 * resampling to its printed text. Null and NaN both count as missing, and test after test checks
 * what that means for a sum, a sort or a group key. Printed tables are compared as whole strings,
 * so widths, alignment and the final line end count. Grouping and resampling name their results
 * with col2(), and the print tests show how such names become two header lines. The locale and the
 * print output are shared by the whole process, so the tests that change them set them back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <date/tz.h>

#include "hobkit/frame.hpp"
#include "hobkit/text.hpp"
#include "support/utc.hpp"
#include "support/common.hpp"

using hobkit::Value;
using hobkit::frame::Frame;

// The columns are the union of the keys, in the order in which the records first show them: the
// first record gives b and a, the second adds c. A record that lacks a key gets null there. An
// element that isn't an object is refused.
TEST(Frame, ColumnsFollowTheKeysInFirstSeenOrder) {
  auto f = Frame::fromRecords(Value::parse(R"([{"b": 1, "a": "x"}, {"a": "y", "c": true}])"));
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_TRUE(f.at(0, "c").is_null());
  EXPECT_TRUE(f.at(1, "b").is_null());
  EXPECT_EQ(f.record(1), Value::parse(R"({"b": null, "a": "y", "c": true})"));
  EXPECT_THROW(Frame::fromRecords(Value::parse(R"([1, 2])")), std::invalid_argument);
  EXPECT_THROW(f.at(0, "nope"), std::out_of_range);
}

// Texts stand to the left and numbers to the right, and thousands are grouped. NaN prints as "nan"
// while null prints as blank. The price column shares the decimals its neediest cell wants, so
// 5012.5 becomes 5,012.50 beside 187.25.
TEST(Frame, RendersAlignedColumnsWithGroupedNumbers) {
  Frame f;
  f.addRow({{"Symbol", "AAPL"}, {"Qty", 1500}, {"Price", 187.25}});
  f.addRow({{"Symbol", "BRK B"}, {"Qty", -20}, {"Price", std::numeric_limits<double>::quiet_NaN()}});
  f.addRow({{"Symbol", "SPX"}, {"Qty", nullptr}, {"Price", 5012.5}});
  EXPECT_EQ(f.render(),
            "   Symbol    Qty     Price\n"
            "0  AAPL    1,500    187.25\n"
            "1  BRK B     -20       nan\n"
            "2  SPX            5,012.50\n");
}

// Text cells take the columns a terminal gives them, under any locale of the process: a wide
// character two, a combining mark none, a precomposed accent one, a joined emoji sequence the
// two of its one cell. Each column's cells and its name line up, the rows end where they should.
TEST(Frame, TextColumnsLineUpByTheColumnsATerminalShows) {
  struct Case {
    const char* what;
    std::string text;  // four columns on a terminal
  };
  const Case cases[] = {
      {"ASCII", "ABCD"},
      {"wide", "\u682a\u5f0f"},                                   // 株式
      {"combining", "Mu\u0308ll"},                                 // u and U+0308
      {"precomposed", "M\u00fcll"},                                // ü
      {"emoji", "\U0001F680\U0001F680"},                           // 🚀🚀
      {"joined emoji", "\U0001F469\u200d\U0001F4BBxy"},           // woman, joiner, laptop
  };
  // Copied into a string at once, because the text setlocale returns may be overwritten by the
  // next call. The copy is what restores the locale at the end.
  const std::string was = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    // Needs the C.UTF-8 locale to be installed; setlocale returns null for one it can't set, and
    // the rows would then be tested under the wrong locale.
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
    Frame f;
    for (const auto& c : cases) f.addRow({{"Name", c.text}, {"Qty", 7}});
    std::istringstream lines(f.render());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "   Name  Qty");
    for (std::size_t r = 0; r < std::size(cases); ++r) {
      SCOPED_TRACE(cases[r].what);
      ASSERT_TRUE(std::getline(lines, line));
      // One digit of row number, two spaces, the four-column text, two spaces and the 7
      // right-aligned under the three letters of Qty. The padding has to be the same for each
      // text, however many bytes it takes.
      EXPECT_EQ(line, std::to_string(r) + "  " + cases[r].text + "    7");
      // Counts terminal columns and not bytes: 1 + 2 + 4 + 2 + 3 = 12 for each row, although the
      // rows differ in byte length.
      EXPECT_EQ(hobkit::text::columns(line), 12u);
    }
  }
  std::setlocale(LC_CTYPE, was.c_str());
}

// Text the console did not make, in a title, a column's name, a label or a text cell, is written
// out (controls, line ends and tabs of a cell as "\x1b", "\x0a", "\u202e"), and its column is as
// wide as the written-out form, so the columns still line up.
TEST(Frame, ControlsInTextAreWrittenOutAndTheColumnsCountTheirWrittenOutForm) {
  Frame f;
  f.addRow({{"Name", "x\x1b]2;T\x07"}, {"Qty", 7}});
  // The literal is split because a hex escape takes in all hex digits that follow: "\x9b1" would
  // be one escape. The bytes c2 9b are U+009B in UTF-8, and this value is the row's label, so
  // labels are covered too.
  f.addRow({{"Name", "a\nb\tc"}, {"Qty", 8}}, Value("\xc2\x9b" "1"));
  // The split before "bc" has the same reason, as b and c are hex digits. The new key adds a third
  // column, which stays blank in the two rows before.
  f.addRow({{"Name", "a\xe2\x80\xae" "bc"}, {"Qty", 9}, {"\x1b[2J", "z"}});
  EXPECT_EQ(hobkit::frame::renderFrame(f, "Positions for \x1b]2;T\x07"),
            "Positions for \\x1b]2;T\\x07\n"
            "         Name           Qty  \\x1b[2J\n"
            "0        x\\x1b]2;T\\x07    7\n"
            "\\u009b1  a\\x0ab\\x09c      8\n"
            "2        a\\u202ebc        9  z\n");
}

TEST(Frame, FormatsIndexLabelsSortingAndEmptyTables) {
  Frame f;
  f.addRow({{"name", "b"}, {"pnl", 10.0}});
  f.addRow({{"name", "a"}, {"pnl", nullptr}});
  f.addRow({{"name", "c"}, {"pnl", -2.5}});
  f.setFormat("pnl", ",.2f");
  f.sortBy("pnl");  // nulls last, labels travel with their rows
  EXPECT_EQ(f.column("name"), (std::vector<Value>{"c", "b", "a"}));
  // The row with -2.5 was added third and so has label 2; it still has it after moving to the top.
  EXPECT_EQ(f.label(0), 2);
  // The row gives no name, so that cell prints blank, and its text label widens the index column
  // to five.
  f.addRowSafe("Total", {{"pnl", 7.5}});
  EXPECT_EQ(f.render(),
            "       name    pnl\n"
            "2      c     -2.50\n"
            "0      b     10.00\n"
            "1      a\n"
            "Total         7.50\n");
  f.showIndex(false);
  // Compares just the header. Name is four wide, and pnl is right-aligned over the five characters
  // of "-2.50", which makes 4 + 2 + 5 = 11 characters.
  EXPECT_EQ(f.render().substr(0, 11), "name    pnl");
  // A table without rows prints this one line whether or not it has columns.
  EXPECT_EQ(Frame().render(), "(no rows)\n");
  EXPECT_EQ(Frame(std::vector<std::string>{"a"}).render(), "(no rows)\n");
}

// Descending order is not the ascending result read backwards. The missing cells b, d and e stay
// at the end in both directions and in their original order. The integer 2 is compared by value
// and lands between 1.0 and 3.0.
TEST(Frame, SortingPutsUnknownValuesLastInEitherDirection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto names = [](const Frame& f) {
    std::vector<std::string> out;
    for (const auto& v : f.column("k")) out.push_back(v.get<std::string>());
    return out;
  };
  Frame f;
  for (auto [k, v] : std::initializer_list<std::pair<const char*, Value>>{
           {"a", 3.0}, {"b", nan}, {"c", 1.0}, {"d", nullptr}, {"e", nan}, {"f", 2}, {"g", -1.5}})
    f.addRow({{"k", k}, {"v", v}});
  f.sortBy("v");
  EXPECT_EQ(names(f), (std::vector<std::string>{"g", "c", "f", "a", "b", "d", "e"}));
  f.sortBy("v", false);
  EXPECT_EQ(names(f), (std::vector<std::string>{"a", "f", "c", "g", "b", "d", "e"}));
}

TEST(Frame, PrintGoesToTheCaptureOrTheOutput) {
  Frame f = Frame::fromRecords(Value::parse(R"([{"Category": "utilities", "Commands": 3}])"));
  {
    // While this object lives, printFrame() hands the table and its text to it. The inner block
    // ends its life before the output function is tested.
    hobkit::frame::Capture cap;
    hobkit::frame::printFrame(f, "Commands per Category");
    ASSERT_EQ(cap.titles(), std::vector<std::string>{"Commands per Category"});
    EXPECT_EQ(cap.tables()[0].frame.at(0, "Commands"), 3);
    EXPECT_EQ(cap.tables()[0].text, "Commands per Category\n   Category   Commands\n0  utilities         3\n");
  }
  std::string seen;
  // The function holds a reference to the local string seen, so it must not stay installed after
  // this test.
  hobkit::frame::setOutput([&](std::string_view t) { seen += t; });
  hobkit::frame::printFrame(f, "T");
  // An empty function takes the test's own one out again. Otherwise a later print would write into
  // a string that no longer exists.
  hobkit::frame::setOutput({});
  EXPECT_EQ(seen.substr(0, 2), "T\n");
}

namespace {

using hobkit::frame::Agg;
using hobkit::frame::col2;
using hobkit::frame::isMissing;
using hobkit::frame::NamedAgg;

using testsupport::kNaN;

// Builds a table whose single column is named "x", the name the tests below ask for. The labels
// are the default row numbers.
Frame oneColumn(std::vector<Value> cells) {
  Frame f;
  f.setColumn("x", std::move(cells));
  return f;
}

// Turns cells into their printed text, which lets tests compare null cells as "" and tell "500.0"
// from "500".
std::vector<std::string> texts(const std::vector<Value>& cells) {
  std::vector<std::string> out;
  for (const auto& v : cells) out.push_back(hobkit::frame::cellText(v));
  return out;
}

}  // namespace

// Separates position from label: take() and filter() pick by position, and each row carries its
// label along. Default labels are the original row numbers, so {3, 1} shows both the order asked
// for and where the rows came from.
TEST(FrameRows, TakeFilterAndLabelsKeepRowsWithTheirLabels) {
  Frame f = Frame::fromRecords(Value::parse(R"([{"k": "a"}, {"k": "b"}, {"k": "c"}, {"k": "d"}])"));
  f.setFormat("k", ">3");
  Frame t = f.take({3, 1});
  EXPECT_EQ(t.column("k"), (std::vector<Value>{"d", "b"}));
  EXPECT_EQ(t.labels(), (std::vector<Value>{3, 1}));
  EXPECT_THROW(f.take({4}), std::out_of_range);
  Frame odd = f.filter([](std::size_t r) { return r % 2 == 1; });
  EXPECT_EQ(odd.column("k"), (std::vector<Value>{"b", "d"}));
  EXPECT_EQ(odd.labels(), (std::vector<Value>{1, 3}));
  // rowOf() goes from label to position. After filtering, label 3 sits at row 1, and the absent
  // label 0 gives size(), here 2, which callers must test for before using it as a row.
  EXPECT_EQ(odd.rowOf(3), 1u);
  EXPECT_EQ(odd.rowOf(0), 2u);  // none: size()
  odd.resetLabels();
  EXPECT_EQ(odd.labels(), (std::vector<Value>{0, 1}));

  f.setLabels({"w", "x", "x", "z"});
  EXPECT_EQ(f.rowOf("x"), 1u);  // the first with it
  EXPECT_THROW(f.setLabels({"only one"}), std::invalid_argument);
  EXPECT_EQ(f.label(3), "z");  // a refused call changes nothing
  EXPECT_TRUE(f.filter([](std::size_t) { return false; }).empty());
  // A filter that keeps no row still keeps the columns, so code that reads columns by name works
  // on an empty result.
  EXPECT_EQ(f.filter([](std::size_t) { return false; }).columns(), f.columns());
}

TEST(FrameColumns, SetRenameDropAndSelect) {
  Frame f = Frame::fromRecords(Value::parse(R"([{"a": 1, "b": 2.5}, {"a": 3, "b": null}])"));
  f.setColumn("c", {"x", "y"});
  f.setColumn("a", {10, 30});  // an existing column keeps its place
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(f.column("a"), (std::vector<Value>{10, 30}));
  // A column must have as many cells as the table has rows. The next line checks that the refused
  // call didn't leave a new column behind.
  EXPECT_THROW(f.setColumn("d", {1}), std::invalid_argument);
  EXPECT_FALSE(f.hasColumn("d"));

  f.renameColumn("b", "price");
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"a", "price", "c"}));
  // Renaming onto an existing name is refused, because two columns under one name could not be
  // told apart by at() or column().
  EXPECT_THROW(f.renameColumn("a", "c"), std::invalid_argument);
  EXPECT_THROW(f.renameColumn("nope", "z"), std::out_of_range);

  // Set before select() moves the column from second to first place, so that the printed 2.50
  // shows the format follows the column and not its position.
  f.setFormat("price", ",.2f");
  f.select({"price", "new", "a"});  // "c" goes, "new" comes as nulls
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"price", "new", "a"}));
  EXPECT_EQ(f.record(0), Value::parse(R"({"price": 2.5, "new": null, "a": 10})"));
  EXPECT_EQ(f.render(),
            "   price  new   a\n"
            "0   2.50       10\n"
            "1              30\n");  // the format went along with its column

  f.dropColumn("new");
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"price", "a"}));
  EXPECT_EQ(f.record(1), Value::parse(R"({"price": null, "a": 30})"));
  EXPECT_THROW(f.dropColumn("new"), std::out_of_range);

  Frame fresh;  // a table without columns takes its rows from the first one set
  // With no columns there is no row count to contradict, so three cells make three rows, labelled
  // 0 to 2.
  fresh.setColumn("n", {1, 2, 3});
  EXPECT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh.labels(), (std::vector<Value>{0, 1, 2}));
}

// For each row of left the row of right with the same label is looked up, and just the columns
// that left lacks are added. Both tables have qty, so left's cells stay; MSFT has no partner and
// gets null.
TEST(FrameColumns, JoinByLabelMatchesRowsAndKeepsThisTablesColumns) {
  Frame left = Frame::fromRecords(Value::parse(R"([{"sym": "AAPL", "qty": 1}, {"sym": "MSFT", "qty": 2},
                                                  {"sym": "SPY", "qty": 3}])"));
  left.setLabels({"AAPL", "MSFT", "SPY"});
  Frame right = Frame::fromRecords(Value::parse(R"([{"qty": 99, "last": 190.5}, {"qty": 98, "last": 500.0},
                                                   {"qty": 97, "last": 1.0}])"));
  // SPY stands twice in right. Its first row counts, so last becomes 190.5 and not 1.0, and the
  // result doesn't gain a second SPY row.
  right.setLabels({"SPY", "AAPL", "SPY"});
  right.setFormat("last", ",.2f");
  left.joinByLabel(right);
  EXPECT_EQ(left.columns(), (std::vector<std::string>{"sym", "qty", "last"}));
  EXPECT_EQ(left.column("qty"), (std::vector<Value>{1, 2, 3}));             // this table's cells kept
  EXPECT_EQ(texts(left.column("last")), (std::vector<std::string>{"500.0", "", "190.5"}));  // first SPY row
  EXPECT_TRUE(left.at(1, "last").is_null());
  EXPECT_EQ(left.labels(), (std::vector<Value>{"AAPL", "MSFT", "SPY"}));
  // The format set on right's column came along with it: 190.5 prints with two decimals.
  EXPECT_NE(left.render().find("190.50"), std::string::npos);

  Frame numbered = oneColumn({1, 2});
  Frame other = oneColumn({"a", "b"});
  other.renameColumn("x", "y");
  // Labels decide here, not positions. Row 0 of numbered has label 0 and finds nothing, row 1
  // meets other's first row through label 1, and label 7 is dropped.
  other.setLabels({1, 7});
  numbered.joinByLabel(other);  // integer labels: row 1 meets other's label 1
  EXPECT_EQ(texts(numbered.column("y")), (std::vector<std::string>{"", "a"}));
}

TEST(FrameArithmetic, SumMeanMedianSkipMissingCells) {
  struct Case {
    const char* name;
    std::vector<Value> cells;
    double sum, mean, median;
  };
  // Missing cells count neither in the sum nor in the divisor: {null, 4, NaN, 2.0, null} has the
  // mean 6 / 2 = 3. An even count takes the middle of the two central values, (2 + 3) / 2 = 2.5.
  // With nothing present the sum is 0, while mean and median are NaN.
  const std::vector<Case> cases = {
      {"integers", {1, 2, 3, 10}, 16, 4, 2.5},
      {"odd count", {5.5, -1, 2}, 6.5, 6.5 / 3, 2},
      {"null and NaN skipped", {nullptr, 4, kNaN, 2.0, nullptr}, 6, 3, 3},
      {"nothing present", {nullptr, kNaN}, 0, kNaN, kNaN},
      {"no rows", {}, 0, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = c.cells.empty() ? Frame(std::vector<std::string>{"x"}) : oneColumn(c.cells);
    EXPECT_DOUBLE_EQ(f.sum("x"), c.sum);
    // NaN is unequal even to itself, so an expected NaN needs isnan and not an equality check.
    if (std::isnan(c.mean)) EXPECT_TRUE(std::isnan(f.mean("x")));
    else EXPECT_DOUBLE_EQ(f.mean("x"), c.mean);
    if (std::isnan(c.median)) EXPECT_TRUE(std::isnan(f.median("x")));
    else EXPECT_DOUBLE_EQ(f.median("x"), c.median);
  }
  // Texts are not converted on the way: "2" looks like a number but makes each of the three throw.
  // toNumbers() is the step that converts.
  Frame texty = oneColumn({1, "2"});
  EXPECT_THROW(texty.sum("x"), std::invalid_argument);
  EXPECT_THROW(texty.mean("x"), std::invalid_argument);
  EXPECT_THROW(texty.median("x"), std::invalid_argument);
  EXPECT_THROW(texty.sum("y"), std::out_of_range);
}

TEST(FrameArithmetic, MinAndMaxSkipMissingCells) {
  struct Case {
    const char* name;
    std::vector<Value> cells;
    double min, max;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // An infinity takes part as an ordinary value, unlike NaN. With nothing present both results are
  // NaN; unlike the sum, they have no neutral value to fall back on.
  const std::vector<Case> cases = {
      {"integers and reals", {3, -1.5, 10, 2}, -1.5, 10},
      {"null and NaN skipped", {kNaN, 4, nullptr, 2.0}, 2, 4},
      {"infinities are present values", {1, -inf, inf}, -inf, inf},
      {"one cell", {7}, 7, 7},
      {"nothing present", {nullptr, kNaN}, kNaN, kNaN},
      {"no rows", {}, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = c.cells.empty() ? Frame(std::vector<std::string>{"x"}) : oneColumn(c.cells);
    // In this table min and max are NaN together, so testing one decides for both.
    if (std::isnan(c.min)) {
      EXPECT_TRUE(std::isnan(f.min("x")));
      EXPECT_TRUE(std::isnan(f.max("x")));
    } else {
      EXPECT_EQ(f.min("x"), c.min);
      EXPECT_EQ(f.max("x"), c.max);
    }
  }
  EXPECT_THROW(oneColumn({1, "2"}).min("x"), std::invalid_argument);
  EXPECT_THROW(oneColumn({1, "2"}).max("x"), std::invalid_argument);
  EXPECT_THROW(oneColumn({1}).max("y"), std::out_of_range);
}

TEST(FrameConvert, ToDictNestsColumnsOverRowLabelTexts) {
  Frame f = Frame::fromRecords(Value::parse(R"([{"ema": 1.5, "score": null}, {"ema": 2, "score": -0.25}])"));
  f.setLabels({15, "bid"});
  // Comparing the dumped text fixes the order of columns and labels as well as the values. The
  // integer label 15 becomes the key "15", since keys in JSON are texts.
  EXPECT_EQ(f.toDict().dump(), R"({"ema":{"15":1.5,"bid":2},"score":{"15":null,"bid":-0.25}})");

  // Default labels are the row numbers; a real label is its shortest text.
  Frame numbered = oneColumn({"a", "b"});
  EXPECT_EQ(numbered.toDict(), Value::parse(R"({"x": {"0": "a", "1": "b"}})"));
  // The real label 2.0 keeps its decimal point as "2.0", so it differs from the key of an integer
  // label 2.
  numbered.setLabels({0.5, 2.0});
  EXPECT_EQ(numbered.toDict(), Value::parse(R"({"x": {"0.5": "a", "2.0": "b"}})"));

  // A repeated label keeps its first place and the last row's cell.
  Frame repeated = oneColumn({1, 2, 3});
  repeated.setLabels({"a", "b", "a"});
  // Label a is written twice: first with 1, then with 3. The later cell replaces the value, but
  // the key stays ahead of b.
  EXPECT_EQ(repeated.toDict().dump(), R"({"x":{"a":3,"b":2}})");

  // No rows: each column maps to an empty mapping; no columns: an empty mapping.
  EXPECT_EQ(Frame(std::vector<std::string>{"x", "y"}).toDict(), Value::parse(R"({"x": {}, "y": {}})"));
  EXPECT_EQ(Frame().toDict(), Value::object());
}

TEST(FrameArithmetic, AnyAndAllTestOnlyPresentCells) {
  struct Case {
    const char* name;
    std::vector<Value> cells;
    bool any, all;
  };
  // Zero, the empty text and false count as false; other numbers and texts count as true. When
  // only missing cells are left, any() is false and all() is true, because no present cell speaks
  // for the one or against the other.
  const std::vector<Case> cases = {
      {"all true", {true, 1, "x"}, true, true},
      {"one false", {true, false}, true, false},
      {"zeros and empty texts", {0, 0.0, "", false}, false, false},
      {"missing cells ignored", {nullptr, true, kNaN}, true, true},
      {"only missing", {nullptr, kNaN}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = oneColumn(c.cells);
    EXPECT_EQ(f.any("x"), c.any);
    EXPECT_EQ(f.all("x"), c.all);
  }
}

// A missing cell stays missing at its place and the running total goes on after it: 1, null, 1 + 2
// = 3, 3 + 3 = 6. A text cell makes the call throw.
TEST(FrameArithmetic, CumsumKeepsMissingCellsAndSkipsThem) {
  EXPECT_EQ(oneColumn({1, nullptr, 2, 3}).cumsum("x"), (std::vector<Value>{1, nullptr, 3, 6}));
  auto reals = oneColumn({0.5, kNaN, 1.25, -2}).cumsum("x");
  ASSERT_EQ(reals.size(), 4u);
  EXPECT_EQ(reals[0], 0.5);
  EXPECT_TRUE(isMissing(reals[1]));
  EXPECT_EQ(reals[2], 1.75);
  EXPECT_EQ(reals[3], -0.25);
  // The last cell was the integer -2, but in a column with reals its total 1.75 - 2 = -0.25 is a
  // real.
  EXPECT_TRUE(reals[3].is_number_float());
  EXPECT_THROW(oneColumn({1, "x"}).cumsum("x"), std::invalid_argument);
}

TEST(FrameConvert, ToNumbersReadsTextsAsPythonFloatDoes) {
  struct Case {
    Value cell;
    double expected;  // NaN: a NaN expected
  };
  // Outer spaces, an underscore between digits, exponents and the words for NaN and infinity are
  // accepted. Booleans become 1 and 0, and null becomes NaN.
  const std::vector<Case> good = {
      {" 2.5 ", 2.5}, {"-1e3", -1000}, {"1_000", 1000}, {"nan", kNaN}, {"inf", INFINITY},
      {"-Infinity", -INFINITY}, {7, 7}, {true, 1}, {false, 0}, {nullptr, kNaN}, {kNaN, kNaN},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.cell.dump());
    Frame f = oneColumn({c.cell});
    f.toNumbers("x");
    const Value& v = f.at(0, "x");
    // The result is a real even where the cell was the integer 7 or a boolean, so a converted
    // column has one type.
    ASSERT_TRUE(v.is_number_float());
    if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(v.get<double>()));
    else EXPECT_EQ(v.get<double>(), c.expected);
  }
  // Grouped thousands, an empty text and trailing letters are refused, even after a word that
  // would be valid by itself, as in "nanx".
  for (const Value& bad : {Value("1,500"), Value("abc"), Value(""), Value("1.5x"), Value("nanx"),
                           Value::array({1})}) {
    SCOPED_TRACE(bad.dump());
    // The bad cell stands between two good ones. Converting in place would have changed "3" before
    // the error, which the comparison with the old cells would reveal.
    Frame f = oneColumn({"3", bad, 4});
    try {
      f.toNumbers("x");
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      // The message must name the column and the offending cell, a text in quotes and the array as
      // [1], so that a user can find it.
      EXPECT_NE(std::string(e.what()).find("'x'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(bad.is_string() ? "'" + bad.get<std::string>() + "'" : "[1]"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(f.column("x"), (std::vector<Value>{"3", bad, 4}));  // unchanged
    // The second argument false asks for no exception: one bad cell then leaves the whole column
    // as it was.
    f.toNumbers("x", false);
    EXPECT_EQ(f.column("x"), (std::vector<Value>{"3", bad, 4}));  // lenient: unchanged, no error
  }
  // In the lenient form a column without bad cells is converted as usual, and the null counts as
  // missing and not as bad.
  Frame mixed = oneColumn({"3", nullptr, 4});
  mixed.toNumbers("x", false);
  EXPECT_EQ(mixed.at(0, "x"), 3.0);
  EXPECT_TRUE(mixed.at(0, "x").is_number_float());
  EXPECT_TRUE(isMissing(mixed.at(1, "x")));
}

// A column changes to integers only if all its present cells are whole reals; its missing cells
// then become null. 2.5 holds back frac, and 1e19 lies beyond the largest signed 64-bit integer,
// about 9.2e18. Texts are not parsed, and a column with nothing present keeps its NaN.
TEST(FrameConvert, BestTypesMakesWholeRealColumnsIntegers) {
  Frame f;
  f.setColumn("whole", {3.0, kNaN, -2.0, nullptr});
  f.setColumn("frac", {1.0, 2.5, 3.0, 4.0});
  f.setColumn("text", {"1.0", "x", "", nullptr});
  f.setColumn("ints", {1, 2, 3, 4});
  f.setColumn("huge", {1e19, 1.0, 2.0, 3.0});
  f.setColumn("missing", {nullptr, kNaN, nullptr, nullptr});
  f.bestTypes();
  EXPECT_EQ(f.column("whole"), (std::vector<Value>{3, nullptr, -2, nullptr}));
  EXPECT_TRUE(f.at(0, "whole").is_number_integer());
  EXPECT_TRUE(f.at(0, "frac").is_number_float());
  EXPECT_EQ(f.column("text"), (std::vector<Value>{"1.0", "x", "", nullptr}));
  EXPECT_TRUE(f.at(0, "huge").is_number_float());
  EXPECT_TRUE(std::isnan(f.at(1, "missing").get<double>()));
  EXPECT_EQ(texts(f.column("whole")), (std::vector<std::string>{"3", "", "-2", ""}));
}

TEST(FrameOrder, SortByManyColumnsPutsMissingLastInEachKey) {
  // Positions by date, symbol, right and strike; undated rows after dated ones.
  Frame f = Frame::fromRecords(Value::parse(R"([
      {"id": 0, "date": "20261218", "sym": "SPX", "PC": "P", "strike": 5000},
      {"id": 1, "date": null,       "sym": "AAPL", "PC": null, "strike": null},
      {"id": 2, "date": "20261120", "sym": "SPX", "PC": "C", "strike": 5100},
      {"id": 3, "date": "20261218", "sym": "SPX", "PC": "C", "strike": 5100.5},
      {"id": 4, "date": "20261218", "sym": "SPX", "PC": "C", "strike": 950},
      {"id": 5, "date": "20261218", "sym": "AAPL", "PC": "C", "strike": 200},
      {"id": 6, "date": null,       "sym": "AAPL", "PC": null, "strike": null},
      {"id": 7, "date": "20261218", "sym": "SPX", "PC": "C", "strike": null}])"));
  // Reads the ids from f at the time of the call, so it shows the order after whichever sort came
  // last.
  auto ids = [&] {
    std::vector<int> out;
    for (const auto& v : f.column("id")) out.push_back(v.get<int>());
    return out;
  };
  // Traced: November 20 puts id 2 first. On December 18 AAPL comes before SPX; within SPX the
  // calls come before the put, with strikes 950, 5100.5 and then null. The undated rows 1 and 6
  // tie and keep their order. As texts, "950" would have come after "5100.5".
  f.sortBy({"date", "sym", "PC", "strike"});
  EXPECT_EQ(ids(), (std::vector<int>{2, 5, 4, 3, 7, 0, 1, 6}));  // strikes by value; ties stay in order
  EXPECT_EQ(f.labels()[0], 2);
  // Each key has its own direction, and the list must be as long as the list of keys. Within
  // December 18 the strikes now fall from 5100.5 to 200, with the null strike behind them.
  f.sortBy({"date", "strike"}, {false, false});
  EXPECT_EQ(ids(), (std::vector<int>{3, 0, 4, 5, 7, 2, 1, 6}));  // missing still last when descending
  EXPECT_THROW(f.sortBy({"date", "sym"}, {true}), std::invalid_argument);
  EXPECT_THROW(f.sortBy({"date", "nope"}), std::out_of_range);
  // Neither refused sort moved a row: the arguments are checked before any reordering.
  EXPECT_EQ(ids(), (std::vector<int>{3, 0, 4, 5, 7, 2, 1, 6}));
}

TEST(FrameGroup, GroupByAggregatesEachKeyCombination) {
  Frame fills = Frame::fromRecords(Value::parse(R"([
      {"orderId": "7", "side": "BOT", "date": "2026-12-11", "time": "10:01:02", "price": 10.0, "shares": 100, "c": 1.0},
      {"orderId": "5", "side": "SLD", "date": "2026-12-10", "time": "15:59:00", "price": 20.0, "shares": 5, "c": null},
      {"orderId": "7", "side": "BOT", "date": "2026-12-11", "time": "09:45:00", "price": 12.0, "shares": 50, "c": 2.0},
      {"orderId": null, "side": "BOT", "date": "2026-12-11", "time": "09:00:00", "price": 1.0, "shares": 1, "c": 1.0},
      {"orderId": "7", "side": "SLD", "date": "2026-12-12", "time": "11:00:00", "price": 11.0, "shares": 10, "c": 1.5},
      {"orderId": "7", "side": "BOT", "date": "2026-12-11", "time": "10:30:00", "price": 12.0, "shares": 25, "c": null}])"));
  // The result has the key columns first and then one column per aggregate, in the order asked
  // for. One source may be used several times, as price is here, because col2() joins the source
  // name with the label.
  Frame g = fills.groupBy({"orderId", "side"}, {{"date", Agg::Min, "min"},
                                                {"time", Agg::Max, "max"},
                                                {"price", Agg::Mean, "mean"},
                                                {"price", Agg::Median, "median"},
                                                {"price", Agg::NUnique, "nunique"},
                                                {"shares", Agg::Sum, "sum"},
                                                {"c", Agg::Sum, "sum"},
                                                {"c", Agg::Count, "count"},
                                                {"c", Agg::Min, "min"}});
  EXPECT_EQ(g.columns(), (std::vector<std::string>{"orderId", "side", col2("date", "min"), col2("time", "max"),
                                                   col2("price", "mean"), col2("price", "median"),
                                                   col2("price", "nunique"), col2("shares", "sum"),
                                                   col2("c", "sum"), col2("c", "count"), col2("c", "min")}));
  EXPECT_EQ(g.labels(), (std::vector<Value>{0, 1, 2}));
  // Groups come in key order, not in order of appearance, and the row without an orderId is in
  // none. Order 7 BOT has the prices 10, 12 and 12: mean 34/3, median 12, two distinct values, and
  // 100 + 50 + 25 = 175 shares. Order 5 has no present c, so its sum is 0.0, its count 0 and its
  // minimum null.
  const std::vector<std::vector<Value>> expected = {
      {"5", "SLD", "2026-12-10", "15:59:00", 20.0, 20.0, 1, 5, 0.0, 0, nullptr},
      {"7", "BOT", "2026-12-11", "10:30:00", 34.0 / 3, 12.0, 2, 175, 3.0, 2, 1.0},
      {"7", "SLD", "2026-12-12", "11:00:00", 11.0, 11.0, 1, 10, 1.5, 1, 1.5},
  };
  ASSERT_EQ(g.size(), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (std::size_t c = 0; c < g.columns().size(); ++c)
      EXPECT_EQ(g.at(r, g.columns()[c]), expected[r][c]) << "row " << r << " column " << c;
  // The type is checked by itself, since the comparison of values above isn't relied on to tell 5
  // from 5.0.
  EXPECT_TRUE(g.at(0, col2("shares", "sum")).is_number_integer());  // integer column: integer sums
}

TEST(FrameGroup, GroupByOrdersNumericKeysByValueAndRefusesBadInput) {
  // 10 and 10.0 are equal by value and form one group, while the rows with a NaN or null key are
  // left out.
  Frame f = oneColumn({10, 9.5, 2, kNaN, 10.0, nullptr, 2});
  f.setColumn("v", {1, 2, 3, 4, 5, 6, kNaN});
  Frame g = f.groupBy({"x"}, {{"v", Agg::Sum, "sum"}, {"v", Agg::Mean, "mean"}, {"v", Agg::Count, "n"}});
  EXPECT_EQ(g.column("x"), (std::vector<Value>{2, 9.5, 10}));
  // Key 2 has the cells 3 and NaN, so its sum is 3; key 9.5 has 2; key 10 has 1 + 5 = 6. The NaN
  // isn't counted either, which gives key 2 a count of 1.
  EXPECT_EQ(g.column(col2("v", "sum")), (std::vector<Value>{3.0, 2.0, 6.0}));  // NaN skipped; reals: real sums
  EXPECT_EQ(g.column(col2("v", "n")), (std::vector<Value>{1, 1, 2}));
  EXPECT_EQ(g.at(0, col2("v", "mean")), 3.0);

  Frame none = f.groupBy({"x"}, {{"v", Agg::Sum, "sum"}}).filter([](std::size_t) { return false; });
  // Grouping a table that has columns but no rows gives an empty result and no error.
  EXPECT_TRUE(f.filter([](std::size_t) { return false; }).groupBy({"x"}, {{"v", Agg::Sum, "sum"}}).empty());
  EXPECT_EQ(none.columns(), (std::vector<std::string>{"x", col2("v", "sum")}));

  Frame texts = Frame::fromRecords(Value::parse(R"([{"k": "a", "t": "x"}])"));
  EXPECT_THROW(texts.groupBy({"k"}, {{"t", Agg::Sum, "sum"}}), std::invalid_argument);
  EXPECT_THROW(texts.groupBy({"k"}, {{"nope", Agg::Sum, "sum"}}), std::out_of_range);
  EXPECT_THROW(texts.groupBy({"nope"}, {}), std::out_of_range);
  EXPECT_THROW(texts.groupBy({}, {}), std::invalid_argument);
  // The expected keys show what col2() builds: the source name, the control character U+001F and
  // the label. Max works on texts, unlike Sum, which refused this very column above.
  EXPECT_EQ(texts.groupBy({"k"}, {{"t", Agg::Max, "max"}, {"t", Agg::NUnique, "n"}}).record(0),
            Value::parse(R"({"k": "a", "t\u001fmax": "x", "t\u001fn": 1})"));
}

namespace {

// Converts the UTC instant to nanoseconds, the resolution of the time points that fillsAt() takes.
hobkit::frame::TimePoint at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(testsupport::utc(y, mo, d, h, mi, s));
}

// The zone belongs to the date library's database, so nobody frees the pointer. locate_zone throws
// when the name isn't known there.
const date::time_zone* newYork() { return date::locate_zone("America/New_York"); }

// Fills at the given UTC instants; each one share of its own symbol.
Frame fillsAt(const std::vector<hobkit::frame::TimePoint>& instants) {
  // The symbols repeat every three fills as AAPL, MSFT, AAPL, so the fourth fill is AAPL again.
  // The distinct counts in the tests depend on this. With no instants the table has neither rows
  // nor columns.
  Frame f;
  const char* syms[] = {"AAPL", "MSFT", "AAPL"};
  for (std::size_t i = 0; i < instants.size(); ++i)
    f.addRow({{"time", hobkit::frame::timeCell(instants[i])}, {"sym", syms[i % 3]}, {"qty", 1}});
  return f;
}

// The order here is the order of the result's columns. Sum and count agree as long as each fill
// has the quantity 1; nunique is the one that differs.
const std::vector<NamedAgg> kFillAggs = {
    {"qty", Agg::Sum, "sum"}, {"sym", Agg::NUnique, "nunique"}, {"qty", Agg::Count, "count"}};

// Resampling labels each row with the start of its interval. As text it shows the offset, which
// tells apart two intervals with the same wall-clock time.
std::vector<std::string> labelTexts(const Frame& f) { return texts(f.labels()); }

}  // namespace

TEST(FrameResample, HalfHoursFromTheFirstFillToTheLastWithEmptyOnesFilled) {
  using std::chrono::minutes;
  // 2026-12-11, New York on standard time (UTC-5): fills at 09:31, 09:59:59, 11:00:00 and 11:10.
  Frame f = fillsAt({at(2026, 12, 11, 14, 31), at(2026, 12, 11, 14, 59, 59), at(2026, 12, 11, 16, 0),
                     at(2026, 12, 11, 16, 10)});
  f.addRow({{"time", nullptr}, {"sym", "SPY"}, {"qty", 5}});  // no instant: left out
  // An interval includes its start and excludes its end: 09:59:59 still belongs to 09:30, while
  // 11:00:00 opens the next one. The rows run from the interval of the first fill to that of the
  // last, and the two without fills appear with zeros.
  Frame r = f.resample("time", minutes{30}, newYork(), kFillAggs);
  EXPECT_EQ(r.columns(), (std::vector<std::string>{col2("qty", "sum"), col2("sym", "nunique"), col2("qty", "count")}));
  EXPECT_EQ(labelTexts(r), (std::vector<std::string>{"2026-12-11 09:30:00-05:00", "2026-12-11 10:00:00-05:00",
                                                     "2026-12-11 10:30:00-05:00", "2026-12-11 11:00:00-05:00"}));
  EXPECT_EQ(r.column(col2("qty", "sum")), (std::vector<Value>{2, 0, 0, 2}));
  // The fills at 11:00 and 11:10 are both AAPL, so two fills give one distinct symbol.
  EXPECT_EQ(r.column(col2("sym", "nunique")), (std::vector<Value>{2, 0, 0, 1}));  // AAPL twice at 11:00
  EXPECT_EQ(r.column(col2("qty", "count")), (std::vector<Value>{2, 0, 0, 2}));

  // One fill: one interval. Wall-clock alignment in a zone 5:45 ahead of UTC: 09:55 local lies in
  // 09:30-10:00 local, which begins at 03:45 UTC, not on a UTC half hour.
  Frame one = fillsAt({at(2026, 12, 11, 4, 10)})
                  .resample("time", minutes{30}, date::locate_zone("Asia/Kathmandu"), kFillAggs);
  EXPECT_EQ(labelTexts(one), std::vector<std::string>{"2026-12-11 09:30:00+05:45"});
  // With hours the first interval starts at 09:00, before the first fill at 09:31: the starts are
  // aligned to the clock and not to the data. The empty hour 10:00 is filled in.
  Frame hourly = fillsAt({at(2026, 12, 11, 14, 31), at(2026, 12, 11, 16, 10)})
                     .resample("time", minutes{60}, newYork(), {{"qty", Agg::Sum, "sum"}});
  EXPECT_EQ(labelTexts(hourly), (std::vector<std::string>{"2026-12-11 09:00:00-05:00", "2026-12-11 10:00:00-05:00",
                                                          "2026-12-11 11:00:00-05:00"}));
}

TEST(FrameResample, ClockChangesKeepIntervalsInTimeOrderWithoutDuplicates) {
  using std::chrono::minutes;
  struct Case {
    const char* name;
    std::vector<hobkit::frame::TimePoint> fills;
    std::vector<std::string> labels;
    std::vector<Value> counts;
  };
  // Traced for the autumn change: 04:50 and 05:40 UTC are 00:50 and 01:40 at UTC-4, 06:10 and
  // 07:05 UTC are 01:10 and 02:05 at UTC-5. In spring 06:45 UTC is 01:45 and 07:05 UTC is 03:05,
  // so the two intervals follow each other directly.
  const std::vector<Case> cases = {
      // 2026-11-01: at 02:00 daylight time the clocks go back to 01:00 standard time, so the wall
      // clock shows 01:00-02:00 twice; both hours are there, each with its own offset.
      {"fall back",
       {at(2026, 11, 1, 4, 50), at(2026, 11, 1, 5, 40), at(2026, 11, 1, 6, 10), at(2026, 11, 1, 7, 5)},
       {"2026-11-01 00:30:00-04:00", "2026-11-01 01:00:00-04:00", "2026-11-01 01:30:00-04:00",
        "2026-11-01 01:00:00-05:00", "2026-11-01 01:30:00-05:00", "2026-11-01 02:00:00-05:00"},
       {1, 0, 1, 1, 0, 1}},
      // 2026-03-08: at 02:00 standard time the clocks go forward to 03:00; no 02:00 or 02:30.
      {"spring forward",
       {at(2026, 3, 8, 6, 45), at(2026, 3, 8, 7, 5)},
       {"2026-03-08 01:30:00-05:00", "2026-03-08 03:00:00-04:00"},
       {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame r = fillsAt(c.fills).resample("time", minutes{30}, newYork(), kFillAggs);
    EXPECT_EQ(labelTexts(r), c.labels);
    EXPECT_EQ(r.column(col2("qty", "count")), c.counts);
  }
}

TEST(FrameResample, EmptyInputAndBadArguments) {
  using std::chrono::minutes;
  Frame none = fillsAt({});
  // fillsAt({}) makes a table without columns, and resampling by an absent column throws. Setting
  // empty columns gives the names while the table stays without rows.
  none.setColumn("time", {});
  none.setColumn("sym", {});
  none.setColumn("qty", {});
  Frame r = none.resample("time", minutes{30}, newYork(), kFillAggs);
  EXPECT_TRUE(r.empty());
  // The three aggregate columns are there even with no intervals, so callers can read them by
  // name.
  EXPECT_EQ(r.columns().size(), 3u);

  Frame undated = Frame::fromRecords(Value::parse(R"([{"time": null, "sym": "A", "qty": 1}])"));
  EXPECT_TRUE(undated.resample("time", minutes{30}, newYork(), kFillAggs).empty());

  Frame f = fillsAt({at(2026, 12, 11, 14, 31)});
  EXPECT_THROW(f.resample("time", minutes{30}, nullptr, kFillAggs), std::invalid_argument);
  EXPECT_THROW(f.resample("time", minutes{0}, newYork(), kFillAggs), std::invalid_argument);
  EXPECT_THROW(f.resample("nope", minutes{30}, newYork(), kFillAggs), std::out_of_range);
  EXPECT_THROW(f.resample("time", minutes{30}, newYork(), {{"nope", Agg::Sum, "sum"}}), std::out_of_range);
  // Time cells must be made by timeCell(); a text that looks like a date is refused and not
  // parsed.
  Frame texty = Frame::fromRecords(Value::parse(R"([{"time": "2026-12-11 09:31", "qty": 1}])"));
  EXPECT_THROW(texty.resample("time", minutes{30}, newYork(), {{"qty", Agg::Sum, "sum"}}), std::invalid_argument);
  // Ten years of one-minute intervals is more than a table should hold: refused, not built.
  Frame decade = fillsAt({at(2016, 1, 1, 0, 0), at(2026, 1, 1, 0, 0)});
  // Two fills, but 3,653 days of 1,440 minutes make about 5.26 million rows, nearly all empty. The
  // limit is on the intervals between the fills, not on the input size.
  EXPECT_THROW(decade.resample("time", minutes{1}, newYork(), kFillAggs), std::invalid_argument);
}

TEST(FramePrint, TwoLevelColumnsPrintTwoHeaderLines) {
  // A name made by col2() is split over the two header lines, and the source name is written once
  // over its first column: qty stands over sum, and count has nothing above it. Plain names and
  // those with an empty label, as for duration, stand on the upper line.
  Frame f;
  f.addRow({{"sym", "AAPL"}, {col2("qty", "sum"), 1500}, {col2("qty", "count"), 3},
            {col2("realizedPNL", "sum"), 12.5}, {col2("duration", ""), "0:05:00"}});
  f.addRow({{"sym", "MSFT"}, {col2("qty", "sum"), -20}, {col2("qty", "count"), 1},
            {col2("realizedPNL", "sum"), nullptr}, {col2("duration", ""), "1:00:00"}});
  EXPECT_EQ(f.render(),
            "   sym     qty         realizedPNL  duration\n"
            "           sum  count          sum\n"
            "0  AAPL  1,500      3         12.5  0:05:00\n"
            "1  MSFT    -20      1               1:00:00\n");
  // Labels of one source under it; a one-level table keeps its single header line.
  Frame g = Frame::fromRecords(Value::parse(R"([{"k": "a", "v": 1}, {"k": "b", "v": 2}])"))
                .groupBy({"k"}, {{"v", Agg::Sum, "sum"}, {"v", Agg::Max, "max"}});
  g.showIndex(false);
  EXPECT_EQ(g.render(),
            "k    v\n"
            "   sum  max\n"
            "a    1    1\n"
            "b    2    2\n");
}

TEST(FrameGroup, ListCollectsEachGroupsPresentCellsInRowOrder) {
  auto f = Frame::fromRecords(Value::parse(R"([{"p": 2, "m": "B"}, {"p": 1, "m": "A"}, {"p": 2, "m": null},
                                              {"p": 2, "m": "C"}, {"p": 1, "m": "A"}])"));
  Frame g = f.groupBy({"p"}, {{"m", Agg::List, "list"}, {"m", Agg::Count, "n"}});
  ASSERT_EQ(g.size(), 2u);
  // Group 1 comes first because keys are ordered, though a row of group 2 was read first. Repeated
  // values stay in the list, which makes List differ from NUnique.
  EXPECT_EQ(g.at(0, col2("m", "list")), Value::parse(R"(["A", "A"])"));
  EXPECT_EQ(g.at(1, col2("m", "list")), Value::parse(R"(["B", "C"])"));  // the null left out
  g.bestTypes();  // list cells are no numbers: left alone
  EXPECT_TRUE(g.at(1, col2("m", "list")).is_array());
  g.showIndex(false);
  EXPECT_EQ(g.render(),
            "p  m\n"
            "   list        n\n"
            "1  ['A', 'A']  2\n"
            "2  ['B', 'C']  2\n");
}

TEST(FrameColumns, OuterJoinByLabelKeepsTheOthersRowsAndFillMissingFillsThem) {
  Frame bids = Frame::fromRecords(Value::parse(R"([{"price": "1.00", "size": 5}, {"size": 9}])"));
  bids.setLabels({0, "sum"});
  Frame asks = Frame::fromRecords(Value::parse(R"([{"ask": "1.10"}, {"ask": "1.20"}, {"ask": "1.30"}])"));
  asks.setLabels({0, 1, "sum"});
  // A copy, because joinByLabel() changes the table it is called on and bids is joined again
  // below.
  Frame plain = bids;
  plain.joinByLabel(asks);  // the default keeps only this table's rows
  EXPECT_EQ(plain.labels(), (std::vector<Value>{0, "sum"}));

  bids.joinByLabel(asks, true);
  // The rows of bids keep their places and the label found just in asks is appended, so 1 comes
  // after "sum". Matching goes by label: "sum" is row 1 here but row 2 in asks, and it gets
  // "1.30".
  EXPECT_EQ(bids.labels(), (std::vector<Value>{0, "sum", 1}));
  EXPECT_EQ(bids.columns(), (std::vector<std::string>{"price", "size", "ask"}));
  EXPECT_EQ(bids.at(1, "ask"), "1.30");
  EXPECT_EQ(bids.at(2, "ask"), "1.20");
  EXPECT_TRUE(bids.at(2, "size").is_null());

  // at() gives a reference that can be written through, which plants a NaN beside the nulls the
  // join left.
  bids.at(0, "size") = std::numeric_limits<double>::quiet_NaN();
  bids.fillMissing(-1);
  EXPECT_EQ(bids.at(0, "size"), -1);  // NaN counts as missing
  EXPECT_EQ(bids.at(1, "price"), -1);
  EXPECT_EQ(bids.record(2), Value::parse(R"({"price": -1, "size": -1, "ask": "1.20"})"));
  EXPECT_EQ(bids.at(0, "price"), "1.00");  // present cells stay
}

namespace {

// The cells of a one-column table as printed, one text per row, without the padding.
std::vector<std::string> shownColumn(const Frame& f) {
  // Callers hide the index first; otherwise the labels would be part of each text. Each row must
  // end in a line end, because a search that finds none gives npos and end + 1 would wrap to 0,
  // back to the start.
  std::vector<std::string> out;
  const std::string text = f.render();
  std::size_t at = text.find('\n') + 1;  // past the header
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // Takes off the padding on the left. A line of spaces alone, which is what a null cell prints,
    // becomes an empty text and still counts as a row.
    line.erase(0, line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace

TEST(FramePrint, RealColumnsShowAtOneDisplayPrecision) {
  using testsupport::kInf;
  struct Case {
    const char* name;
    std::vector<Value> cells;
    std::vector<std::string> shown;
  };
  // One precision holds for the whole column, up to six decimals: 160.05 needs two, so 1.5 shows
  // as 1.50. A single tiny value or one of 1e16 and more turns every finite real to scientific
  // form; 0.0001 and 9999999999999998 lie just inside the fixed range. A text in the column keeps
  // integers as integers, while the reals still share their decimals.
  const Case cases[] = {
      {"noisy sums lose their noise", {45.23, 114.82, 160.04999999999998}, {"45.23", "114.82", "160.05"}},
      {"a noisy negative sum", {-42.260000000000005}, {"-42.26"}},
      {"a noisy spread total", {1.12, 2.24, 3.3600000000000003}, {"1.12", "2.24", "3.36"}},
      {"mixed decimals share the most needed", {160.05, 1.5, 2.25}, {"160.05", "1.50", "2.25"}},
      {"whole reals keep one decimal", {3.0, -12.0, 1500.0}, {"3.0", "-12.0", "1,500.0"}},
      {"at most six decimals", {0.1234567, 2.0}, {"0.123457", "2.000000"}},
      {"noise past six decimals rounds away", {2.0000000001, 0.5}, {"2.0", "0.5"}},
      {"negative values", {-0.5, -1234.125, 7.0}, {"-0.500", "-1,234.125", "7.000"}},
      {"small but not tiny stays fixed", {0.0001, 0.0, 12.5}, {"0.0001", "0.0000", "12.5000"}},
      {"a tiny value makes the column scientific",
       {2.7405519471621585e-05, 1.5, 0.0},
       {"2.740552e-05", "1.500000e+00", "0.000000e+00"}},
      {"a huge value makes the column scientific", {1e16, -2.5}, {"1.000000e+16", "-2.500000e+00"}},
      {"just below 1e16 stays fixed", {9999999999999998.0, 0.5}, {"9,999,999,999,999,998.0", "0.5"}},
      {"NaN, empty and infinities keep their text",
       {1.25, kNaN, nullptr, kInf, -kInf},
       {"1.25", "nan", "", "inf", "-inf"}},
      {"integer columns untouched", {1500, -20, nullptr, kNaN}, {"1,500", "-20", "", "nan"}},
      {"integers beside reals show as reals", {100, 160.05, nullptr}, {"100.00", "160.05", ""}},
      {"integers beside texts keep their text", {100, "n/a", 2.25, 1.5}, {"100", "n/a", "2.25", "1.50"}},
      {"texts and booleans untouched", {"1.23456789", true}, {"1.23456789", "True"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = oneColumn(c.cells);
    f.showIndex(false);
    EXPECT_EQ(shownColumn(f), c.shown);
  }

  // Only the text changes: the cells, and the table a capture keeps, hold their full values.
  Frame sums = oneColumn({45.23, 114.82, 160.04999999999998});
  hobkit::frame::Capture cap;
  hobkit::frame::printFrame(sums, "Totals");
  ASSERT_EQ(cap.tables().size(), 1u);
  EXPECT_EQ(cap.tables()[0].text, "Totals\n        x\n0   45.23\n1  114.82\n2  160.05\n");
  // Compared exactly and not with a tolerance: the rounding to 160.05 must not have reached the
  // stored number.
  EXPECT_EQ(cap.tables()[0].frame.at(2, "x").get<double>(), 160.04999999999998);
  EXPECT_EQ(sums.at(2, "x").get<double>(), 160.04999999999998);
  EXPECT_EQ(hobkit::frame::cellText(sums.at(2, "x")), "160.04999999999998");

  // A column with a format of its own keeps it, whatever its neighbours show.
  Frame formatted = Frame::fromRecords(Value::parse(R"([{"p": 160.04999999999998, "q": 0.5},
                                                       {"p": 1.0, "q": 2.7405519471621585e-05}])"));
  formatted.setFormat("p", ",.1f");
  formatted.setFormat("q", ".0%");
  formatted.showIndex(false);
  // Without formats of their own, the tiny 2.74e-05 would have made column q scientific. With them
  // 160.04999999999998 shows one decimal as 160.0, and the tiny value is 0%.
  EXPECT_EQ(formatted.render(), "    p    q\n160.0  50%\n  1.0   0%\n");

  // A fixed-point format does not spell out a huge number: it shows at the display precision,
  // while its other cells, other formats and the cell itself stay as they are.
  struct Formatted {
    const char* form;
    Value cell;
    const char* shown;
  };
  // The limit of 1e16 applies to the number as shown: 1e15 as a percentage is 1e17 and switches to
  // scientific form. Infinity, NaN and very small numbers are short anyway, and forms other than
  // fixed-point, such as g and d, are left alone.
  const Formatted forms[] = {
      {",.2f", 1e300, "1.000000e+300"},
      {",.2f", -1.7976931348623157e308, "-1.797693e+308"},
      {",.2f", 1e16, "1.000000e+16"},
      {",.2f", 9999999999999998.0, "9,999,999,999,999,998.00"},
      {",.2f", 1e-300, "0.00"},  // short already
      {",.2f", kNaN, "nan"},
      {",.2f", testsupport::kInf, "inf"},
      {",.2f", Value(std::int64_t{1'000'000'000'000'000'000}), "1.000000e+18"},
      {".1F", 2e20, "2.000000e+20"},
      {".0%", 1e15, "1.000000e+17%"},
      {".0%", 12.5, "1250%"},
      {",.10g", 1e300, "1e+300"},
      {"d", Value(std::int64_t{1'000'000'000'000'000'000}), "1000000000000000000"},
  };
  for (const auto& c : forms) {
    SCOPED_TRACE(std::string(c.form) + " " + c.cell.dump());
    // The plain 1234 beside it makes sure that a huge cell doesn't upset the printing of a column
    // with other numbers.
    Frame f = oneColumn({c.cell, 1234});
    f.setFormat("x", c.form);
    f.showIndex(false);
    const auto shown = shownColumn(f);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], c.shown);
    // Comparing the dumped texts checks the type and all digits, and it also works for the NaN
    // cell, which would not equal itself.
    EXPECT_EQ(f.at(0, "x").dump(), c.cell.dump());
  }
}
