#pragma once
// OrderMgr: the position groups of this console, built from its own fills.
//
// Every fill of an order this console placed (the execution's clientId is the console's) is
// logged as a trade of the position in its contract, and the position belongs to a group: the
// group of the order's contract, or, for a spread order, one group holding every leg. A group
// is listed under the contract id of each of its legs, so a two-leg spread appears twice in
// position_groups(), once per leg, both entries the same group.
//
// A plain order's fill joins the group that already holds its contract as a leg, else the
// group of its contract (made at its first fill). A fill is logged once: a fill whose execution
// id was logged before (a reload of the day's executions repeats them) changes nothing.
//
// A position's average price is per unit without the multiplier, weighted by the fills that
// opened or added to it; a fill that closes part of it keeps the average, and one that takes it
// through zero to the other side starts a new average at its price.
//
// Each group is written to the cache after every fill that changes it (key ("ordermgr
// client-<id>", the group's key), the value {"seq": its place among the groups, "group":
// PositionGroup::toValue()}) and read back when the host starts, so a restart
// keeps them; a damaged group is logged and left out. At start the broker's fills of the day
// that this client made and that are not logged yet join their groups too. A position closed
// to zero stays in its group with quantity 0 until the group is cleared.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hobkit/value.hpp"
#include "ib/broker_client.hpp"
#include "ib/records.hpp"
#include "quorvex/host/clock.hpp"

namespace quorvex::host {

class Cache;

using hobkit::Value;

// One fill of one order, as the order manager logged it.
struct LoggedTrade {
  Clock::time_point timestamp;  // when it filled
  std::int64_t orderid = 0;
  double qty = 0.0;  // signed: negative for a sale
  double average_price = 0.0;
  double commission = 0.0;
};

// One contract's position inside a group.
struct GroupPosition {
  std::int64_t key = 0;  // the contract id
  ib::Contract contract;
  double qty = 0.0;            // signed
  double average_price = 0.0;  // per unit, without the multiplier
  double total_commission = 0.0;
  // Logged trades as (execution id, trade), in the order they filled.
  std::vector<std::pair<std::string, LoggedTrade>> trades;
};

// Mid price of a contract id, NaN while not known.
using PriceFetcher = std::function<double(std::int64_t conId)>;
// The price step of a contract id at a price (the increment of its price grid there,
// State::priceGrid); 0 or NaN when not known, which gives 0.01.
using PriceStepOf = std::function<double(std::int64_t conId, double price)>;

class PositionGroup {
 public:
  // The group's key: the contract id of its first leg.
  std::int64_t key = 0;
  // Its positions, legs in the order they first filled.
  std::vector<GroupPosition> positions;
  // The multiplier of each leg's contract, as the host knows it.
  std::function<double(const ib::Contract&)> multiplier;

  // One row of the report's summary table, a mapping in this order:
  //   "legs"        number of positions (an integer)
  //   "qty"         the positions' quantities summed
  //   "cost"        sum of qty x average price x multiplier (negative for a credit)
  //   "value"       sum of qty x mid (from `priceFetcher`) x multiplier; NaN when a mid of a
  //                 leg with a position is NaN; a leg closed to 0 adds nothing
  //   "pnl"         what the group made, net of every commission: value, plus what its fills
  //                 took in, less what they paid and the commissions. A closed group's is what
  //                 its fills realized (the broker's realized profit over the round trips); an
  //                 open one's adds its open legs' profit at the mids
  //   "pnl%"        pnl / |cost| x 100; for a group whose cost is 0 (closed), pnl over what its
  //                 opening fills put in, |net| (or, when the legs' net is 0, each leg's own
  //                 amount summed); NaN only when that is 0 too
  //   "commission"  commissions paid, summed
  //   "stop"        the value at which the group has lost `stopPct` of its cost:
  //                 cost - stopPct x |cost|
  Value summary(double stopPct, const PriceFetcher& priceFetcher) const;
  // Orders as Order Lang text, one line per leg with a position, legs joined by " :: ":
  // "<quote key> <signed qty> <algo> @ <price>", e.g. "AAPL 100 LIM @ 187.25" or
  // "SPY240412C00500000 1 LIM @ 2.40 :: SPY240412C00510000 -1 LIM @ 1.10". Each price is put
  // on its leg's step from `stepOf` (0.01 without one: "/ESZ6 1 LIM @ 5538.25" with 0.25) and
  // written with the step's decimals, two at least.
  // open(): each leg's quantity at its average price; close(): the opposite quantities at the
  // average prices.
  std::string open(const std::string& algo, const PriceStepOf& stepOf = {}) const;
  std::string close(const std::string& algo, const PriceStepOf& stepOf = {}) const;
  // Levels for a stop fraction. start(): each leg's quantity again at the price where adding
  // stays within `stopPct` of its average (a long: average x (1 + stopPct); a short:
  // average x (1 - stopPct)). stop(): the closing quantities at the price where each leg has
  // lost `stopPct` of its cost (a long: average x (1 - stopPct); a short: average x
  // (1 + stopPct)); a negative stopPct gives where it has gained that much.
  std::string start(double stopPct, const std::string& algo, const PriceStepOf& stepOf = {}) const;
  std::string stop(double stopPct, const std::string& algo, const PriceStepOf& stepOf = {}) const;

  Value toValue() const;
  // Throws std::invalid_argument when `v` is not a stored group.
  static PositionGroup fromValue(const Value& v);
};

using PositionGroupPtr = std::shared_ptr<PositionGroup>;

class OrderMgr {
 public:
  // Reads the groups stored for `clientId`; a damaged entry is logged and left out.
  OrderMgr(ib::BrokerClient& ib, Cache& cache, int clientId, std::function<double(const ib::Contract&)> multiplier);
  ~OrderMgr();
  OrderMgr(const OrderMgr&) = delete;
  OrderMgr& operator=(const OrderMgr&) = delete;

  // Contract id -> group, groups in the order they were made, each group under each of its
  // legs' ids in leg order.
  std::vector<std::pair<std::int64_t, PositionGroupPtr>> position_groups() const;

  // Logs one fill of `trade` (fills of other client ids are ignored) and stores the groups.
  void onFill(const ib::TradeRecord& trade, const ib::FillRecord& fill);
  // Logs the fills of this client id that are not logged yet (a reload of the day's
  // executions), each with the order it belongs to as the broker lists it.
  void ingest(const std::vector<ib::FillRecord>& fills);

  // Forgets every group (and the stored copy); fills logged before stay known as logged.
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvex::host
