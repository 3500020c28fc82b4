#pragma once
// Streaming indicators: stateful calculators that the owner feeds one market event at a time and reads
// back at any moment. Time-window bars (BarAggregator), RSI (RSI, RSILive), average true range (ATR,
// ATRLive) and the TD Sequential setup count (NineTurn).
//
// The library calls nothing outside itself (no clock, no log, no file, no host object) and keeps no state
// at namespace level: every object owns its state and answers each call at once. The time of an event
// always comes from the caller. Objects are owned by one caller and updated from one thread at a time.
//
// Every buffer is sized once, at construction; no update allocates (a bar aggregator only makes a new
// candle when its caller still holds the candle it would otherwise reuse).
//
// Errors:
//   - RSI / ATR (and RSILive / ATRLive) with a length below 1: std::invalid_argument with an empty message.
//   - a negative `updated` given to RSI / ATR: std::invalid_argument.
//   - ATRLive with a negative bufferLength, NineTurn with buffer_events below -1 or a negative close_diff:
//     std::invalid_argument.
//   - BarAggregator with a period_seconds of 0: std::domain_error (division by zero), at construction.
//   - BarAggregator::update with a timestamp that is NaN or infinite: std::invalid_argument, nothing changed.
//   - ATRLive::update with a bufferLength of 0 (a window that can hold nothing): std::length_error,
//     nothing changed.
//
// Live quotes carry NaN for a value not yet known: RSI and ATR (and their live forms) pass over an update
// whose input is NaN or infinite, leaving the indicator as it was and returning its current value.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvex::microind {

