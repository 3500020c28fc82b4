// The catalogue of instruments (stocks, ETFs, indices and futures roots, and the option
// classes' indexes) and the session of each price driver: yesterday's close, today's open and
// the random walk it takes step by step.
#include "ib/sim/market.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

// Builds in a fixed order: drivers, futures roots, trading classes, then session states. The
// classes are derived from the drivers and roots, and the states are sized to the drivers, so each
// stage needs the ones before it complete.
Market::Market(std::uint64_t seed, NowFn now, double secondsPerStep)
    : seed_(seed), now_(std::move(now)), secondsPerStep_(secondsPerStep) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  auto stock = [&](std::string sym, std::string exch, double price, double vol, std::string name,
                   std::string industry, std::string category, double avgVol, bool etf = false) {
    Driver d;
    d.symbol = std::move(sym);
    d.secType = "STK";
    d.exchange = std::move(exch);
    d.longName = std::move(name);
    d.industry = std::move(industry);
    d.category = std::move(category);
    // The id follows from the position in the list: AAPL is 1001, MSFT 1002. Inserting or
    // reordering stocks changes the ids of those after it, and stocks must be added before the
    // indices for the run to start at 1001.
    d.conId = 1001 + static_cast<std::int64_t>(drivers_.size());
    d.refPrice = price;
    d.vol = vol;
    d.avgVolume = avgVol;
    d.etf = etf;
    addDriver(std::move(d));
  };
  // clang-format off
  stock("AAPL", "NASDAQ", 190, 0.25, "APPLE INC", "Technology", "Computers", 55e6);
  stock("MSFT", "NASDAQ", 420, 0.22, "MICROSOFT CORP", "Technology", "Software", 20e6);
  stock("AMZN", "NASDAQ", 180, 0.30, "AMAZON.COM INC", "Communications", "Internet", 40e6);
  stock("GOOGL", "NASDAQ", 165, 0.28, "ALPHABET INC-CL A", "Communications", "Internet", 25e6);
  stock("META", "NASDAQ", 480, 0.35, "META PLATFORMS INC-CLASS A", "Communications", "Internet", 15e6);
  stock("NVDA", "NASDAQ", 120, 0.50, "NVIDIA CORP", "Technology", "Semiconductors", 250e6);
  stock("TSLA", "NASDAQ", 175, 0.55, "TESLA INC", "Consumer, Cyclical", "Auto Manufacturers", 90e6);
  stock("AMD", "NASDAQ", 160, 0.45, "ADVANCED MICRO DEVICES", "Technology", "Semiconductors", 50e6);
  stock("NFLX", "NASDAQ", 620, 0.35, "NETFLIX INC", "Communications", "Internet", 4e6);
  stock("INTC", "NASDAQ", 33, 0.35, "INTEL CORP", "Technology", "Semiconductors", 40e6);
  stock("JPM", "NYSE", 195, 0.20, "JPMORGAN CHASE & CO", "Financial", "Banks", 9e6);
  stock("BAC", "NYSE", 37, 0.25, "BANK OF AMERICA CORP", "Financial", "Banks", 35e6);
  stock("XOM", "NYSE", 115, 0.22, "EXXON MOBIL CORP", "Energy", "Oil&Gas", 16e6);
  stock("KO", "NYSE", 62, 0.14, "COCA-COLA CO/THE", "Consumer, Non-cyclical", "Beverages", 13e6);
  stock("DIS", "NYSE", 110, 0.25, "WALT DISNEY CO/THE", "Communications", "Media", 10e6);
  stock("WMT", "NYSE", 60, 0.16, "WALMART INC", "Consumer, Non-cyclical", "Retail", 18e6);
  stock("SPY", "ARCA", 520, 0.15, "SPDR S&P 500 ETF TRUST", "Funds", "Equity Fund", 70e6, true);
  stock("QQQ", "NASDAQ", 440, 0.19, "INVESCO QQQ TRUST SERIES 1", "Funds", "Equity Fund", 40e6, true);
  stock("IWM", "ARCA", 205, 0.22, "ISHARES RUSSELL 2000 ETF", "Funds", "Equity Fund", 30e6, true);
  stock("DIA", "ARCA", 390, 0.14, "SPDR DJ INDUSTRIAL AVERAGE", "Funds", "Equity Fund", 3e6, true);
  stock("GLD", "ARCA", 215, 0.14, "SPDR GOLD SHARES", "Funds", "Commodity Fund", 8e6, true);
  stock("TLT", "NASDAQ", 92, 0.16, "ISHARES 20+ YEAR TREASURY BD", "Funds", "Debt Fund", 35e6, true);
  // clang-format on
  auto index = [&](std::string sym, std::string exch, double price, double vol, std::string name,
                   std::int64_t conId) {
    Driver d;
    d.symbol = std::move(sym);
    d.secType = "IND";
    d.exchange = std::move(exch);
    d.longName = std::move(name);
    d.industry = "Indices";
    d.category = "Broad Range Equity Index";
    d.conId = conId;
    d.refPrice = price;
    d.vol = vol;
    addDriver(std::move(d));
  };
  // Indices carry explicit ids, so they do not depend on how many stocks come before them.
  index("SPX", "CBOE", 5200, 0.15, "S&P 500 Stock Index", 2001);
  index("NDX", "NASDAQ", 18200, 0.19, "NASDAQ 100 Stock Index", 2002);
  index("RUT", "RUSSELL", 2050, 0.22, "Russell 2000 Stock Index", 2003);
  index("VIX", "CBOE", 14, 0.90, "CBOE Volatility Index", 2004);

  auto future = [&](std::string sym, std::string idx, std::string mult, std::string name,
                    double tick, std::string fri, std::string daily) {
    FuturesRoot f;
    f.symbol = std::move(sym);
    f.index = std::move(idx);
    f.exchange = "CME";
    f.multiplier = std::move(mult);
    f.longName = std::move(name);
    f.minTick = tick;
    f.rootIndex = static_cast<int>(futures_.size());
    f.fridayPrefix = std::move(fri);
    f.dailyPrefix = std::move(daily);
    futures_.push_back(std::move(f));
  };
  // The second argument is the symbol of an index driver added above, which ties the root to its
  // underlying.
  future("ES", "SPX", "50", "E-mini S&P 500", 0.25, "EW", "E");
  future("NQ", "NDX", "20", "E-mini Nasdaq-100", 0.25, "QN", "Q");
  future("RTY", "RUT", "50", "E-mini Russell 2000 Index", 0.10, "RW", "R");

  // Every trading class gets a fixed index; it is part of the option contract ids.
  auto addClass = [&](const std::string& name) {
    // A name met again keeps its first index, so classNames_ and classIndex_ stay inverse to each
    // other.
    if (classIndex_.count(name)) return;
    classIndex_[name] = static_cast<int>(classNames_.size());
    classNames_.push_back(name);
  };
  // The order of these calls decides the numbering. A class added in the middle renumbers all
  // later ones, and the option ids built from them; append new roots at the end.
  for (const auto& r : rulesFor(drivers_)) addClass(r.tradingClass);
  for (const auto& f : futures_) {
    addClass(f.symbol);
    // For ES this adds EW1 to EW5, and the loops below add E1A to E5D, twenty names.
    for (int n = 1; n <= 5; ++n) addClass(f.fridayPrefix + std::to_string(n));
    for (int n = 1; n <= 5; ++n)
      for (char l = 'A'; l <= 'D'; ++l) addClass(f.dailyPrefix + std::to_string(n) + l);
  }

  // The session: yesterday's close, today's open, and the walk from the open.
  states_.resize(drivers_.size());
  // states_[i] belongs to drivers_[i]; state() relies on the two vectors running in parallel.
  for (std::size_t i = 0; i < drivers_.size(); ++i) {
    const auto& d = drivers_[i];
    auto& s = states_[i];
    // Draws are keyed by seed, symbol and purpose rather than by position, so the same seed
    // repeats the same session and adding an instrument leaves the others' prices alone.
    const std::uint64_t sh = textHash(d.symbol);
    const double tick = 0.01;
    // The exponential keeps the price positive. A draw of 1 takes a reference price of 190 to
    // about 193.84; the open then moves from this close by a smaller factor.
    s.close = roundTo(d.refPrice * std::exp(0.02 * normal(mix(seed_, sh, kClose))), tick);
    s.open = roundTo(s.close * std::exp(0.005 * normal(mix(seed_, sh, kOpen))), tick);
    s.price = s.open;
    s.high = s.low = s.open;
    s.vwapSum = s.open;
    // The open counts as the first sample, so the average is defined before any step is taken.
    s.vwapCount = 1;
  }
}

