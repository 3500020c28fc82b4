#include "ib/sim_broker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <tuple>
#include <unordered_map>

#include "hobkit/log.hpp"
#include "hobkit/text.hpp"
#include "ib/sim/market.hpp"

namespace asio = boost::asio;

namespace ib {

namespace {

std::string upper(std::string s) {
  for (auto& ch : s) ch = hobkit::text::toUpperAscii(ch);
  return s;
}

// The key of a subscription: the contract id, or the legs of a spread.
std::string subscriptionKey(const Contract& c) {
  if (c.conId != 0) return fmt::format("id:{}", c.conId);
  std::string key = "bag:";
  for (const auto& leg : c.comboLegs)
    key += fmt::format("{}/{}/{};", leg.conId, leg.ratio, upper(leg.action));
  return key;
}

// The broker's answer to a price between two ticks of the contract (code 110).
constexpr std::string_view kOffGrid = "The price does not conform to the minimum price variation for this contract.";
constexpr int kOffGridCode = 110;

// The error code of an order's problem: 110 for a price off the grid, else 321.
int problemCode(std::string_view problem) { return problem == kOffGrid ? kOffGridCode : 321; }

// A change of a working order moves no price that its type does not use (a limit order's stop,
// a stop order's limit, any price of a market order): such a price would be kept and never act.
// Empty when the change can be judged as an order.
std::string changeProblem(const Order& working, const Order& changed) {
  auto kind = [](const Order& o) { return o.algoStrategy.empty() ? o.orderType : o.orderType + " " + o.algoStrategy; };
  const std::string type = upper(working.orderType);
  const bool usesLimit = type == "LMT" || type == "STP LMT" || type == "MIDPRICE";
  const bool usesStop = type == "STP" || type == "STP LMT";
  if (!usesLimit && !(changed.lmtPrice == working.lmtPrice))
    return fmt::format("A {} order has no limit price: {}", kind(working), changed.lmtPrice);
  if (!usesStop && !(changed.auxPrice == working.auxPrice))
    return fmt::format("A {} order has no stop price: {}", kind(working), changed.auxPrice);
  return "";
}

bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

struct SimBroker::Impl : std::enable_shared_from_this<SimBroker::Impl> {
  struct Subscription {
    std::string key;
    Contract resolved;  // qualified contract the prices come from (conId 0: unknown)
    TickerPtr ticker;
    bool mktData = false;
    bool snapshot = false;
    bool depth = false;
    int depthRows = 0;
    bool smartDepth = false;
    int depthHolders = 0;              // open depth requests; the book lives while any does
    std::uint64_t depthOpenedAt = 0;   // the market step at which the book was first asked for
  };
  struct OrderState {
    Contract resolved;
    bool triggered = false;  // stop orders: the stop price has been touched
  };
  struct Holding {
    Contract contract;
    double position = 0.0;
    // Per contract, multiplier and commissions included, unsigned: what a unit held long cost
    // with its share of the fees, or what a unit held short brought in less its share of them.
    double avgCost = 0.0;
    // The commissions of the open units' opening fills, the part of position x avgCost that
    // is fees (released in proportion as the position is closed).
    double openFees = 0.0;
    double realized = 0.0;
    // The trading day so far: the position and its mark when the day began, and the money
    // spent on it since (fills and commissions; negative when it came in).
    double carried = 0.0;
    double carriedMark = 0.0;
    double dayFlow = 0.0;
  };
  struct PnlSubscription {
    std::string account;
    std::string modelCode;
    std::int64_t conId = 0;
    PnlPtr record;
  };

  Impl(SimBroker& owner, asio::any_io_executor ex, SimOptions opt)
      : owner(owner),
        ex(ex),
        opt(std::move(opt)),
        market(this->opt.seed, this->opt.now, this->opt.secondsPerStep),
        timer(ex),
        clientId(this->opt.clientId),
        cash(this->opt.startingCash),
        bookDay(market.today()) {
    if (this->opt.startingBook) openStartingBook();
  }

  SimBroker& owner;
  asio::any_io_executor ex;
  SimOptions opt;
  sim::Market market;
  asio::steady_timer timer;
  bool timerRunning = false;
  std::uint64_t timerGeneration = 0;
  bool connected = true;
  int clientId = 0;
  double cash = 0.0;

  // In subscription order; indexed by key, so that finding or ending one subscription costs the
  // same however many there are.
  std::list<Subscription> subs;
  std::unordered_map<std::string, std::list<Subscription>::iterator> subIndex;
  std::vector<TradePtr> trades;
  std::map<std::int64_t, OrderState> orderStates;
  std::int64_t nextOrderId = 1;
  std::uint64_t execSeq = 0;
  std::vector<FillRecord> fills;
  std::vector<Holding> holdings;
  std::vector<PnlSubscription> pnls;
  sim::Day bookDay;  // the trading day the holdings' day figures count from

  Time now() const { return market.now(); }

  // ---------------------------------------------------------------- helpers

  Subscription* findSub(const std::string& key) {
    auto it = subIndex.find(key);
    return it == subIndex.end() ? nullptr : &*it->second;
  }

  void removeSub(std::string key) {  // by value: callers pass the key of the element erased
    auto it = subIndex.find(key);
    if (it == subIndex.end()) return;
    subs.erase(it->second);
    subIndex.erase(it);
  }

  void clearSubs() {
    subs.clear();
    subIndex.clear();
  }

  void reportError(std::int64_t reqId, int code, const std::string& message, const Contract& c) {
    hobkit::log::error("Error {}, reqId {}: {}, contract: {}", code, reqId, message, describe(c));
    owner.errorEvent.emit(reqId, code, message, c);
  }

  // The qualified form of a contract, or conId 0 with the reason.
  sim::QualifyResult resolve(const Contract& c) const { return market.qualify(c); }

  Holding& holding(const Contract& c) {
    for (auto& h : holdings)
      if (h.contract.conId == c.conId) return h;
    holdings.push_back(Holding{c});
    return holdings.back();
  }

  const Holding* findHolding(std::int64_t conId) const {
    for (const auto& h : holdings)
      if (h.contract.conId == conId) return &h;
    return nullptr;
  }

  // Orders the market step must look at: active ones, but not those held Inactive (they wait
  // for a change or a cancel, not for prices).
  bool hasRestingOrders() const {
    return std::any_of(trades.begin(), trades.end(), [](const TradePtr& t) {
      return t->isActive() && t->orderStatus.status != status::Inactive;
    });
  }

  bool needsTimer() const {
    return opt.autoTick && connected && opt.tickInterval.count() > 0 &&
           (!subs.empty() || !pnls.empty() || hasRestingOrders());
  }

  void ensureTimer() {
    if (timerRunning || !needsTimer()) return;
    timerRunning = true;
    armTimer();
  }

  // Stops the tick timer at once; a wait already under way is ignored when it completes.
  void stopTimer() {
    ++timerGeneration;
    timerRunning = false;
    timer.cancel();
  }

  void armTimer() {
    timer.expires_after(opt.tickInterval);
    timer.async_wait([w = weak_from_this(), gen = timerGeneration](const boost::system::error_code& ec) {
      auto self = w.lock();
      if (!self || ec || gen != self->timerGeneration) return;
      if (!self->needsTimer()) {
        self->timerRunning = false;
        return;
      }
      self->step(1);
      if (self->needsTimer())
        self->armTimer();
      else
        self->timerRunning = false;
    });
  }

