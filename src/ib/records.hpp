#pragma once
// Broker records: contracts, orders and trades, live tickers, portfolio, fills, bars and depth.
//
// Field names follow the broker API's own names so that commands read them as the broker
// documents them. A market value that is not known yet is NaN; an object not yet present is
// an empty optional. Prices that an order does not use (lmtPrice of a market order) are 0.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/value.hpp"
#include "ib/price_grid.hpp"

namespace ib {

using hobkit::Value;

// Points in time are UTC instants; callers convert to US/Eastern where dates matter.
using Time = std::chrono::system_clock::time_point;

// Source of "now" (injected so tests never depend on the wall clock).
using NowFn = std::function<Time()>;

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline bool isNan(double v) { return std::isnan(v); }

// ---------------------------------------------------------------- contracts

// Contract kinds (`secType`).
namespace sec {
inline constexpr std::string_view Stock = "STK";
inline constexpr std::string_view Option = "OPT";
inline constexpr std::string_view Future = "FUT";
inline constexpr std::string_view ContFuture = "CONTFUT";
inline constexpr std::string_view FuturesOption = "FOP";
inline constexpr std::string_view Index = "IND";
inline constexpr std::string_view Bag = "BAG";
inline constexpr std::string_view Cash = "CASH";
inline constexpr std::string_view Warrant = "WAR";
}  // namespace sec

// One leg of a spread.
struct ComboLegEntry {
  std::int64_t conId = 0;
  int ratio = 1;
  std::string action;    // "BUY" or "SELL"
  std::string exchange;  // usually "SMART"
  bool operator==(const ComboLegEntry&) const = default;
};

struct Contract {
  std::int64_t conId = 0;  // 0 while unqualified
  std::string symbol;
  std::string secType;                      // see `sec`
  std::string lastTradeDateOrContractMonth;  // YYYYMMDD, or YYYYMM for a contract month
  double strike = 0.0;
  std::string right;       // "C", "P" or empty
  std::string multiplier;  // text, may be empty
  std::string exchange;
  std::string primaryExchange;
  std::string currency;
  std::string localSymbol;
  std::string tradingClass;
  std::vector<ComboLegEntry> comboLegs;  // empty unless a spread

  bool operator==(const Contract&) const = default;

  bool isStock() const { return secType == sec::Stock; }
  bool isOption() const { return secType == sec::Option; }
  bool isFuture() const { return secType == sec::Future || secType == sec::ContFuture; }
  bool isFuturesOption() const { return secType == sec::FuturesOption; }
  bool isIndex() const { return secType == sec::Index; }
  bool isBag() const { return secType == sec::Bag; }
  bool isWarrant() const { return secType == sec::Warrant; }
  bool isCash() const { return secType == sec::Cash; }
  // Options of either kind (OPT or FOP).
  bool isAnyOption() const { return isOption() || isFuturesOption(); }
};

// Makers for each kind, with the usual defaults (SMART routing, USD).
Contract Stock(std::string symbol, std::string exchange = "SMART", std::string currency = "USD");
Contract Index(std::string symbol, std::string exchange = "", std::string currency = "USD");
Contract Future(std::string symbol, std::string contractMonth = "", std::string exchange = "",
                std::string currency = "USD");
Contract ContFuture(std::string symbol, std::string exchange = "", std::string currency = "USD");
Contract Option(std::string symbol, std::string lastTradeDate, double strike, std::string right,
                std::string exchange = "SMART", std::string tradingClass = "",
                std::string multiplier = "", std::string currency = "USD");
Contract FuturesOption(std::string symbol, std::string lastTradeDate, double strike,
                       std::string right, std::string exchange = "", std::string tradingClass = "",
                       std::string multiplier = "", std::string currency = "USD");
Contract Warrant(std::string symbol, std::string lastTradeDate, double strike, std::string right,
                 std::string exchange = "SMART", std::string currency = "USD");
Contract Bag(std::string symbol, std::vector<ComboLegEntry> legs, std::string exchange = "SMART",
             std::string currency = "USD");
// A contract that carries only its id (handed to qualification to be filled in).
Contract ContractById(std::int64_t conId);

// Contracts as plain data: every field by name, in declaration order, combo legs as a list of
// mappings. contractFromValue reads that shape back (missing keys keep their defaults) and
// throws std::invalid_argument naming the key when a field has the wrong type.
Value toValue(const Contract& c);
Value toValue(const ComboLegEntry& leg);
Contract contractFromValue(const Value& v);
// True when `v` is a mapping that looks like a stored contract (has "conId" and "secType").
bool looksLikeContract(const Value& v);

// Short text for log lines: "<secType> <localSymbol, or symbol when empty> (<conId>)".
std::string describe(const Contract& c);

struct ContractHash {
  std::size_t operator()(const Contract& c) const noexcept;
};

// What the broker knows about a contract beyond its identity.
struct ContractDetails {
  Contract contract;
  std::string marketName;
  double minTick = 0.01;
  // The contract's price grid: its bands of price and their increments (PriceGrid); empty when
  // every price moves by minTick.
  std::vector<PriceIncrement> marketRule;
  std::string longName;
  std::string industry;
  std::string category;
  std::string timeZoneId;  // "US/Eastern"
  std::string tradingHours;
  std::string liquidHours;
  std::string underSymbol;
  std::string underSecType;
  std::int64_t underConId = 0;
  std::string realExpirationDate;  // YYYYMMDD for options and futures
};
Value toValue(const ContractDetails& d);

// Option-chain parameters of one trading class of an underlying.
struct OptionChain {
  std::string exchange;
  std::int64_t underlyingConId = 0;
  std::string tradingClass;
  std::string multiplier;
  std::vector<std::string> expirations;  // YYYYMMDD, ascending
  std::vector<double> strikes;           // ascending
};
Value toValue(const OptionChain& c);

// The open interest of one option of an expiration (BrokerClient::optionOpenInterest).
struct OptionOpenInterest {
  double strike = 0.0;
  std::string right;  // "C" or "P"
  long long openInterest = 0;
  bool operator==(const OptionOpenInterest&) const = default;
};

// ---------------------------------------------------------------- orders and trades

struct Order {
  std::int64_t orderId = 0;  // 0: the broker assigns one
  int clientId = 0;
  std::int64_t permId = 0;
  std::string action;  // "BUY" or "SELL"
  double totalQuantity = 0.0;
  std::string orderType;  // "MKT", "LMT", "STP", "STP LMT", "MIDPRICE", ...
  double lmtPrice = 0.0;
  double auxPrice = 0.0;
  std::string tif = "DAY";  // "DAY", "GTC", "IOC"
  std::int64_t parentId = 0;
  bool transmit = true;
  bool outsideRth = false;
  std::string account;
  std::string orderRef;
  std::string ocaGroup;
  std::string algoStrategy;  // e.g. "Adaptive"; empty for none

