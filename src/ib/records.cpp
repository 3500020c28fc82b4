/*
 * Builds contracts for the common kinds, turns broker records into plain data and back, and
 * derives the few figures that records do not store, such as a trade's filled quantity or a
 * ticker's market price. The toValue overloads nest: a trade writes its contract, order, status,
 * fills and log through their own overloads, and times go through timeValue. Only contracts are
 * read back, by contractFromValue, so its keys have to match those toValue writes for a contract
 * and its legs. Nothing here keeps state between calls; the functions work on the records they are
 * given.
 */
#include "ib/records.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <stdexcept>

namespace ib {

// ---------------------------------------------------------------- makers

namespace {

// A contract of `kind` named by symbol, exchange and currency: what every maker starts from.
Contract named(std::string_view kind, std::string symbol, std::string exchange, std::string currency) {
  // Fields not set here keep the defaults of Contract; conId stays 0, which marks the contract as
  // unqualified.
  Contract c;
  c.secType = std::string(kind);
  c.symbol = std::move(symbol);
  c.exchange = std::move(exchange);
  c.currency = std::move(currency);
  return c;
}

}  // namespace

Contract Stock(std::string symbol, std::string exchange, std::string currency) {
  return named(sec::Stock, std::move(symbol), std::move(exchange), std::move(currency));
}

Contract Index(std::string symbol, std::string exchange, std::string currency) {
  return named(sec::Index, std::move(symbol), std::move(exchange), std::move(currency));
}

Contract Future(std::string symbol, std::string contractMonth, std::string exchange,
                std::string currency) {
  // The month goes into the same field that options use for their last trade date; the length of
  // the text (YYYYMM or YYYYMMDD) tells the two apart.
  Contract c = named(sec::Future, std::move(symbol), std::move(exchange), std::move(currency));
  c.lastTradeDateOrContractMonth = std::move(contractMonth);
  return c;
}

Contract ContFuture(std::string symbol, std::string exchange, std::string currency) {
  return named(sec::ContFuture, std::move(symbol), std::move(exchange), std::move(currency));
}

Contract Option(std::string symbol, std::string lastTradeDate, double strike, std::string right,
                std::string exchange, std::string tradingClass, std::string multiplier,
                std::string currency) {
  Contract c = named(sec::Option, std::move(symbol), std::move(exchange), std::move(currency));
  c.lastTradeDateOrContractMonth = std::move(lastTradeDate);
  c.strike = strike;
  c.right = std::move(right);
  c.tradingClass = std::move(tradingClass);
  c.multiplier = std::move(multiplier);
  return c;
}

Contract FuturesOption(std::string symbol, std::string lastTradeDate, double strike,
                       std::string right, std::string exchange, std::string tradingClass,
                       std::string multiplier, std::string currency) {
  // An option on a future has the same fields as a stock option, so Option fills them and only the
  // kind is replaced afterwards. The arguments are passed by position, and several neighbours are
  // strings, so a swapped pair would still compile.
  Contract c = Option(std::move(symbol), std::move(lastTradeDate), strike, std::move(right),
                      std::move(exchange), std::move(tradingClass), std::move(multiplier),
                      std::move(currency));
  c.secType = std::string(sec::FuturesOption);
  return c;
}

Contract Warrant(std::string symbol, std::string lastTradeDate, double strike, std::string right,
                 std::string exchange, std::string currency) {
  // The two empty strings stand in Option's tradingClass and multiplier places: a warrant made
  // here carries neither.
  Contract c = Option(std::move(symbol), std::move(lastTradeDate), strike, std::move(right),
                      std::move(exchange), "", "", std::move(currency));
  c.secType = std::string(sec::Warrant);
  return c;
}

Contract Bag(std::string symbol, std::vector<ComboLegEntry> legs, std::string exchange,
             std::string currency) {
  // The legs are taken as given: an empty list is accepted, and the ratios and actions are not
  // checked.
  Contract c;
  c.secType = std::string(sec::Bag);
  c.symbol = std::move(symbol);
  c.comboLegs = std::move(legs);
  c.exchange = std::move(exchange);
  c.currency = std::move(currency);
  return c;
}

Contract ContractById(std::int64_t conId) {
  Contract c;
  c.conId = conId;
  return c;
}

// ---------------------------------------------------------------- plain data

std::string timeText(Time t) {
  // A default time means "not set" and gives empty text, so the epoch itself cannot be written as
  // a time.
  if (t == Time{}) return "";
  // Whole seconds are printed without a fraction, other times with six decimals: 1.5 seconds after
  // the epoch gives 1970-01-01T00:00:01.500000Z. The choice is made by comparing the floored time
  // with the original; anything finer than a microsecond is rounded down.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (secs == t) return date::format("%Y-%m-%dT%H:%M:%SZ", secs);
  return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::microseconds>(t));
}