  template <typename F>
  void later(F&& f) {
    asio::post(ex, [w = weak_from_this(), f = std::forward<F>(f)]() mutable {
      if (auto self = w.lock()) f(*self);
    });
  }

  // ---------------------------------------------------------------- market data

  void refresh(Subscription& s) {
    if (s.resolved.conId == 0 && !s.resolved.isBag()) return;
    BrokerTicker& t = *s.ticker;
    if (s.mktData) {
      const sim::Quote q = market.quote(s.resolved);
      if (!sameValue(q.bid, t.bid) || !sameValue(q.bidSize, t.bidSize)) {
        t.prevBid = t.bid;
        t.prevBidSize = t.bidSize;
      }
      if (!sameValue(q.ask, t.ask) || !sameValue(q.askSize, t.askSize)) {
        t.prevAsk = t.ask;
        t.prevAskSize = t.askSize;
      }
      if (!sameValue(q.last, t.last) || !sameValue(q.lastSize, t.lastSize)) {
        t.prevLast = t.last;
        t.prevLastSize = t.lastSize;
      }
      t.bid = q.bid;
      t.bidSize = q.bidSize;
      t.ask = q.ask;
      t.askSize = q.askSize;
      t.last = q.last;
      t.lastSize = q.lastSize;
      t.volume = q.volume;
      t.open = q.open;
      t.high = q.high;
      t.low = q.low;
      t.close = q.close;
      t.vwap = q.vwap;
      t.low13week = q.low13week;
      t.high13week = q.high13week;
      t.low52week = q.low52week;
      t.high52week = q.high52week;
      t.histVolatility = q.histVolatility;
      t.impliedVolatility = q.impliedVolatility;
      t.openInterest = q.openInterest;
      t.halted = q.halted;
      t.bidExchange = q.bidExchange;
      t.askExchange = q.askExchange;
      t.lastExchange = q.lastExchange;
      t.modelGreeks = q.modelGreeks;
      t.bidGreeks = q.bidGreeks;
      t.askGreeks = q.askGreeks;
      t.lastGreeks = q.lastGreeks;
    }
    if (s.depth) {
      const std::uint64_t open = market.stepCount() - s.depthOpenedAt;
      t.domBids = market.book(s.resolved, true, s.depthRows, s.smartDepth, open);
      t.domAsks = market.book(s.resolved, false, s.depthRows, s.smartDepth, open);
    }
    t.time = now();
  }

  // Brings one subscription up to date right away (on the next turn of the loop), as the
  // first quote of a new subscription arrives.
  void refreshSoon(const std::string& key) {
    later([key](Impl& self) {
      Subscription* s = self.findSub(key);
      if (!s) return;
      self.refresh(*s);
      TickerPtr t = s->ticker;
      if (s->snapshot) {
        s->mktData = false;
        if (!s->depth) self.removeSub(key);
      }
      self.owner.pendingTickersEvent.emit(std::vector<TickerPtr>{t});
    });
  }

  Subscription& subscribe(const Contract& contract) {
    sim::QualifyResult r = resolve(contract);
    Contract resolved = r.contract;
    const bool known = resolved.conId != 0 || (resolved.isBag() && r.error.empty());
    if (!known) {
      reportError(0, r.errorCode ? r.errorCode : 200, r.error, contract);
      resolved.conId = 0;
    }
    std::string key = known ? subscriptionKey(resolved) : "unknown:" + subscriptionKey(contract) +
                                                              contract.symbol + contract.secType;
    if (Subscription* s = findSub(key)) return *s;
    Subscription s;
    s.key = key;
    s.resolved = known ? resolved : Contract{};
    s.ticker = std::make_shared<BrokerTicker>();
    s.ticker->contract = contract;
    s.ticker->created = now();
    subs.push_back(std::move(s));
    subIndex[subs.back().key] = std::prev(subs.end());
    return subs.back();
  }

  Subscription* findSubFor(const Contract& contract) {
    sim::QualifyResult r = resolve(contract);
    if (r.contract.conId != 0 || (r.contract.isBag() && r.error.empty()))
      return findSub(subscriptionKey(r.contract));
    return findSub("unknown:" + subscriptionKey(contract) + contract.symbol + contract.secType);
  }

  // ---------------------------------------------------------------- orders

  // Checks an order; empty when it can be accepted.
  std::string orderProblem(const Contract& resolved, const Order& o) const {
    const std::string action = upper(o.action);
    if (action != "BUY" && action != "SELL") return fmt::format("Invalid action: '{}'", o.action);
    if (!(o.totalQuantity > 0) || !std::isfinite(o.totalQuantity))
      return fmt::format("Invalid order quantity: {}", o.totalQuantity);
    if (resolved.isIndex()) return "An index cannot be traded";
    const std::string type = upper(o.orderType);
    const bool bag = resolved.isBag();
    auto badPrice = [&](double p) { return !std::isfinite(p) || (!bag && p <= 0); };
    // A price is on the contract's price grid: a whole number of its band's increments (a
    // spread's is free).
    const PriceGrid grid = bag ? PriceGrid() : market.priceGrid(resolved);
    auto offGrid = [&](double p) { return !bag && !grid.holds(p); };
    auto check = [&](double p, const char* what) -> std::string {
      if (badPrice(p)) return fmt::format("Invalid {} price: {}", what, p);
      if (offGrid(p)) return std::string(kOffGrid);
      return "";
    };
    if (type == "MKT") return "";
    if (type == "LMT") return check(o.lmtPrice, "limit");
    if (type == "STP") return check(o.auxPrice, "stop");
    if (type == "STP LMT") {
      std::string problem = check(o.auxPrice, "stop");
      return problem.empty() ? check(o.lmtPrice, "limit") : problem;
    }
    if (type == "MIDPRICE") {
      // The limit of a midprice order is an optional cap.
      if (!std::isfinite(o.lmtPrice) || (!bag && o.lmtPrice < 0)) return fmt::format("Invalid limit price: {}", o.lmtPrice);
      return o.lmtPrice != 0.0 && offGrid(o.lmtPrice) ? std::string(kOffGrid) : "";
    }
    if (type.empty()) return "Missing order type";
    return fmt::format("Unsupported order type: {}", o.orderType);
  }

  // Where an order is judged to fill: the price it can fill at, and whether it rests until the
  // market has come to that price. A buy takes the ask and a sell the bid (a midprice order the
  // midpoint on the price grid, as it fills; a side with no bids yet, the model's price). A stop
  // order fills only once the market has reached its stop, so a stop buy pays at least the stop
  // and a stop sell gets at most it. A limit, a midprice order's cap too, bounds the price from
  // its side: a buy fills at the ask while the ask is within its limit and rests until it is, so
  // it pays at most the smaller of the two; a sell gets at least the greater of its limit and the
  // bid. A stop-limit purchase not yet triggered may fill anywhere up to its limit once it is, so
  // it is judged at its limit. So a sell limit far below the bid is judged at the bid, where it
  // fills, and a buy limit far above the ask at the ask. NaN for a spread (judged leg by leg), or
  // while no price is known.
  struct JudgedFill {
    double price = NaN;
    bool rests = false;  // it fills later, once the market has come to `price`
    sim::QuoteSide side = sim::QuoteSide::Ask;  // the side of the quote it fills at
  };
  JudgedFill judgedFill(const Contract& resolved, const Order& o) const {
    if (resolved.isBag()) return {};
    const sim::Quote q = market.quote(resolved);
    const bool buy = upper(o.action) == "BUY";
    const std::string type = upper(o.orderType);
    auto usable = [](double p) { return std::isfinite(p) && p > 0; };
    double price = buy ? q.ask : q.bid;
    sim::QuoteSide side = buy ? sim::QuoteSide::Ask : sim::QuoteSide::Bid;
    // A midprice order fills at the midpoint whenever its own side is there to take (a purchase of
    // an option bid at nothing too).
    if (type == "MIDPRICE" && std::isfinite(q.bid) && std::isfinite(q.ask) && usable(price)) {
      price = midFill(q, resolved, buy);
      side = sim::QuoteSide::Mid;
    }
    const bool sideKnown = usable(price);
    if (!sideKnown) price = q.mark;
    const double now = price;
    if (type == "STP LMT" && buy && now < o.auxPrice) return {o.lmtPrice, true, side};
    if (type == "STP" || type == "STP LMT") price = buy ? std::fmax(price, o.auxPrice) : std::fmin(price, o.auxPrice);
    const bool limited = type == "LMT" || type == "STP LMT" || (type == "MIDPRICE" && o.lmtPrice != 0.0);
    if (limited) price = buy ? std::fmin(price, o.lmtPrice) : std::fmax(price, o.lmtPrice);
    // A side without a price trades only once one shows.
    return {price, price != now || !sideKnown, side};
  }

