#pragma once
// The market-strength scores of the `advice` command, over any live quote record that offers
// what the host's ITicker does: `ema[seconds]` and `ema.durations()` (the EMA set), `current()`,
// `vwap()` and `quoteflow.analyze()`. Tests hand in records of their own making.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "hobkit/pytext.hpp"
#include "hobkit/value.hpp"

namespace quorvex::cmds::utilities::advice {

using hobkit::Value;

// num / den, refusing a zero divisor as Python's float division does (std::domain_error
// naming `what`); NaN divides through to NaN.
double divide(double num, double den, const char* what);
// Median of the values (the mean of the middle two for an even count); NaN when any is NaN or
// the list is empty.
double median(std::vector<double> values);
// Arithmetic mean; NaN for an empty list.
double mean(const std::vector<double>& values);

// The spread of the `fast`-second EMA over the `slow`-second one in percent, rounded to 2
// places half to even: (f - s) * 100 / s.
template <typename Record>
double emaCheck(const Record& ticker, int fast, int slow) {
  const double f = ticker.ema[fast];
  const double s = ticker.ema[slow];
  return hobkit::pytext::round(divide((f - s) * 100, s, "the slower EMA"), 2);
}

// The score mapping of one record, keys in this order: "vwap" (the current price's distance
// from the VWAP as a fraction; null while the current price is 0), "medium" (EMA 120 over 300,
// percent), "long" (300 over 1800), "butt" and "crown" (the centre of the middle EMAs at or
// below, at or above both end ones), "buttscore" and "crownscore" (the average heights of the
// ends over the centre and of the centre over the ends), "quoteflow" (the tracker's analysis).
// The middle EMAs are those of every duration but the set's first and last; the centre is the
// mean of their median and their mean. Unknown values (NaN) flow through; both tests are then
// false.
template <typename Record>
Value tickerScores(const Record& ticker) {
  namespace pytext = hobkit::pytext;
  const double medium = emaCheck(ticker, 120, 300);
  const double lng = emaCheck(ticker, 300, 1800);

  const double current = ticker.current();
  const double tvw = ticker.vwap();
  Value vwap = nullptr;
  if (pytext::truthy(current)) vwap = divide(current - tvw, tvw, "the VWAP");

  const auto& all = ticker.ema.durations();
  if (all.size() < 3)
    throw std::out_of_range("the EMA set lists " + std::to_string(all.size()) +
                            " durations; the shape test needs at least three");
  std::vector<double> emas;
  for (std::size_t i = 1; i + 1 < all.size(); ++i) emas.push_back(ticker.ema[all[i]]);
  const double base = (median(emas) + mean(emas)) / 2;
  const double e0 = emas.front();
  const double e1 = emas.back();

  const bool longbutt = base <= e0 && base <= e1;
  const double longscore = pytext::round(((e0 - base) + (e1 - base)) / 2, 2);
  const bool shortcrown = base >= e0 && base >= e1;
  const double shortscore = pytext::round(((base - e0) + (base - e1)) / 2, 2);

  Value out = Value::object();
  out["vwap"] = std::move(vwap);
  out["medium"] = medium;
  out["long"] = lng;
  out["butt"] = longbutt;
  out["crown"] = shortcrown;
  out["buttscore"] = longscore;
  out["crownscore"] = shortscore;
  out["quoteflow"] = ticker.quoteflow.analyze();
  return out;
}

}  // namespace quorvex::cmds::utilities::advice