// Moves every driver by one step. The counter goes up first because it is part of each draw's key;
// without it every step would repeat the same move.
void Market::step() {
  ++step_;
  const double dt = secondsPerStep_ / kTradingSecondsPerYear;
  for (std::size_t i = 0; i < drivers_.size(); ++i) {
    const auto& d = drivers_[i];
    auto& s = states_[i];
    const double z = normal(mix(seed_, textHash(d.symbol), kStep, step_));
    // Lognormal step, where the second term offsets the upward drift that the exponential adds on
    // average. With vol 0.25, dt 0.0001 and z = 1 the factor is about 1.0025. The price is not
    // rounded to a tick here, so rounding errors do not build up along the walk.
    s.price *= std::exp(d.vol * std::sqrt(dt) * z - 0.5 * d.vol * d.vol * dt);
    s.high = std::max(s.high, s.price);
    s.low = std::min(s.low, s.price);
    s.vwapSum += s.price;
    ++s.vwapCount;
  }
}

// The maps store the position the driver is about to take, so they are filled before push_back.
// Growing the vector can move its elements, which ends the validity of Driver pointers and
// references obtained earlier. The caller must add the matching entry to states_.
void Market::addDriver(Driver d) {
  seriesMade_.clear();  // what an underlying lists may change with what is listed
  driverBySymbol_.emplace(d.symbol, drivers_.size());
  driverByConId_.emplace(d.conId, drivers_.size());
  drivers_.push_back(std::move(d));
}

