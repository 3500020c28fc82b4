#pragma once
// ITicker: the live quote record, the value type of the host's quote table.
//
// It holds the broker's live ticker (which the broker client keeps updating on the event loop)
// and reads the current market values through it. Values the broker has not sent yet are NaN.
//
// Beside the ticker it keeps the quote's running statistics (quotestats.hpp, microind.hpp), which
// the host brings up to date on every market step of the broker (update()): EMA sets of the
// price, the trade and volume rates, the implied volatility and the delta; the quote-flow
// tracker; a bounded price history; ATR, RSI and nine-count indicators fed from trades; and the
// links between a spread's quote and its legs' quotes. All of it has a fixed size per quote.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ib/broker_client.hpp"
#include "ib/records.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/quotestats.hpp"
#include "quorvex/microind.hpp"

namespace quorvex::host {

// A level-breach hierarchy of one bar length (made by the daylevels command).
class LevelBreacher;

class ITicker;
using ITickerPtr = std::shared_ptr<ITicker>;

class ITicker {
 public:
  ITicker(ib::TickerPtr ticker, Clock::time_point created);

  // The broker's live ticker; never null.
  ib::TickerPtr ticker;
  // When the host started this quote.
  Clock::time_point created;

  const ib::Contract& contract() const { return ticker->contract; }

  double bid() const { return ticker->bid; }
  double ask() const { return ticker->ask; }
  double last() const { return ticker->last; }
  double close() const { return ticker->close; }
  double open() const { return ticker->open; }
  double high() const { return ticker->high; }
  double low() const { return ticker->low; }
  double volume() const { return ticker->volume; }
  double vwap() const { return ticker->vwap; }
  double bidSize() const { return ticker->bidSize; }
  double askSize() const { return ticker->askSize; }
  // Last when it lies within the spread, else the midpoint; the close when neither is known.
  double marketPrice() const { return ticker->marketPrice(); }
  // The current price: the market price.
  double current() const { return marketPrice(); }
  const std::optional<ib::OptionGreeks>& modelGreeks() const { return ticker->modelGreeks; }

  // Seconds since the broker last updated the ticker (since the quote started when it never did).
  double age(Clock::time_point now) const;

  // ---- running statistics

  // Prices (the market price), trade rate (trades a minute), volume rate (volume a minute),
  // implied volatility and delta (options and spreads only, from the model greeks).
  EmaSet ema, emaTradeRate, emaVolumeRate, emaIV, emaDelta;
  QuoteFlow quoteflow;
  // The market price, at most one value a second (kHistorySpacing), the newest kHistorySize.
  static constexpr std::size_t kHistorySize = 2048;
  static constexpr double kHistorySpacing = 1.0;
  microind::RingBuffer history{kHistorySize};
  // Indicators fed with the last price of every trade, by lookback (trades).
  std::map<int, microind::ATRLive> atrs;
  std::map<int, microind::RSILive> rsis;
  std::map<int, microind::NineTurn> nines;
  // The live spreads that hold this quote as a leg (their contracts, with their combo legs).
  std::vector<ib::Contract> bags;
  // For a spread: its legs in order, (ratio, the leg's live quote); the ratio is negative for a
  // leg sold; a leg without a live quote is empty.
  std::vector<std::pair<int, std::weak_ptr<ITicker>>> legs;
  // Bar length in seconds -> level-breach hierarchy; empty until daylevels fills it.
  std::map<int, std::shared_ptr<LevelBreacher>> levels;

  // Brings the statistics up to date with the ticker, when the broker changed it since the
  // last call (its update time moved; a ticker the broker never updated has nothing to give).
  // Allocates nothing.
  void update() noexcept;

  // Bytes one live quote record keeps, statistics included (not the broker's ticker).
  static std::size_t footprint();

 private:
  EmaWeights weights_;
  ib::Time seen_{};          // the ticker's update time at the last update (none before)
  double lastT_ = -1.0;      // seconds of the last update (-1 before the first)
  double lastVolume_ = ib::NaN;
  double lastLast_ = ib::NaN;
  double lastHistoryT_ = -1.0e18;
};

}  // namespace quorvex::host
