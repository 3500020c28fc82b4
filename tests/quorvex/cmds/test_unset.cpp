/*
 * Runs unset lines through the command host and checks the global variables left behind, the log
 * and the failure count. Each test seeds its variables straight into the host state, so no other
 * command has a part in the result.
 */
#include <gtest/gtest.h>

#include "support/host_fixture.hpp"

using hobkit::Value;
using hobkit::log::Level;

namespace {
class UnsetTest : public quorvex::test::HostTest {};
}  // namespace

TEST_F(UnsetTest, RemovesTheNamedVariableKeepingItsCase) {
  state().updateGlobalStateVariable("Budget", 500);
  state().updateGlobalStateVariable("algo", "AF");
  // A name that matches no variable is no error: the answer is null and the error log stays empty,
  // as after a real removal.
  EXPECT_TRUE(run("unset budget").is_null());  // another case: the host's matching decides
  EXPECT_TRUE(state().globalVariables().contains("Budget"));
  EXPECT_TRUE(run("unset Budget").is_null());
  EXPECT_EQ(state().globalVariables(), Value::parse(R"({"algo": "AF"})"));
  EXPECT_TRUE(log.messages(Level::error).empty());
}

TEST_F(UnsetTest, WithoutAWordNothingIsRemovedAndTheLineFailsSayingWhy) {
  state().updateGlobalStateVariable("algo", "AF");
  EXPECT_TRUE(run("unset").is_null());
  EXPECT_EQ(state().globalVariables(), Value::parse(R"({"algo": "AF"})"));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"No variable name given"});
  EXPECT_EQ(log.messages(Level::error).size(), 1u);
  EXPECT_EQ(th->dispatch().d.failures(), 1u);
}

TEST_F(UnsetTest, ExtraWordsAreRefused) {
  state().updateGlobalStateVariable("algo", "AF");
  // The extra word stops the removal of algo too.
  EXPECT_TRUE(run("unset algo more").is_null());
  EXPECT_TRUE(state().globalVariables().contains("algo"));
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"[unset] unexpected words: more (usage: unset key)"});
}