// Returns null for an unknown symbol. The pointer leads into drivers_, so do not hold it across a
// call that adds a driver.
const Driver* Market::driver(std::string_view symbol) const {
  auto it = driverBySymbol_.find(symbol);
  return it == driverBySymbol_.end() ? nullptr : &drivers_[it->second];
}

Contract Market::listStock(const std::string& symbol, double price, double vol) {
  // A symbol already present returns its existing contract, and the price and vol passed in are
  // ignored.
  if (const Driver* d = driver(symbol)) return driverContract(*d);
  // Contract ids of their own, apart from the catalogue's stocks (1001...) and indices (2001...).
  constexpr std::int64_t kListedBase = 5'000'001;
  Driver d;
  d.symbol = symbol;
  d.secType = "STK";
  d.exchange = "NYSE";
  d.longName = symbol + " LISTED STOCK";
  d.industry = "Industrial";
  d.category = "Miscellaneous";
  // Positions are unique, so these ids are too: the constructor leaves 26 drivers, and the first
  // stock listed afterwards gets 5000027.
  d.conId = kListedBase + static_cast<std::int64_t>(drivers_.size());
  d.refPrice = price;
  d.vol = vol;
  d.avgVolume = 1e6;
  // The session as the constructor opens it for the catalogue.
  DriverState s;
  const std::uint64_t sh = textHash(d.symbol);
  s.close = roundTo(d.refPrice * std::exp(0.02 * normal(mix(seed_, sh, kClose))), 0.01);
  s.open = roundTo(s.close * std::exp(0.005 * normal(mix(seed_, sh, kOpen))), 0.01);
  // A stock listed after steps have run still starts at its open and joins the walk at the next
  // step.
  s.price = s.open;
  s.high = s.low = s.open;
  s.vwapSum = s.open;
  s.vwapCount = 1;
  addDriver(std::move(d));
  // Must follow addDriver with nothing between them that reads state(), since until now the new
  // driver has no state at its index.
  states_.push_back(s);
  return driverContract(drivers_.back());
}

const FuturesRoot* Market::futureRoot(std::string_view symbol) const {
  // One leading slash is dropped, so /ES and ES find the same root.
  if (!symbol.empty() && symbol.front() == '/') symbol.remove_prefix(1);
  for (const auto& f : futures_)
    if (f.symbol == symbol) return &f;
  return nullptr;
}

const Market::DriverState& Market::state(const Driver& d) const {
  // The index comes from the address, so d must be an element of drivers_ itself; a copied Driver
  // would give a meaningless offset.
  return states_[static_cast<std::size_t>(&d - drivers_.data())];
}

double Market::driverPrice(const Driver& d) const { return state(d).price; }

}  // namespace ib::sim
