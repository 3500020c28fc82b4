/*
 * Checks the command that lists the console's own commands, first through its helper functions and
 * then through whole runs on a test host. The helper tests build small registries by hand, so
 * categories, paths and help texts are known exactly and the expected rows can be written out in
 * full. The fixture tests run command lines against the real registry and look at three things
 * together: the answer, the captured log and the captured tables. Those captures keep what earlier
 * runs wrote, so a test that runs several lines clears them between runs.
 */
#include <gtest/gtest.h>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/modules.hpp"
#include "quorvex/cmds/utilities/meta.hpp"
#include "support/host_fixture.hpp"

using namespace quorvex::cmds;
using hobkit::Value;
using hobkit::log::Level;

namespace {

// Gives makeOpClass a type to be instantiated with. No test here runs it, so its null answer never
// matters.
struct IOpX : IOp {
  boost::asio::awaitable<Value> run() override { co_return nullptr; }
};

// The first of `words` is the command and the others are its aliases: {"remove", "rm"} is listed
// as command "remove" with alias "rm".
std::shared_ptr<OpClass> registeredCls(std::string name, std::string category, std::vector<std::string> words,
                             std::string help = "", std::string file = "/src/quorvex/cmds/x/a.cpp") {
  // makeOpClass supplies the words and the help. The name, category and source file are then set
  // on a copy, which leaves the object it returned unchanged.
  auto c = std::make_shared<OpClass>(*makeOpClass<IOpX>(std::move(words), std::move(help)));
  c->name = std::move(name);
  c->category = std::move(category);
  c->sourceFile = std::move(file);
  return c;
}

std::vector<std::string> columnsOf(const hobkit::frame::Capture& tables, std::size_t i) {
  return tables.tables().at(i).frame.columns();
}

class MetaTest : public quorvex::test::HostTest {};

}  // namespace

// The limit counts the text before the dots: 80 characters pass unchanged, while 81 become the
// first 80 plus "...", 83 in all. Leading blanks and empty lines are skipped before the first line
// is taken, and a help of blanks alone gives an empty text.
TEST(MetaText, DescriptionIsTheFirstLineCutAt80) {
  std::string eighty(80, 'x');
  struct Case {
    std::string help, want;
  } cases[] = {
      {"", ""},
      {"  Show things.  \n  More lines.\n", "Show things.  "},  // inner trailing blanks stay
      {"\n\n  First real line\nsecond", "First real line"},
      {eighty, eighty},
      {eighty + "y", eighty + "..."},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(description(c.help), c.want) << c.help;
}

// The directory matches with or without its closing slash. Whatever does not lie below it reads
// "unknown", and so do a relative path and an empty one.
TEST(MetaText, SourceFileIsRelativeToTheWorkingDirectoryOrUnknown) {
  auto c = registeredCls("IOpA", "utilities", {"a"}, "", "/work/main/src/quorvex/cmds/utilities/meta.cpp");
  EXPECT_EQ(sourceFileText(*c, "/work/main"), "src/quorvex/cmds/utilities/meta.cpp");
  EXPECT_EQ(sourceFileText(*c, "/work/main/"), "src/quorvex/cmds/utilities/meta.cpp");
  EXPECT_EQ(sourceFileText(*c, "/work/other"), "unknown");
  // Here the directory given is the file's own path, so no relative part would be left to show.
  EXPECT_EQ(sourceFileText(*c, "/work/main/src/quorvex/cmds/utilities/meta.cpp"), "unknown");
  c->sourceFile = "relative/meta.cpp";
  EXPECT_EQ(sourceFileText(*c, "/work/main"), "unknown");
  c->sourceFile = "";
  EXPECT_EQ(sourceFileText(*c, "/work/main"), "unknown");
}

TEST(MetaRows, OverviewSortsByCategoryThenClassAndFilesGroupByFile) {
  Registry r = {registeredCls("IOpQuotesRemove", "quotes", {"remove", "rm"}, "Remove quotes.", "/nowhere/remove.cpp"),
                registeredCls("IOpMeta", "utilities", {"meta"}),
                registeredCls("IOpQuotesAdd", "quotes", {"add"}, "", "/nowhere/add.cpp"),
                registeredCls("IOpAlpha", "Quotes", {"alpha"}, "", "/nowhere/add.cpp")};  // upper case sorts first
  Value rows = commandListingRows(r, false);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Value::parse(R"({"Category": "Quotes", "Command": "alpha", "Aliases": "", "Class": "IOpAlpha"})"));
  EXPECT_EQ(rows[1]["Class"], "IOpQuotesAdd");
  EXPECT_EQ(rows[2], Value::parse(R"({"Category": "quotes", "Command": "remove", "Aliases": "rm", "Class": "IOpQuotesRemove"})"));
  Value detailed = commandListingRows(r, true);
  EXPECT_EQ(detailed[2]["File"], "unknown");
  EXPECT_EQ(detailed[2]["Description"], "Remove quotes.");
  // The summary's four columns plus File and Description.
  EXPECT_EQ(detailed[2].size(), 6u);

  Value files = filesListingRows(r);
  ASSERT_EQ(files.size(), 4u);
  // Every file here is outside the working directory: all are listed under "unknown", in
  // registration order.
  EXPECT_EQ(files[0], Value::parse(R"({"File": "unknown", "Command": "remove, rm", "Class": "IOpQuotesRemove", "Category": "quotes"})"));
  // The class that sorts first in the overview is last here because it was registered last.
  EXPECT_EQ(files[3]["Class"], "IOpAlpha");
}