  // How the account judges an order, by the figures it reports: what the order takes from the
  // available funds once it has filled must fit in what the account's working orders leave of
  // them (beyondBuyingPower: it does not). It takes the initial margin its opening part adds, less
  // what its closing part frees (as if that part had filled first), and what the fill itself costs
  // the net liquidation: the commission, and what a purchase pays above the mark (a sale gets below
  // it). The filled position counts at the mark now, or at the price paid where that is worse for
  // the account; an order that rests fills once the market has come to its price, and the mark
  // then stands as far from that price as the market's quote can stand from it (a purchase limited
  // below the ask fills when the ask has come down to its limit, the mark below that ask).
  //
  // Every working order of the account holds what it takes, as it is judged now, until it fills,
  // is cancelled or is changed (`except`: the order being changed, judged again in its place); an
  // order that only reduces the position is taken whatever the funds. What of a position closes is
  // what the working orders placed earlier on the same side do not already close: a second sale of
  // the whole of a long opens a short. So orders taken on a flat account never leave the available
  // funds below zero when they fill at their prices, however many work at once. Stocks, options
  // and futures alike, and a spread leg by leg, each at its side of its market, as it fills and as
  // the account then counts its legs. The what-if is this judgement.
  MarginJudgement judgeMargin(const Contract& resolved, const Order& o, std::int64_t except) const {
    std::map<std::int64_t, double> closed;  // per contract: what of the position orders already close
    double held = 0.0;
    for (const auto& t : trades) {
      if (t->order.orderId == except || t->isDone() || t->orderStatus.status == status::Inactive) continue;
      const auto st = orderStates.find(t->order.orderId);
      if (st == orderStates.end()) continue;
      Order rest = t->order;
      rest.totalQuantity = t->order.totalQuantity - t->filled();
      if (!(rest.totalQuantity > 0)) continue;
      // A working order that frees funds may never fill: it frees nothing before it does.
      held += std::max(0.0, judgeOne(st->second.resolved, rest, closed).fundsTaken());
    }
    MarginJudgement out = judgeOne(resolved, o, closed);
    out.availableFunds = totals().available - held;
    out.accepted = out.accepted || !(out.fundsTaken() > out.availableFunds);
    return out;
  }

  // One order's margin and fill cost, accepted when it only reduces positions: the part of each
  // position that `closed` counts as closed by orders before it is left for others to close.
  MarginJudgement judgeOne(const Contract& resolved, const Order& o, std::map<std::int64_t, double>& closed) const {
    const bool buy = upper(o.action) == "BUY";
    double margin = 0.0, cost = 0.0;
    bool opens = false;
    auto judge = [&](const Contract& c, bool legBuy, double qty, JudgedFill fill) {
      const double price = fill.price;
      const Holding* h = findHolding(c.conId);
      const double position = h ? h->position : 0.0;
      double closing = 0.0;
      if (position != 0.0 && (position > 0) != legBuy) {
        double& done = closed[c.conId];
        closing = std::min(qty, std::max(0.0, std::fabs(position) - done));
        done += closing;
      }
      const double mark = market.mark(c);
      // Where the mark may stand once a resting order fills: as far past its price as the quote
      // can stand from the mark.
      const double then = !fill.rests ? price
                          : legBuy    ? price - market.quoteReach(c, price, fill.side)
                                      : price + market.quoteReach(c, price, fill.side);
      const double at = !std::isfinite(mark) ? then : legBuy ? std::fmin(mark, then) : std::fmax(mark, then);
      opens = opens || qty - closing > 0;
      margin += market.initialMargin(c, qty - closing, at) - market.initialMargin(c, closing, at);
      cost += (legBuy ? 1.0 : -1.0) * qty * (price - at) * market.multiplier(c) + bookedFee(c, qty, price);
    };
    if (resolved.isBag()) {
      for (const auto& leg : resolved.comboLegs) {
        const auto lc = market.byConId(leg.conId);
        if (!lc) continue;
        const bool legBuy = (upper(leg.action) != "SELL") == buy;
        const sim::Quote q = market.quote(*lc);
        double price = legBuy ? q.ask : q.bid;
        // A leg whose side shows no price holds the spread until one shows.
        const bool rests = !(std::isfinite(price) && price > 0);
        if (rests) price = q.mark;
        if (std::isnan(price)) continue;
        judge(*lc, legBuy, o.totalQuantity * leg.ratio,
              {price, rests, legBuy ? sim::QuoteSide::Ask : sim::QuoteSide::Bid});
      }
    } else {
      const JudgedFill fill = judgedFill(resolved, o);
      if (!std::isnan(fill.price)) judge(resolved, buy, o.totalQuantity, fill);
    }
    MarginJudgement out;
    out.initialMargin = margin;
    out.fillCost = cost;
    out.accepted = !opens;
    return out;
  }
  // The commission of a fill, in whole cents, as it is booked.
  double bookedFee(const Contract& c, double qty, double price) const {
    return std::round(market.commission(c, qty, price) * 100.0) / 100.0;
  }
  bool beyondBuyingPower(const Contract& resolved, const Order& o, std::int64_t except) const {
    return !judgeMargin(resolved, o, except).accepted;
  }

  // The account's figures at the marks. A stock or an option is paid for in cash and counts at
  // its market value; a future is settled by margin, so only its profit counts: its unrealized
  // profit and the opening fees (already paid from cash, also held in its average cost).
  struct Totals {
    double net = 0.0;         // net liquidation
    double gross = 0.0;       // market value of the stocks and options, long and short
    double unrealized = 0.0;
    double realized = 0.0;
    double margin = 0.0;      // initial margin
    double available = 0.0;   // net liquidation less initial margin
  };
  Totals totals() const {
    Totals t;
    t.net = cash;
    for (const auto& h : holdings) {
      t.realized += h.realized;
      if (h.position == 0.0) continue;
      const double mark = market.mark(h.contract);
      const double value = h.position * mark * market.multiplier(h.contract);
      const double unrealized = value - h.position * h.avgCost;
      t.unrealized += unrealized;
      t.margin += market.initialMargin(h.contract, h.position, mark);
      if (h.contract.isFuture()) {
        t.net += unrealized + h.openFees;
      } else {
        t.net += value;
        t.gross += std::fabs(value);
      }
    }
    t.available = t.net - t.margin;
    return t;
  }

