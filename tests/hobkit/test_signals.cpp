// The signals room is the one place that sets a signal's disposition: a program or piece that
// installs one of its own (std::signal, sigaction) beside it would undo or contradict what the
// room's table says each signal does.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(SignalsRoom, NothingOutsideItSetsADisposition) {
  const fs::path src = fs::path(QUORVEX_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  const std::regex installs(R"((^|[^_A-Za-z0-9])(sigaction|signal)\s*\()");
  std::vector<std::string> found;
  std::size_t read = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
    if (p.parent_path().filename() == "hobkit" && p.stem() == "signals") continue;
    ++read;
    std::ifstream in(p);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string code = line.substr(0, line.find("//"));
      if (std::regex_search(code, installs))
        found.push_back(fs::relative(p, src).string() + ":" + std::to_string(number) + ": " + line);
    }
  }
  EXPECT_GT(read, 100u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
