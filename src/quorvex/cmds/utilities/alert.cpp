// alert: switches the level-breach hierarchies that daylevels stored in a symbol's live quote
// record (its `levels`, one per bar length) on or off, or shows them. Only each hierarchy's
// `enabled` flag is written; the host's watcher reads it on every market step.
//
// Every word is checked before anything is resolved or changed: no data word, a first data word
// other than "bar", or a bar length that is not a whole number, logs one usage line at error
// level, fails the line (a console run with -c ends with status 1) and leaves the quote list and
// every flag as they were. After that the run cannot fail half-way, so one run's flags change
// together. An unknown symbol (one error line) fails the line too; a bar length without a
// hierarchy is passed over and fails nothing.
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/levels.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;

namespace {

constexpr const char* kBarWord = "bar";
constexpr const char* kShowWord = "show";

// Setup words that disable; "show" shows; every other word enables.
bool disables(const std::string& setup) {
  return setup == "off" || setup == "no" || setup == "false" || setup == "0" || setup == "disable";
}

std::vector<std::string> lowerWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(host::lower(w));
  return out;
}

}  // namespace

class IOpAlert : public IOp {
 public:
  std::string symbol;
  std::string setup;
  std::vector<std::string> data;

  std::vector<DArg> argmap() override {
    return {DArg("symbol", &IOpAlert::symbol).convert([](const std::string& w) { return host::upper(w); }),
            DArg("setup", &IOpAlert::setup)
                .convert([](const std::string& w) { return host::lower(w); })
                .desc("How to configure 'data' field for symbol"),
            DArg("*data", &IOpAlert::data)
                .convert(lowerWords)
                .desc("Which field of data to edit alert settings for")};
  }

  // The bar lengths to switch (none: every hierarchy), read before anything changes. They are
  // read only where they are used: after "bar", and not by "show", which ignores them. A word
  // that is none refuses the line, as a word that does not bind.
  void checkWords() override {
    using hobkit::dispatch::ArgError;
    lengths_.clear();
    if (data.empty()) throw ArgError(fmt::format("missing argument 'data' (usage: {})", usageText()));
    // Only bar alerts can be set or shown.
    if (data.front() != kBarWord)
      throw ArgError(fmt::format(
          "data: '{}' rejected: only level-breach alerts by bar length can be set; use {} [SECONDS ...] (usage: {})",
          data.front(), kBarWord, usageText()));
    if (setup == kShowWord) return;
    for (std::size_t i = 1; i < data.size(); ++i) {
      try {
        lengths_.push_back(hobkit::dispatch::detail::parseInteger(data[i]));
      } catch (const ArgError& e) {
        throw ArgError(fmt::format("data: '{}' rejected: {}; bar lengths are whole numbers of seconds (usage: {})",
                                   data[i], e.what(), usageText()));
      }
    }
  }

  boost::asio::awaitable<Value> run() override {
    const bool show = setup == kShowWord;
    const bool disable = disables(setup);
    const bool enable = !disable;
    const std::vector<long long>& lengths = lengths_;

    auto [found, contract] = co_await state->positionalQuoteRepopulate(symbol);
    // The host answers an unknown symbol with the typed text and no contract: not found either.
    if (!found || found->empty() || !contract) throw Failure("Symbol not found? Can't update alert state!");
    symbol = *found;

    log::info("[{}] Updating alert settings...", symbol);

    // A row reference (":N") to a quote removed since the list was drawn resolves without a
    // live record: nothing to switch, and the dispatcher reports it.
    const std::string key = host::lookupKey(*contract);
    host::ITickerPtr record = state->quoteState.get(key);
    if (!record)
      throw std::runtime_error(
          fmt::format("[{}] no live quote under '{}'; alert settings not changed (add it and run daylevels first)",
                      symbol, key));

    auto& levels = record->levels;
    if (show) {
      log::info("{}", host::describe(levels));
      co_return Value();
    }

    auto switchOne = [enable, &record](host::LevelBreacher& lb) {
      // Enabled again: the sides start from the live price, so the first step across a level warns.
      if (enable) lb.seed(record->current());
      lb.enabled = enable;
      log::info("Now enabled={} for {}", enable ? "True" : "False", host::to_string(lb));
    };

    if (data.size() > 1) {
      // In the order typed; a length given twice is switched (and logged) twice, an absent one
      // is passed over silently.
      for (long long n : lengths) {
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) continue;
        auto it = levels.find(static_cast<int>(n));
        if (it != levels.end() && it->second) switchOne(*it->second);
      }
    } else {
      for (auto& [seconds, lb] : levels)
        if (lb) switchOne(*lb);
    }
    co_return Value();
  }

 private:
  std::vector<long long> lengths_;  // the bar lengths, as checkWords() read them
  std::string word() const { return commandWord().empty() ? "alert" : commandWord(); }
  std::string usageText() { return hobkit::dispatch::usage(word(), argmap()); }
};

namespace alert {
void load() {
  command<IOpAlert>({"alert"}, R"(Configure alert settings for crossovers and level breaches.

  alert SYMBOL SETUP bar [SECONDS ...]

  SETUP "off", "no", "false", "0" or "disable" switches the symbol's level-breach alerts off,
  "show" logs them, any other word ("on") switches them on. After "bar" the bar lengths in
  seconds choose which hierarchies (as daylevels stored them) to switch; without one, all.

  alert /ES off bar 300     stop the 5-minute level alerts of /ES
  alert :0 on bar           switch every level alert of the first quote row back on
  alert AAPL show bar       log AAPL's levels by bar length)");
}
}  // namespace alert

}  // namespace quorvex::cmds::utilities