  void addLog(TradeRecord& t, std::string_view status, std::string message = "", int code = 0) {
    t.log.push_back(TradeLogLine{now(), std::string(status), std::move(message), code});
  }

  void setStatus(const TradePtr& t, std::string_view status, std::string message = "",
                 int code = 0) {
    t->orderStatus.status = std::string(status);
    addLog(*t, status, std::move(message), code);
    owner.orderStatusEvent.emit(t);
  }

  TradePtr findTrade(std::int64_t orderId) const {
    for (const auto& t : trades)
      if (t->order.orderId == orderId) return t;
    return nullptr;
  }

  // Where a midprice order fills: the midpoint, on the contract's price grid toward the far
  // side (a spread's exactly).
  double midFill(const sim::Quote& q, const Contract& resolved, bool buy) const {
    double mid = (q.bid + q.ask) / 2.0;
    if (resolved.isBag()) return mid;
    const double tick = market.priceIncrement(resolved, mid);
    mid = buy ? std::ceil(mid / tick - 1e-9) * tick : std::floor(mid / tick + 1e-9) * tick;
    return std::round(mid * 1e8) / 1e8;
  }

  // Whether each leg of a spread bought (`buy`) or sold finds a price on its side of its market:
  // where a plain order of the leg would trade.
  bool legsTrade(const Contract& bag, bool buy) const {
    for (const auto& leg : bag.comboLegs) {
      const auto lc = market.byConId(leg.conId);
      if (!lc) return false;
      const sim::Quote lq = market.quote(*lc);
      const double side = (upper(leg.action) != "SELL") == buy ? lq.ask : lq.bid;
      if (!(std::isfinite(side) && side > 0)) return false;
    }
    return true;
  }

  // The price an order fills at now, or NaN when it rests.
  double fillPrice(const TradePtr& t, OrderState& st) {
    const double price = marketablePrice(t, st);
    // A spread's legs move on their own while its net price waits for its limit, so what its legs
    // take is judged again when it comes to fill: it fills where the account can carry its legs
    // then, as a new order of them would be taken, and rests on otherwise.
    if (!std::isnan(price) && st.resolved.isBag()) {
      Order rest = t->order;
      rest.totalQuantity = t->order.totalQuantity - t->filled();
      if (!judgeMargin(st.resolved, rest, t->order.orderId).accepted) return NaN;
    }
    return price;
  }

  // The price an order's terms fill at in the market now, or NaN when they rest.
  double marketablePrice(const TradePtr& t, OrderState& st) {
    const Order& o = t->order;
    const sim::Quote q = market.quote(st.resolved);
    if (std::isnan(q.bid) || std::isnan(q.ask)) return NaN;
    const bool buy = upper(o.action) == "BUY";
    const double take = buy ? q.ask : q.bid;
    const std::string type = upper(o.orderType);
    // A bag quotes a credit as a negative price; an empty side of an option (bid 0) does not
    // trade, alone or as a spread's leg: the spread rests until each leg's side shows a price.
    if (!st.resolved.isBag() && take <= 0) return NaN;
    if (st.resolved.isBag() && !legsTrade(st.resolved, buy)) return NaN;
    auto limitOk = [&](double lmt) { return buy ? take <= lmt + 1e-9 : take >= lmt - 1e-9; };
    if (type == "MKT") return take;
    if (type == "LMT") return limitOk(o.lmtPrice) ? take : NaN;
    if (type == "STP" || type == "STP LMT") {
      if (!st.triggered) {
        const double ref = std::isnan(q.last) ? (q.bid + q.ask) / 2.0 : q.last;
        st.triggered = buy ? (ref >= o.auxPrice || take >= o.auxPrice)
                           : (ref <= o.auxPrice || take <= o.auxPrice);
      }
      if (!st.triggered) return NaN;
      if (type == "STP") return take;
      return limitOk(o.lmtPrice) ? take : NaN;
    }
    if (type == "MIDPRICE") {
      const double mid = midFill(q, st.resolved, buy);
      if (o.lmtPrice != 0.0 && !(buy ? mid <= o.lmtPrice + 1e-9 : mid >= o.lmtPrice - 1e-9))
        return NaN;
      return mid;
    }
    return NaN;
  }

  // Books one execution: position, cash, realized profit; returns the fill.
  FillRecord book(const TradePtr& t, const Contract& c, bool buy, double qty, double price,
                  double cumQty, double avgPrice) {
    const double mult = market.multiplier(c);
    const double fee = bookedFee(c, qty, price);
    Holding& h = holding(c);
    const double dq = buy ? qty : -qty;
    // The fee of an opening fill goes into the cost: a purchase costs its price plus the fee, a
    // short sale brings in its price less the fee. So position x avgCost is the money the open
    // units moved, and over any round trip the realized profit is the change in cash.
    const double feeSide = buy ? 1.0 : -1.0;
    const double feesBefore = h.openFees;
    double realized = 0.0;
    if (h.position == 0.0 || (h.position > 0) == (dq > 0)) {
      const double newPos = h.position + dq;
      h.avgCost = (std::fabs(h.position) * h.avgCost + qty * price * mult + feeSide * fee) / std::fabs(newPos);
      h.openFees += fee;
      h.position = newPos;
    } else {
      const double closing = std::min(qty, std::fabs(h.position));
      const double opening = qty - closing;
      const double closeFee = fee * closing / qty;
      const double sign = h.position > 0 ? 1.0 : -1.0;
      realized = closing * (price * mult - h.avgCost) * sign - closeFee;
      h.openFees -= h.openFees * closing / std::fabs(h.position);
      h.position += dq;
      if (std::fabs(h.position) < 1e-9) {
        h.position = 0.0;
        h.avgCost = 0.0;
        h.openFees = 0.0;
      }
      if (opening > 0) {
        h.avgCost = price * mult + feeSide * (fee - closeFee) / opening;
        h.openFees = fee - closeFee;
      }
    }
    h.realized += realized;
    if (c.isFuture()) {
      // Settled by margin: the notional never moves. An opening fill costs its fee; a closing
      // one brings in its profit before the opening fees, which were paid when it opened.
      cash += realized - (h.openFees - feesBefore);
    } else {
      cash -= dq * price * mult + fee;
    }
    h.dayFlow += dq * price * mult + fee;

    FillRecord f;
    f.contract = c;
    f.time = now();
    ++execSeq;
    f.execution.execId = fmt::format("{:08x}.{:08x}.01.01", opt.seed & 0xffffffffULL, execSeq);
    f.execution.time = f.time;
    f.execution.acctNumber = opt.account;
    f.execution.exchange = !c.primaryExchange.empty() ? c.primaryExchange
                           : (c.exchange.empty() || c.exchange == "SMART") ? "SIM" : c.exchange;
    f.execution.side = buy ? "BOT" : "SLD";
    f.execution.shares = qty;
    f.execution.price = price;
    f.execution.permId = t->order.permId;
    f.execution.clientId = t->order.clientId;
    f.execution.orderId = t->order.orderId;
    f.execution.cumQty = cumQty;
    f.execution.avgPrice = avgPrice;
    f.execution.orderRef = t->order.orderRef;
    f.commissionReport.execId = f.execution.execId;
    f.commissionReport.commission = fee;
    f.commissionReport.currency = "USD";
    f.commissionReport.realizedPNL = std::round(realized * 100.0) / 100.0;
    return f;
  }