namespace {
// A list of records, each as its own value.
template <typename Items>
Value listValue(const Items& items) {
  // The toValue overload is picked by the element type, so a new record type needs its own
  // overload before it can be listed. An empty input gives an empty list, not null.
  Value list = Value::array();
  for (const auto& e : items) list.push_back(toValue(e));
  return list;
}
}  // namespace

// Differs from timeText for an unset time: plain data gets null, where timeText alone would give
// an empty string.
static Value timeValue(Time t) {
  if (t == Time{}) return nullptr;
  return timeText(t);
}

Value toValue(const ComboLegEntry& leg) {
  Value v = Value::object();
  v["conId"] = leg.conId;
  v["ratio"] = leg.ratio;
  v["action"] = leg.action;
  v["exchange"] = leg.exchange;
  return v;
}

// The keys are a storage format as well as output: contractFromValue looks them up by the same
// spelling, and looksLikeContract relies on conId and secType being present. Renaming one here
// alone would make the reader silently fall back to the default, since a missing key is no error.
Value toValue(const Contract& c) {
  Value v = Value::object();
  v["conId"] = c.conId;
  v["symbol"] = c.symbol;
  v["secType"] = c.secType;
  v["lastTradeDateOrContractMonth"] = c.lastTradeDateOrContractMonth;
  v["strike"] = c.strike;
  v["right"] = c.right;
  v["multiplier"] = c.multiplier;
  v["exchange"] = c.exchange;
  v["primaryExchange"] = c.primaryExchange;
  v["currency"] = c.currency;
  v["localSymbol"] = c.localSymbol;
  v["tradingClass"] = c.tradingClass;
  v["comboLegs"] = listValue(c.comboLegs);
  return v;
}

namespace {

// Always throws, so the readers below can go on after a call to it as if the value had the right
// type.
void badType(const char* key, const char* want) {
  throw std::invalid_argument(fmt::format("contract field '{}' must be {}", key, want));
}

// A missing key and a null are treated alike: `out` keeps what it held, which is how the defaults
// of a fresh Contract survive. The other readers follow the same rule.
void readText(const Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return;
  if (!it->is_string()) badType(key, "text");
  out = it->get<std::string>();
}

// Accepts a real number as long as it is whole, so 3.0 reads as 3 while 3.5, NaN and infinities
// are refused. The lower bound is inclusive because -2^63 fits a 64-bit integer; the upper is
// exclusive because 2^63 is one past the largest.
void readInt(const Value& v, const char* key, std::int64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return;
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    // (a whole real past the 64-bit range has no integer to become: refused, not cast)
    if (!std::isfinite(d) || d != std::floor(d) || d < -0x1p63 || d >= 0x1p63) badType(key, "a whole number");
    // The checks above leave only whole values within range, so this cast loses nothing; out of
    // range it would be undefined behaviour.
    out = static_cast<std::int64_t>(d);
  } else {
    badType(key, "a whole number");
  }
}

void readDouble(const Value& v, const char* key, double& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return;
  if (!it->is_number()) badType(key, "a number");
  out = it->get<double>();
}

}  // namespace

