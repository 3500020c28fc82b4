#pragma once
// The simulated market: the catalogue of instruments, their prices step by step, the option
// model, order books, price history, report documents and the fee schedule. Everything here
// is a function of the seed, the step count and "now"; nothing depends on who is subscribed,
// so two markets with the same seed, clock and steps quote the same prices.
//
// Instruments:
// - stocks and ETFs (AAPL, MSFT, SPY, QQQ, ...) and indices (SPX, NDX, RUT, VIX) are the
//   price drivers, each a geometric random walk;
// - futures ES, NQ, RTY follow their index with a cost of carry, quarterly months (H M U Z)
//   expiring on the third Friday;
// - options on every driver and futures options on every future, priced with Black-Scholes
//   (Black's model for futures options) on a volatility smile. Expirations are computed from
//   "now" in US/Eastern: from 16:15 the next day's expirations are the current ones.
//
// Contract ids are derived from the instrument itself (not from the seed or the order of
// requests), so a contract stored by id qualifies again in a later session.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ib/records.hpp"

namespace ib::sim {

// A calendar date (US/Eastern trading dates).
struct Day {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int serial() const;  // days since 1970-01-01
  static Day fromSerial(int serial);
  unsigned weekday() const;  // 0 Sunday … 6 Saturday
  std::string text() const;  // YYYYMMDD
  static std::optional<Day> parse(std::string_view yyyymmdd);
  auto operator<=>(const Day&) const = default;
};

// A stock, ETF or index: a price driver.
struct Driver {
  std::string symbol;
  std::string secType;  // STK or IND
  std::string exchange;  // listing exchange (the primary exchange of a stock)
  std::string longName;
  std::string industry;
  std::string category;
  std::int64_t conId = 0;
  double refPrice = 0.0;  // reference level; strike grids are anchored on it
  double vol = 0.0;       // annualised volatility
  double avgVolume = 0.0; // shares (contracts) a day
  bool etf = false;
};

// A futures root on an index.
struct FuturesRoot {
  std::string symbol;  // ES
  std::string index;   // SPX
  std::string exchange;
  std::string multiplier;
  std::string longName;
  double minTick = 0.25;
  int rootIndex = 0;
  std::string fridayPrefix;  // trading class prefix of Friday weekly options (EW → EW1..EW5)
  std::string dailyPrefix;   // Monday–Thursday dailies (E → E1A..E5D)
};

// One expiration of one trading class.
struct Series {
  std::string underlying;    // driver symbol, or the futures root for futures options
  std::string tradingClass;
  std::string secType;  // OPT or FOP
  Day expiry;
  int classIndex = 0;
  std::int64_t underlyingConId = 0;  // the stock/index, or the future of a futures option
};

// A side of a quote: the bid, the ask, or the midpoint on the price grid.
enum class QuoteSide { Bid, Ask, Mid };

// What a qualified contract quotes at the current step.
struct Quote {
  double bid = NaN, bidSize = NaN, ask = NaN, askSize = NaN;
  double last = NaN, lastSize = NaN;
  double volume = NaN;
  double open = NaN, high = NaN, low = NaN, close = NaN, vwap = NaN;
  double low13week = NaN, high13week = NaN, low52week = NaN, high52week = NaN;
  double histVolatility = NaN, impliedVolatility = NaN, openInterest = NaN;
  double halted = 0.0;
  std::string bidExchange, askExchange, lastExchange;
  std::optional<OptionGreeks> modelGreeks, bidGreeks, askGreeks, lastGreeks;
  double mark = NaN;  // the fair value the market is built around (mid of the model)
};

struct QualifyResult {
  Contract contract;   // conId 0 when not qualified
  std::string error;   // why not, empty on success
  int errorCode = 0;
};

class Market {
 public:
  Market(std::uint64_t seed, NowFn now, double secondsPerStep = 5.0);