  void fill(const TradePtr& t, OrderState& st, double price) {
    const bool buy = upper(t->order.action) == "BUY";
    const double qty = t->order.totalQuantity - t->filled();
    std::vector<FillRecord> made;
    if (st.resolved.isBag()) {
      // A spread fills leg by leg at each leg's side of its market.
      for (const auto& leg : st.resolved.comboLegs) {
        auto lc = market.byConId(leg.conId);
        if (!lc) continue;
        const sim::Quote lq = market.quote(*lc);
        const bool legBuy = (upper(leg.action) != "SELL") == buy;
        const double legQty = qty * leg.ratio;
        const double legPrice = legBuy ? lq.ask : lq.bid;
        made.push_back(book(t, *lc, legBuy, legQty, legPrice, legQty, legPrice));
      }
    } else {
      made.push_back(book(t, st.resolved, buy, qty, price, t->filled() + qty, price));
    }
    for (auto& f : made) {
      t->fills.push_back(f);
      fills.push_back(f);
    }
    t->orderStatus.filled = t->order.totalQuantity;
    t->orderStatus.remaining = 0.0;
    t->orderStatus.avgFillPrice = price;
    t->orderStatus.lastFillPrice = price;
    for (const auto& f : made) owner.execDetailsEvent.emit(t, f);
    setStatus(t, status::Filled, fmt::format("Filled {} at {}", qty, price));
    // Children waiting for this order go live. A handler of the events above (or of a child's
    // fill) may place orders, so the walk is over a copy of the list.
    const auto all = trades;
    for (const auto& child : all)
      if (child->order.parentId == t->order.orderId && child->isActive()) evaluate(child);
  }

  void evaluate(const TradePtr& t) {
    if (t->isDone() || t->orderStatus.status == status::Inactive) return;
    auto it = orderStates.find(t->order.orderId);
    if (it == orderStates.end()) return;
    OrderState& st = it->second;
    if (t->order.parentId != 0) {
      TradePtr parent = findTrade(t->order.parentId);
      if (parent && parent->orderStatus.status != status::Filled) {
        if (parent->isDone()) {
          setStatus(t, status::Cancelled, "Parent order was cancelled");
          return;
        }
        if (t->orderStatus.status != status::PreSubmitted) setStatus(t, status::PreSubmitted);
        return;
      }
    }
    const double price = fillPrice(t, st);
    if (!std::isnan(price)) {
      if (t->orderStatus.status != status::Submitted) setStatus(t, status::Submitted);
      fill(t, st, price);
      return;
    }
    if (upper(t->order.tif) == "IOC") {
      setStatus(t, status::Cancelled, "Not marketable (immediate or cancel)");
      return;
    }
    if (t->orderStatus.status != status::Submitted) setStatus(t, status::Submitted);
  }

  void evaluateSoon(std::int64_t orderId) {
    later([orderId](Impl& self) {
      if (TradePtr t = self.findTrade(orderId)) self.evaluate(t);
      self.ensureTimer();
    });
  }

  // ---------------------------------------------------------------- profit

  void refreshPnl(PositionPnl& p) const {
    if (p.account != opt.account) return;  // the broker sends nothing for another account
    const Holding* h = findHolding(p.conId);
    if (!h) {
      p.position = 0.0;
      p.unrealizedPnL = 0.0;
      p.realizedPnL = 0.0;
      p.dailyPnL = 0.0;
      p.value = 0.0;
      return;
    }
    const double mark = market.mark(h->contract);
    const double mult = market.multiplier(h->contract);
    const double value = std::isnan(mark) ? NaN : h->position * mark * mult;
    p.position = h->position;
    p.value = value;
    p.unrealizedPnL = value - h->position * h->avgCost;
    p.realizedPnL = h->realized;
    // What the position is worth now, less what it was worth when the day began (the position
    // carried over at the day's first mark) and the money put into it since (fills and fees).
    // Opened today, that is its unrealized profit and what it realized today, not what it
    // realized on earlier days.
    p.dailyPnL = value - (h->carried == 0.0 ? 0.0 : h->carried * h->carriedMark * mult) - h->dayFlow;
  }

  // ---------------------------------------------------------------- the market step

  void step(int n) {
    for (int i = 0; i < n; ++i) {
      // A new trading day: what is held now was held when it began, valued at its last mark.
      if (market.today() != bookDay) {
        for (auto& h : holdings) {
          h.carried = h.position;
          h.carriedMark = market.mark(h.contract);
          h.dayFlow = 0.0;
        }
        bookDay = market.today();
      }
      market.step();
      std::vector<TickerPtr> updated;
      for (auto& s : subs) {
        if (s.resolved.conId == 0 && !s.resolved.isBag()) continue;
        refresh(s);
        updated.push_back(s.ticker);
      }
      // Orders placed before this step see the new market; a fill may place no new order
      // here, so walking a copy is enough.
      auto open = trades;
      for (const auto& t : open)
        if (t->isActive()) evaluate(t);
      auto live = pnls;
      for (auto& p : live) {
        refreshPnl(*p.record);
        owner.pnlSingleEvent.emit(p.record);
      }
      if (!updated.empty()) owner.pendingTickersEvent.emit(updated);
    }
  }

  void requireConnection() const {
    if (!connected) throw NotConnectedError();
  }

  // ---------------------------------------------------------------- the starting book

  // The qualified contract, or conId 0 (the book leaves such a position out).
  Contract listed(const Contract& c) const { return market.qualify(c).contract; }

  // `price` on the contract's price grid.
  double onTick(const Contract& c, double price) const {
    const double tick = market.priceIncrement(c, price);
    return std::round(std::round(price / tick) * tick * 1e8) / 1e8;
  }

  // A filled order of client `client`, booked `ago` before now; its fills are books of `legs`
  // (contract, buy, quantity, price), one for a plain order.
  void bookFilled(int client, const Contract& contract, bool buy, double qty, double price,
                  const std::vector<std::tuple<Contract, bool, double, double>>& legs, std::chrono::minutes ago) {
    auto t = std::make_shared<TradeRecord>();
    t->contract = contract;
    t->order.orderId = nextOrderId++;
    t->order.clientId = client;
    t->order.permId = 900000 + t->order.orderId;
    t->order.action = buy ? "BUY" : "SELL";
    t->order.totalQuantity = qty;
    t->order.orderType = "LMT";
    t->order.lmtPrice = price;
    t->order.account = opt.account;
    const Time when = now() - ago;
    for (const auto& [c, legBuy, legQty, legPrice] : legs) {
      FillRecord f = book(t, c, legBuy, legQty, legPrice, legQty, legPrice);
      f.time = when;
      f.execution.time = when;
      t->fills.push_back(f);
      fills.push_back(f);
    }
    t->orderStatus.orderId = t->order.orderId;
    t->orderStatus.clientId = client;
    t->orderStatus.permId = t->order.permId;
    t->orderStatus.status = std::string(status::Filled);
    t->orderStatus.filled = qty;
    t->orderStatus.avgFillPrice = price;
    t->orderStatus.lastFillPrice = price;
    t->log.push_back(TradeLogLine{when, std::string(status::Submitted), "", 0});
    t->log.push_back(TradeLogLine{when, std::string(status::Filled), fmt::format("Filled {} at {}", qty, price), 0});
    orderStates[t->order.orderId] = OrderState{contract, false};
    trades.push_back(std::move(t));
  }
  void bookPlain(int client, const Contract& c, bool buy, double qty, double price, std::chrono::minutes ago) {
    if (c.conId == 0 || !(price > 0)) return;
    bookFilled(client, c, buy, qty, price, {{c, buy, qty, price}}, ago);
  }

