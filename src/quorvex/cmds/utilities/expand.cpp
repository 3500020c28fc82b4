// expand: one command line whose words hold brace groups becomes every combination of the
// alternatives, and all those lines run at once; the result is the list of their results.
//
//   expand buy {AAPL,MSFT} $10_000 AF
//     -> buy AAPL $10_000 AF
//        buy MSFT $10_000 AF
#include <limits>
#include <stdexcept>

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

class IOpExpand : public IOp {
 public:
  std::vector<std::string> parts;

  std::vector<DArg> argmap() override {
    return {DArg("*parts", &IOpExpand::parts).desc("Command to expand then execute all combinations thereof")};
  }

  boost::asio::awaitable<Value> run() override {
    log::info("Expanding request into commands: {}", fmt::join(parts, " "));

    std::vector<std::vector<std::string>> assemble;
    for (const auto& word : parts) assemble.push_back(hobkit::braces::expand_string_curly_braces(word));

    // Every line starts at once, however many there are. A product that cannot be counted, or
    // whose lines cannot be held in memory (the reserve below), fails before anything runs.
    std::size_t total = 1;
    for (const auto& alternatives : assemble) {
      if (!alternatives.empty() && total > std::numeric_limits<std::size_t>::max() / alternatives.size())
        throw std::length_error("expand: too many command lines to count");
      total *= alternatives.size();
    }

    // Every combination, the last word's alternatives varying fastest; the first text is the
    // command word, the others joined by blanks its argument text.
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
