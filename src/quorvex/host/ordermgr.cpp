#include "quorvex/host/ordermgr.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::host {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

double multiplierOf(const PositionGroup& g, const ib::Contract& c) { return g.multiplier ? g.multiplier(c) : 1.0; }

// A quantity as Order Lang reads it: whole numbers without a fraction.
std::string qtyText(double q) {
  if (std::isfinite(q) && q == std::trunc(q) && std::fabs(q) < 1e15) return fmt::format("{}", static_cast<long long>(q));
  return pytext::repr(q);
}

// A price of an order line: on the leg's price step (0.01 when not known), written with the
// step's decimals; a price too large to be one (a stop percentage of 1e300) at the display
// precision rather than in hundreds of digits.
std::string priceText(double price, double step) {
  if (!(step > 0) || !std::isfinite(step)) step = 0.01;
  const double x = onStep(price, step);
  return pytext::formatBounded(x, fmt::format(".{}f", stepDecimals(step)));
}

// One Order Lang line per leg, joined by " :: ": the leg's quote key, the signed quantity that
// `qtyOf` gives and the price that `priceOf` gives, on the leg's price step. Legs without a
// position are left out.
template <typename Qty, typename Price>
std::string orderLines(const PositionGroup& g, const std::string& algo, const PriceStepOf& stepOf, Qty qtyOf,
                       Price priceOf) {
  std::string out;
  for (const auto& p : g.positions) {
    if (p.qty == 0.0) continue;
    if (!out.empty()) out += " :: ";
    const double price = priceOf(p);
    out += fmt::format("{} {} {} @ {}", lookupKey(p.contract), qtyText(qtyOf(p)), algo,
                       priceText(price, stepOf ? stepOf(p.key, price) : 0.0));
  }
  return out;
}

// Reading a stored group: every field checked, every failure an invalid_argument.
const Value& field(const Value& v, const char* name) {
  if (!v.is_object() || !v.contains(name)) throw std::invalid_argument(fmt::format("stored group: no '{}'", name));
  return v.at(name);
}
double number(const Value& v, const char* name) {
  const auto& x = field(v, name);
  if (!x.is_number()) throw std::invalid_argument(fmt::format("stored group: '{}' is not a number", name));
  return x.get<double>();
}
std::int64_t integer(const Value& v, const char* name) {
  const auto& x = field(v, name);
  if (!x.is_number_integer()) throw std::invalid_argument(fmt::format("stored group: '{}' is not a whole number", name));
  return x.get<std::int64_t>();
}
const Value& list(const Value& v, const char* name) {
  const auto& x = field(v, name);
  if (!x.is_array()) throw std::invalid_argument(fmt::format("stored group: '{}' is not a list", name));
  return x;
}

}  // namespace

// ---------------------------------------------------------------- PositionGroup

Value PositionGroup::summary(double stopPct, const PriceFetcher& priceFetcher) const {
  double qty = 0.0, cost = 0.0, value = 0.0, commission = 0.0;
  // What the fills paid (less what they took in), and the money of the fills' opening parts:
  // net, and each part counted positive.
  double paid = 0.0, openedNet = 0.0, openedGross = 0.0;
  for (const auto& p : positions) {
    const double mult = multiplierOf(*this, p.contract);
    qty += p.qty;
    cost += p.qty * p.average_price * mult;
    commission += p.total_commission;
    double held = 0.0;
    for (const auto& [execId, t] : p.trades) {
      paid += t.qty * t.average_price * mult;
      // The part of the fill that opens or adds: all of it on a flat or same-side position,
      // the part past zero when it goes through to the other side.
      double opening = 0.0;
      if (held == 0.0 || (held > 0) == (t.qty > 0)) opening = t.qty;
      else if (std::fabs(t.qty) > std::fabs(held)) opening = held + t.qty;
      openedNet += opening * t.average_price * mult;
      openedGross += std::fabs(opening * t.average_price * mult);
      held += t.qty;
    }
    if (p.qty == 0.0) continue;  // a closed leg adds no value, known price or not
    const double mid = priceFetcher ? priceFetcher(p.key) : ib::NaN;
    value += p.qty * mid * mult;
  }
  // Money to the cent and the percent to two places: the sums of prices times quantities carry
  // binary noise (-0.15000000000009095) that is no part of the amount.
  auto cents = [](double x) { return hobkit::pytext::round(x, 2); };
  cost = cents(cost);
  value = cents(value);
  // What the group made, net of every commission: what it holds is worth `value`, and its fills
  // paid `paid` (closing fills count what they took in). A closed group's pnl is what its fills
  // realized; an open one's adds the open legs' profit at the mids.
  const double pnl = cents(value - paid - commission);
  // Relative to what the group holds; a group that holds nothing (closed) relative to what its
  // opening fills put in (net; each leg's own amount where the legs' net is 0).
  const double basis = cost != 0.0 ? std::fabs(cost) : openedNet != 0.0 ? std::fabs(openedNet) : openedGross;
  Value row = Value::object();
  row["legs"] = static_cast<std::int64_t>(positions.size());
  row["qty"] = qty;
  row["cost"] = cost;
  row["value"] = value;
  row["pnl"] = pnl;
  row["pnl%"] = basis == 0.0 ? ib::NaN : cents(pnl / basis * 100.0);
  row["commission"] = commission;
  // The value at which the group has lost stopPct of what it cost.
  row["stop"] = cents(cost - stopPct * std::fabs(cost));
  return row;
}