  // The nearest strike of a chain to a price, and the one `up` strikes above it.
  static std::pair<double, double> strikesNear(const std::vector<double>& strikes, double price, std::size_t up) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < strikes.size(); ++i)
      if (std::fabs(strikes[i] - price) < std::fabs(strikes[at] - price)) at = i;
    return {strikes[at], strikes[std::min(at + up, strikes.size() - 1)]};
  }

  void openStartingBook() {
    using std::chrono::minutes;
    const int own = opt.clientId;

    // Stocks: a long bought earlier at a lower price and partly sold since (that sale realizes
    // a profit), and a short sold higher than the market now stands.
    const Contract aapl = listed(Stock("AAPL"));
    const Contract msft = listed(Stock("MSFT"));
    if (aapl.conId != 0) {
      const double mark = market.mark(aapl);
      bookPlain(0, aapl, true, 200, onTick(aapl, mark * 0.97), minutes(95));
      bookPlain(own, aapl, false, 50, onTick(aapl, mark * 0.995), minutes(40));
    }
    if (msft.conId != 0) bookPlain(7, msft, false, 100, onTick(msft, market.mark(msft) * 1.015), minutes(80));

    // SPY calls of one expiration, a few weeks out: long the strike nearest the money, short
    // one three strikes above, bought as one spread order.
    const Contract spy = listed(Stock("SPY"));
    for (const auto& chain : market.optionChains("SPY", "", "STK", spy.conId)) {
      if (chain.tradingClass != "SPY" || chain.expirations.empty() || chain.strikes.size() < 4) continue;
      const auto& exp = chain.expirations[std::min<std::size_t>(10, chain.expirations.size() - 1)];
      const auto [low, high] = strikesNear(chain.strikes, market.mark(spy), 3);
      const Contract lc = listed(Option("SPY", exp, low, "C", "SMART", "SPY"));
      const Contract sc = listed(Option("SPY", exp, high, "C", "SMART", "SPY"));
      if (lc.conId == 0 || sc.conId == 0 || lc.conId == sc.conId) break;
      const double lp = onTick(lc, market.mark(lc)), sp = onTick(sc, market.mark(sc));
      if (!(lp > 0) || !(sp > 0)) break;
      const Contract bag =
          Bag("SPY", {ComboLegEntry{lc.conId, 1, "BUY", "SMART"}, ComboLegEntry{sc.conId, 1, "SELL", "SMART"}});
      bookFilled(own, bag, true, 2, std::round((lp - sp) * 100.0) / 100.0, {{lc, true, 2, lp}, {sc, false, 2, sp}},
                 minutes(70));
      break;
    }

    // The ES front month: the future itself, and a put on it.
    const auto futures = market.listedFutures("ES");
    if (!futures.empty()) {
      const Contract es = futures.front();
      const double mark = market.mark(es);
      bookPlain(own, es, true, 1, onTick(es, mark - 12.0), minutes(60));
      for (const auto& chain : market.optionChains("ES", es.exchange, "FUT", es.conId)) {
        if (chain.expirations.empty() || chain.strikes.empty()) continue;
        const auto& exp = chain.expirations[std::min<std::size_t>(5, chain.expirations.size() - 1)];
        const auto [atm, unused] = strikesNear(chain.strikes, mark, 0);
        (void)unused;
        const Contract put =
            listed(FuturesOption("ES", exp, atm, "P", es.exchange, chain.tradingClass, "", "USD"));
        if (put.conId == 0) continue;
        bookPlain(0, put, true, 2, onTick(put, market.mark(put) * 1.05), minutes(50));
        break;
      }
    }
  }

  // A new order as client `asClient`, or a change of the open order with the same id.
  TradePtr place(int asClient, const Contract& contract, const Order& order);
};

// ---------------------------------------------------------------- SimBroker

SimBroker::SimBroker(asio::any_io_executor ex, std::uint64_t seed, NowFn now)
    : SimBroker(ex, SimOptions{seed, std::move(now)}) {}

SimBroker::SimBroker(asio::any_io_executor ex, SimOptions options)
    : impl_(std::make_shared<Impl>(*this, ex, std::move(options))) {}

SimBroker::~SimBroker() { impl_->stopTimer(); }

asio::any_io_executor SimBroker::get_executor() const { return impl_->ex; }

bool SimBroker::isConnected() const { return impl_->connected; }

asio::awaitable<void> SimBroker::connectAsync(int clientId) {
  co_await asio::post(impl_->ex, asio::use_awaitable);
  if (impl_->connected && impl_->clientId == clientId) co_return;
  // Another client id needs a new session.
  if (impl_->connected) disconnect();
  impl_->connected = true;
  impl_->clientId = clientId;
  hobkit::log::info("Connected as client {}", clientId);
  connectedEvent.emit();
  impl_->ensureTimer();
}

std::string SimBroker::disconnect() {
  if (!impl_->connected) return "Not connected";
  impl_->connected = false;
  // Subscriptions end with the connection; tickers keep their last values.
  impl_->clearSubs();
  impl_->pnls.clear();
  impl_->stopTimer();
  disconnectedEvent.emit();
  return "Disconnected";
}

int SimBroker::clientId() const { return impl_->clientId; }

std::vector<std::string> SimBroker::managedAccounts() const { return {impl_->opt.account}; }

asio::awaitable<std::vector<Contract>> SimBroker::qualifyContractsAsync(
    std::vector<Contract> contracts) {
  return qualifyContracts(std::move(contracts), /*logFailures=*/true);
}

asio::awaitable<std::vector<Contract>> SimBroker::qualifyContractsQuietAsync(
    std::vector<Contract> contracts) {
  return qualifyContracts(std::move(contracts), /*logFailures=*/false);
}

asio::awaitable<std::vector<Contract>> SimBroker::qualifyContracts(std::vector<Contract> contracts,
                                                                   bool logFailures) {
  impl_->requireConnection();
  co_await asio::post(impl_->ex, asio::use_awaitable);
  std::vector<Contract> out;
  out.reserve(contracts.size());
  for (auto& c : contracts) {
    sim::QualifyResult r = impl_->market.qualify(c);
    if (!r.error.empty()) {
      if (logFailures) {
        if (r.error.rfind("Ambiguous", 0) == 0)
          hobkit::log::warning("Ambiguous contract: {} ({})", describe(c), r.error);
        else
          hobkit::log::warning("Unknown contract: {} ({})", describe(c), r.error);
      }
      errorEvent.emit(0, r.errorCode, r.error, c);
      // Not qualified reads as conId 0, also for an id the broker does not know; a spread
      // that failed loses its legs (a spread without legs is no spread).
      c.conId = 0;
      if (c.isBag()) c.comboLegs.clear();
      out.push_back(c);
    } else {
      out.push_back(r.contract);
    }
  }
  co_return out;
}

asio::awaitable<std::vector<ContractDetails>> SimBroker::reqContractDetailsAsync(Contract contract) {
  impl_->requireConnection();
  co_await asio::post(impl_->ex, asio::use_awaitable);
  std::vector<ContractDetails> out;
  for (const auto& c : impl_->market.matches(contract)) {
    // Expired contracts and futures options on their last day are not listed.
    sim::QualifyResult r = impl_->market.qualify(c);
    if (r.error.empty()) out.push_back(impl_->market.details(r.contract));
  }
  co_return out;
}

asio::awaitable<std::vector<OptionChain>> SimBroker::reqSecDefOptParamsAsync(
    std::string underlyingSymbol, std::string futFopExchange, std::string underlyingSecType,
    std::int64_t underlyingConId) {
  impl_->requireConnection();
  co_await asio::post(impl_->ex, asio::use_awaitable);
  co_return impl_->market.optionChains(underlyingSymbol, futFopExchange, underlyingSecType,
                                       underlyingConId);
}