// Starts from a default contract and overwrites only the fields that are present, so a partial
// mapping is enough and unknown keys are ignored. The first field of a wrong type throws, and no
// half-read contract is returned.
Contract contractFromValue(const Value& v) {
  if (!v.is_object()) throw std::invalid_argument("a contract must be a mapping");
  Contract c;
  readInt(v, "conId", c.conId);
  readText(v, "symbol", c.symbol);
  readText(v, "secType", c.secType);
  readText(v, "lastTradeDateOrContractMonth", c.lastTradeDateOrContractMonth);
  readDouble(v, "strike", c.strike);
  readText(v, "right", c.right);
  // A multiplier stored as a number reads back as its text.
  if (auto it = v.find("multiplier"); it != v.end() && it->is_number()) {
    // Multipliers are text in Contract, and equality compares that text, so a stored 100 has to
    // become "100" to match a contract made with "100"; 0.5 becomes "0.5".
    c.multiplier = it->is_number_integer() ? std::to_string(it->get<std::int64_t>())
                                           : fmt::format("{}", it->get<double>());
  } else {
    readText(v, "multiplier", c.multiplier);
  }
  readText(v, "exchange", c.exchange);
  readText(v, "primaryExchange", c.primaryExchange);
  readText(v, "currency", c.currency);
  readText(v, "localSymbol", c.localSymbol);
  readText(v, "tradingClass", c.tradingClass);
  // A missing or null list means no legs, while any other non-list is refused. An error inside a
  // leg names the leg's own key, such as action, not its place in the list.
  if (auto it = v.find("comboLegs"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) badType("comboLegs", "a list");
    for (const auto& lv : *it) {
      if (!lv.is_object()) badType("comboLegs", "a list of mappings");
      ComboLegEntry leg;
      readInt(lv, "conId", leg.conId);
      // readInt needs a 64-bit target, so the ratio goes through a temporary. It starts from the
      // leg's default, which leaves a leg without a ratio at 1.
      std::int64_t ratio = leg.ratio;
      readInt(lv, "ratio", ratio);
      leg.ratio = static_cast<int>(ratio);
      readText(lv, "action", leg.action);
      readText(lv, "exchange", leg.exchange);
      c.comboLegs.push_back(std::move(leg));
    }
  }
  return c;
}

// Tests only that the keys exist, not their types, so contractFromValue can still throw on a value
// that passes here.
bool looksLikeContract(const Value& v) {
  return v.is_object() && v.contains("conId") && v.contains("secType");
}

// An unqualified stock with symbol XYZ and no local symbol gives "STK XYZ (0)"; a contract made by
// ContractById(7) has neither kind nor name and gives "?  (7)".
std::string describe(const Contract& c) {
  const std::string& name = c.localSymbol.empty() ? c.symbol : c.localSymbol;
  return fmt::format("{} {} ({})", c.secType.empty() ? "?" : c.secType, name, c.conId);
}

// Equality compares the whole contract, so the hash may use only fields that take part in it.
// Equal contracts share a conId and take the same branch. Fields left out, such as exchange,
// currency and multiplier, only cause collisions, which equality then resolves. Filling in a conId
// changes the hash, so an entry stored under the unqualified contract is not found with the
// qualified one.
std::size_t ContractHash::operator()(const Contract& c) const noexcept {
  if (c.conId != 0) return std::hash<std::int64_t>{}(c.conId);
  std::size_t h = std::hash<std::string>{}(c.secType);
  // Each step folds in the running hash, so the order of the calls matters: the same legs in
  // another order generally hash differently, which agrees with equality, as that compares legs in
  // order too.
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(c.symbol));
  mix(std::hash<std::string>{}(c.lastTradeDateOrContractMonth));
  mix(std::hash<double>{}(c.strike));
  mix(std::hash<std::string>{}(c.right));
  mix(std::hash<std::string>{}(c.tradingClass));
  for (const auto& leg : c.comboLegs) {
    mix(std::hash<std::int64_t>{}(leg.conId));
    mix(std::hash<int>{}(leg.ratio));
    mix(std::hash<std::string>{}(leg.action));
  }
  return h;
}