  std::uint64_t seed() const { return seed_; }
  std::uint64_t stepCount() const { return step_; }
  Time now() const;
  // The first date whose expirations still trade (today before 16:15 US/Eastern, else the
  // next day), and today's US/Eastern date.
  Day listingDay() const;
  Day today() const;

  // Moves every driver one step.
  void step();

  // ---- catalogue
  const std::vector<Driver>& drivers() const { return drivers_; }
  const std::vector<FuturesRoot>& futures() const { return futures_; }
  const Driver* driver(std::string_view symbol) const;
  const FuturesRoot* futureRoot(std::string_view symbol) const;
  // Lists a further stock beside the catalogue's (for benchmarks and tests that need more
  // symbols), with no options on it, and gives its contract. A symbol already listed keeps its
  // listing.
  Contract listStock(const std::string& symbol, double price, double vol = 0.3);

  // The one contract matching `c`; conId 0 and an error text when none or several match.
  QualifyResult qualify(const Contract& c) const;
  // Every contract matching `c` (at most `limit`).
  std::vector<Contract> matches(const Contract& c, std::size_t limit = 20000) const;
  // The full contract of a contract id, if the id belongs to a listed (or once listed) one.
  std::optional<Contract> byConId(std::int64_t conId) const;
  ContractDetails details(const Contract& qualified) const;
  std::vector<OptionChain> optionChains(const std::string& underlyingSymbol,
                                        const std::string& futFopExchange,
                                        const std::string& underlyingSecType,
                                        std::int64_t underlyingConId) const;
  // Listed futures of a root, nearest first; listed option series of a driver or root.
  std::vector<Contract> listedFutures(const std::string& root) const;
  std::vector<Series> listedSeries(const std::string& underlying) const;
  std::vector<double> strikes(const std::string& underlying) const;

  // ---- prices
  Quote quote(const Contract& qualified) const;
  // The price positions are valued at (midpoint of the model), NaN for unknown contracts.
  double mark(const Contract& qualified) const;
  double multiplier(const Contract& qualified) const;
  // The smallest price step of a contract, as its details give it.
  double minTick(const Contract& qualified) const;
  // The contract's price grid, as its details give it (their market rule): an option's grid
  // widens with its price (a stock option moves by 0.01 below 3 and by 0.05 from there, an ETF
  // option by 0.01, an index option by 0.05 below 3 and by 0.10 from there, a futures option by
  // 0.05 below 5 and by its future's step from there); other contracts keep their minimum tick.
  // Quotes, fills and the check of an order's prices all go by it.
  std::vector<PriceIncrement> marketRule(const Contract& qualified) const;
  PriceGrid priceGrid(const Contract& qualified) const { return PriceGrid(marketRule(qualified)); }
  // The price step at `price` on that grid.
  double priceIncrement(const Contract& qualified, double price) const;
  // How far the mark can stand from a side of the quote that is at `price`, whatever the step:
  // below an ask at `price`, above a bid at `price`, or on either side of a midpoint on the grid
  // (as a midprice order fills) at `price`. What a purchase at that price pays above the mark at
  // most, or a sale at it gets below it. It grows with the price.
  double quoteReach(const Contract& qualified, double price, QuoteSide side) const;
  // One side of the book, best price first, at most `rows` rows. With `smart` each price level
  // holds one to three rows from different market makers (stocks and options; futures quote
  // one row a level without makers). A book opened `stepsOpen` market steps ago fills over its
  // first steps (one or two levels, five, fifteen, then all), and about one step in
  // kBookGapOdds after its first it is empty on both sides. All of it follows from the seed,
  // the contract and the step.
  static constexpr std::uint64_t kSettledBook = ~std::uint64_t{0};
  static constexpr std::uint64_t kBookGapOdds = 64;
  std::vector<DepthLevel> book(const Contract& qualified, bool bids, int rows, bool smart,
                               std::uint64_t stepsOpen = kSettledBook) const;
  // Price history. Throws BrokerError for requests the broker refuses: a bad bar size or
  // duration, a span beyond kMaxHistoryDays, or more than kMaxHistoryBars bars (code 162), as a
  // real broker refuses small bars over long spans; the bound keeps one answer's memory and time
  // small whatever is asked.
  static constexpr std::size_t kMaxHistoryBars = 100000;
  static constexpr long long kMaxHistoryDays = 366LL * 30;
  std::vector<BarData> bars(const Contract& qualified, const HistoricalRequest& request) const;
  // Throws BrokerError when the report type is unknown or the contract has no reports.
  std::string fundamental(const Contract& qualified, const std::string& reportType) const;
  // Commission of one fill.
  double commission(const Contract& qualified, double quantity, double price) const;
  // Initial margin of `quantity` held at `price`: a fixed share of its notional, kFuturesMargin
  // for a future (settled by margin: its notional never moves through cash) and kSecurityMargin
  // for the rest (paid for in cash). Maintenance margin is kMaintenanceShare of it.
  static constexpr double kFuturesMargin = 0.08;
  static constexpr double kSecurityMargin = 0.25;
  static constexpr double kMaintenanceShare = 0.8;
  double initialMargin(const Contract& qualified, double quantity, double price) const;

