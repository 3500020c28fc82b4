#include "quorvex/host/iticker.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace quorvex::host {

namespace {

bool positive(double x) { return std::isfinite(x) && x > 0.0; }

double seconds(ib::Time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

ITicker::ITicker(ib::TickerPtr t, Clock::time_point c) : ticker(std::move(t)), created(c) {
  if (!ticker) throw std::invalid_argument("a live quote needs the broker's ticker");
  // Lookbacks in trades: a short and a long ATR and RSI, and the nine count over closes four
  // trades apart.
  atrs.emplace(20, microind::ATRLive(20));
  atrs.emplace(90, microind::ATRLive(90));
  rsis.emplace(14, microind::RSILive(14));
  rsis.emplace(60, microind::RSILive(60));
  nines.emplace(4, microind::NineTurn());
}

double ITicker::age(Clock::time_point now) const {
  auto since = ticker->time == ib::Time{} ? created : ticker->time;
  return std::chrono::duration<double>(now - since).count();
}

void ITicker::update() noexcept {
  const ib::BrokerTicker& tk = *ticker;
  // Nothing new since the last call, or nothing ever: the broker has not touched the ticker.
  if (tk.time == seen_) return;
  seen_ = tk.time;
  const double t = seconds(tk.time);
  const double dt = lastT_ < 0.0 ? 0.0 : t - lastT_;
  if (lastT_ >= 0.0 && dt < 0.0) return;  // a time before the last one: not folded in
  lastT_ = t;
  const auto& alphas = weights_.at(dt);

  // Volume traded since the last update; a volume that went down (a new day) counts none.
  const double volume = tk.volume;
  const double traded =
      (std::isfinite(volume) && std::isfinite(lastVolume_) && volume > lastVolume_) ? volume - lastVolume_ : 0.0;
  // A trade: the volume grew, or (without a volume) the last price changed.
  const bool trade = traded > 0.0 || (!std::isfinite(volume) && positive(tk.last) && std::isfinite(lastLast_) &&
                                      tk.last != lastLast_);

  const double price = tk.marketPrice();
  if (positive(price)) {
    ema.update(price, alphas, traded);
    quoteflow.update(price, t);
    if (t - lastHistoryT_ >= kHistorySpacing) {
      history.push_back(price);
      lastHistoryT_ = t;
    }
  }

  if (dt > 0.0) {
    emaTradeRate.update((trade ? 1.0 : 0.0) * 60.0 / dt, alphas, dt);
    if (std::isfinite(volume)) emaVolumeRate.update(traded * 60.0 / dt, alphas, dt);
  }

  const ib::Contract& c = tk.contract;
  if ((c.isAnyOption() || c.isBag()) && tk.modelGreeks) {
    const ib::OptionGreeks& g = *tk.modelGreeks;
    const double iv = positive(g.impliedVol) ? g.impliedVol : tk.impliedVolatility;
    emaIV.update(iv, alphas, dt);
    emaDelta.update(g.delta, alphas, dt);
  }

  if (trade && positive(tk.last)) {
    // The windows are sized when the indicators are made, so these updates allocate nothing; an
    // ATR made without a window (which refuses every price) is left as it is.
    for (auto& [lookback, atr] : atrs)
      if (atr.buffer().capacity() > 0) atr.update(tk.last);
    for (auto& [lookback, rsi] : rsis) rsi.update(tk.last);
    for (auto& [lookback, nine] : nines) nine.update(tk.last);
  }

  if (std::isfinite(volume)) lastVolume_ = volume;
  if (std::isfinite(tk.last)) lastLast_ = tk.last;
}

std::size_t ITicker::footprint() {
  // The record itself, and what its indicators and history hold beside it: the windows of the
  // ATRs (their buffers), the nine count's closes, the history's values, and a map node each.
  std::size_t bytes = sizeof(ITicker);
  bytes += kHistorySize * sizeof(double);
  const ITicker probe(std::make_shared<ib::BrokerTicker>(), {});
  for (const auto& [k, a] : probe.atrs) bytes += a.buffer().capacity() * sizeof(double) + 64;
  for (const auto& [k, n] : probe.nines) bytes += n._closes().capacity() * sizeof(double) + 64;
  bytes += probe.rsis.size() * (sizeof(microind::RSILive) + 48);
  bytes += probe.atrs.size() * sizeof(microind::ATRLive) + probe.nines.size() * sizeof(microind::NineTurn);
  return bytes;
}

}  // namespace quorvex::host
