#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "hobkit/atomic_file.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/frame_ops.hpp"
#include "support/scratch_dir.hpp"
#include "support/utc.hpp"

using hobkit::Value;
using hobkit::frame::Frame;
namespace frame = hobkit::frame;

namespace {

constexpr double N = std::numeric_limits<double>::quiet_NaN();

// Checks a computed column against hand-written numbers, NaN standing for a value not known.
void expectColumn(const std::vector<Value>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t r = 0; r < want.size(); ++r) {
    if (std::isnan(want[r])) {
      EXPECT_TRUE(frame::isMissing(got[r])) << what << ", row " << r << ": " << got[r].dump();
    } else {
      ASSERT_TRUE(got[r].is_number()) << what << ", row " << r << ": " << got[r].dump();
      EXPECT_NEAR(got[r].get<double>(), want[r], 1e-12) << what << ", row " << r;
    }
  }
}

std::vector<Value> cells(std::initializer_list<Value> xs) { return std::vector<Value>(xs); }

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

// ---- shift and diff

TEST(FrameOps, ShiftAndDiffLookBackOrAheadWithUnknownEdges) {
  // A missing cell (null) inside, an integer and reals.
  const std::vector<Value> xs = cells({1, 2.5, nullptr, 4.0});
  struct Case {
    const char* what;
    std::vector<Value> got;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"shift 1", frame::shift(xs, 1), {N, 1, 2.5, N}},
      {"shift -1", frame::shift(xs, -1), {2.5, N, 4, N}},
      {"shift 0", frame::shift(xs, 0), {1, 2.5, N, 4}},
      {"shift 4", frame::shift(xs, 4), {N, N, N, N}},
      {"shift -4", frame::shift(xs, -4), {N, N, N, N}},
      {"shift huge", frame::shift(xs, std::numeric_limits<std::ptrdiff_t>::min()), {N, N, N, N}},
      {"diff", frame::diff(xs), {N, 1.5, N, N}},
      {"diff 2", frame::diff(xs, 2), {N, N, N, 1.5}},
      {"diff -1", frame::diff(xs, -1), {-1.5, N, N, N}},
      {"diff 3", frame::diff(xs, 3), {N, N, N, 3}},
      {"diff of nothing", frame::diff({}), {}},
  };
  for (const auto& c : cases) expectColumn(c.got, c.want, c.what);

  // A shifted cell moves as it is: the integer stays one, a text stays a text, null stays null.
  auto moved = frame::shift(cells({7, "x", nullptr}), 1);
  EXPECT_TRUE(moved[1].is_number_integer());
  EXPECT_EQ(moved[2], "x");
  EXPECT_TRUE(frame::shift(cells({nullptr, 1}), 1)[1].is_null());
  EXPECT_TRUE(std::isnan(moved[0].get<double>()));  // the vacated row is NaN, as computed cells are
}

TEST(FrameOps, ArithmeticRefusesCellsThatAreNotNumbersNamingTheRow) {
  const std::vector<Value> bad = cells({1.0, 2.0, "3"});
  for (auto op : {+[](const std::vector<Value>& v) { return frame::diff(v); },
                  +[](const std::vector<Value>& v) { return frame::rollingMean(v, 2); },
                  +[](const std::vector<Value>& v) { return frame::rollingStd(v, 2); },
                  +[](const std::vector<Value>& v) { return frame::ewmMean(v, 0.5); }}) {
    try {
      op(bad);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "row 2: '3' is not a number");
    }
  }
  EXPECT_THROW(frame::diff(cells({true, 1})), std::invalid_argument);
}

// ---- rolling windows

TEST(FrameOps, RollingMeanAndPopulationStdNeedAFullWindowWithoutGaps) {
  // Rows 4 to 6 see the missing value in their window of three; row 7 is past it again.
  const std::vector<Value> xs = cells({1, 2.0, 3.0, 4.0, nullptr, 6.0, 7.0, 8.0});
  const double s3 = std::sqrt(2.0 / 3.0);  // population deviation of three consecutive numbers
  struct Case {
    const char* what;
    std::vector<Value> got;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"mean 3", frame::rollingMean(xs, 3), {N, N, 2, 3, N, N, N, 7}},
      {"std 3", frame::rollingStd(xs, 3), {N, N, s3, s3, N, N, N, s3}},
      {"mean 1", frame::rollingMean(xs, 1), {1, 2, 3, 4, N, 6, 7, 8}},
      {"std 1", frame::rollingStd(xs, 1), {0, 0, 0, 0, N, 0, 0, 0}},
      {"mean longer than the column", frame::rollingMean(xs, 9), {N, N, N, N, N, N, N, N}},
      // The textbook case: mean 5, squared deviations 32 over 8 values, deviation 2 (not the
      // sample deviation 2.138...).
      {"std 8", frame::rollingStd(cells({2, 4, 4, 4, 5, 5, 7, 9}), 8), {N, N, N, N, N, N, N, 2}},
      {"NaN cell", frame::rollingMean(cells({1.0, N, 3.0, 5.0}), 2), {N, N, N, 4}},
  };
  for (const auto& c : cases) expectColumn(c.got, c.want, c.what);

  EXPECT_THROW(frame::rollingMean(xs, 0), std::invalid_argument);
  EXPECT_THROW(frame::rollingStd(xs, 0), std::invalid_argument);
}

