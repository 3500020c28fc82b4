/*
 * Checks how command classes become the table of words that the dispatcher uses, and that the
 * command list, the registry and the source folders agree. The first tests build small registries
 * by hand and pass them to build_cmd_table, whose refusals are compared as texts. Later ones load
 * the real table module and compare its classes with the list, in order and in category. The
 * registry and the set of loaded modules are shared by the whole process, so each test that needs
 * the table loads it itself, and a repeated load registers nothing more. A scan of the source tree
 * finds command files that the list leaves out, and the last test sends lines through the
 * dispatcher.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "hobkit/log.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/dispatch.hpp"
#include "quorvex/cmds/modules.hpp"
#include "support/await.hpp"
#include "support/scratch_dir.hpp"

using namespace quorvex::cmds;
using hobkit::Value;

namespace {

struct IOpOne : IOp {
  boost::asio::awaitable<Value> run() override { co_return "one"; }
};
struct IOpTwo : IOp {
  boost::asio::awaitable<Value> run() override { co_return "two"; }
};

// makeOpClass takes the name from the type and the category from the file or loading module, so
// this copies its result and overwrites both. All classes made here share the factory of IOpOne;
// only their labels and words differ.
std::shared_ptr<const OpClass> cls(std::string name, std::string category, std::vector<std::string> words) {
  auto c = std::make_shared<OpClass>(*makeOpClass<IOpOne>(std::move(words), ""));
  c->name = std::move(name);
  c->category = std::move(category);
  return c;
}

// Turns the refusal into its text so that whole messages can be compared. Only invalid_argument is
// caught; an exception of another type escapes and fails the test.
std::string buildError(const Registry& r) {
  try {
    build_cmd_table(r);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(BuildCmdTable, KeepsRegistrationOrderAndMapsEveryWordToItsClass) {
  EXPECT_TRUE(build_cmd_table(Registry{}).empty());
  // The table stores bare pointers into these classes, so the registry must outlive it. Categories
  // appear in order of first use: "add" joins "quotes" although a "utilities" class comes between,
  // and IOpEmpty creates "orders" without adding a word.
  Registry r = {cls("IOpQuotesRemove", "quotes", {"remove", "rm"}), cls("IOpMeta", "utilities", {"meta"}),
                cls("IOpQuotesAdd", "quotes", {"add"}), cls("IOpEmpty", "orders", {}),
                cls("IOpQuotesWord", "utilities", {"quotes"})};  // a word may equal a category
  CmdTable t = build_cmd_table(r);
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"quotes", "utilities", "orders"}));
  EXPECT_EQ(t.at("quotes").keys(), (std::vector<std::string>{"remove", "rm", "add"}));
  EXPECT_EQ(t.at("quotes").at("rm"), r[0].get());
  EXPECT_EQ(t.at("quotes").at("remove"), r[0].get());
  EXPECT_TRUE(t.at("orders").empty());
  EXPECT_EQ(t.at("utilities").at("quotes"), r[4].get());
}

TEST(BuildCmdTable, RejectsAWordClaimedTwiceWithBothClassesNamed) {
  // A clash inside one category gives a single line; a clash between categories lists each
  // category with its class. In the second case "x" is free, so only "add" is reported.
  EXPECT_EQ(buildError({cls("IOpA", "quotes", {"add"}), cls("IOpB", "quotes", {"add"})}),
            "Duplicate command name 'add' in category 'quotes': IOpA and IOpB");
  EXPECT_EQ(buildError({cls("IOpA", "quotes", {"add"}), cls("IOpB", "utilities", {"x", "add"})}),
            "Duplicate command name 'add' across categories:\n  - quotes: IOpA\n  - utilities: IOpB");
  // A class repeating its own word gives the first error, naming itself twice.
  EXPECT_EQ(buildError({cls("IOpSelf", "utilities", {"go", "go"})}),
            "Duplicate command name 'go' in category 'utilities': IOpSelf and IOpSelf");
  // Words are exact texts.
  EXPECT_EQ(buildError({cls("IOpA", "quotes", {"add"}), cls("IOpB", "quotes", {"Add"})}), "no error");
}

TEST(CommandRegistration, RecordsNameCategoryFileAndFactory) {
  auto c = makeOpClass<IOpTwo>({"two", "2"}, "  Second.\nMore.");
  EXPECT_EQ(c->name, "IOpTwo");
  EXPECT_EQ(c->category, "cmds");  // the folder of this file
  EXPECT_TRUE(c->sourceFile.ends_with("tests/quorvex/cmds/test_cmdtable.cpp")) << c->sourceFile;
  EXPECT_EQ(c->names, (std::vector<std::string>{"two", "2"}));
  auto op = c->factory();
  // The factory returns the base type, so the cast is what shows that it builds the registered
  // class and not some other command.
  EXPECT_NE(dynamic_cast<IOpTwo*>(op.get()), nullptr);
}

TEST(CommandTableModule, LoadsEachModuleOnceAndBuildsTheTable) {
  loadModule("quorvex.cmds._cmdtable");
  // Counted after the first load, because an earlier test in the same process may already have
  // filled the registry.
  std::size_t classes = COMMAND_REGISTRY().size();
  loadModule("quorvex.cmds._cmdtable");
  // The table has already loaded this module, so asking for it by name must not register its class
  // again.
  loadModule("quorvex.cmds.utilities.meta");
  EXPECT_EQ(COMMAND_REGISTRY().size(), classes);  // nothing registers twice
  EXPECT_TRUE(moduleLoaded("quorvex.cmds.dispatch"));
  const CmdTable& t = CMD_TABLE();
  ASSERT_NE(t.find("utilities"), nullptr);
  for (const char* w : {"meta", "expand", "unset"}) EXPECT_TRUE(t.at("utilities").contains(w)) << w;
  EXPECT_THROW(loadModule("quorvex.cmds.quotes.nosuch"), ModuleLoadError);
}

TEST(CommandTableModule, LoadsPackagesAndModulesInTheirFixedOrder) {
  loadModule("quorvex.cmds._cmdtable");
  const std::vector<std::string> packages = {"orders", "portfolio", "predicates", "quote_mgmt", "quotes",
                                             "schedule", "tasks", "indicators", "utilities", "trading"};
  // A category missing from the list ranks as packages.size(), which the ASSERT_LT below turns
  // into a failure instead of a silent last place.
  auto rank = [&](const std::string& category) {
    return std::find(packages.begin(), packages.end(), category) - packages.begin();
  };
  // Registration follows the package order; the table's categories follow the registry. (The
  // registry may hold more after the table: modules a host loaded by name later.)
  const Registry table = classesOf("quorvex.cmds._cmdtable");
  ASSERT_FALSE(table.empty());
  std::vector<std::string> primary;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    ASSERT_LT(rank(c->category), static_cast<std::ptrdiff_t>(packages.size())) << c->name;
    if (i > 0) {
      // Equal ranks are allowed, since a package usually registers several classes in a row.
      EXPECT_LE(rank(table[i - 1]->category), rank(c->category)) << c->name;
    }
    primary.push_back(c->names.at(0));
  }
  std::vector<std::string> categories = CMD_TABLE().keys();
  EXPECT_TRUE(std::is_sorted(categories.begin(), categories.end(),
                             [&](const auto& a, const auto& b) { return rank(a) < rank(b); }));
  // Within a package the modules load in the table's order (not alphabetical: tintset first).
  const std::vector<std::string> order = {"tintset", "gadd", "gclean", "gdelete", "glist", "gloadsnapshot",
                                          "gremove", "grestore", "gsave", "gsnapshot", "add", "ordadd",
                                          "remove", "alias", "expand", "meta", "unset"};
  // Only the words named in `order` are kept, so commands outside it do not disturb the check,
  // while a missing, repeated or moved one does.
  std::vector<std::string> seen;
  for (const auto& w : primary)
    if (std::find(order.begin(), order.end(), w) != order.end()) seen.push_back(w);
  EXPECT_EQ(seen, order);
  // `fundamental` registers only when the host loads it by name.
  for (const auto& c : table) EXPECT_NE(c->names.at(0), "fundamental");
}

TEST(CommandList, IndexesEveryModuleOnceWithItsPackageBeforeIt) {
  const std::vector<std::string> known = knownModules();
  // The set drops repeats, so equal sizes mean that no module is listed twice.
  std::set<std::string> unique(known.begin(), known.end());
  EXPECT_EQ(unique.size(), known.size());
  // An unlisted name yields known.size(), so a package missing from the list fails the "before its
  // module" check below.
  auto at = [&](const std::string& name) { return std::find(known.begin(), known.end(), name) - known.begin(); };
  for (const char* library : {"quorvex.cmds", "quorvex.cmds.base", "quorvex.cmds.dispatch", "quorvex.cmds.connection",
                              "quorvex.cmds._cmdtable"})
    EXPECT_TRUE(unique.contains(library)) << library;
  ASSERT_FALSE(commandModules().empty());
  // Starts below the first valid index, so the first module passes wherever it stands.
  std::ptrdiff_t last = -1;
  for (const CommandModule& m : commandModules()) {
    const std::string name = m.name();
    EXPECT_EQ(name, "quorvex.cmds." + std::string(m.package) + "." + std::string(m.module));
    ASSERT_TRUE(unique.contains(name)) << name;
    EXPECT_LT(at("quorvex.cmds." + std::string(m.package)), at(name)) << name;
    EXPECT_GT(at(name), last) << name << ": the index keeps the list's order";
    last = at(name);
  }
  EXPECT_EQ(std::count_if(commandModules().begin(), commandModules().end(),
                          [](const CommandModule& m) { return m.loader == Loader::host; }),
            1);
}

TEST(CommandList, TheTableLoadsItsModulesInListOrderWithTheListsCategories) {
  loadModule("quorvex.cmds._cmdtable");
  const Registry table = classesOf("quorvex.cmds._cmdtable");
  // class -> its module's place in the list
  std::map<const OpClass*, std::size_t> place;
  const auto modules = commandModules();
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const CommandModule& m = modules[i];
    const std::string name = m.name();
    // Modules marked for the host need not be loaded by now, so only the table's own are required
    // to be.
    if (m.loader == Loader::table) {
      EXPECT_TRUE(moduleLoaded(name)) << name;
    }
    for (const auto& c : classesOf(name)) {
      place[c.get()] = i;
      // The list gives the category, and the list's package is the folder of the source file.
      EXPECT_EQ(c->category, m.package) << c->name;
      EXPECT_EQ(detail::categoryOf(c->sourceFile), m.package) << c->name << " in " << c->sourceFile;
    }
  }
  std::size_t previous = 0;
  for (const auto& c : table) {
    auto it = place.find(c.get());
    ASSERT_NE(it, place.end()) << c->name << " registered by no module of the list";
    EXPECT_EQ(modules[it->second].loader, Loader::table) << c->name;
    // Equal places are fine, because one module may register more than one class; only a step back
    // in the list fails.
    EXPECT_GE(it->second, previous) << c->name << " registered out of the list's order";
    previous = it->second;
  }
}

namespace {

// The source files below the package folders of `cmdsDir` that register commands (they define a
// load() or call command<...>) but are not on the command list: "<package>/<stem>.cpp", sorted.
// Such a file builds and links, and its commands are silently missing, since only the list's
// modules are ever loaded.
std::vector<std::string> commandFilesOffTheList(const std::filesystem::path& cmdsDir,
                                                std::span<const CommandModule> modules) {
  namespace fs = std::filesystem;
  // Accepts any spacing, as in "void load ( )" or "command <". It searches plain text, so a
  // mention inside a comment or a string counts as well.
  static const std::regex registers(R"(\bvoid\s+load\s*\(\s*\)|\bcommand\s*<)");
  std::set<std::string> listed;
  for (const auto& m : modules) listed.insert(std::string(m.package) + "/" + std::string(m.module) + ".cpp");
  std::vector<std::string> off;
  for (const auto& package : fs::directory_iterator(cmdsDir)) {
    // Files directly in the commands folder, such as base.cpp, belong to no package and are
    // skipped even if they define load().
    if (!package.is_directory()) continue;
    for (const auto& f : fs::recursive_directory_iterator(package.path())) {
      if (!f.is_regular_file() || f.path().extension() != ".cpp") continue;
      std::ostringstream text;
      text << std::ifstream(f.path()).rdbuf();
      // generic_string uses forward slashes on every platform, matching the form of the names in
      // `listed`. A nested file keeps its inner folder, as in "quotes/deeper/nested.cpp", so an
      // entry for "quotes/nested.cpp" would not cover it.
      const std::string rel = fs::relative(f.path(), cmdsDir).generic_string();
      if (std::regex_search(text.str(), registers) && !listed.contains(rel)) off.push_back(rel);
    }
  }
  // Directory iteration has no fixed order, so sorting is what lets callers compare the result
  // with a literal list.
  std::sort(off.begin(), off.end());
  return off;
}

}  // namespace

TEST(CommandList, EveryCommandSourceFileIsOnTheList) {
  EXPECT_EQ(commandFilesOffTheList(std::filesystem::path(QUORVEX_SOURCE_DIR) / "src/quorvex/cmds", commandModules()),
            std::vector<std::string>{});

  // On a small tree: a command file left off the list is found, wherever it sits below a
  // package; helpers without commands and the files outside the packages are not commands.
  testsupport::ScratchDir dir;
  const auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  };
  write("quotes/add.cpp", "namespace add {\nvoid load() { command<IOpAdd>({\"add\"}, \"\"); }\n}\n");
  write("quotes/helper.cpp", "int helperOfQuotes() { return 1; }\n");
  // The pattern would match this text; only the .hpp extension keeps it out of the result.
  write("quotes/helper.hpp", "void load();\n");
  write("quotes/forgotten.cpp", "namespace forgotten {\nvoid load() { command<IOpForgotten>({\"f\"}, \"\"); }\n}\n");
  write("quotes/deeper/nested.cpp", "void load ( ) {}\n");
  write("orders/registers.cpp", "void setup() { command <IOpX>({\"x\"}, \"\"); }\n");
  write("base.cpp", "void load() {}\n");
  // The entry for orders/add has no file in this tree and is not reported: the scan goes from
  // files to the list, not the other way.
  const CommandModule listed[] = {{.package = "quotes", .module = "add"}, {.package = "orders", .module = "add"}};
  EXPECT_EQ(commandFilesOffTheList(dir.path(), listed),
            (std::vector<std::string>{"orders/registers.cpp", "quotes/deeper/nested.cpp", "quotes/forgotten.cpp"}));
}

TEST(CommandList, AClassTakesTheLoadingModulesPackageAsItsCategory) {
  {
    // The package applies while this object lives, and leaving a scope brings back the one around
    // it. The category therefore goes from "quotes" to the file's folder "cmds" under the inner
    // empty package, back to "quotes", and to "cmds" once both are gone.
    detail::LoadingPackage loading("quotes");
    EXPECT_EQ(makeOpClass<IOpOne>({"one"}, "")->category, "quotes");
    {
      detail::LoadingPackage inner("");  // a library module loading inside: the file's folder
      EXPECT_EQ(makeOpClass<IOpOne>({"one"}, "")->category, "cmds");
    }
    EXPECT_EQ(makeOpClass<IOpOne>({"one"}, "")->category, "quotes");
  }
  EXPECT_EQ(makeOpClass<IOpOne>({"one"}, "")->category, "cmds");
}

TEST(DispatchAdapter, PassesLinesToTheHostDispatcherUnchanged) {
  loadModule("quorvex.cmds._cmdtable");
  Dispatch d;  // no host objects: enough for a command that borrows none
  boost::asio::io_context io;
  // The command gets its argument once as part of the line and once as a separate text in
  // capitals. Equal results show that both forms reach it alike and that it lower-cases the mode;
  // an unknown mode gives empty lists, not an error.
  auto r1 = testsupport::runAwait(io, d.runop("meta nonsense"));
  auto r2 = testsupport::runAwait(io, d.runop("meta", "NONSENSE"));
  EXPECT_EQ(r1, Value::parse(R"({"mode": "nonsense", "commands": [], "files": [], "statistics": {}})"));
  EXPECT_EQ(r2, r1);
  EXPECT_NE(d.d.find("meta"), nullptr);
}