  bool operator==(const Order&) const = default;
};
Value toValue(const Order& o);

// Order states, as the broker names them.
namespace status {
inline constexpr std::string_view PendingSubmit = "PendingSubmit";
inline constexpr std::string_view PendingCancel = "PendingCancel";
inline constexpr std::string_view PreSubmitted = "PreSubmitted";
inline constexpr std::string_view Submitted = "Submitted";
inline constexpr std::string_view ApiPending = "ApiPending";
inline constexpr std::string_view ApiCancelled = "ApiCancelled";
inline constexpr std::string_view Cancelled = "Cancelled";
inline constexpr std::string_view Filled = "Filled";
inline constexpr std::string_view Inactive = "Inactive";
}  // namespace status

// True for Filled, Cancelled and ApiCancelled: the order will not change again. An Inactive
// order is not done: the broker holds it (it does not work), and it can still be cancelled or
// changed back to life.
bool isDoneStatus(std::string_view s);

struct OrderStatusInfo {
  std::int64_t orderId = 0;
  std::string status;
  double filled = 0.0;
  double remaining = 0.0;
  double avgFillPrice = 0.0;
  std::int64_t permId = 0;
  std::int64_t parentId = 0;
  double lastFillPrice = 0.0;
  int clientId = 0;
  std::string whyHeld;
};
Value toValue(const OrderStatusInfo& s);

// One entry of a trade's history, oldest first.
struct TradeLogLine {
  Time time{};
  std::string status;
  std::string message;
  int errorCode = 0;
};
Value toValue(const TradeLogLine& l);

// What a broker makes of an order before it takes it: the initial margin the order adds (what
// its closing part frees taken off), what its fill itself costs the account (the commission, and
// what a purchase pays above the mark or a sale gets below it), the funds available for both (what
// the account's other working orders leave of its available funds), and whether the broker would
// take it (an order that only reduces a position is taken whatever the funds).
struct MarginJudgement {
  double initialMargin = 0.0;
  double fillCost = 0.0;
  double availableFunds = 0.0;
  bool accepted = true;
  // What the order takes from the available funds once it has filled.
  double fundsTaken() const { return initialMargin + fillCost; }
  // What the order lacks: 0 when it would be taken.
  double shortfall() const { return accepted ? 0.0 : fundsTaken() - availableFunds; }
};

// ---------------------------------------------------------------- executions

struct ExecutionDetail {
  std::string execId;
  Time time{};
  std::string acctNumber;
  std::string exchange;
  std::string side;  // "BOT" or "SLD"
  double shares = 0.0;
  double price = 0.0;
  std::int64_t permId = 0;
  int clientId = 0;
  std::int64_t orderId = 0;
  double cumQty = 0.0;
  double avgPrice = 0.0;
  std::string orderRef;
};
Value toValue(const ExecutionDetail& e);

struct CommissionDetail {
  std::string execId;
  double commission = 0.0;
  std::string currency = "USD";
  double realizedPNL = 0.0;  // 0 for a fill that opens or adds to a position
};
Value toValue(const CommissionDetail& c);

struct FillRecord {
  Contract contract;
  ExecutionDetail execution;
  CommissionDetail commissionReport;
  Time time{};
};
Value toValue(const FillRecord& f);

// One order and everything known about it. Held by shared_ptr: the broker keeps updating it.
struct TradeRecord {
  Contract contract;
  Order order;
  OrderStatusInfo orderStatus;
  std::vector<FillRecord> fills;
  std::vector<TradeLogLine> log;

