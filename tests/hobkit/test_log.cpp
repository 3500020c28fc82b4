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

namespace {
std::vector<std::string> g_screen;
void toScreen(log::Level, const std::string& text) { g_screen.push_back(text); }
}  // namespace

TEST(Log, TheConsoleShowsAFailureOnOneLineAndHonoursTheLevel) {
  g_screen.clear();
  log::setConsoleWriter(&toScreen);
  log::setConsoleEnabled(true);
  try {
    throw std::runtime_error("no such contract");
  } catch (...) {
    log::exception("[{}] Command failed", "add");
  }
  log::debug("below the console's level");
  log::error("Unknown command: {}", "nosuch");
  log::setConsoleEnabled(false);
  log::setConsoleWriter(nullptr);
  EXPECT_EQ(g_screen, (std::vector<std::string>{"[add] Command failed: no such contract", "Unknown command: nosuch"}));
}