 private:
  struct DriverState {
    double price = 0.0;
    double open = 0.0, high = 0.0, low = 0.0, close = 0.0;
    double vwapSum = 0.0;
    std::uint64_t vwapCount = 0;
  };

  double driverPrice(const Driver& d) const;
  const DriverState& state(const Driver& d) const;
  double futurePrice(const FuturesRoot& f, const Day& expiry, double indexPrice) const;
  double underlyingPriceOf(const Series& s, double driverLevel) const;
  double smileVol(double baseVol, double underlying, double strike, double years) const;
  double yearsTo(const Day& expiry) const;
  Time expiryTime(const Day& expiry) const;

  // The series an underlying lists from a day (sorted by expiry and class), made once and kept:
  // every qualify of an option and every lookup of an option's contract id asks for them. Shared,
  // so a caller keeps what it reads should the store be cleared (it keeps a bounded number).
  using SeriesList = std::shared_ptr<const std::vector<Series>>;
  SeriesList seriesFor(const std::string& underlying, const Day& from) const;
  std::vector<Series> makeSeries(const std::string& underlying, const Day& from) const;
  static constexpr std::size_t kSeriesKept = 256;
  mutable std::map<std::pair<std::string, int>, SeriesList> seriesMade_;
  std::vector<Day> futureExpiries(const Day& from, int count) const;
  std::optional<Contract> optionContract(const Series& s, double strike, const std::string& right,
                                         const std::string& exchange) const;
  Contract futureContract(const FuturesRoot& f, const Day& expiry) const;
  Contract driverContract(const Driver& d) const;
  std::vector<Contract> matchOptions(const Contract& c, std::size_t limit, bool fop) const;
  std::optional<Series> seriesOfConId(std::int64_t conId, double* strike, std::string* right) const;
  std::int64_t optionConId(const Series& s, double strike, const std::string& right) const;
  Quote optionQuote(const Contract& c) const;
  double optionQuoteReach(const Contract& c, double price, QuoteSide side) const;
  Quote bagQuote(const Contract& c) const;

  std::uint64_t seed_;
  NowFn now_;
  double secondsPerStep_;
  std::uint64_t step_ = 0;
  // Appends a driver and indexes it by symbol and contract id (the first of a symbol or an
  // id keeps the index), so that a lookup costs the same however many stocks are listed.
  void addDriver(Driver d);
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::vector<Driver> drivers_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> driverBySymbol_;
  std::unordered_map<std::int64_t, std::size_t> driverByConId_;
  std::vector<FuturesRoot> futures_;
  std::vector<DriverState> states_;
  std::vector<std::string> classNames_;  // option trading classes; the index goes into conIds
  std::map<std::string, int> classIndex_;
};

}  // namespace ib::sim
