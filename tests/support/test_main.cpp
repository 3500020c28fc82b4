// The main() of every test program: console log output is muted, captures still see it.
#include <gtest/gtest.h>

#include "hobkit/log.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  hobkit::log::setConsoleEnabled(false);
  return RUN_ALL_TESTS();
}
