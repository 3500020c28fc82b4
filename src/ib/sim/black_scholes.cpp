/*
 * Prices an option and its greeks in closed form, and inverts that formula to find a volatility.
 * The inversion calls value again and again on its own copy of the inputs, changing nothing but
 * vol. No state is kept between calls.
 */
#include "ib/sim/black_scholes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ib::sim::bs {

namespace {
constexpr double kMinYears = 1.0 / (365.0 * 24.0 * 60.0);
constexpr double kInvSqrt2 = 0.70710678118654752440;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;
}  // namespace

double normCdf(double x) { return 0.5 * std::erfc(-x * kInvSqrt2); }
double normPdf(double x) { return kInvSqrt2Pi * std::exp(-0.5 * x * x); }

Result value(const Inputs& in) {
  Result r;
  const double S = in.underlying, K = in.strike;
  // The floors on time and volatility keep v * sqrtT above zero, so d1 and gamma can divide by it
  // even at or after expiry.
  const double T = std::max(in.years, kMinYears);
  const double v = std::max(in.vol, 1e-6);
  const double carryDisc = std::exp((in.carry - in.rate) * T);
  const double rateDisc = std::exp(-in.rate * T);
  // Written as negated comparisons so that NaN lands here too; log(S / K) below needs both to be
  // positive.
  if (!(S > 0.0) || !(K > 0.0)) {
    // Degenerate inputs: intrinsic value only.
    const double intrinsic = in.call ? std::max(S - K, 0.0) : std::max(K - S, 0.0);
    r.price = intrinsic;
    r.delta = in.call ? (S > K ? 1.0 : 0.0) : (S < K ? -1.0 : 0.0);
    return r;
  }
  const double sqrtT = std::sqrt(T);
  const double d1 = (std::log(S / K) + (in.carry + 0.5 * v * v) * T) / (v * sqrtT);
  const double d2 = d1 - v * sqrtT;
  const double pdf1 = normPdf(d1);
  if (in.call) {
    r.price = S * carryDisc * normCdf(d1) - K * rateDisc * normCdf(d2);
    r.delta = carryDisc * normCdf(d1);
    r.theta = -S * carryDisc * pdf1 * v / (2.0 * sqrtT) -
              (in.carry - in.rate) * S * carryDisc * normCdf(d1) - in.rate * K * rateDisc * normCdf(d2);
  } else {
    r.price = K * rateDisc * normCdf(-d2) - S * carryDisc * normCdf(-d1);
    r.delta = carryDisc * (normCdf(d1) - 1.0);
    r.theta = -S * carryDisc * pdf1 * v / (2.0 * sqrtT) +
              (in.carry - in.rate) * S * carryDisc * normCdf(-d1) + in.rate * K * rateDisc * normCdf(-d2);
  }
  r.price = std::max(r.price, 0.0);
  r.gamma = carryDisc * pdf1 / (S * v * sqrtT);
  r.vega = S * carryDisc * pdf1 * sqrtT / 100.0;
  r.theta /= 365.0;
  return r;
}

double impliedVol(Inputs in, double price) {
  if (!std::isfinite(price) || price <= 0.0) return std::numeric_limits<double>::quiet_NaN();
  double lo = 0.001, hi = 5.0;
  in.vol = lo;
  const double plo = value(in).price;
  in.vol = hi;
  const double phi = value(in).price;
  // The small slack lets through a price that differs from an end of the bracket by rounding
  // alone.
  if (price < plo - 1e-12 || price > phi + 1e-12) return std::numeric_limits<double>::quiet_NaN();
  // The price rises with volatility, so bisection always closes in.
  for (int i = 0; i < 100 && hi - lo > 1e-7; ++i) {
    // Each round halves the bracket: 4.999 falls below 1e-7 after 26 rounds, well inside the cap
    // of 100.
    const double mid = 0.5 * (lo + hi);
    in.vol = mid;
    if (value(in).price < price)
      lo = mid;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace ib::sim::bs
