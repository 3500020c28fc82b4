#include "quorvex/microind.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quorvex::microind {

namespace {

// Two doubles in one vector register; arithmetic on it is the IEEE arithmetic of each lane.
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t Mask __attribute__((vector_size(16)));

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Bars

BarAggregator::BarAggregator(std::int64_t period_seconds, std::int64_t alignment)
    : period_seconds_(period_seconds), alignment_(alignment) {
  // Every window start divides by the period; refuse a zero period here rather than on every trade.
  if (period_seconds == 0) throw std::domain_error("BarAggregator: period_seconds is 0 (division by zero)");
  for (auto& spare : spares_) spare = std::make_shared<Bar>(0, 0, 0, 0, 0);
}

std::shared_ptr<Bar> BarAggregator::takeBar() {
  if (last_ && last_.use_count() == 1) return std::move(last_);
  for (auto& spare : spares_)
    if (spare) return std::move(spare);
  return std::make_shared<Bar>(0, 0, 0, 0, 0);
}

double BarAggregator::_get_bar_start(double timestamp) const {
  if (!std::isfinite(timestamp)) throw std::invalid_argument("BarAggregator: timestamp is not a finite number");
  const double period = static_cast<double>(period_seconds_);
  const double q = (timestamp - static_cast<double>(alignment_)) / period;
  // Truncate toward zero. Beyond 2^53 every double is already whole; below, the integer conversion is exact
  // and cheaper than a library call.
  const double k = std::fabs(q) < 9007199254740992.0 ? static_cast<double>(static_cast<std::int64_t>(q)) : q;
  return k * period + static_cast<double>(alignment_);
}

std::optional<Bar> BarAggregator::update(double price, double timestamp) {
  const double bar_start = _get_bar_start(timestamp);  // may throw: nothing is changed before it
  if (!cur_) {
    cur_ = takeBar();  // may throw: nothing is changed before it
    *cur_ = Bar(bar_start, price, price, price, price);
    return std::nullopt;
  }
  Bar& bar = *cur_;
  if (bar_start > bar.timestamp) {
    // A later window: the candle being built is completed as it stands and never changed again; the new
    // window gets a candle that nobody else holds.
    std::shared_ptr<Bar> next = takeBar();  // may throw: nothing is changed before it
    *next = Bar(bar_start, price, price, price, price);
    last_ = std::exchange(cur_, std::move(next));
    return *last_;
  }
  // The same window, or a late trade of an earlier one: folded into the candle being built.
  if (price > bar.high) bar.high = price;
  if (price < bar.low) bar.low = price;
  bar.close = price;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// RSI

RSI::RSI(const Fields& fields) : f_(fields) {
  if (f_.length < 1) throw std::invalid_argument("");
  if (f_.updated < 0) throw std::invalid_argument("RSI: updated must not be negative");
  steady_ = std::max<std::int64_t>(f_.length, 2);
  len_ = static_cast<double>(f_.length);
  len1_ = static_cast<double>(f_.length - 1);
}

double RSI::update(double close) noexcept {
  // A price not yet known (NaN) or out of range (inf) would poison both averages for good.
  if (!std::isfinite(close)) return f_.current;
  if (f_.prevClose == 0) {
    f_.prevClose = close;
    f_.current = 50.0;
    return 50.0;
  }
  const double change = close - f_.prevClose;
  // Stored at once, apart from `current`: the next update's change then need not wait for this index.
  f_.prevClose = close;
  // {gain, loss}: a rise is a gain, a fall a loss (its magnitude), no movement neither (+0.0 for both).
  // Zeroing the lanes that are not above 0 does this without branches, which a random walk would
  // mispredict half the time.
  Pair gl = {change, -change};
  gl = reinterpret_cast<Pair>(~(gl <= Pair{0.0, 0.0}) & reinterpret_cast<Mask>(gl));
  const std::int64_t updated = ++f_.updated;
  Pair avg;
  if (updated >= steady_) {
    // useLength is `length` for good: the doubles made at construction serve.
    avg = (gl + Pair{len1_, len1_} * Pair{f_.avgGain, f_.avgLoss}) / Pair{len_, len_};
  } else if (updated == 1) {
    avg = gl;
  } else {
    // Still below `length`: useLength is `updated`.
    const double n = static_cast<double>(updated);
    const double n1 = static_cast<double>(updated - 1);
    avg = (gl + Pair{n1, n1} * Pair{f_.avgGain, f_.avgLoss}) / Pair{n, n};
  }
  // Both averages in one two-lane operation; each lane is the same IEEE arithmetic as alone.
  f_.avgGain = avg[0];
  f_.avgLoss = avg[1];
  double current = 100.0;
  if (avg[1] != 0) {
    const double rs = avg[0] / avg[1];
    current = 100 - 100 / (1 + rs);
  }
  f_.current = current;
  return current;
}

// ---------------------------------------------------------------------------------------------------
// ATR

ATR::ATR(const Fields& fields) : f_(fields) {
  if (f_.length < 1) throw std::invalid_argument("");
  if (f_.updated < 0) throw std::invalid_argument("ATR: updated must not be negative");
  integral_ = std::isfinite(f_.current) && std::trunc(f_.current) == f_.current;
  len_ = static_cast<double>(f_.length);
  len1_ = static_cast<double>(f_.length - 1);
}

double ATR::update(double high, double low, double close) noexcept {
  // A price not yet known (NaN) or out of range (inf) would poison the average for good. x - x is 0 for
  // a finite x and NaN otherwise, so one test covers all three inputs.
  const double probe = (high - high) + (low - low) + (close - close);
  if (probe != probe) return f_.current;
  const double prev = f_.prevClose;
  f_.prevClose = close;  // stored apart from `current`, so the next update's true range need not wait
  const std::int64_t updated = ++f_.updated;
  integral_ = false;
  const double range = high - low;
  double current = f_.current;
  if (current == 0) {
    current = range;
  } else {
    // The true range: high - low, replaced by a strictly greater distance of high, then of low, from the
    // previous close (a NaN distance is never greater). The selects map onto maxsd.
    const double fromHigh = std::fabs(high - prev);
    double currentTR = fromHigh > range ? fromHigh : range;
    const double fromLow = std::fabs(low - prev);
    currentTR = fromLow > currentTR ? fromLow : currentTR;
    // useUpdateLen = min(updated, length); from update `length` on it is `length` for good.
    const bool steady = updated >= f_.length;
    const double n = steady ? len_ : static_cast<double>(updated);
    const double n1 = steady ? len1_ : static_cast<double>(updated - 1);
    current = (currentTR + n1 * current) / n;
  }
  f_.current = current;
  return current;
}

namespace {

// Highest and lowest of n > 0 values. No NaN ever enters the window, so the result does not depend on the
// order of the scan: it runs over the storage directly, two values a step in each of four accumulators.
// `a > b ? a : b` keeps the strict comparison of a plain scan and maps onto the vector max instruction.
Pair load(const double* p) noexcept {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
Pair vmax(Pair a, Pair b) noexcept { return a > b ? a : b; }
Pair vmin(Pair a, Pair b) noexcept { return a < b ? a : b; }

void window_range(const double* p, std::size_t n, double& high, double& low) noexcept {
  constexpr std::size_t L = 8;
  if (n < L) {
    double h = p[0], l = p[0];
    for (std::size_t i = 1; i < n; ++i) {
      if (p[i] > h) h = p[i];
      if (p[i] < l) l = p[i];
    }
    high = h;
    low = l;
    return;
  }
  Pair h0 = load(p), h1 = load(p + 2), h2 = load(p + 4), h3 = load(p + 6);
  Pair l0 = h0, l1 = h1, l2 = h2, l3 = h3;
  auto fold = [&](const double* q) {
    const Pair a = load(q), b = load(q + 2), c = load(q + 4), d = load(q + 6);
    h0 = vmax(a, h0), h1 = vmax(b, h1), h2 = vmax(c, h2), h3 = vmax(d, h3);
    l0 = vmin(a, l0), l1 = vmin(b, l1), l2 = vmin(c, l2), l3 = vmin(d, l3);
  };
  std::size_t i = L;
  for (; i + L <= n; i += L) fold(p + i);
  // The tail: fold the last eight values again, overlapping values already seen, which moves no extreme.
  if (i < n) fold(p + (n - L));
  const Pair h = vmax(vmax(h0, h1), vmax(h2, h3));
  const Pair l = vmin(vmin(l0, l1), vmin(l2, l3));
  high = h[1] > h[0] ? h[1] : h[0];
  low = l[1] < l[0] ? l[1] : l[0];
}

RingBuffer make_window(std::int64_t bufferLength) {
  if (bufferLength < 0) throw std::invalid_argument("ATRLive: bufferLength must not be negative");
  return RingBuffer(static_cast<std::size_t>(bufferLength));
}

}  // namespace

ATRLive::ATRLive(const Fields& fields)
    : bufferLength_(fields.bufferLength), buffer_(make_window(fields.bufferLength)), atr_(fields.length) {}

double ATRLive::update(double price) {
  if (buffer_.capacity() == 0) throw std::length_error("ATRLive: the price window is empty (bufferLength is 0)");
  if (!std::isfinite(price)) return atr_.current();
  const bool full = buffer_.size() == buffer_.capacity();
  const double dropped = full ? buffer_[0] : 0.0;
  buffer_.push_back(price);
  // The window's extremes are kept up to date; only when the price that leaves the window was one of them
  // is the whole window scanned again.
  if (buffer_.size() == 1) {
    high_ = low_ = price;
  } else if (full && (dropped == high_ || dropped == low_)) {
    window_range(buffer_.data(), buffer_.size(), high_, low_);
  } else {
    if (price > high_) high_ = price;
    if (price < low_) low_ = price;
  }
  return atr_.update(high_, low_, price);
}

// ---------------------------------------------------------------------------------------------------
// Nine count

namespace {

RingBuffer make_closes(const NineTurn::Fields& f) {
  if (f.buffer_events < -1) throw std::invalid_argument("NineTurn: buffer_events must be at least -1");
  if (f.close_diff < 0) throw std::invalid_argument("NineTurn: close_diff must not be negative");
  return RingBuffer(static_cast<std::size_t>(f.buffer_events) + 1);
}

}  // namespace

NineTurn::NineTurn(const Fields& fields) : f_(fields), closes_(make_closes(fields)) {}

std::pair<bool, bool> NineTurn::update(double close) noexcept {
  f_.updated += 1;
  if (f_.prevClose == 0) {
    f_.prevClose = close;
    closes_.push_back(close);
    return {false, false};
  }
  closes_.push_back(close);
  f_.buy_signal = false;
  f_.sell_signal = false;
  if (closes_.size() > static_cast<std::uint64_t>(f_.close_diff)) {
    const double compare_close = closes_.back(static_cast<std::size_t>(f_.close_diff));
    const std::int64_t prev_buy = f_.buy_count;
    const std::int64_t prev_sell = f_.sell_count;
    if (close < compare_close) {
      f_.buy_count += 1;
      f_.sell_count = 0;
    } else if (close > compare_close) {
      f_.sell_count += 1;
      f_.buy_count = 0;
    } else {
      f_.buy_count = 0;
      f_.sell_count = 0;
    }
    if (prev_buy < f_.buy_th && f_.buy_th <= f_.buy_count) f_.buy_signal = true;
    if (prev_sell < f_.sell_th && f_.sell_th <= f_.sell_count) f_.sell_signal = true;
  }
  f_.prevClose = close;
  return {f_.buy_signal, f_.sell_signal};
}

}  // namespace quorvex::microind
