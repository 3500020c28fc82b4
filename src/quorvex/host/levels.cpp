/*
 * Turns a quote's current price into log warnings when it moves from one side of a stored level to
 * the other. checkLevelBreaches reads the price once and hands it to each hierarchy of the record,
 * whose check() compares it with the side remembered per level. seed() sets those sides without
 * logging, so it has to run before the first step that should be able to warn. The other functions
 * build the text for the log.
 */
#include "quorvex/host/levels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "hobkit/log.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/iticker.hpp"

namespace quorvex::host {

namespace log = hobkit::log;

std::string convert_time(long long seconds) {
  struct Unit {
    long long seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{30LL * 86400, "month"}, {7LL * 86400, "week"}, {86400, "day"},
                                    {3600, "hour"},          {60, "minute"},        {1, "second"}};
  // No unit has a count at zero, so the loop below would leave the text empty.
  if (seconds == 0) return "0 seconds";
  std::string out = seconds < 0 ? "-" : "";
  // The magnitude as unsigned, so the most negative count has one too.
  unsigned long long left = seconds < 0 ? 0ULL - static_cast<unsigned long long>(seconds)
                                        : static_cast<unsigned long long>(seconds);
  bool first = true;
  // Each unit takes what the larger ones left: 3888000 (45 days) gives 1 month, then 2 weeks and 1
  // day from the remaining 15 days.
  for (const auto& u : kUnits) {
    const unsigned long long size = static_cast<unsigned long long>(u.seconds);
    const unsigned long long count = left / size;
    if (count == 0) continue;
    left %= size;
    out += fmt::format("{}{} {}{}", first ? "" : " ", count, u.name, count == 1 ? "" : "s");
    first = false;
  }
  return out;
}

LevelLevels::LevelLevels(std::string label, int lookback, std::string lookbackName, double value)
    : label(std::move(label)), lookback(lookback), lookbackName(std::move(lookbackName)), value(value) {}

// sides_ is sized from levels_, not from the parameter, which has been moved from by then; this
// relies on levels_ being declared first.
LevelBreacher::LevelBreacher(int barSeconds, std::vector<LevelLevels> levels)
    : barSeconds(barSeconds), levels_(std::move(levels)), sides_(levels_.size(), unknown) {}

void LevelBreacher::seed(double price) {
  learned_ = false;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    const double level = levels_[i].value;
    sides_[i] = price > level ? above : price < level ? below : unknown;
    if (sides_[i] != unknown) learned_ = true;
  }
}

void LevelBreacher::check(std::string_view name, double price) {
  if (!enabled) {
    // Forget the sides once, so a crossing made while disabled does not fire on re-enabling.
    if (learned_) {
      std::fill(sides_.begin(), sides_.end(), unknown);
      learned_ = false;
    }
    return;
  }
  // Tested after the switch, so a disabled hierarchy forgets its sides even on a step without a
  // price.
  if (std::isnan(price)) return;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    const double level = levels_[i].value;
    // A NaN level compares false both ways and so never has a side.
    const Side now = price > level ? above : price < level ? below : unknown;
    // The old side stays: with a level at 100, prices 99, 100, 101 warn once, at 101, and 99, 100,
    // 99 not at all.
    if (now == unknown) continue;  // on the level (or no level): not crossed yet
    const Side before = sides_[i];
    sides_[i] = now;
    learned_ = true;
    // A side seen for the first time is only stored, as there is nothing to have crossed from.
    if (before == unknown || before == now) continue;
    log::warning("[{}] crossed {} {} ({}) on {} levels", name, now == above ? "above" : "below",
                 levels_[i].label, fmtPrice(level), convert_time(barSeconds));
  }
}

std::string to_string(const LevelBreacher& lb) {
  return fmt::format("{} levels ({}, {})", convert_time(lb.barSeconds), lb.levels().size(),
                     lb.enabled ? "enabled" : "disabled");
}

std::string describe(const LevelBreacher& lb) {
  std::size_t labelWidth = 0, nameWidth = 0;
  for (const auto& l : lb.levels()) {
    labelWidth = std::max(labelWidth, l.label.size());
    nameWidth = std::max(nameWidth, l.lookbackName.size());
  }
  std::string out = to_string(lb);
  for (const auto& l : lb.levels())
    out += fmt::format("\n  {:<{}}  {:<{}}  {}", l.label, labelWidth, l.lookbackName, nameWidth, fmtPrice(l.value));
  return out;
}

std::string describe(const std::map<int, std::shared_ptr<LevelBreacher>>& levels) {
  std::string out;
  for (const auto& [seconds, lb] : levels) {
    if (!lb) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: {}", seconds, describe(*lb));
  }
  return out.empty() ? "{}" : out;
}

void checkLevelBreaches(std::string_view key, const ITicker& record) {
  if (record.levels.empty()) return;
  const double price = record.current();
  for (const auto& [seconds, lb] : record.levels)
    if (lb) lb->check(key, price);
}

}  // namespace quorvex::host