TEST(FrameOps, RollingWindowOfEqualValuesHasThatMeanAndZeroDeviation) {
  // 0.1 + 0.1 + 0.1 is 0.30000000000000004: summing would give a mean a unit off and a tiny
  // deviation, and a z-score over it would be noise instead of not known.
  const auto xs = cells({0.1, 0.1, 0.1, 0.1});
  auto mean = frame::rollingMean(xs, 3);
  auto sd = frame::rollingStd(xs, 3);
  for (std::size_t r = 2; r < 4; ++r) {
    EXPECT_EQ(mean[r].get<double>(), 0.1);
    EXPECT_EQ(sd[r].get<double>(), 0.0);
  }
}

TEST(FrameOps, RoundedRollingMeanRoundsEveryExactHalfToTheEvenDigit) {
  // Each case's last row. The decimals' exact mean decides: 1911.15 / 10 = 191.115 is a half and
  // goes to 191.12, although the sum of the doubles (1911.1499999999996) puts the floating-point
  // mean below it; 1001.85 / 10 = 100.185 goes to 100.18, although the floating-point mean lies
  // above it. Halves that binary holds exactly (100.125, 100.375) go to the even digit as well.
  const auto repeat = [](double a, double b, std::size_t each) {
    std::vector<Value> out(each, a);
    out.insert(out.end(), each, b);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Value> in;
    std::size_t window;
    int digits;
    double want;
  };
  const Case cases[] = {
      {"double below the half", repeat(191.11, 191.12, 5), 10, 2, 191.12},
      {"the same closes in the other order", repeat(191.12, 191.11, 5), 10, 2, 191.12},
      {"double above the half", repeat(100.18, 100.19, 5), 10, 2, 100.18},
      {"double above, another", repeat(100.44, 100.45, 5), 10, 2, 100.44},
      {"negative prices", repeat(-191.11, -191.12, 5), 10, 2, -191.12},
      {"a half in binary", cells({100.0, 100.25, 100.0, 100.25, 100.125}), 5, 2, 100.12},
      {"a half in binary, up", cells({100.0, 100.5, 100.25, 100.5, 100.625}), 5, 2, 100.38},
      {"places of both kinds", cells({191.1, 191.13}), 2, 2, 191.12},
      {"whole numbers", cells({2, 3}), 2, 0, 2},
      {"whole numbers, up", cells({3, 4.0}), 2, 0, 4},
      {"four decimals", cells({1.0845, 1.0846}), 2, 4, 1.0846},
      {"to tens", cells({30, 40}), 2, -1, 40},
      {"not a half", cells({191.11, 191.12, 191.12}), 3, 2, 191.12},
      {"no decimal: the floating-point mean", cells({1.0 / 3, 0.5}), 2, 3, 0.417},
      {"a price a unit off its decimal", cells({0.1 + 0.2, 0.3, 0.3, 0.3}), 4, 2, 0.3},
  };
  for (const auto& c : cases) {
    const std::vector<Value> got = frame::rollingMeanRounded(c.in, c.window, c.digits);
    ASSERT_EQ(got.size(), c.in.size()) << c.what;
    EXPECT_EQ(got.back().get<double>(), c.want) << c.what;
    for (std::size_t r = 0; r + 1 < c.window; ++r) EXPECT_TRUE(std::isnan(got[r].get<double>())) << c.what << r;
  }
  // A gap makes its windows unknown; the window past it is known again.
  expectColumn(frame::rollingMeanRounded(cells({191.11, nullptr, 191.11, 191.12}), 2, 2), {N, N, N, 191.12},
               "gap");
  EXPECT_THROW(frame::rollingMeanRounded(cells({1.0}), 0, 2), std::invalid_argument);
  EXPECT_THROW(frame::rollingMeanRounded(cells({1.0, "x"}), 1, 2), std::invalid_argument);
}