std::string PositionGroup::open(const std::string& algo, const PriceStepOf& stepOf) const {
  return orderLines(*this, algo, stepOf, [](const GroupPosition& p) { return p.qty; },
                    [](const GroupPosition& p) { return p.average_price; });
}

std::string PositionGroup::close(const std::string& algo, const PriceStepOf& stepOf) const {
  return orderLines(*this, algo, stepOf, [](const GroupPosition& p) { return -p.qty; },
                    [](const GroupPosition& p) { return p.average_price; });
}

std::string PositionGroup::start(double stopPct, const std::string& algo, const PriceStepOf& stepOf) const {
  // Adding stays within stopPct of the average: a long adds up to that much above it, a short
  // down to that much below.
  return orderLines(*this, algo, stepOf, [](const GroupPosition& p) { return p.qty; },
                    [stopPct](const GroupPosition& p) {
                      return p.average_price * (p.qty > 0 ? 1.0 + stopPct : 1.0 - stopPct);
                    });
}

std::string PositionGroup::stop(double stopPct, const std::string& algo, const PriceStepOf& stepOf) const {
  // Each leg closes where it has lost stopPct of its own cost: a long below its average, a
  // short above it (a negative stopPct: where it has gained that much).
  return orderLines(*this, algo, stepOf, [](const GroupPosition& p) { return -p.qty; },
                    [stopPct](const GroupPosition& p) {
                      return p.average_price * (p.qty > 0 ? 1.0 - stopPct : 1.0 + stopPct);
                    });
}

Value PositionGroup::toValue() const {
  Value out = Value::object();
  out["key"] = key;
  Value ps = Value::array();
  for (const auto& p : positions) {
    Value pv = Value::object();
    pv["key"] = p.key;
    pv["contract"] = contractValue(p.contract);
    pv["qty"] = p.qty;
    pv["average_price"] = p.average_price;
    pv["total_commission"] = p.total_commission;
    Value ts = Value::array();
    for (const auto& [execId, t] : p.trades) {
      Value tv = Value::object();
      tv["execId"] = execId;
      tv["timestamp"] =
          static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.timestamp.time_since_epoch()).count());
      tv["orderid"] = t.orderid;
      tv["qty"] = t.qty;
      tv["average_price"] = t.average_price;
      tv["commission"] = t.commission;
      ts.push_back(std::move(tv));
    }
    pv["trades"] = std::move(ts);
    ps.push_back(std::move(pv));
  }
  out["positions"] = std::move(ps);
  return out;
}

PositionGroup PositionGroup::fromValue(const Value& v) {
  PositionGroup g;
  g.key = integer(v, "key");
  for (const auto& pv : list(v, "positions")) {
    GroupPosition p;
    p.key = integer(pv, "key");
    p.contract = contractFrom(field(pv, "contract"));  // invalid_argument when it is none
    p.qty = number(pv, "qty");
    p.average_price = number(pv, "average_price");
    p.total_commission = number(pv, "total_commission");
    for (const auto& tv : list(pv, "trades")) {
      const auto& execId = field(tv, "execId");
      if (!execId.is_string()) throw std::invalid_argument("stored group: 'execId' is not a text");
      LoggedTrade t;
      t.timestamp = Clock::time_point{std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds{integer(tv, "timestamp")})};
      t.orderid = integer(tv, "orderid");
      t.qty = number(tv, "qty");
      t.average_price = number(tv, "average_price");
      t.commission = number(tv, "commission");
      p.trades.emplace_back(execId.get<std::string>(), t);
    }
    g.positions.push_back(std::move(p));
  }
  if (g.positions.empty()) throw std::invalid_argument("stored group: no positions");
  return g;
}

