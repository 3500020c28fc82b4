// Prices and ticks: the quote of a stock, index, future or spread at the current step, the
// mark positions are valued at, futures over their index, multipliers, minimum ticks, the
// commission of a fill and the margin of a position. Options are quoted in option_quotes.cpp.
#include "ib/sim/market.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

namespace {

constexpr double kIndexCarry = 0.035;  // futures over their index: rate less dividends
// A stock's quote is one to this many ticks wide (an ETF's one), around its price.
constexpr int kMaxSpreadTicks = 3;

}  // namespace

namespace detail {

std::string exchangeLetters(std::uint64_t h) {
  static const char letters[] = "ZQNPJKTVWXYHI";
  int n = 1 + static_cast<int>(h % 5);
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(letters[(h >> (8 + 4 * i)) % 13]);
  return out;
}

}  // namespace detail

double Market::multiplier(const Contract& q) const {
  if (q.multiplier.empty()) return 1.0;
  try {
    double m = std::stod(q.multiplier);
    return m > 0 ? m : 1.0;
  } catch (...) {
    return 1.0;
  }
}

double Market::minTick(const Contract& q) const {
  if (q.isFuture()) {
    const FuturesRoot* f = futureRoot(q.symbol);
    return f ? f->minTick : 0.25;
  }
  if (q.isFuturesOption()) return 0.05;
  if (q.isOption()) {
    const Driver* d = driver(q.symbol);
    return (d && d->secType == "IND") ? 0.05 : 0.01;
  }
  return 0.01;
}

std::vector<PriceIncrement> Market::marketRule(const Contract& q) const {
  if (q.isFuturesOption()) {
    const FuturesRoot* f = futureRoot(q.symbol);
    if (!f) return {{0.0, minTick(q)}};
    return {{0.0, minTick(q)}, {5.0, f->minTick}};
  }
  if (q.isOption()) {
    const Driver* d = driver(q.symbol);
    if (!d || d->etf) return {{0.0, minTick(q)}};
    if (d->secType == "IND") return {{0.0, 0.05}, {3.0, 0.10}};
    return {{0.0, 0.01}, {3.0, 0.05}};
  }
  return {{0.0, minTick(q)}};
}

double Market::priceIncrement(const Contract& q, double price) const { return priceGrid(q).increment(price); }

double Market::futurePrice(const FuturesRoot& f, const Day& expiry, double indexPrice) const {
  return indexPrice * std::exp(kIndexCarry * yearsTo(expiry));
}

Quote Market::bagQuote(const Contract& c) const {
  Quote q;
  double bid = 0, ask = 0, mark = 0, bidSize = NaN, askSize = NaN;
  for (const auto& leg : c.comboLegs) {
    auto lc = byConId(leg.conId);
    if (!lc) return Quote{};
    Quote lq = quote(*lc);
    const double r = leg.ratio;
    const bool buy = upper(leg.action) != "SELL";
    if (std::isnan(lq.bid) || std::isnan(lq.ask)) return Quote{};
    bid += buy ? r * lq.bid : -r * lq.ask;
    ask += buy ? r * lq.ask : -r * lq.bid;
    mark += (buy ? r : -r) * lq.mark;
    double bs = std::floor((buy ? lq.bidSize : lq.askSize) / r);
    double as = std::floor((buy ? lq.askSize : lq.bidSize) / r);
    bidSize = std::isnan(bidSize) ? bs : std::min(bidSize, bs);
    askSize = std::isnan(askSize) ? as : std::min(askSize, as);
  }
  q.bid = roundTo(bid, 0.01);
  q.ask = roundTo(ask, 0.01);
  q.bidSize = bidSize;
  q.askSize = askSize;
  q.mark = mark;
  return q;
}