TEST(FrameOps, RoundedRollingBandIsTheExactMeanPlusDeviationsRoundedOnce) {
  // Ten closes at one price and ten a cent lower: the deviation is exactly half a cent, so every
  // band is a half. 191.125 goes to 191.12 and 191.105 to 191.10, where the floating-point sums
  // would give 191.13 and 191.11; 99.995 goes to 100.00, not 99.99.
  std::vector<Value> high(10, 191.12), low(10, 100.01);
  high.insert(high.end(), 10, 191.11);
  low.insert(low.end(), 10, 100.0);
  std::vector<Value> ramp;
  for (int i = 1; i <= 20; ++i) ramp.push_back(i);
  struct Case {
    const char* what;
    const std::vector<Value>& in;
    int multiplier;
    double want;
  };
  const Case cases[] = {
      {"upper band, a half", high, 2, 191.12},
      {"middle band, a half", high, 0, 191.12},
      {"lower band, a half", high, -2, 191.1},
      {"upper band of the lower prices", low, 2, 100.02},
      {"middle band of the lower prices", low, 0, 100.0},
      {"lower band of the lower prices", low, -2, 100.0},
      // 10.5 -+ 2 sqrt(33.25): no half can occur.
      {"irrational deviation, upper", ramp, 2, 22.03},
      {"irrational deviation, lower", ramp, -2, -1.03},
      {"three deviations", ramp, 3, 27.8},  // 10.5 + 17.2988...
  };
  for (const auto& c : cases) {
    const std::vector<Value> got = frame::rollingBandRounded(c.in, 20, c.multiplier, 2);
    EXPECT_EQ(got[19].get<double>(), c.want) << c.what;
    EXPECT_TRUE(std::isnan(got[18].get<double>())) << c.what;
  }
  // Equal values: every band is the value.
  for (int k : {2, 0, -2})
    EXPECT_EQ(frame::rollingBandRounded(cells({0.1, 0.1, 0.1}), 3, k, 2).back().get<double>(), 0.1) << k;
  // Where the whole numbers would pass 128 bits (a large price to 20 decimals) the floating-point
  // mean and deviation answer.
  EXPECT_EQ(frame::rollingBandRounded(cells({4e15, 4e15 + 2}), 2, 2, 20).back().get<double>(), 4e15 + 3);
}

// ---- exponentially weighted mean

TEST(FrameOps, EwmMeanRunsRecursivelySkippingGapsAndWaitsForMinCount) {
  struct Case {
    const char* what;
    std::vector<Value> in;
    double alpha;
    std::size_t minCount;
    std::vector<double> want;
  };
  const Case cases[] = {
      // A gap carries the running value on; the next input blends with it.
      {"gap", cells({4, 8.0, nullptr, 0.0, 2.0}), 0.5, 0, {4, 6, 6, 3, 2.5}},
      {"min count 3", cells({4, 8.0, nullptr, 0.0, 2.0}), 0.5, 3, {N, N, N, 3, 2.5}},
      {"leading gap", cells({nullptr, N, 4.0, 8.0}), 0.5, 1, {N, N, 4, 6}},
      {"nothing present", cells({nullptr, N}), 0.5, 0, {N, N}},
      {"alpha 1 follows the input", cells({3.0, nullptr, 5.0}), 1.0, 0, {3, 3, 5}},
      // Wilder's smoothing over 6 rows: the sixth row is the first known one.
      {"alpha 1/6, min 6",
       cells({6.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}),
       1.0 / 6,
       6,
       {N, N, N, N, N, 3125.0 / 1296, 15625.0 / 7776}},
  };
  for (const auto& c : cases) expectColumn(frame::ewmMean(c.in, c.alpha, c.minCount), c.want, c.what);

  for (double alpha : {0.0, -0.5, 1.5, N})
    EXPECT_THROW(frame::ewmMean(cells({1.0}), alpha), std::invalid_argument) << alpha;
}

// ---- rounding