// ---------------------------------------------------------------- OrderMgr

struct OrderMgr::Impl {
  ib::BrokerClient& ib;
  Cache& cache;
  int clientId;
  std::function<double(const ib::Contract&)> multiplier;
  std::vector<PositionGroupPtr> groups;  // in the order they were made
  std::unordered_set<std::string> logged;  // execution ids

  // Each group is stored apart, under ("ordermgr client-<id>", its key), with its place in the
  // order of groups: a fill rewrites only its own group, however many the day has.
  std::string cacheSpace() const { return fmt::format("ordermgr client-{}", clientId); }
  CacheKey cacheKey(const PositionGroup& g) const { return {cacheSpace(), std::to_string(g.key)}; }
  std::int64_t nextSeq = 0;
  std::unordered_map<const PositionGroup*, std::int64_t> seqOf;

  PositionGroupPtr groupKeyed(std::int64_t key) const {
    for (const auto& g : groups)
      if (g->key == key) return g;
    return nullptr;
  }
  PositionGroupPtr groupHolding(std::int64_t conId) const {
    for (const auto& g : groups)
      for (const auto& p : g->positions)
        if (p.key == conId) return g;
    return nullptr;
  }
  PositionGroupPtr makeGroup(std::int64_t key) {
    auto g = std::make_shared<PositionGroup>();
    g->key = key;
    g->multiplier = multiplier;
    groups.push_back(g);
    return g;
  }

  // Logs one fill and gives its group; null when the fill is not this client's or is logged
  // already.
  PositionGroupPtr record(const ib::TradeRecord& trade, const ib::FillRecord& fill) {
    const auto& ex = fill.execution;
    if (ex.clientId != clientId) return nullptr;
    if (!ex.execId.empty() && logged.count(ex.execId)) return nullptr;
    const std::int64_t conId = fill.contract.conId;

    PositionGroupPtr group;
    if (trade.contract.isBag() && !trade.contract.comboLegs.empty()) {
      const auto first = trade.contract.comboLegs.front().conId;
      group = groupKeyed(first);
      if (!group) group = makeGroup(first);
    } else {
      group = groupHolding(conId);
      if (!group) group = makeGroup(conId);
    }
    auto pos = std::find_if(group->positions.begin(), group->positions.end(),
                            [&](const GroupPosition& p) { return p.key == conId; });
    if (pos == group->positions.end()) {
      GroupPosition p;
      p.key = conId;
      p.contract = fill.contract;
      group->positions.push_back(std::move(p));
      pos = std::prev(group->positions.end());
    }

    const double dq = (ex.side == "SLD" ? -1.0 : 1.0) * std::fabs(ex.shares);
    const double before = pos->qty;
    const double after = before + dq;
    if (before == 0.0 || (before > 0) == (dq > 0)) {
      // Opening or adding: the average weighs each opening fill by its size.
      pos->average_price = (pos->average_price * std::fabs(before) + ex.price * std::fabs(dq)) / std::fabs(after);
    } else if (after != 0.0 && (after > 0) != (before > 0)) {
      pos->average_price = ex.price;  // through zero to the other side: a new position
    }
    // (closing part of the position keeps its average)
    pos->qty = after;
    pos->total_commission += fill.commissionReport.commission;
    LoggedTrade t;
    t.timestamp = ex.time;
    t.orderid = ex.orderId;
    t.qty = dq;
    t.average_price = ex.price;
    t.commission = fill.commissionReport.commission;
    pos->trades.emplace_back(ex.execId, t);
    if (!ex.execId.empty()) logged.insert(ex.execId);
    return group;
  }

  void store(const PositionGroupPtr& g) {
    auto [it, fresh] = seqOf.try_emplace(g.get(), nextSeq);
    if (fresh) ++nextSeq;
    try {
      cache.set(cacheKey(*g), Value{{"seq", it->second}, {"group", g->toValue()}});
    } catch (const std::exception& e) {
      log::warning("Position group {} not stored: {}", g->key, e.what());
    }
  }

