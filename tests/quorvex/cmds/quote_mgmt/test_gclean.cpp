#include <algorithm>

#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class GcleanTest : public QuotesTest {
 protected:
  void setGroup(const std::string& name, std::vector<std::string> members) {
    cache().set({"quotes", name}, host::makeSet(members));
  }
  Value members(const std::string& group) {
    Value v = stored(group);
    return host::isSet(v) ? *v.begin() : v;
  }
  std::vector<std::string> expiredLogged() {
    std::vector<std::string> out;
    for (const auto& m : messages(Level::info))
      if (m.rfind("Removing expired quote: ", 0) == 0) out.push_back(m.substr(24));
    return out;
  }
};

// The comparison date is yesterday before 16:15 US/Eastern and today from 16:15 on.
TEST_F(GcleanTest, OptionsExpireByTheirDateAndTheAfternoonCutOff) {
  struct Case {
    int day;
    unsigned hour, minute, second;
    bool expired;
  };
  const Case cases[] = {
      {12, 10, 0, 0, false},  // compared with 11 April
      {12, 16, 14, 59, false},
      {12, 16, 15, 0, true},
      {13, 9, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("April {} {:02}:{:02}:{:02}", c.day, c.hour, c.minute, c.second));
    setGroup("mygroup", {"AAPL", "SPY240412C00500000", "AAPL260716C00155000"});
    th.clock().set(host::Clock::fromEastern(2024, 4, c.day, c.hour, c.minute, c.second));
    log.clear();
    run("gclean mygroup");
    if (c.expired) {
      EXPECT_EQ(expiredLogged(), std::vector<std::string>{"SPY240412C00500000"});
      EXPECT_EQ(members("mygroup"), texts({"AAPL", "AAPL260716C00155000"}));
    } else {
      EXPECT_TRUE(expiredLogged().empty());
      EXPECT_EQ(members("mygroup"), texts({"AAPL", "AAPL260716C00155000", "SPY240412C00500000"}));
      EXPECT_EQ(messages(Level::warning), std::vector<std::string>{"No matching symbols found?"})
          << "gremove still runs, with no patterns";
    }
  }
  th.clock().set(host::Clock::fromEastern(2026, 7, 16, 16, 15));
  setGroup("mygroup", {"AAPL260716C00155000"});
  run("gclean mygroup");
  EXPECT_EQ(members("mygroup"), Value::array());
}

// The expired entries leave the group that was read, and no other.
TEST_F(GcleanTest, CleansTheGroupItRead) {
  setGroup("mygroup", {"SPY240405C00500000", "QQQ240419P00400000"});
  setGroup("global", {"SPY240405C00500000", "MSFT"});
  run("gclean mygroup");
  EXPECT_EQ(members("mygroup"), texts({"QQQ240419P00400000"}));
  EXPECT_EQ(members("global"), texts({"MSFT", "SPY240405C00500000"}));
  EXPECT_TRUE(stored("GLOBAL").is_null());
}

TEST_F(GcleanTest, ShortEntriesAndOddLengthsAreJudgedByTheirSlice) {
  // 10 characters or fewer never expire; 11 to 14 compare their first (length - 9) characters;
  // a leading letter sorts after every digit.
  setGroup("mygroup", {"ABCDEFGHIJ", "1234567890X", "24040XXXXXXXX", "Z2404XXXXXXXXX", "2405XXXXXXXXXX"});
  run("gclean mygroup");  // 10 April 2024, 10:30: compared with 240409
  EXPECT_EQ(expiredLogged(), (std::vector<std::string>{"1234567890X", "24040XXXXXXXX"}));
  EXPECT_EQ(members("mygroup"), texts({"2405XXXXXXXXXX", "ABCDEFGHIJ", "Z2404XXXXXXXXX"}));
}

// An expired entry holding a double quote cannot be passed on as one word: it stays, a warning
// names it where it is met, the others are cleaned, and the line fails saying how many stayed.
TEST_F(GcleanTest, ExpiredEntriesLeftInPlaceFailTheLineSayingWhy) {
  for (const bool two : {false, true}) {
    SCOPED_TRACE(two ? "two left" : "one left");
    std::vector<std::string> group{"SPY240405C00500000", "AAPL"};
    std::vector<std::string> odd{"QQQ240405P0040\"000"};
    if (two) odd.push_back("IWM240405P0020\"000");
    group.insert(group.end(), odd.begin(), odd.end());
    setGroup("mygroup", group);
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_TRUE(run("gclean mygroup").is_null());
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
    EXPECT_EQ(expiredLogged(), std::vector<std::string>{"SPY240405C00500000"});
    std::vector<std::string> warned;
    for (const auto& entry : odd)
      warned.push_back("[mygroup] Expired entry cannot be passed on as one word, left in place: " + entry);
    warned.push_back(two ? "[mygroup] 2 expired entries left in place" : "[mygroup] 1 expired entry left in place");
    std::vector<std::string> got = messages(Level::warning);
    std::sort(warned.begin(), warned.end() - 1);  // the group's members come back in set order
    std::sort(got.begin(), got.end() - (got.empty() ? 0 : 1));
    EXPECT_EQ(got, warned);
    Value left = members("mygroup");
    EXPECT_EQ(left.size(), 1 + odd.size());
  }
}

TEST_F(GcleanTest, NoGroupRunsNothing) {
  run("gclean nosuch");
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"No quote group found for name: nosuch"});
  EXPECT_FALSE(log.contains("No quote group found so using live quote list"));
}

TEST_F(GcleanTest, ASnapshotHasNothingToClean) {
  run("add AAPL");
  Value before = snapshot();
  log.clear();
  run("gclean client-7");
  EXPECT_TRUE(expiredLogged().empty());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"});
}

}  // namespace
}  // namespace quorvex::test
