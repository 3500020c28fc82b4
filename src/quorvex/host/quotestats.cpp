/*
 * Folds timed market values into fixed-size running figures and derives scores, means and move
 * timings from them on request. EmaWeights turns elapsed time into smoothing factors;
 * EmaSet::update applies them after saving the old averages, and the score methods only read the
 * two sets, setting entry 0 against the rest. QuoteFlow fixes its amounts and anchors at the first
 * usable price, adds later moves to per-direction totals, and divides these only in analyze.
 * Nothing here locks, so callers must not update and read one object at the same time.
 */
#include "quorvex/host/quotestats.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "hobkit/frame.hpp"
#include "hobkit/pytext.hpp"

namespace quorvex::host {

namespace pytext = hobkit::pytext;
using hobkit::Value;

namespace {

// ln(a / b) when the ratio is a finite number above 0 (the two have one sign, neither is 0).
double logRatio(double a, double b) noexcept {
  const double r = a / b;
  return (std::isfinite(r) && r > 0.0) ? std::log(r) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// ---------------------------------------------------------------- EMA sets

const std::array<double, kEmaDurations.size()>& EmaWeights::at(double dt) noexcept {
  if (dt == dt_) return alpha_;
  dt_ = dt;
  alpha_[0] = 1.0;  // duration 0: the latest value replaces the average
  // Starts at 1 because duration 0 would divide by zero. expm1 keeps precision when dt is tiny
  // beside the duration. With dt = 15, the 15 s factor is 1 - 1/e, about 0.632; a dt of 0 or less
  // leaves these averages unmoved.
  for (std::size_t i = 1; i < alpha_.size(); ++i)
    alpha_[i] = dt > 0.0 ? -std::expm1(-dt / kEmaDurations[i]) : 0.0;
  return alpha_;
}

void EmaSet::update(double value, const std::array<double, kCount>& alphas, double weight) noexcept {
  if (!std::isfinite(value)) return;
  // Must precede any change to ema_: diffPrevLogScore compares the two sets.
  prev_ = ema_;
  if (!seeded_) {
    ema_.fill(value);
    seeded_ = true;
  } else {
    for (std::size_t i = 0; i < kCount; ++i) ema_[i] += alphas[i] * (value - ema_[i]);
  }
  // A value without a usable weight still moves the averages and the count. One infinite weight
  // would spoil the running sums for good.
  if (weight > 0.0 && std::isfinite(weight)) {
    weightedSum_ += value * weight;
    weights_ += weight;
  }
  ++count_;
}

void EmaSet::update(double value, double dt, double weight) {
  EmaWeights w;
  update(value, w.at(dt), weight);
}

double EmaSet::operator[](int durationSeconds) const {
  for (std::size_t i = 0; i < kCount; ++i)
    if (kEmaDurations[i] == durationSeconds) return ema_[i];
  throw std::out_of_range("no EMA over " + std::to_string(durationSeconds) + " s");
}

double EmaSet::average() const noexcept {
  return weights_ > 0.0 ? weightedSum_ / weights_ : std::numeric_limits<double>::quiet_NaN();
}

// `index` is a position in kEmaDurations, not seconds as in operator[]: 4 means 120 s.
double EmaSet::score(std::size_t index) const noexcept {
  if (index == 0 || index >= kCount) return std::numeric_limits<double>::quiet_NaN();
  return logRatio(ema_[0], ema_[index]);
}

double EmaSet::scoreOf(const std::array<double, kCount>& e) noexcept {
  double sum = 0.0;
  for (std::size_t i = 1; i < kCount; ++i) {
    const double s = logRatio(e[0], e[i]);
    // One NaN would turn the whole sum into NaN, so unknown scores are skipped.
    if (!std::isnan(s)) sum += s;
  }
  return sum;
}

double EmaSet::logScore() const noexcept { return scoreOf(ema_); }

double EmaSet::diffPrevLogScore() const noexcept { return count_ > 1 ? scoreOf(ema_) - scoreOf(prev_) : 0.0; }

double EmaSet::diffVWAPLogScore() const noexcept { return logRatio(ema_[0], average()); }

hobkit::frame::Frame EmaSet::logScoreFrame(int decimals) const {
  hobkit::frame::Frame f({"ema", "score"});
  if (!seeded_) return f;
  for (std::size_t i = 1; i < kCount; ++i) {
    if (!std::isfinite(ema_[i])) continue;
    const double s = score(i);
    Value row = Value::object();
    row["ema"] = pytext::round(ema_[i], decimals < 0 ? 0 : decimals);
    row["score"] = std::isnan(s) ? Value() : Value(pytext::round(100.0 * s, 4));
    f.addRow(row, Value(std::to_string(kEmaDurations[i])));
  }
  return f;
}

// ---------------------------------------------------------------- quote flow

namespace {

// The unit of the tracked amounts for a price: a thousandth of the price's power of ten, never
// below a cent.
double flowStep(double price) {
  // For 150, floor(log10) is 2, so the step is 10^-1 = 0.1. The price must be above 0, which
  // update checks first.
  const double step = std::pow(10.0, std::floor(std::log10(price)) - 3.0);
  return step < 0.01 ? 0.01 : step;
}

constexpr std::array<double, QuoteFlow::kAmounts> kFlowMultiples = {1, 2, 5, 10, 25};

}  // namespace

void QuoteFlow::update(double price, double t) noexcept {
  if (!std::isfinite(price) || !(price > 0.0) || !std::isfinite(t)) return;
  if (std::isnan(first_)) {
    first_ = t;
    const double step = flowStep(price);
    for (std::size_t k = 0; k < kAmounts; ++k) {
      // Rounding keeps binary noise out of the amounts, whose text becomes the keys in analyze.
      amount_[k] = pytext::round(step * kFlowMultiples[k], 10);
      anchorPrice_[k] = price;
      anchorTime_[k] = t;
    }
    latest_ = t;
    return;
  }
  latest_ = t;
  for (std::size_t k = 0; k < kAmounts; ++k) {
    // A tolerance of a billionth of the amount: 100.05 - 100.00 is a hair below 0.05 in binary.
    const double reach = amount_[k] * (1.0 - 1e-9);
    const double moved = price - anchorPrice_[k];
    // A jump counts once per amount, however far it goes: from 150.00 to 150.25, amounts 0.1 and
    // 0.2 each count one up move and re-anchor at 150.25, while 0.5 keeps its anchor at 150.00.
    Side* side = moved >= reach ? &up_[k] : (-moved >= reach ? &down_[k] : nullptr);
    if (!side) continue;
    side->seconds += t - anchorTime_[k];
    ++side->moves;
    anchorPrice_[k] = price;
    anchorTime_[k] = t;
  }
}

Value QuoteFlow::analyze() const {
  Value upspeed = Value::object(), downspeed = Value::object();
  Value uplen = Value::object(), downlen = Value::object();
  for (std::size_t k = 0; k < kAmounts; ++k) {
    const std::string key = pytext::repr(amount_[k]);
    // Also guards the division: a mean exists only once a move was counted.
    if (up_[k].moves > 0) {
      upspeed[key] = up_[k].seconds / static_cast<double>(up_[k].moves);
      uplen[key] = up_[k].moves;
    }
    if (down_[k].moves > 0) {
      downspeed[key] = down_[k].seconds / static_cast<double>(down_[k].moves);
      downlen[key] = down_[k].moves;
    }
  }
  Value out = Value::object();
  out["duration"] = std::isnan(first_) ? 0.0 : latest_ - first_;
  out["upspeed"] = std::move(upspeed);
  out["downspeed"] = std::move(downspeed);
  out["uplen"] = std::move(uplen);
  out["downlen"] = std::move(downlen);
  return out;
}

}  // namespace quorvex::host