// The two sources are told apart by a class that only the registry holds. The table gives 3
// categories and 2 + 1 + 2 = 5 commands; the registry gives 4 classes and the 3 aliases rm,
// agenda-list and fundamental. Counted from the table's three classes, the aliases would be 2.
TEST(MetaStatistics, CountsFromTheTableAndClassesFromTheRegistry) {
  // A plain test has no fixture to capture for it, so both captures are set up before
  // showStatistics logs and prints.
  hobkit::log::Capture log;
  hobkit::frame::Capture tables;
  Registry r = {registeredCls("IOpQuotesRemove", "quotes", {"remove", "rm"}), registeredCls("IOpT", "tasks", {"joblist"}),
                registeredCls("IOpS", "schedule", {"slist", "agenda-list"}), registeredCls("IOpLate", "fundamentals", {"fund", "fundamental"})};
  Registry built(r.begin(), r.begin() + 3);  // the last class registered after the table was built
  CmdTable table = build_cmd_table(built);
  Value s = utilities::showStatistics(r, table);
  EXPECT_EQ(s, Value::parse(R"({"total_categories": 3, "total_commands": 5, "unique_command_classes": 4,
      "total_aliases": 3, "category_counts": {"quotes": 2, "tasks": 1, "schedule": 2}})"));
  auto lines = log.messages(Level::info);
  // Eleven lines come before the categories, one follows for each of the 3, and a blank and a rule
  // close the block. Another category would move the last two indexes.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], std::string(60, '='));
  EXPECT_EQ(lines[1], "COMMAND SYSTEM STATISTICS");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "Total Categories:       3");
  EXPECT_EQ(lines[5], "Total Commands:         5");
  EXPECT_EQ(lines[6], "Unique Command Classes: 4");
  EXPECT_EQ(lines[7], "Total Command Aliases:  3");
  EXPECT_EQ(lines[9], "Commands by Category:");
  EXPECT_EQ(lines[10], std::string(60, '-'));
  // Log lines in name order, table rows by count (ties in table order), TOTAL last.
  EXPECT_EQ(lines[11], "  quotes                           2 commands");
  EXPECT_EQ(lines[12], "  schedule                         2 commands");
  EXPECT_EQ(lines[13], "  tasks                            1 commands");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15], std::string(60, '='));
  ASSERT_EQ(tables.titles(), std::vector<std::string>{"Commands per Category"});
  EXPECT_EQ(tables.tables()[0].frame.toRecords(), Value::parse(R"([{"Category": "quotes", "Commands": 2},
      {"Category": "schedule", "Commands": 2}, {"Category": "tasks", "Commands": 1}, {"Category": "TOTAL", "Commands": 5}])"));
}