  bool isActive() const;  // not done
  bool isDone() const;
  double filled() const;     // sum of fill shares
  double remaining() const;  // totalQuantity - filled
};
Value toValue(const TradeRecord& t);

// ---------------------------------------------------------------- market data

// Greeks of an option at one price (bid, ask, last or the broker's model).
// Field order is the broker's; `vega` is per vol point, `theta` per calendar day.
struct OptionGreeks {
  int tickAttrib = 0;
  double impliedVol = NaN;
  double delta = NaN;
  double optPrice = NaN;
  double pvDividend = NaN;
  double gamma = NaN;
  double vega = NaN;
  double theta = NaN;
  double undPrice = NaN;
  bool operator==(const OptionGreeks&) const = default;
};
Value toValue(const OptionGreeks& g);

// One row of one side of the order book.
struct DepthLevel {
  double price = NaN;
  double size = 0.0;
  std::string marketMaker;
  int position = 0;  // 0 is the best price
};
Value toValue(const DepthLevel& d);

// The live ticker of a contract. The broker client keeps one per subscribed contract and
// updates it on the event loop; callers hold the shared_ptr and read it between their awaits.
struct BrokerTicker {
  Contract contract;
  Time time{};                   // of the last update
  std::optional<Time> created;   // when the subscription began (callers may clear it)
  double bid = NaN, bidSize = NaN, ask = NaN, askSize = NaN;
  double last = NaN, lastSize = NaN;
  double prevBid = NaN, prevBidSize = NaN, prevAsk = NaN, prevAskSize = NaN;
  double prevLast = NaN, prevLastSize = NaN;
  double volume = NaN;
  double open = NaN, high = NaN, low = NaN, close = NaN;
  double vwap = NaN;
  double low13week = NaN, high13week = NaN, low52week = NaN, high52week = NaN;
  double histVolatility = NaN;
  double impliedVolatility = NaN;
  double openInterest = NaN;  // options only
  double halted = NaN;        // 0 trading, nonzero halted, NaN unknown
  std::string bidExchange, askExchange, lastExchange;
  std::optional<OptionGreeks> bidGreeks, askGreeks, lastGreeks, modelGreeks;
  std::vector<DepthLevel> domBids, domAsks;  // filled while a depth subscription is live

  bool hasBidAsk() const;
  double midpoint() const;  // NaN without both sides
  // Last when it lies within the spread, else the midpoint; the close when neither is known.
  double marketPrice() const;
};
Value toValue(const BrokerTicker& t);

// One bar of price history.
struct BarData {
  Time date{};  // start of the bar; daily bars start at 00:00 US/Eastern of their date
  double open = NaN;
  double high = NaN;
  double low = NaN;
  double close = NaN;
  double volume = 0.0;
  double average = NaN;
  int barCount = 0;
};
Value toValue(const BarData& b);

// Request of price history. The fields keep the broker's names and meanings.
struct HistoricalRequest {
  std::string endDateTime;            // empty: bars ending now
  std::string durationStr = "1 D";     // "<n> S|D|W|M|Y"
  std::string barSizeSetting = "1 day";  // "1 secs" … "1 month"
  std::string whatToShow = "TRADES";
  bool useRTH = true;
  int formatDate = 1;
  bool keepUpToDate = false;
  double timeout = 60.0;  // seconds; 0 waits without bound
};

// ---------------------------------------------------------------- account and positions

struct PortfolioEntry {
  Contract contract;
  double position = 0.0;
  double marketPrice = NaN;
  double marketValue = NaN;
  double averageCost = 0.0;  // per contract: price times multiplier, commissions included
  double unrealizedPNL = 0.0;
  double realizedPNL = 0.0;
  std::string account;
};
Value toValue(const PortfolioEntry& p);

struct Position {
  std::string account;
  Contract contract;
  double position = 0.0;
  double avgCost = 0.0;
};
Value toValue(const Position& p);

// Live per-position profit (the broker keeps updating it after reqPnLSingle).
struct PositionPnl {
  std::string account;
  std::string modelCode;
  std::int64_t conId = 0;
  double dailyPnL = NaN;
  double unrealizedPnL = NaN;
  double realizedPnL = NaN;
  double position = 0.0;
  double value = NaN;
};
Value toValue(const PositionPnl& p);

// One account value ("NetLiquidation", "TotalCashValue", ...), as text like the broker sends.
struct AccountValue {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  std::string modelCode;
};
Value toValue(const AccountValue& a);

// Helpers for plain-data forms: NaN becomes a double NaN, times become ISO-8601 UTC text.
std::string timeText(Time t);

}  // namespace ib

template <>
struct std::hash<ib::Contract> {
  std::size_t operator()(const ib::Contract& c) const noexcept { return ib::ContractHash{}(c); }
};
