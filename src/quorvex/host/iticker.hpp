#pragma once
// ITicker: the live quote record, the value type of the host's quote table.
//
// It holds the broker's live ticker (which the broker client keeps updating on the event loop)
// and reads the current market values through it. Values the broker has not sent yet are NaN.
#include <memory>
#include <optional>

#include "ib/broker_client.hpp"
#include "ib/records.hpp"
#include "quorvex/host/clock.hpp"

namespace quorvex::host {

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
};

using ITickerPtr = std::shared_ptr<ITicker>;

}  // namespace quorvex::host