Quote Market::quote(const Contract& c) const {
  if (c.isBag()) return bagQuote(c);
  if (c.isAnyOption()) return optionQuote(c);
  Quote q;
  const std::uint64_t id = static_cast<std::uint64_t>(c.conId);
  if (c.isFuture()) {
    const FuturesRoot* f = futureRoot(c.symbol);
    if (!f) return q;
    const Driver* idx = driver(f->index);
    const DriverState& st = state(*idx);
    Day expiry = Day::parse(c.lastTradeDateOrContractMonth).value_or(today());
    const double tick = f->minTick;
    const double mid = futurePrice(*f, expiry, st.price);
    q.mark = mid;
    q.bid = floorTo(mid, tick);
    q.ask = roundTo(q.bid + tick, tick);
    q.bidSize = static_cast<double>(1 + mix(seed_, id, kBidSize, step_) % 60);
    q.askSize = static_cast<double>(1 + mix(seed_, id, kAskSize, step_) % 60);
    q.last = (mix(seed_, id, kLastSide, step_) & 1) ? q.ask : q.bid;
    q.lastSize = static_cast<double>(1 + mix(seed_, id, kLastSize, step_) % 10);
    q.open = roundTo(futurePrice(*f, expiry, st.open), tick);
    q.high = roundTo(futurePrice(*f, expiry, st.high), tick);
    q.low = roundTo(futurePrice(*f, expiry, st.low), tick);
    q.close = roundTo(futurePrice(*f, expiry, st.close), tick);
    q.volume = std::floor(400000.0 * 0.1 + static_cast<double>(step_) * 25.0);
    q.vwap = roundTo(futurePrice(*f, expiry, st.vwapSum / static_cast<double>(st.vwapCount)), 0.01);
    return q;
  }
  const Driver* d = driver(c.symbol);
  if (!d || (c.secType != d->secType)) return q;
  const DriverState& st = state(*d);
  q.mark = st.price;
  q.open = st.open;
  q.high = roundTo(st.high, 0.01);
  q.low = roundTo(st.low, 0.01);
  q.close = st.close;
  q.vwap = roundTo(st.vwapSum / static_cast<double>(st.vwapCount), 0.0001);
  q.histVolatility = d->vol * 0.9;
  q.impliedVolatility = d->vol;
  q.low13week = roundTo(d->refPrice * 0.85, 0.01);
  q.high13week = roundTo(d->refPrice * 1.1, 0.01);
  q.low52week = roundTo(d->refPrice * 0.7, 0.01);
  q.high52week = roundTo(d->refPrice * 1.2, 0.01);
  if (d->secType == "IND") {
    // Indices are computed values: a last price, no bid or ask.
    q.last = roundTo(st.price, 0.01);
    return q;
  }
  const double tick = 0.01;
  const int spreadTicks = d->etf ? 1 : 1 + static_cast<int>(mix(seed_, id, kSpread, step_) % kMaxSpreadTicks);
  q.bid = floorTo(st.price - spreadTicks * tick / 2.0, tick);
  q.ask = roundTo(q.bid + spreadTicks * tick, tick);
  q.bidSize = 100.0 * static_cast<double>(1 + mix(seed_, id, kBidSize, step_) % 30);
  q.askSize = 100.0 * static_cast<double>(1 + mix(seed_, id, kAskSize, step_) % 30);
  const bool atAsk = mix(seed_, id, kLastSide, step_) & 1;
  q.last = atAsk ? q.ask : q.bid;
  q.lastSize = 100.0 * static_cast<double>(1 + mix(seed_, id, kLastSize, step_) % 5);
  q.volume = std::floor(d->avgVolume * 0.1 + static_cast<double>(step_) * d->avgVolume / 4680.0);
  q.bidExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 1));
  q.askExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 2));
  q.lastExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 3)).substr(0, 1);
  return q;
}

double Market::mark(const Contract& q) const { return quote(q).mark; }

double Market::quoteReach(const Contract& c, double price, QuoteSide side) const {
  if (side == QuoteSide::Mid) {
    // The midpoint stands within half a step of the mark (an option's half spread is as wide on
    // both sides, but for its rounding out to the grid), and goes out to the grid by less than a
    // step: the step of a band at most two of the widest steps above the price.
    double widest = 0.0;
    for (const auto& band : marketRule(c)) widest = std::max(widest, band.increment);
    return 1.5 * priceIncrement(c, price + 2 * widest);
  }
  const bool ask = side == QuoteSide::Ask;
  if (c.isAnyOption()) return optionQuoteReach(c, price, side);
  const double tick = minTick(c);
  // A future's bid is its price on the tick below, its ask one tick above that.
  if (c.isFuture()) return tick;
  // A stock's bid is its price less half its spread, down to the tick; its ask one spread above.
  const Driver* d = driver(c.symbol);
  const double half = (d && d->etf ? 1 : kMaxSpreadTicks) * tick / 2.0;
  return ask ? half : half + tick;
}

double Market::commission(const Contract& c, double quantity, double price) const {
  const double qty = std::fabs(quantity);
  if (qty == 0) return 0.0;
  if (c.isStock()) {
    double fee = std::max(1.0, 0.005 * qty);
    return std::min(fee, std::max(0.01 * qty * std::fabs(price), 0.35));
  }
  if (c.isOption()) return std::max(1.0, 0.65 * qty);
  if (c.isFuture() || c.isFuturesOption()) return 2.25 * qty;
  return std::max(1.0, 0.005 * qty);
}

double Market::initialMargin(const Contract& c, double quantity, double price) const {
  const double notional = std::fabs(quantity * price * multiplier(c));
  return (c.isFuture() ? kFuturesMargin : kSecurityMargin) * notional;
}

}  // namespace ib::sim
