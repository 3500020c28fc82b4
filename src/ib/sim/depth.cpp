// Depth books: the price levels of either side of a contract's book, their sizes and the
// market makers quoting them, and how a newly opened book fills over its first steps.
#include "ib/sim/market.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

std::vector<DepthLevel> Market::book(const Contract& c, bool bids, int rows, bool smart, std::uint64_t stepsOpen) const {
  std::vector<DepthLevel> out;
  if (rows <= 0 || c.isBag() || c.isIndex()) return out;
  const std::uint64_t id = static_cast<std::uint64_t>(c.conId);
  // Now and then the whole book is gone for a step (never on the subscription's first one).
  if (stepsOpen > 0 && mix(seed_, id, kBookGap, step_) % kBookGapOdds == 0) return out;
  Quote q = quote(c);
  const double top = bids ? q.bid : q.ask;
  if (std::isnan(top)) return out;
  double tick = minTick(c);
  if (c.isAnyOption()) tick = top < 3.0 ? 0.01 : 0.05;
  static const char* makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "DRCTEDGE"};
  static const char* optMakers[] = {"CBOE", "ISE", "PHLX", "AMEX", "BOX", "MIAX"};
  const char* const* names = c.isStock() ? makers : c.isFuture() ? nullptr : optMakers;
  const std::uint64_t nameCount = c.isStock() ? 8 : 6;
  const double lotSize = c.isStock() ? 100.0 : 1.0;
  // A new book fills over its first steps: one or two price levels, then five, then fifteen,
  // then as many as the rows asked for.
  std::uint64_t levels = static_cast<std::uint64_t>(rows);
  if (stepsOpen == 0) levels = 1 + mix(seed_, id, kBook, step_, 1000 + bids) % 2;
  else if (stepsOpen == 1) levels = 5;
  else if (stepsOpen == 2) levels = 15;
  for (std::uint64_t i = 0; i < levels && out.size() < static_cast<std::size_t>(rows); ++i) {
    const double price = roundTo(top + (bids ? -static_cast<double>(i) : static_cast<double>(i)) * tick, tick);
    if (price <= 0) break;
    const std::uint64_t h = mix(seed_, id, kBook, step_, i * 2 + bids);
    const double levelSize = i == 0 ? (bids ? q.bidSize : q.askSize) : lotSize * static_cast<double>(1 + h % 40);
    // With smart depth a level is quoted by one to three market makers, each a row of its own
    // at the same price, the level's size split between them in whole lots.
    const double lots = std::max(1.0, std::floor(levelSize / lotSize));
    std::uint64_t quoting = 1;
    if (smart && names) quoting = std::min<std::uint64_t>(1 + mix(seed_, id, kBookMakers, step_, i * 2 + bids) % 3,
                                                          static_cast<std::uint64_t>(lots));
    const double share = std::floor(lots / static_cast<double>(quoting));
    for (std::uint64_t m = 0; m < quoting && out.size() < static_cast<std::size_t>(rows); ++m) {
      DepthLevel lv;
      lv.price = price;
      lv.position = static_cast<int>(out.size());
      // The first maker takes what the split leaves over, so the level's rows add up to it.
      lv.size = quoting == 1 ? levelSize : lotSize * (m == 0 ? lots - share * static_cast<double>(quoting - 1) : share);
      if (smart) lv.marketMaker = names ? names[(h + m) % nameCount] : "";
      out.push_back(std::move(lv));
    }
  }
  return out;
}

}  // namespace ib::sim
