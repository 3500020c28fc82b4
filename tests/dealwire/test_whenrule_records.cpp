// Records, the insertion-ordered map and the date-time helpers of the rule template manager.
#include <gtest/gtest.h>

#include "whenrule_fixtures.hpp"

using namespace whenrule_test;

// Pins down two rules at once: assigning to a key that is present changes its value in place,
// while a key that was erased counts as new and goes to the end.
TEST(WhenRuleOrderedMap, KeepsInsertionOrderAndMovesReenteredKeysToTheEnd) {
  wt::OrderedMap<int> m;
  m.insert_or_assign("c", 1);
  m.insert_or_assign("a", 2);
  m["b"] = 3;
  m.insert_or_assign("c", 10);  // keeps its place
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(m.at("c"), 10);
  EXPECT_TRUE(m.erase("c"));
  EXPECT_FALSE(m.erase("c"));
  // With "c" erased the order is a, b, so entering it again gives a, b, c rather than its old
  // first place.
  m["c"] = 4;
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_THROW(m.at("zz"), std::out_of_range);

  // Copies are independent and keep working lookups.
  auto copy = m;
  // If the copy shared its lookup data with the source, erasing and re-entering "a" here would
  // disturb m. Instead m stays a, b, c and the copy becomes b, c, a.
  copy.erase("a");
  copy["a"] = 9;
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(copy.keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(*copy.find("b"), 3);
  EXPECT_NE(copy, m);
  auto moved = std::move(copy);
  EXPECT_EQ(moved.at("a"), 9);
}

TEST(WhenRuleTime, IsoTextHasAFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(wt::isoformat(at("2024-03-01T09:30:00")), "2024-03-01T09:30:00");
  EXPECT_EQ(wt::isoformat(at("2024-03-01T09:30:00.25")), "2024-03-01T09:30:00.250000");
  EXPECT_EQ(wt::isoformat(at("1999-12-31 23:59:59.000001")), "1999-12-31T23:59:59.000001");
  EXPECT_EQ(wt::isoformat(at("2024-02-29")), "2024-02-29T00:00:00");
  EXPECT_EQ(wt::isoformat(at("2024-02-29T07:05")), "2024-02-29T07:05:00");
}

TEST(WhenRuleTime, RefusesZonesAndImpossibleDates) {
  // Apart from the plain non-dates, each text breaks one rule: a zone suffix, a day the month
  // lacks, hour 24, minute 60, a seventh fraction digit, an unpadded month, a wrong separator or a
  // dangling colon.
  for (const char* text : {"2024-03-01T09:30:00Z", "2024-03-01T09:30:00+01:00", "2024-02-30T00:00:00",
                           "2023-02-29", "2024-03-01T24:00:00", "2024-03-01T09:60", "2024-03-01T09:30:00.1234567",
                           "2024-3-1", "yesterday", "", "2024-03-01X09:30", "2024-03-01T09:30:"}) {
    EXPECT_FALSE(wt::parse_isoformat(text).has_value()) << text;
  }
  auto t = at("2024-03-01T09:30:00.5");
  EXPECT_EQ(wt::datetime_from_value(wt::datetime_value(t)), t);
  EXPECT_EQ(wt::datetime_from_value(Value("2024-03-01T09:30:00.5")), t);
  EXPECT_FALSE(wt::datetime_from_value(Value(1709285400)).has_value());
  EXPECT_FALSE(wt::datetime_from_value(Value{{"$datetime", "2024-03-01T09:30:00Z"}}).has_value());
  // The date alone would parse; the second key is what makes the mapping unreadable as a
  // date-time, so ordinary data that happens to hold "$datetime" is left alone.
  EXPECT_FALSE(wt::datetime_from_value(Value{{"$datetime", "2024-03-01"}, {"x", 1}}).has_value());
}

// Records built from their leading fields only: the rest take their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST(WhenRuleRecords, DefaultsAreOwnedByEachRecord) {
  wt::PerformanceEvent a{at("2024-01-01"), 1.0, true};
  wt::PerformanceEvent b{at("2024-01-01"), 1.0, true};
  EXPECT_TRUE(a.metadata.is_object() && a.metadata.empty());
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.metadata.empty());
  // The two differ in metadata alone, so this also shows that metadata takes part in equality.
  EXPECT_NE(a, b);

  wt::ActiveTemplate at6{"n", "dsl", 2, {}, {}, at("2024-01-01")};
  EXPECT_FALSE(at6.raw_template || at6.template_parameters || at6.template_source_id);

  wt::TemplateMetadata md{"n", "src", "raw", Value::object(), "dsl", at("2024-01-01"), 1, 2, 3};
  EXPECT_FALSE(md.performance_summary || md.template_variables || md.validation_status || md.last_checked);

  wt::InstanceConfiguration ic{"t", Value::object(), "dsl", "2024-01-01T00:00:00", 1, 1};
  EXPECT_FALSE(ic.performance.has_value());
}

TEST(WhenRuleRecords, ValueKindNames) {
  EXPECT_EQ(wt::kind_name(Value()), "null");
  // A truth value must not be reported as an integer, and 1 and 1.5 have different names.
  EXPECT_EQ(wt::kind_name(Value(true)), "truth value");
  EXPECT_EQ(wt::kind_name(Value(1)), "integer");
  EXPECT_EQ(wt::kind_name(Value(1.5)), "real");
  EXPECT_EQ(wt::kind_name(Value("x")), "text");
  EXPECT_EQ(wt::kind_name(Value::array()), "list");
  EXPECT_EQ(wt::kind_name(Value::object()), "mapping");
}