TickerPtr SimBroker::reqMktData(const Contract& contract, const std::string&, bool snapshot,
                                bool) {
  impl_->requireConnection();
  auto& s = impl_->subscribe(contract);
  const bool fresh = !s.mktData;
  s.mktData = true;
  s.snapshot = snapshot && fresh && !s.depth;
  TickerPtr t = s.ticker;
  if (fresh) impl_->refreshSoon(s.key);
  impl_->ensureTimer();
  return t;
}

bool SimBroker::cancelMktData(const Contract& contract) {
  auto* s = impl_->findSubFor(contract);
  if (!s || !s->mktData) {
    hobkit::log::error("cancelMktData: No market data subscription for {}", describe(contract));
    return false;
  }
  s->mktData = false;
  if (!s->depth) impl_->removeSub(s->key);
  return true;
}

TickerPtr SimBroker::ticker(const Contract& contract) const {
  auto* s = impl_->findSubFor(contract);
  return s ? s->ticker : nullptr;
}

std::vector<TickerPtr> SimBroker::tickers() const {
  std::vector<TickerPtr> out;
  for (const auto& s : impl_->subs) out.push_back(s.ticker);
  return out;
}

TickerPtr SimBroker::reqMktDepth(const Contract& contract, int numRows, bool isSmartDepth) {
  impl_->requireConnection();
  auto& s = impl_->subscribe(contract);
  if (s.resolved.isBag() || s.resolved.isIndex())
    impl_->reportError(0, 10092, "Deep market data is not supported for this combination of security type/exchange", contract);
  // A second request for a book already open joins it (the larger row count serves both);
  // the book keeps filling from when it was first asked for.
  const int rows = std::clamp(numRows, 1, 100);
  if (!s.depth) {
    s.depthOpenedAt = impl_->market.stepCount();
    s.depthRows = rows;
  } else {
    s.depthRows = std::max(s.depthRows, rows);
  }
  s.depth = true;
  ++s.depthHolders;
  s.smartDepth = isSmartDepth;
  TickerPtr t = s.ticker;
  impl_->refreshSoon(s.key);
  impl_->ensureTimer();
  return t;
}

bool SimBroker::cancelMktDepth(const Contract& contract, bool) {
  auto* s = impl_->findSubFor(contract);
  if (!s || !s->depth) return false;
  if (--s->depthHolders > 0) return true;  // another request still reads the book
  s->depth = false;
  s->ticker->domBids.clear();
  s->ticker->domAsks.clear();
  if (!s->mktData) impl_->removeSub(s->key);
  return true;
}

asio::awaitable<std::vector<BarData>> SimBroker::reqHistoricalDataAsync(Contract contract,
                                                                        HistoricalRequest request) {
  impl_->requireConnection();
  co_await asio::post(impl_->ex, asio::use_awaitable);
  sim::QualifyResult r = impl_->market.qualify(contract);
  if (!r.error.empty()) throw BrokerError(r.error, r.errorCode);
  co_return impl_->market.bars(r.contract, request);
}

asio::awaitable<std::string> SimBroker::reqFundamentalDataAsync(Contract contract,
                                                                std::string reportType) {
  impl_->requireConnection();
  co_await asio::post(impl_->ex, asio::use_awaitable);
  sim::QualifyResult r = impl_->market.qualify(contract);
  if (!r.error.empty()) throw BrokerError(r.error, r.errorCode);
  co_return impl_->market.fundamental(r.contract, reportType);
}

TradePtr SimBroker::sendOrder(const Contract& contract, const Order& order) {
  impl_->requireConnection();
  return impl_->place(impl_->clientId, contract, order);
}

TradePtr SimBroker::placeOrderAs(int clientId, const Contract& contract, const Order& order) {
  impl_->requireConnection();
  return impl_->place(clientId, contract, order);
}

TradePtr SimBroker::Impl::place(int asClient, const Contract& contract, const Order& order) {
  Impl& m = *this;
  if (order.orderId != 0) {
    if (TradePtr t = m.findTrade(order.orderId)) {
      // A change of an existing order.
      if (t->isDone()) {
        m.addLog(*t, t->orderStatus.status, "Cannot modify an order that is done", 104);
        m.reportError(order.orderId, 104, "Cannot modify a filled or cancelled order", t->contract);
        return t;
      }
      const auto& st = m.orderStates[order.orderId];
      std::string problem = changeProblem(t->order, order);
      if (problem.empty()) problem = m.orderProblem(st.resolved, order);
      if (!problem.empty()) {
        const int code = problemCode(problem);
        m.addLog(*t, t->orderStatus.status, problem, code);
        m.reportError(order.orderId, code, problem, t->contract);
        return t;
      }
      const bool inactive = t->orderStatus.status == status::Inactive;
      if (m.beyondBuyingPower(st.resolved, order, order.orderId)) {
        // A working order keeps its terms; an Inactive one stays held.
        m.addLog(*t, t->orderStatus.status, "Insufficient buying power", 201);
        m.reportError(order.orderId, 201, "Insufficient buying power", t->contract);
        return t;
      }
      Order changed = order;
      changed.orderId = t->order.orderId;
      changed.clientId = t->order.clientId;
      changed.permId = t->order.permId;
      if (changed.account.empty()) changed.account = t->order.account;
      t->order = changed;
      t->orderStatus.remaining = changed.totalQuantity - t->filled();
      m.addLog(*t, t->orderStatus.status, "Modify");
      owner.orderModifyEvent.emit(t);
      // A held order that the account can now pay for is submitted again.
      if (inactive) m.setStatus(t, status::PendingSubmit);
      m.evaluateSoon(order.orderId);
      return t;
    }
  }

  auto t = std::make_shared<TradeRecord>();
  t->contract = contract;
  t->order = order;
  t->order.orderId = order.orderId != 0 ? order.orderId : m.nextOrderId;
  m.nextOrderId = std::max(m.nextOrderId, t->order.orderId + 1);
  t->order.clientId = asClient;
  t->order.permId = 1'000'000 + t->order.orderId;
  t->order.action = upper(t->order.action);
  if (t->order.account.empty()) t->order.account = m.opt.account;
  t->orderStatus.orderId = t->order.orderId;
  t->orderStatus.status = std::string(status::PendingSubmit);
  t->orderStatus.remaining = t->order.totalQuantity;
  t->orderStatus.permId = t->order.permId;
  t->orderStatus.parentId = t->order.parentId;
  t->orderStatus.clientId = t->order.clientId;
  m.addLog(*t, status::PendingSubmit);
  m.trades.push_back(t);

  sim::QualifyResult r = m.resolve(contract);
  std::string problem = r.error;
  int code = r.errorCode;
  if (problem.empty()) {
    problem = m.orderProblem(r.contract, t->order);
    code = problemCode(problem);
  }
  owner.newOrderEvent.emit(t);
  if (!problem.empty()) {
    m.reportError(t->order.orderId, code, problem, contract);
    m.setStatus(t, status::Cancelled, problem, code);
    return t;
  }
  m.orderStates[t->order.orderId] = Impl::OrderState{r.contract};
  if (m.beyondBuyingPower(r.contract, t->order, t->order.orderId)) {
    m.reportError(t->order.orderId, 201, "Insufficient buying power", contract);
    m.setStatus(t, status::Inactive, "Insufficient buying power", 201);
    return t;
  }
  m.evaluateSoon(t->order.orderId);
  return t;
}