Value toValue(const ContractDetails& d) {
  Value v = Value::object();
  v["contract"] = toValue(d.contract);
  v["marketName"] = d.marketName;
  v["minTick"] = d.minTick;
  Value rule = Value::array();
  // The bands are written as the record holds them, without the sorting and filtering PriceGrid
  // applies. An empty list means the contract moves by minTick at every price.
  for (const auto& b : d.marketRule) rule.push_back(Value{{"lowEdge", b.lowEdge}, {"increment", b.increment}});
  v["marketRule"] = rule;
  v["longName"] = d.longName;
  v["industry"] = d.industry;
  v["category"] = d.category;
  v["timeZoneId"] = d.timeZoneId;
  v["tradingHours"] = d.tradingHours;
  v["liquidHours"] = d.liquidHours;
  v["underSymbol"] = d.underSymbol;
  v["underSecType"] = d.underSecType;
  v["underConId"] = d.underConId;
  v["realExpirationDate"] = d.realExpirationDate;
  return v;
}

Value toValue(const OptionChain& c) {
  Value v = Value::object();
  v["exchange"] = c.exchange;
  v["underlyingConId"] = c.underlyingConId;
  v["tradingClass"] = c.tradingClass;
  v["multiplier"] = c.multiplier;
  v["expirations"] = c.expirations;
  v["strikes"] = c.strikes;
  return v;
}

Value toValue(const Order& o) {
  Value v = Value::object();
  v["orderId"] = o.orderId;
  v["clientId"] = o.clientId;
  v["permId"] = o.permId;
  v["action"] = o.action;
  v["totalQuantity"] = o.totalQuantity;
  v["orderType"] = o.orderType;
  v["lmtPrice"] = o.lmtPrice;
  v["auxPrice"] = o.auxPrice;
  v["tif"] = o.tif;
  v["parentId"] = o.parentId;
  v["transmit"] = o.transmit;
  v["outsideRth"] = o.outsideRth;
  v["account"] = o.account;
  v["orderRef"] = o.orderRef;
  v["ocaGroup"] = o.ocaGroup;
  v["algoStrategy"] = o.algoStrategy;
  return v;
}

// The match is exact, including case. An empty or unknown status therefore counts as not done, as
// do PendingCancel and Inactive.
bool isDoneStatus(std::string_view s) {
  return s == status::Filled || s == status::Cancelled || s == status::ApiCancelled;
}

// The filled and remaining written here are the status's own figures, which can differ from what
// TradeRecord::filled() adds up from the fills.
Value toValue(const OrderStatusInfo& s) {
  Value v = Value::object();
  v["orderId"] = s.orderId;
  v["status"] = s.status;
  v["filled"] = s.filled;
  v["remaining"] = s.remaining;
  v["avgFillPrice"] = s.avgFillPrice;
  v["permId"] = s.permId;
  v["parentId"] = s.parentId;
  v["lastFillPrice"] = s.lastFillPrice;
  v["clientId"] = s.clientId;
  v["whyHeld"] = s.whyHeld;
  return v;
}

Value toValue(const TradeLogLine& l) {
  Value v = Value::object();
  v["time"] = timeValue(l.time);
  v["status"] = l.status;
  v["message"] = l.message;
  v["errorCode"] = l.errorCode;
  return v;
}

Value toValue(const ExecutionDetail& e) {
  Value v = Value::object();
  v["execId"] = e.execId;
  v["time"] = timeValue(e.time);
  v["acctNumber"] = e.acctNumber;
  v["exchange"] = e.exchange;
  v["side"] = e.side;
  v["shares"] = e.shares;
  v["price"] = e.price;
  v["permId"] = e.permId;
  v["clientId"] = e.clientId;
  v["orderId"] = e.orderId;
  v["cumQty"] = e.cumQty;
  v["avgPrice"] = e.avgPrice;
  v["orderRef"] = e.orderRef;
  return v;
}