// Parts that the mode does not collect are still present in the answer, as an empty array or an
// empty object.
TEST_F(MetaTest, SummaryIsTheDefaultAndLogsNothing) {
  Value r = run("meta");
  EXPECT_EQ(r["mode"], "summary");
  EXPECT_EQ(r["commands"], commandListingRows(COMMAND_REGISTRY(), false));
  EXPECT_EQ(r["files"], Value::array());
  EXPECT_EQ(r["statistics"], Value::object());
  EXPECT_TRUE(log.messages().empty());
  ASSERT_EQ(tables.titles(), std::vector<std::string>{"Command System Overview"});
  EXPECT_EQ(columnsOf(tables, 0), (std::vector<std::string>{"Category", "Command", "Aliases", "Class"}));
  // Without this flag the loop would pass even if the command were absent from its own listing.
  bool sawMeta = false;
  for (const auto& row : r["commands"])
    if (row["Command"] == "meta") {
      sawMeta = true;
      EXPECT_EQ(row, Value::parse(R"({"Category": "utilities", "Command": "meta", "Aliases": "", "Class": "IOpMeta"})"));
    }
  EXPECT_TRUE(sawMeta);
}

// The answer repeats the mode word in lower case but does not unify spellings: "DETAILS" gives
// "details", not "detail". An unknown word is no failure; it is repeated too, with every part
// empty and no table.
TEST_F(MetaTest, ModesChooseWhatIsCollectedAndShown) {
  struct Case {
    std::string line;
    std::string mode;
    std::vector<std::string> titles;
    std::size_t statBlocks;
  } cases[] = {
      {"meta DETAILS", "details", {"Command System Detailed View"}, 0},
      {"meta detail", "detail", {"Command System Detailed View"}, 0},
      {"meta files", "files", {"Commands by Source File"}, 0},
      // Each part once: the statistics block and its table, then the listings.
      {"meta stats", "stats", {"Commands per Category"}, 1},
      {"meta all", "all", {"Commands per Category", "Command System Detailed View", "Commands by Source File"}, 1},
      {"meta bogus", "bogus", {}, 0},
  };
  for (const auto& c : cases) {
    log.clear();
    tables.clear();
    Value r = run(c.line);
    EXPECT_EQ(r["mode"], c.mode) << c.line;
    EXPECT_EQ(tables.titles(), c.titles) << c.line;
    // Counting the block's title line shows that "all" logs the statistics once, not once for each
    // part.
    std::size_t blocks = 0;
    for (const auto& m : log.messages())
      if (m == "COMMAND SYSTEM STATISTICS") ++blocks;
    EXPECT_EQ(blocks, c.statBlocks) << c.line;
    // A summary would fill the commands too, but no case here asks for one.
    bool listing = c.mode == "detail" || c.mode == "details" || c.mode == "all";
    EXPECT_EQ(r["commands"].empty(), !listing) << c.line;
    EXPECT_EQ(r["files"].empty(), c.mode != "files" && c.mode != "all") << c.line;
    EXPECT_EQ(r["statistics"].empty(), c.mode != "stats" && c.mode != "all") << c.line;
  }
  // The detailed view has six columns.
  log.clear();
  // Table 0 below must be the one this run prints, not one left by the last case.
  tables.clear();
  run("meta detail");
  EXPECT_EQ(columnsOf(tables, 0),
            (std::vector<std::string>{"Category", "Command", "Aliases", "Class", "File", "Description"}));
  // The words are the table's: every word of the classes it loaded (a module loaded by name
  // later, such as fundamental, adds classes to the registry but no words to the table).
  Value stats = run("meta stats")["statistics"];
  // Aliases count as words of their own, so a class with a command and one alias adds 2.
  std::size_t words = 0;
  for (const auto& c : classesOf("quorvex.cmds._cmdtable")) words += c->names.size();
  EXPECT_EQ(stats["total_commands"].get<std::size_t>(), words);
}