std::optional<MarginJudgement> SimBroker::whatIfOrder(const Contract& contract, const Order& order) const {
  impl_->requireConnection();
  const Impl& m = *impl_;
  if (order.orderId != 0)
    if (auto st = m.orderStates.find(order.orderId); st != m.orderStates.end())
      return m.judgeMargin(st->second.resolved, order, order.orderId);
  const sim::QualifyResult r = m.resolve(contract);
  if (!r.error.empty()) return std::nullopt;
  return m.judgeMargin(r.contract, order, 0);
}

TradePtr SimBroker::cancelOrder(const Order& order) {
  impl_->requireConnection();
  Impl& m = *impl_;
  TradePtr t = m.findTrade(order.orderId);
  if (!t) {
    m.reportError(order.orderId, 10147,
                  fmt::format("OrderId {} that needs to be cancelled is not found.", order.orderId),
                  Contract{});
    return nullptr;
  }
  if (t->isDone()) {
    m.reportError(order.orderId, 10148,
                  fmt::format("OrderId {} that needs to be cancelled cannot be cancelled, state: {}.",
                              order.orderId, t->orderStatus.status),
                  t->contract);
    return t;
  }
  m.setStatus(t, status::PendingCancel);
  const std::int64_t id = order.orderId;
  m.later([id](Impl& self) {
    TradePtr tr = self.findTrade(id);
    if (!tr || tr->isDone()) return;
    self.setStatus(tr, status::Cancelled);
    self.owner.cancelOrderEvent.emit(tr);
    // Children of a cancelled parent go with it (over a copy: handlers may place orders).
    const auto all = self.trades;
    for (const auto& child : all)
      if (child->order.parentId == id && child->isActive()) self.evaluate(child);
  });
  return t;
}

std::vector<TradePtr> SimBroker::openTrades() const {
  std::vector<TradePtr> out;
  for (const auto& t : impl_->trades)
    if (t->isActive()) out.push_back(t);
  return out;
}

std::vector<TradePtr> SimBroker::trades() const { return impl_->trades; }

std::vector<PortfolioEntry> SimBroker::portfolio() const {
  std::vector<PortfolioEntry> out;
  for (const auto& h : impl_->holdings) {
    if (h.position == 0.0) continue;
    PortfolioEntry e;
    e.contract = h.contract;
    e.position = h.position;
    const double mark = impl_->market.mark(h.contract);
    const double mult = impl_->market.multiplier(h.contract);
    e.marketPrice = mark;
    e.marketValue = h.position * mark * mult;
    e.averageCost = h.avgCost;
    e.unrealizedPNL = e.marketValue - h.position * h.avgCost;
    e.realizedPNL = h.realized;
    e.account = impl_->opt.account;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Position> SimBroker::positions() const {
  std::vector<Position> out;
  for (const auto& h : impl_->holdings)
    if (h.position != 0.0) out.push_back(Position{impl_->opt.account, h.contract, h.position, h.avgCost});
  return out;
}

std::vector<AccountValue> SimBroker::accountValues() const {
  const Impl::Totals t = impl_->totals();
  const double net = t.net, gross = t.gross, unrealized = t.unrealized, realized = t.realized;
  const double margin = t.margin;
  const double available = t.available;
  const std::string& acct = impl_->opt.account;
  auto v = [&](const char* tag, double x) {
    return AccountValue{acct, tag, fmt::format("{:.2f}", x), "USD", ""};
  };
  const double maint = sim::Market::kMaintenanceShare * margin;
  const double excess = net - maint;
  auto text = [&](const char* tag, std::string value) { return AccountValue{acct, tag, std::move(value), "", ""}; };
  return {text("AccountType", "INDIVIDUAL"),
          v("NetLiquidation", net),
          v("TotalCashValue", impl_->cash),
          v("SettledCash", impl_->cash),
          v("EquityWithLoanValue", net),
          v("GrossPositionValue", gross),
          v("UnrealizedPnL", unrealized),
          v("RealizedPnL", realized),
          v("InitMarginReq", margin),
          v("MaintMarginReq", maint),
          v("AvailableFunds", available),
          v("ExcessLiquidity", excess),
          v("BuyingPower", available * 4.0),
          v("Cushion", net != 0.0 ? excess / net : 0.0),
          text("Currency", "USD")};
}

std::vector<FillRecord> SimBroker::fills() const { return impl_->fills; }

asio::awaitable<std::vector<FillRecord>> SimBroker::reqExecutionsAsync() {
  impl_->requireConnection();
  co_await asio::post(impl_->ex, asio::use_awaitable);
  co_return impl_->fills;
}

PnlPtr SimBroker::reqPnLSingle(const std::string& account, const std::string& modelCode,
                               std::int64_t conId) {
  impl_->requireConnection();
  for (const auto& p : impl_->pnls)
    if (p.account == account && p.modelCode == modelCode && p.conId == conId) return p.record;
  auto rec = std::make_shared<PositionPnl>();
  rec->account = account;
  rec->modelCode = modelCode;
  rec->conId = conId;
  impl_->pnls.push_back(Impl::PnlSubscription{account, modelCode, conId, rec});
  // The first values arrive on the next turn of the loop.
  impl_->later([rec](Impl& self) {
    for (const auto& p : self.pnls) {
      if (p.record == rec) {
        self.refreshPnl(*rec);
        self.owner.pnlSingleEvent.emit(rec);
      }
    }
  });
  impl_->ensureTimer();
  return rec;
}

void SimBroker::cancelPnLSingle(const std::string& account, const std::string& modelCode,
                                std::int64_t conId) {
  auto& v = impl_->pnls;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const auto& p) {
                           return p.account == account && p.modelCode == modelCode && p.conId == conId;
                         }),
          v.end());
}

void SimBroker::step(int n) { impl_->step(n); }

std::uint64_t SimBroker::stepCount() const { return impl_->market.stepCount(); }

Time SimBroker::now() const { return impl_->now(); }

const SimOptions& SimBroker::options() const { return impl_->opt; }

void SimBroker::setTickInterval(std::chrono::milliseconds interval) {
  impl_->opt.tickInterval = interval;
  impl_->ensureTimer();
}

void SimBroker::setAutoTick(bool on) {
  impl_->opt.autoTick = on;
  if (!on) impl_->stopTimer();
  impl_->ensureTimer();
}

Contract SimBroker::qualifyNow(const Contract& contract) const {
  return impl_->market.qualify(contract).contract;
}

Contract SimBroker::listStock(const std::string& symbol, double price) {
  return impl_->market.listStock(symbol, price);
}

const sim::Market& SimBroker::market() const { return impl_->market; }

std::optional<std::vector<OptionOpenInterest>> SimBroker::optionOpenInterest(const std::string& symbol,
                                                                             const std::string& expiration) const {
  std::vector<OptionOpenInterest> out;
  if (expiration.size() != 8 || !hobkit::text::allDigits(expiration)) return out;
  const sim::Market& market = impl_->market;
  Contract want;
  want.symbol = hobkit::text::upper(symbol);
  want.secType = market.futureRoot(want.symbol) ? "FOP" : "OPT";
  want.lastTradeDateOrContractMonth = expiration;
  for (const auto& option : market.matches(want)) {
    const double oi = market.quote(option).openInterest;
    out.push_back(OptionOpenInterest{option.strike, option.right, std::isfinite(oi) ? static_cast<long long>(oi) : 0});
  }
  return out;
}

}  // namespace ib