// The latest `capacity` values, oldest first. Storage is allocated once, at construction; appending to a
// full buffer overwrites its oldest value. A capacity of 0 holds nothing: appending discards the value.
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity) : data_(capacity) {}

  std::size_t capacity() const noexcept { return data_.size(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void push_back(double x) noexcept {
    const std::size_t cap = data_.size();
    if (cap == 0) return;
    data_[next_] = x;
    if (++next_ == cap) next_ = 0;
    if (size_ < cap) ++size_;
  }

  // The i-th oldest value (0 is the oldest); i < size().
  double operator[](std::size_t i) const noexcept {
    std::size_t at = oldest() + i;
    if (at >= data_.size()) at -= data_.size();
    return data_[at];
  }

  // The value k places before the newest (0 is the newest); k < size().
  double back(std::size_t k = 0) const noexcept {
    const std::size_t cap = data_.size();
    std::size_t at = (next_ == 0 ? cap : next_) - 1;
    return at >= k ? data_[at - k] : data_[at + cap - k];
  }

  // The held values in storage order, not in age order: data()[0 .. size()) are exactly the held values,
  // for reductions that do not depend on order.
  const double* data() const noexcept { return data_.data(); }

 private:
  std::size_t oldest() const noexcept { return size_ < data_.size() ? 0 : next_; }

  std::vector<double> data_;
  std::size_t next_ = 0;  // slot of the next append
  std::size_t size_ = 0;
};

// One candle of a time window. `timestamp` is the start of the window in seconds; the aggregator stores
// a whole number of seconds there.
struct Bar {
  double timestamp;
  double open;
  double high;
  double low;
  double close;

  Bar(double timestamp, double open, double high, double low, double close) noexcept
      : timestamp(timestamp), open(open), high(high), low(low), close(close) {}
  bool operator==(const Bar&) const = default;
};

// Turns a stream of trades (price, time) into consecutive candles of `period_seconds`, on a grid of
// windows starting at alignment + k * period_seconds. A candle is handed out when the first trade of a
// later window arrives; windows without trades produce no candle, and a late trade (of an earlier window)
// is folded into the candle being built.
//
// Candles are shared handles. The candle being built is the only one ever changed; once its window
// closes it stays as it closed for as long as anyone holds it. A completed candle that nobody but the
// aggregator holds any more is reused for a later window, so a caller that keeps no handles costs no
// allocation at all (two candles are made at construction).
class BarAggregator {
 public:
  explicit BarAggregator(std::int64_t period_seconds, std::int64_t alignment = 0);

  // Copies would share the candle being built; an aggregator moves but does not copy.
  BarAggregator(const BarAggregator&) = delete;
  BarAggregator& operator=(const BarAggregator&) = delete;
  BarAggregator(BarAggregator&&) noexcept = default;
  BarAggregator& operator=(BarAggregator&&) noexcept = default;

  std::int64_t period_seconds() const noexcept { return period_seconds_; }
  std::int64_t alignment() const noexcept { return alignment_; }

  // Start of the window of `timestamp`: (timestamp - alignment) / period_seconds truncated toward zero,
  // times period_seconds, plus alignment. A timestamp before the offset thus maps to a later start unless
  // it lies a whole number of periods from it. Throws std::invalid_argument for a NaN or infinite time.
  double _get_bar_start(double timestamp) const;

  // Folds one trade in. Returns the completed candle when this trade opens a later window, else nothing.
  std::optional<Bar> update(double price, double timestamp);

  // The candle being built, or null before the first update. The handle refers to the candle itself: it
  // sees the later trades of its window, and once the window closes it is the completed candle, which
  // never changes again.
  std::shared_ptr<const Bar> current() const noexcept { return cur_; }
  // The candle completed most recently, or null until a window has closed.
  std::shared_ptr<const Bar> _last_bar() const noexcept { return last_; }

 private:
  // A candle for a new window: the last completed one when nobody else holds it, else a spare, else a
  // new one.
  std::shared_ptr<Bar> takeBar();

  std::int64_t period_seconds_;
  std::int64_t alignment_;
  std::shared_ptr<Bar> cur_;        // being built
  std::shared_ptr<Bar> last_;       // completed most recently
  std::shared_ptr<Bar> spares_[2];  // made at construction for the first two windows
};

// Relative strength index over the closes it is given, with Wilder's smoothing after `length` changes
// (plain means before). A stored previous close of exactly 0 means that no close has been seen: the next
// update seeds (returns 50.0) instead of computing.
class RSI {
 public:
  // The record's fields, for construction by name: RSI({.length = 2}).
  struct Fields {
    int length = 14;
    double prevClose = 0.0;
    double current = 50.0;
    std::int64_t updated = 0;  // changes taken into the averages
    double avgGain = 0.0;
    double avgLoss = 0.0;      // a magnitude
  };

  RSI() : RSI(Fields{}) {}
  explicit RSI(int length, double prevClose = 0.0, double current = 50.0, std::int64_t updated = 0,
               double avgGain = 0.0, double avgLoss = 0.0)
      : RSI(Fields{length, prevClose, current, updated, avgGain, avgLoss}) {}
  explicit RSI(const Fields& fields);

  // Folds in one close and returns the new index. A NaN or infinite close changes nothing.
  double update(double close) noexcept;

  int length() const noexcept { return f_.length; }
  double prevClose() const noexcept { return f_.prevClose; }
  double current() const noexcept { return f_.current; }
  std::int64_t updated() const noexcept { return f_.updated; }
  double avgGain() const noexcept { return f_.avgGain; }
  double avgLoss() const noexcept { return f_.avgLoss; }

 private:
  Fields f_;
  // From this count of changes on, the averages divide by `length` itself (max(length, 2): the first
  // change only stores the averages). Kept with `length` and `length` - 1 as doubles so that a steady
  // update converts nothing.
  std::int64_t steady_;
  double len_;
  double len1_;
};

// RSI fed with every trade price, so that its length counts trades.
class RSILive {
 public:
  explicit RSILive(int length = 14) : rsi_(length) {}

  double update(double price) noexcept { return rsi_.update(price); }

  int length() const noexcept { return rsi_.length(); }
  const RSI& rsi() const noexcept { return rsi_; }
  double current() const noexcept { return rsi_.current(); }

 private:
  RSI rsi_;
};

// Average true range of bars (high, low, close), with Wilder's smoothing after `length` updates (plain
// means before). A current value of exactly 0 means that no range has been seen: the next update seeds
// from its own high - low.
class ATR {
 public:
  // The record's fields, for construction by name: ATR({.length = 2}).
  struct Fields {
    int length = 20;
    double prevClose = 0.0;
    double current = 0.0;
    std::int64_t updated = 0;  // updates received
  };

  ATR() : ATR(Fields{}) {}
  explicit ATR(int length, double prevClose = 0.0, double current = 0.0, std::int64_t updated = 0)
      : ATR(Fields{length, prevClose, current, updated}) {}
  explicit ATR(const Fields& fields);

  // Folds in one bar and returns the new average. A NaN or infinite high, low or close changes nothing.
  double update(double high, double low, double close) noexcept;

  int length() const noexcept { return f_.length; }
  double prevClose() const noexcept { return f_.prevClose; }
  double current() const noexcept { return f_.current; }
  std::int64_t updated() const noexcept { return f_.updated; }
  // True while `current` still holds the whole number it was made with (the default 0) and no update has
  // been taken: plain data shows it as 0, not 0.0. From the first update on it is a real number.
  bool current_is_integer() const noexcept { return integral_; }

 private:
  Fields f_;
  bool integral_;
  // `length` and `length` - 1 as doubles, for the updates from number `length` on.
  double len_;
  double len1_;
};

// Average true range of live trades: keeps the latest `bufferLength` trade prices and feeds the inner ATR,
// on every trade, the window's highest and lowest price as the bar's high and low and the trade price as
// its close.
class ATRLive {
 public:
  struct Fields {
    int length = 20;
    std::int64_t bufferLength = 55;
  };

  ATRLive() : ATRLive(Fields{}) {}
  explicit ATRLive(int length, std::int64_t bufferLength = 55) : ATRLive(Fields{length, bufferLength}) {}
  explicit ATRLive(const Fields& fields);

  // Folds in one trade and returns the inner ATR's new current value. A NaN or infinite price changes
  // nothing (it does not enter the window). Throws std::length_error when bufferLength is 0.
  double update(double price);

  int length() const noexcept { return atr_.length(); }
  std::int64_t bufferLength() const noexcept { return bufferLength_; }
  const RingBuffer& buffer() const noexcept { return buffer_; }
  const ATR& atr() const noexcept { return atr_; }
  double current() const noexcept { return atr_.current(); }
  bool current_is_integer() const noexcept { return atr_.current_is_integer(); }

 private:
  std::int64_t bufferLength_;
  RingBuffer buffer_;
  ATR atr_;
  double high_ = 0.0;  // extremes of the window, valid while it holds a price
  double low_ = 0.0;
};

// TD Sequential setup count over a stream of closes: how many consecutive closes lie below (buy count) or
// above (sell count) the close `close_diff` updates earlier, with a signal on the update at which a count
// reaches its threshold. A stored previous close of exactly 0 means that no close has been seen: the next
// update only stores its close.
class NineTurn {
 public:
  // The record's fields, for construction by name: NineTurn({.close_diff = 2}).
  struct Fields {
    std::int64_t buy_th = 9;
    std::int64_t sell_th = 9;
    std::int64_t close_diff = 4;
    std::int64_t buffer_events = 360;  // the close buffer holds buffer_events + 1 closes
    double prevClose = 0.0;
    std::int64_t buy_count = 0;
    std::int64_t sell_count = 0;
    bool buy_signal = false;
    bool sell_signal = false;
    std::int64_t updated = 0;
  };

  // What `current` reports, in this order: buy_count, sell_count, buy_signal, sell_signal.
  struct Counts {
    std::int64_t buy_count;
    std::int64_t sell_count;
    bool buy_signal;
    bool sell_signal;
    bool operator==(const Counts&) const = default;
  };

  NineTurn() : NineTurn(Fields{}) {}
  explicit NineTurn(std::int64_t buy_th, std::int64_t sell_th = 9, std::int64_t close_diff = 4,
                    std::int64_t buffer_events = 360, double prevClose = 0.0, std::int64_t buy_count = 0,
                    std::int64_t sell_count = 0, bool buy_signal = false, bool sell_signal = false,
                    std::int64_t updated = 0)
      : NineTurn(Fields{buy_th, sell_th, close_diff, buffer_events, prevClose, buy_count, sell_count,
                        buy_signal, sell_signal, updated}) {}
  explicit NineTurn(const Fields& fields);

  // Folds in one close; returns (buy signal, sell signal): (false, false) on the seeding path, otherwise
  // the signals after the update.
  std::pair<bool, bool> update(double close) noexcept;

  Counts current() const noexcept {
    return {f_.buy_count, f_.sell_count, f_.buy_signal, f_.sell_signal};
  }

  std::int64_t buy_th() const noexcept { return f_.buy_th; }
  std::int64_t sell_th() const noexcept { return f_.sell_th; }
  std::int64_t close_diff() const noexcept { return f_.close_diff; }
  std::int64_t buffer_events() const noexcept { return f_.buffer_events; }
  double prevClose() const noexcept { return f_.prevClose; }
  std::int64_t buy_count() const noexcept { return f_.buy_count; }
  std::int64_t sell_count() const noexcept { return f_.sell_count; }
  bool buy_signal() const noexcept { return f_.buy_signal; }
  bool sell_signal() const noexcept { return f_.sell_signal; }
  std::int64_t updated() const noexcept { return f_.updated; }
  const RingBuffer& _closes() const noexcept { return closes_; }

 private:
  Fields f_;
  RingBuffer closes_;
};

}  // namespace quorvex::microind
