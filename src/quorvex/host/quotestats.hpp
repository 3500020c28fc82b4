#pragma once
// The running statistics the host keeps for every live quote, fed on every market step:
//
//  - EmaSet: time-based exponential moving averages of one quantity over a fixed list of
//    durations (seconds; duration 0 is the latest value itself), with log scores of the latest
//    value against each average.
//  - QuoteFlow: how long the price takes to move up or down by each of a few amounts.
//
// Both keep fixed-size state: once made, updating them allocates nothing.
#include <array>
#include <cstddef>
#include <limits>
#include <string>

#include "hobkit/value.hpp"

namespace hobkit::frame {
class Frame;
}

namespace quorvex::host {

// The durations of every EMA set, in seconds, shortest first. 0 is the latest value; the others
// are the averaging times (the advice command compares 120 with 300 and 300 with 1800).
inline constexpr std::array<int, 10> kEmaDurations = {0, 15, 30, 60, 120, 300, 900, 1800, 3600, 7200};

// Smoothing factors of the durations for one elapsed time: 1 - exp(-dt / duration). Working
// them out costs one exp() a duration; the live quote record keeps one of these for all its
// sets, and the factors are worked out again only when the elapsed time changes.
class EmaWeights {
 public:
  // The factors for `dt` seconds (dt > 0).
  const std::array<double, kEmaDurations.size()>& at(double dt) noexcept;

 private:
  double dt_ = -1.0;
  std::array<double, kEmaDurations.size()> alpha_{};
};

class EmaSet {
 public:
  static constexpr std::size_t kCount = kEmaDurations.size();

  // Folds in the value seen `dt` seconds after the previous one, with the factors of `dt`
  // (EmaWeights::at). `weight` counts the value in the set's running average (average()): the
  // volume traded since the previous value for prices, the elapsed seconds for rates. The first
  // finite value seeds every average; a non-finite value is ignored.
  void update(double value, const std::array<double, kCount>& alphas, double weight) noexcept;
  // Seeds or folds in with the factors of `dt` worked out here (tests, one-off feeds).
  void update(double value, double dt, double weight);

  // The average over `durationSeconds` (0: the latest value); NaN before the first value.
  // Throws std::out_of_range for a duration that is not in kEmaDurations.
  double operator[](int durationSeconds) const;
  static const std::array<int, kCount>& durations() noexcept { return kEmaDurations; }
  double current() const noexcept { return ema_[0]; }
  bool seeded() const noexcept { return seeded_; }
  // Values folded in.
  std::size_t count() const noexcept { return count_; }

  // The weighted mean of every value seen (the volume-weighted average price for prices);
  // NaN while the weights sum to zero.
  double average() const noexcept;

  // The log score of each duration d > 0: ln(latest / average over d), the latest value's
  // distance above (positive) or below (negative) the average; NaN unless both are above 0.
  double score(std::size_t index) const noexcept;
  // The sum of the durations' scores that are known (0 when none is).
  double logScore() const noexcept;
  // How far the summed log score moved with the latest value (0 before the second value).
  double diffPrevLogScore() const noexcept;
  // ln(latest / average()): the latest value's distance from the running average; NaN unless
  // both are above 0.
  double diffVWAPLogScore() const noexcept;

  // The score table: one row per duration d > 0 whose average is known, labelled by d in
  // seconds ("15", "300"), with the columns "ema" (the average, rounded to `decimals` places),
  // "score" (its log score times 100, rounded to 4 places; missing when not known). Empty before
  // the first value.
  hobkit::frame::Frame logScoreFrame(int decimals) const;

 private:
  std::array<double, kCount> ema_ = filled(std::numeric_limits<double>::quiet_NaN());
  std::array<double, kCount> prev_ = filled(std::numeric_limits<double>::quiet_NaN());  // before the latest value
  double weightedSum_ = 0.0;
  double weights_ = 0.0;
  std::size_t count_ = 0;
  bool seeded_ = false;

  static double scoreOf(const std::array<double, kCount>& e) noexcept;
  static constexpr std::array<double, kCount> filled(double x) {
    std::array<double, kCount> a{};
    for (auto& e : a) e = x;
    return a;
  }
};

// How long the price takes to move by each of five amounts. For each amount the tracker holds
// an anchor (a price and when it was seen): once the price has risen by the amount above the
// anchor, an up move of that amount is counted with the time it took, and the anchor moves to
// the new price; a fall by the amount counts a down move the same way. The amounts are fixed
// by the first price seen: 1, 2, 5, 10 and 25 units of a step that fits the price's size
// (0.01 below $10, 0.1 for a $150 stock, 1 for an index near 5,000).
class QuoteFlow {
 public:
  static constexpr std::size_t kAmounts = 5;

  // Folds in the price seen at `t` (seconds on any fixed scale). Non-finite and non-positive
  // prices are ignored.
  void update(double price, double t) noexcept;

  // {"duration": seconds from the first price to the latest (0.0 before two prices),
  //  "upspeed": amount text -> mean seconds an up move took, "downspeed": the same for down
  //  moves, "uplen": amount text -> up moves counted, "downlen": the same for down moves}.
  // Amount texts are the amounts' shortest decimal text ("0.05", "1.0", "2.5"); an amount without
  // a move of its direction is left out of both of that direction's mappings.
  hobkit::Value analyze() const;

  // The amounts, smallest first; all 0 before the first price.
  const std::array<double, kAmounts>& amounts() const noexcept { return amount_; }

 private:
  struct Side {
    double seconds = 0.0;  // summed time of the moves counted
    long long moves = 0;
  };
  std::array<double, kAmounts> amount_{};
  std::array<double, kAmounts> anchorPrice_{};
  std::array<double, kAmounts> anchorTime_{};
  std::array<Side, kAmounts> up_{};
  std::array<Side, kAmounts> down_{};
  double first_ = std::numeric_limits<double>::quiet_NaN();
  double latest_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace quorvex::host