  void load() {
    std::vector<std::pair<std::int64_t, PositionGroupPtr>> found;
    try {
      for (const auto& key : cache.keys()) {
        if (key.first != cacheSpace()) continue;
        try {
          const Value stored = cache.get(key);
          if (!stored.is_object() || !stored.contains("seq") || !stored["seq"].is_number_integer() ||
              !stored.contains("group"))
            throw std::invalid_argument("not a stored group");
          auto g = std::make_shared<PositionGroup>(PositionGroup::fromValue(stored["group"]));
          if (std::to_string(g->key) != key.second)
            throw std::invalid_argument(fmt::format("group {} stored under {}", g->key, key.second));
          g->multiplier = multiplier;
          found.emplace_back(stored["seq"].get<std::int64_t>(), std::move(g));
        } catch (const std::invalid_argument& e) {
          log::warning("A stored position group is damaged and left out ({}): {}", key.second, e.what());
        }
      }
    } catch (const std::exception& e) {
      log::warning("Position groups not restored: {}", e.what());
      return;
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [seq, g] : found) {
      seqOf[g.get()] = nextSeq++;
      for (const auto& p : g->positions)
        for (const auto& tr : p.trades)
          if (!tr.first.empty()) logged.insert(tr.first);
      groups.push_back(std::move(g));
    }
  }

  // Logs the fills not logged yet; gives the groups they changed, each once.
  std::vector<PositionGroupPtr> ingest(const std::vector<ib::FillRecord>& fills) {
    std::vector<PositionGroupPtr> changed;
    std::vector<ib::TradePtr> trades;
    bool tradesRead = false;
    for (const auto& f : fills) {
      if (f.execution.clientId != clientId || (!f.execution.execId.empty() && logged.count(f.execution.execId)))
        continue;
      if (!tradesRead) {
        trades = ib.trades();
        tradesRead = true;
      }
      // The order the fill belongs to tells whether it was a spread's leg.
      auto it = std::find_if(trades.begin(), trades.end(), [&](const ib::TradePtr& t) {
        return t && t->order.orderId == f.execution.orderId && t->order.clientId == f.execution.clientId;
      });
      PositionGroupPtr g;
      if (it != trades.end()) {
        g = record(**it, f);
      } else {
        ib::TradeRecord alone;
        alone.contract = f.contract;
        g = record(alone, f);
      }
      if (g && std::find(changed.begin(), changed.end(), g) == changed.end()) changed.push_back(g);
    }
    return changed;
  }

  void storeAll(const std::vector<PositionGroupPtr>& changed) {
    for (const auto& g : changed) store(g);
  }
};

OrderMgr::OrderMgr(ib::BrokerClient& ib, Cache& cache, int clientId, std::function<double(const ib::Contract&)> multiplier)
    : impl_(std::make_unique<Impl>(Impl{ib, cache, clientId, std::move(multiplier), {}, {}, 0, {}})) {
  impl_->load();
  // Fills the broker already holds (made before this console listened) join their groups.
  try {
    impl_->storeAll(impl_->ingest(ib.fills()));
  } catch (const std::exception& e) {
    log::warning("The day's fills were not read into the position groups: {}", e.what());
  }
}

OrderMgr::~OrderMgr() = default;

std::vector<std::pair<std::int64_t, PositionGroupPtr>> OrderMgr::position_groups() const {
  std::vector<std::pair<std::int64_t, PositionGroupPtr>> out;
  for (const auto& g : impl_->groups)
    for (const auto& p : g->positions) out.emplace_back(p.key, g);
  return out;
}

void OrderMgr::onFill(const ib::TradeRecord& trade, const ib::FillRecord& fill) {
  if (auto g = impl_->record(trade, fill)) impl_->store(g);
}

void OrderMgr::ingest(const std::vector<ib::FillRecord>& fills) {
  impl_->storeAll(impl_->ingest(fills));
}

void OrderMgr::clear() {
  // The execution ids stay known, so a reload of the day's executions does not bring the
  // cleared fills back.
  impl_->groups.clear();
  impl_->seqOf.clear();
  try {
    for (const auto& key : impl_->cache.keys())
      if (key.first == impl_->cacheSpace()) impl_->cache.erase(key);
  } catch (const std::exception& e) {
    log::warning("Stored position groups not removed: {}", e.what());
  }
}

}  // namespace quorvex::host
