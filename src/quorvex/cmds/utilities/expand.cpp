// expand: one command line whose words hold brace groups becomes every combination of the
// alternatives, and all those lines run at once; the result is the list of their results.
//
//   expand buy {AAPL,MSFT} $10_000 AF
//     -> buy AAPL $10_000 AF
//        buy MSFT $10_000 AF
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/braces.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;

namespace {

// What one started line costs while it runs, beyond its own text: the command object, its
// coroutine frames and the dispatcher's bookkeeping (measured at about 1.4 KiB a line).
constexpr std::size_t kBytesPerRun = 2048;

// Memory the system can still give this process: MemAvailable of /proc/meminfo, else the
// free physical pages.
std::size_t availableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::size_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  long pages = ::sysconf(_SC_AVPHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) return static_cast<std::size_t>(pages) * static_cast<std::size_t>(size);
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace

class IOpExpand : public IOp {
 public:
  std::vector<std::string> parts;

  std::vector<DArg> argmap() override {
    return {DArg("*parts", &IOpExpand::parts).desc("Command to expand then execute all combinations thereof")};
  }

  // A line with no command to expand is refused before anything is said or run.
  void checkWords() override {
    if (parts.empty()) throw std::invalid_argument("expand: no command to run");
  }

  // Its lines are fixed by its words, so each meets now what it would meet before its command
  // does anything (Dispatch::checkLive, one level deeper than this line, as it runs): a rule's
  // `expand` action is judged as its lines typed alone are, and one whose lines would be refused
  // could only fail when it fires. A line typed alone does not wait for this: run() starts every
  // line, and each refused one fails there.
  boost::asio::awaitable<void> checkLookedUpWords() override {
    if (!dispatcher()) co_return;
    std::vector<std::pair<std::string, std::string>> cmds;
    try {
      cmds = expandedLines();
    } catch (const std::logic_error& e) {  // too many lines to count or to hold
      throw std::invalid_argument(e.what());
    }
    // Each refusal once; the first few said, and how many lines were refused in all.
    constexpr std::size_t kRefusalsSaid = 3;
    std::vector<std::string> said;
    std::size_t refused = 0;
    for (auto& [word, text] : cmds) {
      std::string refusal = co_await dispatcher()->checkLive(*this, word, text);
      if (refusal.empty()) continue;
      ++refused;
      if (said.size() < kRefusalsSaid && std::find(said.begin(), said.end(), refusal) == said.end())
        said.push_back(std::move(refusal));
    }
    if (refused == 0) co_return;
    std::string text = fmt::format("{}", fmt::join(said, "; "));
    if (refused > said.size()) text += fmt::format(" ({} of {} lines refused)", refused, cmds.size());
    throw std::invalid_argument(text);
  }

  boost::asio::awaitable<Value> run() override {
    log::info("Expanding request into commands: {}", fmt::join(parts, " "));
    const std::vector<std::pair<std::string, std::string>> cmds = expandedLines();

    std::vector<std::string> shown;
    for (const auto& [word, text] : cmds) shown.push_back(word + " " + text);
    log::info("Running commands ({}): {}", cmds.size(), hobkit::pytext::str(Value(shown)));

    try {
      std::vector<boost::asio::awaitable<Value>> runs;
      for (const auto& [word, text] : cmds) runs.push_back(runoplive(word, text));
      std::vector<Value> results = co_await hobkit::dispatch::gather(std::move(runs));
      co_return Value(std::move(results));
    } catch (...) {
      // A failed run, or the wait cancelled (the runs are stopped by then): reported here, and
      // the command gives nothing.
      log::exception("Exception in multi-command execution?");
    }
    co_return nullptr;
  }

 private:
  // Every combination of the words' alternatives, the last word's varying fastest: the first
  // text of each is the command word, the others joined by blanks its argument text. Every line
  // starts at once, however many there are: a product that cannot be counted, or whose lines
  // cannot be held in the memory the system has left (which would get the console killed part
  // way through), throws std::length_error before any is made.
  std::vector<std::pair<std::string, std::string>> expandedLines() const {
    std::vector<std::vector<std::string>> assemble;
    for (const auto& word : parts) assemble.push_back(hobkit::braces::expand_string_curly_braces(word));

    std::size_t total = 1;
    std::size_t lineBytes = 0;  // the longest line's text
    for (const auto& alternatives : assemble) {
      if (!alternatives.empty() && total > std::numeric_limits<std::size_t>::max() / alternatives.size())
        throw std::length_error("expand: too many command lines to count");
      total *= alternatives.size();
      std::size_t longest = 0;
      for (const auto& a : alternatives) longest = std::max(longest, a.size());
      lineBytes += longest + 1;
    }
    const std::size_t perLine = kBytesPerRun + 3 * lineBytes;  // word and text, shown text, run
    const std::size_t available = availableMemory();
    if (total > 0 && perLine > 0 && total > available / 2 / perLine)
      throw std::length_error(fmt::format(
          "expand: {} command lines cannot be held in memory (about {} MiB needed, {} MiB available)",
          hobkit::pytext::format(static_cast<double>(total), ",.0f"),
          hobkit::pytext::format(static_cast<double>(total) * static_cast<double>(perLine) / 1048576.0, ",.0f"),
          hobkit::pytext::format(static_cast<double>(available) / 1048576.0, ",.0f")));

    std::vector<std::pair<std::string, std::string>> cmds;
    cmds.reserve(total);
    std::vector<std::size_t> at(assemble.size(), 0);
    for (std::size_t n = 0; n < total; ++n) {
      if (assemble.empty()) throw std::out_of_range("expand: no command to run");
      std::string word = assemble[0][at[0]];
      std::string text;
      for (std::size_t i = 1; i < assemble.size(); ++i) {
        if (i > 1) text += ' ';
        text += assemble[i][at[i]];
      }
      cmds.emplace_back(std::move(word), std::move(text));
      for (std::size_t i = assemble.size(); i-- > 0;) {
        if (++at[i] < assemble[i].size()) break;
        at[i] = 0;
      }
    }

    return cmds;
  }
};

namespace expand {
void load() {
  command<IOpExpand>({"expand"}, R"(Schedule multiple commands to run based on expansion of all inputs.

Each word may hold brace groups of comma-separated alternatives; every combination of the
alternatives runs as its own command line, all of them at once, and the results come back
in combination order (the last word's alternatives varying fastest).

  expand buy {AAPL,MSFT} $10_000 AF
    runs: buy AAPL $10_000 AF
          buy MSFT $10_000 AF

  expand buy {NVDA,AMD} {$5_000,$9_000} {AF,LIM}
    runs eight buy lines.)");
}
}  // namespace expand

}  // namespace quorvex::cmds::utilities
