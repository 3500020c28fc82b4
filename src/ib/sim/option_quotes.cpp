// Option quotes: each option priced with Black-Scholes (Black's model for futures options) on
// a volatility smile, bid and ask around the model value, session values through the model, and
// the greeks of the model and of the bid, ask and last prices.
#include "ib/sim/market.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ib/sim/black_scholes.hpp"
#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

namespace {

constexpr double kRate = 0.045;  // risk-free rate of the option model
// Bid and ask stand at least this share of the model's price from it (and at least a step).
constexpr double kHalfSpread = 0.015;

}  // namespace

double Market::smileVol(double baseVol, double underlying, double strike, double years) const {
  const double m = std::log(strike / underlying) / std::sqrt(std::max(years, 1.0 / 365.0));
  // Puts richer than calls (skew), both wings up (smile).
  double v = baseVol * (1.0 - 0.35 * m + 0.6 * m * m);
  return std::clamp(v, 0.05, 3.0);
}

// The quote stands half a spread (the step at the model's price, or a share of that price if more)
// from the model's price, out to the grid: an ask at p is at most that half and a step above it,
// where the step and the half are at most those at p itself. A bid at p stands as far below a
// model's price that may be higher: at most M = (p + 2 steps) / (1 - the share), the step of M's
// band bounding the step at the model's price.
double Market::optionQuoteReach(const Contract& c, double price, QuoteSide side) const {
  if (side == QuoteSide::Ask) {
    const double tick = priceIncrement(c, price);
    return std::max(tick, price * kHalfSpread) + tick;
  }
  const auto rule = marketRule(c);
  double widest = 0.0;
  for (const auto& band : rule) widest = std::max(widest, band.increment);
  const double tick = priceIncrement(c, (price + 2 * widest) / (1 - kHalfSpread));
  const double highest = (price + 2 * tick) / (1 - kHalfSpread);
  return std::max(tick, highest * kHalfSpread) + tick;
}

Quote Market::optionQuote(const Contract& c) const {
  Quote q;
  const bool fop = c.isFuturesOption();
  const Driver* drv = nullptr;
  const FuturesRoot* fut = nullptr;
  Day expiry = Day::parse(c.lastTradeDateOrContractMonth).value_or(today());
  Day underExpiry{};
  if (fop) {
    fut = futureRoot(c.symbol);
    if (!fut) return q;
    drv = driver(fut->index);
    for (const auto& d : futureExpiries(expiry, 1)) underExpiry = d;
  } else {
    drv = driver(c.symbol);
  }
  if (!drv) return q;
  const std::uint64_t id = static_cast<std::uint64_t>(c.conId);
  const double years = yearsTo(expiry);
  auto underAt = [&](double level) { return fop ? futurePrice(*fut, underExpiry, level) : level; };
  auto model = [&](double underlying, double yrs) {
    bs::Inputs in;
    in.underlying = underlying;
    in.strike = c.strike;
    in.years = yrs;
    in.rate = kRate;
    in.carry = fop ? 0.0 : kRate;
    in.vol = smileVol(drv->vol, underlying, c.strike, yrs);
    in.call = c.right == "C";
    return std::make_pair(in, bs::value(in));
  };
  const DriverState& st = state(*drv);
  const double S = underAt(st.price);
  auto [in, m] = model(S, years);

  const double tick = priceIncrement(c, m.price);
  const double half = std::max(tick, m.price * kHalfSpread);
  q.bid = std::max(0.0, floorTo(m.price - half, tick));
  q.ask = std::max(tick, ceilTo(m.price + half, tick));
  q.bidSize = q.bid > 0 ? static_cast<double>(1 + mix(seed_, id, kBidSize, step_) % 150) : 0.0;
  q.askSize = static_cast<double>(1 + mix(seed_, id, kAskSize, step_) % 150);
  const bool atAsk = (mix(seed_, id, kLastSide, step_) & 1) || q.bid <= 0;
  q.last = atAsk ? q.ask : q.bid;
  q.lastSize = static_cast<double>(1 + mix(seed_, id, kLastSize, step_) % 20);
  q.mark = m.price;

  const double moneyness = std::log(c.strike / drv->refPrice);
  q.openInterest = std::floor(20000.0 * std::exp(-std::pow(moneyness / 0.08, 2.0)) *
                              (0.3 + uniform(mix(seed_, id, kOpenInterest))));
  q.volume = std::floor(q.openInterest * 0.2 + static_cast<double>(step_) * 0.5 *
                                                   std::exp(-std::pow(moneyness / 0.05, 2.0)));
  // Session values follow the underlying's session through the model (monotone in the price).
  const double fHigh = model(underAt(st.high), years).second.price;
  const double fLow = model(underAt(st.low), years).second.price;
  q.high = roundTo(std::max(fHigh, fLow), 0.01);
  q.low = roundTo(std::min(fHigh, fLow), 0.01);
  q.open = roundTo(model(underAt(st.open), years).second.price, 0.01);
  q.close = roundTo(model(underAt(st.close), years + 1.0 / 365.0).second.price, 0.01);

  auto greeksAt = [&, in = in](double price) {
    OptionGreeks g;
    g.optPrice = price;
    g.undPrice = S;
    g.pvDividend = 0.0;
    double iv = bs::impliedVol(in, price);
    g.impliedVol = iv;
    bs::Inputs at = in;
    if (!std::isnan(iv)) at.vol = iv;
    auto r = bs::value(at);
    g.delta = r.delta;
    g.gamma = r.gamma;
    g.vega = r.vega;
    g.theta = r.theta;
    return g;
  };
  OptionGreeks mg;
  mg.impliedVol = in.vol;
  mg.delta = m.delta;
  mg.optPrice = m.price;
  mg.pvDividend = 0.0;
  mg.gamma = m.gamma;
  mg.vega = m.vega;
  mg.theta = m.theta;
  mg.undPrice = S;
  q.modelGreeks = mg;
  if (q.bid > 0) q.bidGreeks = greeksAt(q.bid);
  q.askGreeks = greeksAt(q.ask);
  q.lastGreeks = greeksAt(q.last);
  // Options are quoted on several exchanges too.
  if (q.bid > 0) q.bidExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 1));
  q.askExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 2));
  q.lastExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 3)).substr(0, 1);
  return q;
}

}  // namespace ib::sim
