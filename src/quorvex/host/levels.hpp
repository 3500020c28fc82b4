#pragma once
// Level-breach alerting: price levels taken from bar history (daylevels builds them), grouped in
// one hierarchy per bar length in a live quote record's `levels`, and the watcher that logs a
// warning when a quote's current price crosses one of them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::host {

class ITicker;

// The host's duration text of a number of whole seconds, largest unit first, units without a
// count left out, singular for one: 300 -> "5 minutes", 90 -> "1 minute 30 seconds",
// 86400 -> "1 day", 604800 -> "1 week". A month counts 30 days, as the bar sizes have it, so
// 2592000 is "1 month" (and 31 days "1 month 1 day"). 0 is "0 seconds"; a negative count has a
// leading "-".
std::string convert_time(long long seconds);

// One price level: what it is (label, e.g. "high previous" or "sma"), the lookback it was
// computed over (bars for an average, the bar length in seconds for a bar's own values), the
// lookback's text and the price.
class LevelLevels {
 public:
  LevelLevels(std::string label, int lookback, std::string lookbackName, double value);

  std::string label;
  int lookback;
  std::string lookbackName;
  double value;
};

// The levels of one bar length. `enabled` is switched by the alert command; while it is false
// the hierarchy logs nothing and forgets on which side of its levels the price was. Whoever
// stores levels or enables them again seeds the sides from the live price (`seed`), so the
// first step that crosses a level warns; without a live price then, the first known price only
// learns the sides.
class LevelBreacher {
 public:
  LevelBreacher(int barSeconds, std::vector<LevelLevels> levels);

  // Bar length in seconds.
  int barSeconds;
  bool enabled = true;

  const std::vector<LevelLevels>& levels() const { return levels_; }

  // One market step at `price` of the quote named `name`: logs one warning for each level the
  // price crossed since the last known price. A NaN price changes nothing; touching a level
  // keeps the side it was on. Allocates nothing unless it logs.
  void check(std::string_view name, double price);

  // Takes `price` (the live price when the levels are stored or enabled again) as the side of
  // each level, logging nothing. A NaN price, or a price on a level, leaves that side unknown.
  void seed(double price);

 private:
  // Side of the price relative to each level: -1 below, +1 above, 0 not known yet.
  enum Side : std::int8_t { unknown = 0, below = -1, above = 1 };

  std::vector<LevelLevels> levels_;
  std::vector<Side> sides_;
  bool learned_ = false;  // some side is known (a disabled step has something to forget)
};

// "5 minutes levels (17, enabled)": the bar length, the number of levels and the switch.
std::string to_string(const LevelBreacher& lb);

// to_string on the first line, then one line per level: label, lookback name and price.
std::string describe(const LevelBreacher& lb);

// A live quote record's whole `levels` mapping as the log shows it: for each bar length, in the
// mapping's order, "<seconds>: " and the hierarchy's describe() text, so the length to type in
// `alert ... bar <seconds>` stands beside what it switches. An empty mapping (and entries without
// a hierarchy, which are left out) shows as "{}".
std::string describe(const std::map<int, std::shared_ptr<LevelBreacher>>& levels);

// One market step of a live quote's hierarchies, the quote being named `key` in the log: each
// hierarchy checks the record's current price. The host calls it on each pendingTickers event
// for the quotes whose tickers the event names, after their statistics (State::marketStep).
void checkLevelBreaches(std::string_view key, const ITicker& record);

}  // namespace quorvex::host