TEST(FrameOps, RoundingScalesRoundsHalfToEvenAndScalesBackAndLeavesOtherCellsAlone) {
  // 0.125 and 0.375 are exact halves, going to the even digit. 2.675 and 194.975 are held just
  // below their halves (2.67499999...) and 100.525 just above it, but scaled by 100 all three are
  // halves (267.5, 19497.5, 10052.5) and go to the even digit as well, as a table library rounds
  // them. -1.005 scales to -100.49999999999999, short of the half.
  auto r = frame::roundCells(
      cells({2.675, 0.125, 0.375, -1.005, 7, "7.777", nullptr, N, 194.975, 100.525, -194.975, 1e307, 1.5e308}), 2);
  EXPECT_EQ(r[0].get<double>(), 2.68);
  EXPECT_EQ(r[1].get<double>(), 0.12);
  EXPECT_EQ(r[2].get<double>(), 0.38);
  EXPECT_EQ(r[3].get<double>(), -1.0);
  EXPECT_TRUE(r[4].is_number_integer());
  EXPECT_EQ(r[5], "7.777");
  EXPECT_TRUE(r[6].is_null());
  EXPECT_TRUE(std::isnan(r[7].get<double>()));
  EXPECT_EQ(r[8].get<double>(), 194.98);
  EXPECT_EQ(r[9].get<double>(), 100.52);
  EXPECT_EQ(r[10].get<double>(), -194.98);
  EXPECT_EQ(r[11].get<double>(), 1e307);    // whole already
  EXPECT_EQ(r[12].get<double>(), 1.5e308);  // too large to scale: kept, not infinite
  // To tens: 25 and 35 are halves of ten.
  EXPECT_EQ(frame::roundCells(cells({25.0, 35.0, -25.0}), -1), cells({20.0, 40.0, -20.0}));

  // The table: real columns rounded; integer columns (instants too), texts and columns mixing
  // numbers with texts left as they are.
  Frame f = Frame::fromRecords(Value::parse(R"([
    {"date": 1710509400000000000, "close": 101.255, "volume": 1234, "sign": "+", "odd": 1.234},
    {"date": 1710509700000000000, "close": 101.245, "volume": null, "sign": "-", "odd": "a"}])"));
  f.setColumn("gap", cells({N, 2.25}));  // an exact half: to the even digit
  frame::roundNumbers(f, 1);
  EXPECT_EQ(f.column("date"), cells({1710509400000000000, 1710509700000000000}));
  EXPECT_EQ(f.column("close"), cells({101.3, 101.2}));
  EXPECT_EQ(f.column("volume"), cells({1234, nullptr}));
  EXPECT_EQ(f.column("sign"), cells({"+", "-"}));
  EXPECT_EQ(f.column("odd"), cells({1.234, "a"}));
  EXPECT_TRUE(std::isnan(f.at(0, "gap").get<double>()));
  EXPECT_EQ(f.at(1, "gap").get<double>(), 2.2);
}

// ---- Table Schema document

namespace {

// A small bar table: instants, plain dates as text, prices, a volume that is whole, a sign
// column and an indicator not known on every row.
Frame barTable() {
  using testsupport::utc;
  Frame f;
  const double closes[] = {100.5, 101.25, 99.75};
  const double volumes[] = {1200.0, N, 900.0};
  for (int r = 0; r < 3; ++r)
    f.addRow({{"date", frame::timeCell(utc(2024, 3, 15, 13, 30 + 5 * r))},
              {"day", "2024-03-15"},
              {"close", closes[r]},
              {"volume", volumes[r]},
              {"5±", r == 0 ? "=" : "+"},
              {"flag", r == 1},
              {"sma_5", N}});
  f.bestTypes();  // volume becomes integers with a gap; close stays real
  return f;
}

nlohmann::json readBack(const Value& doc) { return nlohmann::json::parse(doc.dump()); }

}  // namespace

TEST(FrameOps, TableSchemaDocumentNamesEveryFieldTypeAndRowInOrder) {
  frame::TableSchemaOptions options;
  options.datetimeColumns = {"date"};
  const nlohmann::json doc = readBack(frame::toTableSchema(barTable(), options));

  const auto& fields = doc.at("schema").at("fields");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"index", "integer"}, {"date", "datetime"}, {"day", "string"},   {"close", "number"},
      {"volume", "integer"}, {"5±", "string"},    {"flag", "boolean"}, {"sma_5", "number"}};
  ASSERT_EQ(fields.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(fields[i].at("name"), want[i].first);
    EXPECT_EQ(fields[i].at("type"), want[i].second) << want[i].first;
  }
  EXPECT_EQ(doc.at("schema").at("primaryKey"), nlohmann::json::array({"index"}));

  const auto& data = doc.at("data");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].dump(),
            R"({"5±":"=","close":100.5,"date":"2024-03-15T13:30:00+00:00","day":"2024-03-15",)"
            R"("flag":false,"index":0,"sma_5":null,"volume":1200})");
  EXPECT_EQ(data[1].at("index"), 1);
  EXPECT_TRUE(data[1].at("volume").is_null());
  EXPECT_EQ(data[1].at("close"), 101.25);
  EXPECT_EQ(data[2].at("date"), "2024-03-15T13:40:00+00:00");
  EXPECT_TRUE(data[2].at("volume").is_number_integer());
  // Keys in field order within each record.
  Value first = frame::toTableSchema(barTable(), options)["data"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "date", "day", "close", "volume", "5±", "flag", "sma_5"}));
}