Value toValue(const CommissionDetail& c) {
  Value v = Value::object();
  v["execId"] = c.execId;
  v["commission"] = c.commission;
  v["currency"] = c.currency;
  v["realizedPNL"] = c.realizedPNL;
  return v;
}

Value toValue(const FillRecord& f) {
  Value v = Value::object();
  v["contract"] = toValue(f.contract);
  v["execution"] = toValue(f.execution);
  v["commissionReport"] = toValue(f.commissionReport);
  v["time"] = timeValue(f.time);
  return v;
}

// Decided by the reported status alone: fills that add up to the whole quantity do not make a
// trade done until the status says so.
bool TradeRecord::isDone() const { return isDoneStatus(orderStatus.status); }
bool TradeRecord::isActive() const { return !isDone(); }

double TradeRecord::filled() const {
  // A spread's fills are its legs' (each leg's shares are the spread's quantity times the leg's
  // ratio), so the order's own count is the one the status reports.
  if (contract.isBag()) return orderStatus.filled;
  // Other orders are counted from their executions, not from the status: fills of 3 and 4 on an
  // order for 10 give 7, and remaining() then gives 3. No fills give 0.
  double total = 0.0;
  for (const auto& f : fills) total += f.execution.shares;
  return total;
}

double TradeRecord::remaining() const { return order.totalQuantity - filled(); }

Value toValue(const TradeRecord& t) {
  Value v = Value::object();
  v["contract"] = toValue(t.contract);
  v["order"] = toValue(t.order);
  v["orderStatus"] = toValue(t.orderStatus);
  v["fills"] = listValue(t.fills);
  v["log"] = listValue(t.log);
  return v;
}

// Greeks that are not known are passed on as NaN, not null; null is used one level up, when the
// whole set is absent.
Value toValue(const OptionGreeks& g) {
  Value v = Value::object();
  v["tickAttrib"] = g.tickAttrib;
  v["impliedVol"] = g.impliedVol;
  v["delta"] = g.delta;
  v["optPrice"] = g.optPrice;
  v["pvDividend"] = g.pvDividend;
  v["gamma"] = g.gamma;
  v["vega"] = g.vega;
  v["theta"] = g.theta;
  v["undPrice"] = g.undPrice;
  return v;
}

Value toValue(const DepthLevel& d) {
  Value v = Value::object();
  v["price"] = d.price;
  v["size"] = d.size;
  v["marketMaker"] = d.marketMaker;
  v["position"] = d.position;
  return v;
}

// A side that is unknown, zero or negative makes the quote unusable, and so does a crossed one
// (bid above ask). A locked quote, with both sides equal, counts.
bool BrokerTicker::hasBidAsk() const {
  return !std::isnan(bid) && !std::isnan(ask) && bid > 0 && ask > 0 && bid <= ask;
}

double BrokerTicker::midpoint() const { return hasBidAsk() ? (bid + ask) / 2.0 : NaN; }

double BrokerTicker::marketPrice() const {
  double price;
  if (hasBidAsk() && !std::isnan(last) && bid <= last && last <= ask) {
    price = last;
  } else {
    price = midpoint();
    if (std::isnan(price)) price = last;
  }
  if (std::isnan(price)) price = close;
  return price;
}

static Value greeksValue(const std::optional<OptionGreeks>& g) {
  return g ? toValue(*g) : Value(nullptr);
}

