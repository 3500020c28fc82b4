// The tests' locales are made once in a folder that many test programs share: one of the programs
// that need them at once makes them, the others wait and use them, and a failed making is made
// again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/made_locales.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

TEST(MadeOnce, AFolderIsMadeByTheFirstCallAndFoundMadeByTheNext) {
  testsupport::ScratchDir scratch;
  const fs::path dir = scratch / "locales";
  int made = 0;
  const auto make = [&](const fs::path& where) {
    ++made;
    std::ofstream(where / "LC_CTYPE") << "made";
  };
  EXPECT_TRUE(testsupport::makeOnceIn(dir, make));
  EXPECT_FALSE(testsupport::makeOnceIn(dir, make));
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(fs::exists(dir / "LC_CTYPE"));
}

TEST(MadeOnce, AMakingThatFailsIsMadeAgainByTheNextCall) {
  testsupport::ScratchDir scratch;
  int tries = 0;
  const auto failing = [&](const fs::path&) {
    ++tries;
    throw std::runtime_error("localedef could not make tr_TR.UTF-8");
  };
  EXPECT_THROW(testsupport::makeOnceIn(scratch.path(), failing), std::runtime_error);
  EXPECT_THROW(testsupport::makeOnceIn(scratch.path(), failing), std::runtime_error);
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(testsupport::makeOnceIn(scratch.path(), [&](const fs::path&) { ++tries; }));
  EXPECT_EQ(tries, 3);
}

// Callers at once, each through the folder's lock file of its own opening (as separate test
// programs are): one makes, and none returns before the making is done.
TEST(MadeOnce, CallersAtOnceWaitForTheOneThatMakes) {
  testsupport::ScratchDir scratch;
  std::atomic<int> makers{0}, finished{0}, sawUnfinished{0};
  const auto make = [&](const fs::path&) {
    ++makers;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++finished;
  };
  std::atomic<int> madeHere{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      if (testsupport::makeOnceIn(scratch.path(), make)) ++madeHere;
      if (finished.load() == 0) ++sawUnfinished;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(makers.load(), 1);
  EXPECT_EQ(madeHere.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0);
}