TEST(FrameOps, TableSchemaWritesInstantsInAZoneWithOrWithoutItsOffset) {
  const date::time_zone* ny = date::locate_zone("America/New_York");
  Frame f;
  f.addRow({{"date", frame::timeCell(testsupport::utc(2024, 3, 15, 13, 30))}});
  f.addRow({{"date", frame::timeCell(testsupport::utc(2024, 1, 2, 5, 0) + std::chrono::milliseconds(250))}});
  f.addRow({{"date", nullptr}});
  struct Case {
    const char* what;
    const date::time_zone* zone;
    bool withOffset;
    std::vector<nlohmann::json> want;
  };
  const Case cases[] = {
      {"UTC", nullptr, true, {"2024-03-15T13:30:00+00:00", "2024-01-02T05:00:00.25+00:00", nullptr}},
      {"New York", ny, true, {"2024-03-15T09:30:00-04:00", "2024-01-02T00:00:00.25-05:00", nullptr}},
      {"New York wall clock", ny, false, {"2024-03-15T09:30:00", "2024-01-02T00:00:00.25", nullptr}},
  };
  for (const auto& c : cases) {
    const nlohmann::json doc = readBack(frame::toTableSchema(f, {{"date"}, c.zone, c.withOffset}));
    for (std::size_t r = 0; r < c.want.size(); ++r) EXPECT_EQ(doc["data"][r]["date"], c.want[r]) << c.what << r;
  }
}

TEST(FrameOps, TableSchemaRefusesTablesItCannotWriteFaithfully) {
  Frame named = Frame::fromRecords(Value::parse(R"([{"index": 1}])"));
  EXPECT_THROW(frame::toTableSchema(named), std::invalid_argument);
  Frame twice(std::vector<std::string>{"a", "a"});
  EXPECT_THROW(frame::toTableSchema(twice), std::invalid_argument);
  Frame f = Frame::fromRecords(Value::parse(R"([{"date": "2024-03-15"}])"));
  EXPECT_THROW(frame::toTableSchema(f, {{"nosuch"}}), std::invalid_argument);
  try {
    frame::toTableSchema(f, {{"date"}});
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "column 'date', row 0: 2024-03-15 is not an instant");
  }
  // Infinities have no JSON number: written as not known.
  Frame inf = Frame::fromRecords(Value::parse(R"([{"x": 1.5}])"));
  inf.at(0, "x") = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(frame::toTableSchema(inf)["data"][0]["x"].is_null());
  // An empty table still has its fields.
  const auto empty = readBack(frame::toTableSchema(Frame(std::vector<std::string>{"close"})));
  EXPECT_EQ(empty["schema"]["fields"].size(), 2u);
  EXPECT_TRUE(empty["data"].empty());
}

// ---- writing the file

TEST(FrameOps, WriteTableSchemaReplacesTheFileWhole) {
  testsupport::ScratchDir dir;
  const auto path = dir / "BRK_B.86400.table.json";
  { std::ofstream(path) << "an older, longer file that must not survive in part"; }
  frame::TableSchemaOptions options;
  options.datetimeColumns = {"date"};
  frame::writeTableSchema(barTable(), path, options);
  const auto doc = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(doc, readBack(frame::toTableSchema(barTable(), options)));
  // Nothing but the target is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(FrameOps, FailedWritesNameThePathAndLeaveNothingBehind) {
  testsupport::ScratchDir dir;
  { std::ofstream(dir / "plain") << "x"; }
  std::filesystem::create_directory(dir / "taken.json");
  { std::ofstream(dir / "taken.json" / "inside") << "kept"; }
  const std::filesystem::path targets[] = {
      dir / "missing" / "t.json",  // no such directory
      dir / "plain" / "t.json",    // a file where the directory should be
      dir / "taken.json",          // a directory under the target name
  };
  for (const auto& target : targets) {
    try {
      frame::writeTableSchema(barTable(), target, {{"date"}});
      ADD_FAILURE() << "no error for " << target;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(readFile(dir / "taken.json" / "inside"), "kept");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"plain", "taken.json"}));
}