// Only stored fields are written; midpoint() and marketPrice() are not, so a reader of the plain
// data has to work them out. The created time is null both when the optional is empty and when it
// holds an unset time.
Value toValue(const BrokerTicker& t) {
  Value v = Value::object();
  v["contract"] = toValue(t.contract);
  v["time"] = timeValue(t.time);
  v["created"] = t.created ? timeValue(*t.created) : Value(nullptr);
  v["bid"] = t.bid;
  v["bidSize"] = t.bidSize;
  v["ask"] = t.ask;
  v["askSize"] = t.askSize;
  v["last"] = t.last;
  v["lastSize"] = t.lastSize;
  v["prevBid"] = t.prevBid;
  v["prevBidSize"] = t.prevBidSize;
  v["prevAsk"] = t.prevAsk;
  v["prevAskSize"] = t.prevAskSize;
  v["prevLast"] = t.prevLast;
  v["prevLastSize"] = t.prevLastSize;
  v["volume"] = t.volume;
  v["open"] = t.open;
  v["high"] = t.high;
  v["low"] = t.low;
  v["close"] = t.close;
  v["vwap"] = t.vwap;
  v["low13week"] = t.low13week;
  v["high13week"] = t.high13week;
  v["low52week"] = t.low52week;
  v["high52week"] = t.high52week;
  v["histVolatility"] = t.histVolatility;
  v["impliedVolatility"] = t.impliedVolatility;
  v["openInterest"] = t.openInterest;
  v["halted"] = t.halted;
  v["bidExchange"] = t.bidExchange;
  v["askExchange"] = t.askExchange;
  v["lastExchange"] = t.lastExchange;
  v["bidGreeks"] = greeksValue(t.bidGreeks);
  v["askGreeks"] = greeksValue(t.askGreeks);
  v["lastGreeks"] = greeksValue(t.lastGreeks);
  v["modelGreeks"] = greeksValue(t.modelGreeks);
  v["domBids"] = listValue(t.domBids);
  v["domAsks"] = listValue(t.domAsks);
  return v;
}

// The date is written as a UTC instant, so a daily bar that starts at midnight US/Eastern shows
// 05:00 in winter and 04:00 in summer: the bar of 2 January reads 01-02T05:00:00Z.
Value toValue(const BarData& b) {
  Value v = Value::object();
  v["date"] = timeValue(b.date);
  v["open"] = b.open;
  v["high"] = b.high;
  v["low"] = b.low;
  v["close"] = b.close;
  v["volume"] = b.volume;
  v["average"] = b.average;
  v["barCount"] = b.barCount;
  return v;
}

// Key spelling differs between the account records and has to be kept: this one has averageCost
// and unrealizedPNL, Position has avgCost, and PositionPnl has unrealizedPnL.
Value toValue(const PortfolioEntry& p) {
  Value v = Value::object();
  v["contract"] = toValue(p.contract);
  v["position"] = p.position;
  v["marketPrice"] = p.marketPrice;
  v["marketValue"] = p.marketValue;
  v["averageCost"] = p.averageCost;
  v["unrealizedPNL"] = p.unrealizedPNL;
  v["realizedPNL"] = p.realizedPNL;
  v["account"] = p.account;
  return v;
}

Value toValue(const Position& p) {
  Value v = Value::object();
  v["account"] = p.account;
  v["contract"] = toValue(p.contract);
  v["position"] = p.position;
  v["avgCost"] = p.avgCost;
  return v;
}

Value toValue(const PositionPnl& p) {
  Value v = Value::object();
  v["account"] = p.account;
  v["modelCode"] = p.modelCode;
  v["conId"] = p.conId;
  v["dailyPnL"] = p.dailyPnL;
  v["unrealizedPnL"] = p.unrealizedPnL;
  v["realizedPnL"] = p.realizedPnL;
  v["position"] = p.position;
  v["value"] = p.value;
  return v;
}

// The value stays text even when it is a number, so a reader that wants to calculate with it has
// to parse it.
Value toValue(const AccountValue& a) {
  Value v = Value::object();
  v["account"] = a.account;
  v["tag"] = a.tag;
  v["value"] = a.value;
  v["currency"] = a.currency;
  v["modelCode"] = a.modelCode;
  return v;
}

}  // namespace ib
