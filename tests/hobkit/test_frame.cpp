#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hobkit/frame.hpp"

using hobkit::Value;
using hobkit::frame::Frame;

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

TEST(Frame, RendersAlignedColumnsWithGroupedNumbers) {
  Frame f;
  f.addRow({{"Symbol", "AAPL"}, {"Qty", 1500}, {"Price", 187.25}});
  f.addRow({{"Symbol", "BRK B"}, {"Qty", -20}, {"Price", std::numeric_limits<double>::quiet_NaN()}});
  f.addRow({{"Symbol", "SPX"}, {"Qty", nullptr}, {"Price", 5012.5}});
  EXPECT_EQ(f.render(),
            "   Symbol    Qty    Price\n"
            "0  AAPL    1,500   187.25\n"
            "1  BRK B     -20      nan\n"
            "2  SPX            5,012.5\n");
}

TEST(Frame, FormatsIndexLabelsSortingAndEmptyTables) {
  Frame f;
  f.addRow({{"name", "b"}, {"pnl", 10.0}});
  f.addRow({{"name", "a"}, {"pnl", nullptr}});
  f.addRow({{"name", "c"}, {"pnl", -2.5}});
  f.setFormat("pnl", ",.2f");
  f.sortBy("pnl");  // nulls last, labels travel with their rows
  EXPECT_EQ(f.column("name"), (std::vector<Value>{"c", "b", "a"}));
  EXPECT_EQ(f.label(0), 2);
  f.addRowSafe("Total", {{"pnl", 7.5}});
  EXPECT_EQ(f.render(),
            "       name    pnl\n"
            "2      c     -2.50\n"
            "0      b     10.00\n"
            "1      a\n"
            "Total         7.50\n");
  f.showIndex(false);
  EXPECT_EQ(f.render().substr(0, 11), "name    pnl");
  EXPECT_EQ(Frame().render(), "(no rows)\n");
  EXPECT_EQ(Frame(std::vector<std::string>{"a"}).render(), "(no rows)\n");
}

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
    hobkit::frame::Capture cap;
    hobkit::frame::printFrame(f, "Commands per Category");
    ASSERT_EQ(cap.titles(), std::vector<std::string>{"Commands per Category"});
    EXPECT_EQ(cap.tables()[0].frame.at(0, "Commands"), 3);
    EXPECT_EQ(cap.tables()[0].text, "Commands per Category\n   Category   Commands\n0  utilities         3\n");
  }
  std::string seen;
  hobkit::frame::setOutput([&](std::string_view t) { seen += t; });
  hobkit::frame::printFrame(f, "T");
  hobkit::frame::setOutput({});
  EXPECT_EQ(seen.substr(0, 2), "T\n");
}
