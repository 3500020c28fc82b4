#include <gtest/gtest.h>

#include <stdexcept>

#include "hobkit/log.hpp"

using namespace hobkit;

TEST(Log, CaptureSeesEveryLevelAndTheExceptionInFlight) {
  log::Capture cap;
  log::debug("[{}] Removed: {}", "global", 3);
  log::info("plain");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    log::exception("[{}] failed", "add");
  }
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].level, log::Level::debug);
  EXPECT_EQ(recs[0].message, "[global] Removed: 3");
  EXPECT_EQ(cap.messages(log::Level::info), std::vector<std::string>{"plain"});
  EXPECT_EQ(recs[2].message, "[add] failed\nboom");
  EXPECT_TRUE(cap.contains("Removed"));
}
