#pragma once
// State: the host's live state that commands read and change.
//
// The quote table (quote key -> live quote record, in insertion order), the displayed quote
// list that positional references (":N") name, contract qualification with its memo, the
// console variables and the toolbar style, and the clock. Everything runs on the host's one
// event loop; State takes no locks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "dealwire/whenrule_runtime.hpp"
#include "hobkit/value.hpp"
#include "ib/broker_client.hpp"
#include "ib/records.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/calc.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/leave.hpp"
#include "quorvex/host/orderlang.hpp"
#include "quorvex/host/ordermgr.hpp"
#include "quorvex/host/prompts.hpp"
#include "quorvex/host/rules.hpp"
#include "quorvex/host/scheduler.hpp"
#include "quorvex/host/tasks.hpp"

namespace quorvex::host {

using hobkit::Value;

// Quote key -> live quote record, iterated in insertion order. Replacing the record of an
// existing key keeps its place; erasing leaves the others where they are.
//
// Beside the key it indexes each record by its broker ticker, so that a market event of the
// broker (which names the tickers that changed) reaches the quotes concerned without a walk
// over the whole table, and keeps the live spreads apart, so that a new leg finds the spreads
// that hold it among them alone. A record's ticker is therefore changed only through
// replaceTicker().
class QuoteTable {
 public:
  using Entry = std::pair<const std::string, ITickerPtr>;
  using List = std::list<Entry>;
  using iterator = List::iterator;
  using const_iterator = List::const_iterator;

  QuoteTable() = default;
  // The indexes point into the table: it is neither copied nor moved.
  QuoteTable(const QuoteTable&) = delete;
  QuoteTable& operator=(const QuoteTable&) = delete;

  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  // The record, or nullptr when the key is missing.
  ITickerPtr get(std::string_view key) const;
  // The live quote of an option or futures option by its standard-class key (standardClassKey),
  // whatever trading class it has: the record under that very key when there is one, else the
  // first in table order whose contract has that standard-class key ("/ES260417C05000000" finds
  // "/ES260417C05000000-EW3", "SPX260417C05000000" finds "SPXW260417C05000000"); nullptr when
  // no record has.
  ITickerPtr getAnyClass(std::string_view key) const;
  // The record; throws std::out_of_range naming the key when it is missing.
  ITicker& at(std::string_view key) const;
  // Adds or replaces.
  void insert(std::string key, ITickerPtr record);
  // True when the key was there.
  bool erase(std::string_view key);
  void clear();

  // The record of `key` takes the broker's ticker `ticker` (a subscription made again after a
  // reconnection); nothing happens for a missing key or an empty record.
  void replaceTicker(std::string_view key, ib::TickerPtr ticker);

  // The entries whose record holds one of `tickers` as its broker ticker, each entry once, in
  // table order: the quotes a market event naming those tickers concerns. Costs what the
  // tickers and the entries found cost, whatever the size of the table.
  std::vector<const Entry*> ticked(const std::vector<ib::TickerPtr>& tickers) const;

  // The entries whose record quotes a spread, in table order.
  std::vector<const Entry*> spreads() const;

  // Copies, in table order.
  std::vector<std::string> keys() const;
  std::vector<ITickerPtr> values() const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // What the table knows of one key: its entry, its place in the table's order, and the ticker
  // it is indexed under (that of its record when indexed; null for an empty record).
  struct Slot {
    iterator entry;
    std::uint64_t order = 0;
    const ib::BrokerTicker* ticker = nullptr;
  };
  void indexRecord(Slot& slot);
  void unindexRecord(Slot& slot);

  List entries_;
  std::uint64_t nextOrder_ = 0;
  // Slots are nodes of the map: the other indexes keep pointers to them.
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> index_;
  std::unordered_multimap<const ib::BrokerTicker*, const Slot*> byTicker_;
  // The spreads' slots by their place in the table's order.
  std::map<std::uint64_t, const Slot*> spreads_;
};

// (symbol, contract): what a quote resolution gives; both absent when nothing matched.
using Resolved = std::pair<std::optional<std::string>, std::optional<ib::Contract>>;

// A position that matches a pattern (State::contractsForPosition): its contract, the signed
// quantity to close (the position's sign) and an estimated market price.
struct PositionMatch {
  ib::Contract contract;
  double qty = 0.0;
  double price = ib::NaN;
};

// Changes asked of an open order, in the order given: "lmtPrice", "stop" (the trigger price,
// auxPrice), "totalQuantity", each an exact decimal.
using OrderChanges = std::vector<std::pair<std::string, hobkit::pytext::Decimal>>;

// A closing suggestion for a position (State::orderPriceForContract): one limit price, or a
// list of (size, price) pieces. Sizes are positive; a price is negative for a sale (money
// comes in: closing a long position) and positive for a purchase (closing a short one).
using ClosePrice = std::variant<double, std::vector<std::pair<double, double>>>;

// One row of the displayed quote list.
struct QuoteRow {
  std::string key;
  ITickerPtr record;
};

// What the scale-in routine's first order came to, for the command that started the routine.
struct ScaleInStart {
  bool decided = false;       // the first order was sent, or the routine ended without one
  std::int64_t orderId = 0;   // the first order; 0 when none was sent
  std::optional<std::string> refusal;  // the broker's reason when it refused that order at once
};

// A reconnection under way after a dropped broker connection (reconnect.cpp).
struct Reconnection;

class State {
 public:
  State(boost::asio::any_io_executor ex, ib::BrokerClient& ib, Cache& cache, int clientId, Clock clock);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  boost::asio::any_io_executor get_executor() const { return ex_; }

  ib::BrokerClient& ib;
  Cache& cache;
  // This console's broker client id.
  int clientId;
  // The account orders and profit requests go to: the first account the broker manages, learned
  // when the state starts on a connected broker and again on every (re)connection; "" until then.
  std::string accountId;
  // Takes the account id from the broker's managed accounts; keeps the one it has when the
  // broker names none or cannot answer.
  void learnAccountId();
  Clock clock;
  // The console's data directory (its --data-dir): the cache and the files commands write.
  std::filesystem::path dataDir;

  // Quote key -> live quote record.
  QuoteTable quoteState;
  // Contracts the host has qualified or quoted, by contract id.
  std::unordered_map<std::int64_t, ib::Contract> conIdMemo;

  // ---- quotes

  // Resolves each symbol (typed forms of contractForName, or ":N" rows), qualifies them in one
  // request and starts a live quote for each one found. One entry per symbol, in order: the
  // contract now quoted (also when it was quoted already), or absent when it did not resolve.
  boost::asio::awaitable<std::vector<std::optional<ib::Contract>>> addQuotes(std::vector<std::string> symbols);

  // Starts the live quote of a contract under lookupKey(contract) and returns its record; a
  // contract already quoted keeps its record and subscription. Throws std::invalid_argument for
  // a contract with neither id nor symbol.
  ITickerPtr addQuoteFromContract(const ib::Contract& contract);

  // ":N": row N (from 0) of the displayed quote list: (the row's symbol, its contract). The
  // symbol is the contract's local symbol without blanks (the quote key when there is none).
  // Anything else, or a row that does not exist: both absent.
  Resolved quoteResolve(std::string_view text) const;

  // ":N" as quoteResolve; a quote key of the table as that quote; a contract id of a live quote
  // as that quote; otherwise the text's contract as the broker qualifies it, which is not made
  // live. Gives (the quote key, or the text upper-cased when nothing resolved; the contract or
  // absent).
  boost::asio::awaitable<Resolved> resolveQuote(std::string text);

  // resolveQuote, and a contract that had to be qualified is made live.
  boost::asio::awaitable<Resolved> positionalQuoteRepopulate(std::string text);

  // The displayed quote list, whose rows ":N" names. Quotes added since the last call are
  // appended; quotes removed stay in it until complyITickersSharedState().
  const std::vector<QuoteRow>& quotesPositional() const { return positional_; }

  // One market step of the broker (its pendingTickers event, which names the tickers that
  // changed): brings the running statistics of the live quotes holding those tickers up to date
  // (ITicker::update), each quote once and in table order, then checks their level-breach
  // hierarchies (checkLevelBreaches). Quotes the event does not name are not visited, so a step
  // costs what its tickers cost, whatever the number of live quotes.
  void marketStep(const std::vector<ib::TickerPtr>& tickers);
  // How many live quotes the market steps have visited so far, a quote counting once a step.
  std::uint64_t quotesVisited() const { return quotesVisited_; }

  // Brings the displayed quote list in line with the quote table after removals.
  void complyITickersSharedState();

  bool quoteExists(const ib::Contract& contract) const;
  // (bid, ask) of a live quote; absent when the key is not quoted.
  std::optional<std::pair<double, double>> currentQuote(std::string_view key) const;

  // ---- contracts

  // One entry per contract, in order: the qualified contract (nonzero conId), or absent when
  // the broker found no single match. A spread comes back as the broker gives it (conId 0).
  // Results are remembered; `overwrite` asks the broker again. Broker errors pass through.
  // `quiet`: the broker logs no line for each contract it cannot qualify (the caller reports
  // them together).
  boost::asio::awaitable<std::vector<std::optional<ib::Contract>>> qualify(std::vector<ib::Contract> contracts,
                                                                          bool overwrite = false, bool quiet = false);
  template <typename... Cs>
    requires(sizeof...(Cs) > 0 && (std::same_as<std::remove_cvref_t<Cs>, ib::Contract> && ...))
  boost::asio::awaitable<std::vector<std::optional<ib::Contract>>> qualify(Cs&&... contracts) {
    return qualify(std::vector<ib::Contract>{std::forward<Cs>(contracts)...}, false);
  }

  // Price decimals of a contract (2; 5 for currency pairs).
  int decimals(const ib::Contract& contract) const;
  // The contract's price grid, as the broker gives it in the contract's details (its market
  // rule: bands of price and their increments; a rule without bands is the grid of its minimum
  // tick), else one unit of its last decimal (0.01) for every price. A broker error is logged
  // as a warning that begins with `who`. Every order price goes on it through onGrid
  // (orderlang.hpp).
  boost::asio::awaitable<ib::PriceGrid> priceGrid(const ib::Contract& contract, std::string who);
  // Contract multiplier: the contract's own when given, else by kind (100 for options, the
  // futures' point value for futures and their options, 1 otherwise).
  double multiplier(const ib::Contract& contract) const;
  // The display name (the function nameForContract).
  std::string nameForContract(const ib::Contract& contract) const;

  // ---- orders

  // The Order Lang parser of `buy` and `scale`.
  OrderLang requestlang;

  // A copy of `order` with the changes applied, or absent when nothing changes (every change
  // equals the order's current value) or the changes cannot be made (an unknown key, a price
  // the order's type does not carry (a limit order's stop, a stop order's limit, any price of a
  // market order), a price or quantity of 0 or less, a quantity below what has filled, a price
  // that is not finite once rounded); either way one error line says why ("[AAPL] Order 7 not
  // modified: ..."), naming each number as given (Decimal::str). Limit and stop prices go on the
  // contract's price grid on the side that does not pass them (onGrid), with an info line for
  // one that moves.
  boost::asio::awaitable<std::optional<ib::Order>> safeModify(const ib::Contract& contract, const ib::Order& order,
                                                              OrderChanges changes);
  // What safeModify makes of the changes, said nowhere: the changed copy, or absent and the line
  // it would say why ("[AAPL] Order 7 not modified: ..."), and the prices that would move onto
  // the grid. A command checks a change against an order with it before anything is sent.
  struct MovedPrice {
    std::string what, word;
    hobkit::pytext::Decimal sent;
  };
  struct ModifyJudgement {
    std::optional<ib::Order> changed;
    std::string refusal;
    std::vector<MovedPrice> moved;
  };
  boost::asio::awaitable<ModifyJudgement> judgeModify(const ib::Contract& contract, const ib::Order& order,
                                                      OrderChanges changes);

  // Sends `changed`, a changed copy of the open order of `trade`, under its own order id, and
  // reads the broker's answer. A broker refuses a change while it takes it: it reports an error
  // for the order id and adds a line with the error code to the trade's log, and the order keeps
  // the terms it had (a working order goes on working at its old price). `refused` holds the
  // refusal ("Error 201: Insufficient buying power"), absent when the change was taken; `trade`
  // is the broker's record of the order as it now is.
  struct ChangeAnswer {
    ib::TradePtr trade;
    std::optional<std::string> refused;
  };
  ChangeAnswer placeChange(const ib::Contract& contract, const ib::TradePtr& trade, const ib::Order& changed);

  // The account's positions whose key matches `pattern` (a glob on the quote key and on the
  // local symbol without blanks; "*" is every position), in the broker's order, skipping flat
  // ones. `qty` (absent: the whole position) caps each quantity to close, keeping the sign.
  std::vector<PositionMatch> contractsForPosition(std::string_view pattern, std::optional<double> qty) const;

  // The scale-in routine, not started: places a limit order for `request` on `contract` and
  // steps its price toward the market by `tickLow` (and by `tickHigh` once the limit is past
  // the midpoint), never past the far side of the market, every `scaleInStep` until the
  // quantity fills, the order ends elsewhere or the task is stopped (which cancels the working
  // order). Where the broker gives a what-if (ib.whatIfOrder), every step is judged by it first
  // and sent only when the broker would take it; one it would refuse is not sent and holds the
  // order at its last accepted price, said once (a warning with the step, what it takes and what
  // is available, and the price the order stays at), until a step fits. Each step sent goes
  // through placeChange and is logged as taken only when the broker took it; a refused step is
  // said once (a warning with the step, the reason and the price the order stays at), and the
  // order holds at its last accepted price until a step could fit: one the what-if judges it would
  // take, or, from a broker without one, a price not refused on the same basis (the order's terms
  // and fills, the account's fills, no more funds). After the order's n-th refusal nothing is sent
  // for scaleInStep doubled n times, at most scaleInRetryBound, on the state's clock.
  // `start`, when given, learns what the first order came to once the routine has sent it or
  // ended without one; a first order the broker refuses at once is then left to the one who
  // waits on `start` to report (the routine logs it only without `start`).
  boost::asio::awaitable<void> positionActiveLifecycleDoctrine(ib::Contract contract, OrderRequest request,
                                                               double tickLow, double tickHigh,
                                                               std::shared_ptr<ScaleInStart> start = nullptr);
  // The scale-in routine's first order for `request`: a limit order for its quantity at its
  // limit, or else at the near side of `quote` (the bid for a buy, the ask for a sale), on the
  // price grid `grid` (a buy's limit at or below, a sale's at or above), to this console's
  // account.
  ib::Order scaleInFirstOrder(const OrderRequest& request, const ITicker& quote, const ib::PriceGrid& grid) const;
  // Waits for a bid and ask of `quote` above 0, a look every 50 ms (or one pause of the whole
  // bound when that is shorter) up to scaleInQuoteWait; whether they came.
  boost::asio::awaitable<bool> scaleInQuoted(ITickerPtr quote);
  // Pace of the scale-in routine: the time between two looks at its order, how long it waits
  // for the contract's first bid and ask before it gives up, and the bound of its waits after a
  // refusal.
  std::chrono::milliseconds scaleInStep{2000};
  std::chrono::milliseconds scaleInQuoteWait{5000};
  std::chrono::milliseconds scaleInRetryBound{60000};
  // How the routine waits out `scaleInStep` between two looks: a timer on the event loop when
  // unset. A test hands in a wait that ends when it says, so that a look comes exactly where the
  // test moves the market, however slow the machine; it ends by throwing when the task is stopped,
  // as the timer does.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> scaleInPause;

  // ---- account

  // Contract id -> live per-position profit record (ib.reqPnLSingle), as commands subscribed
  // them; the broker keeps each record current. Indexing a missing id with at() throws.
  std::unordered_map<std::int64_t, ib::PnlPtr> pnlSingle;

  // Reloads the day's executions from the broker (ib.fills() gives them afterwards).
  boost::asio::awaitable<void> loadExecutions();

  // The suggested closing order for `position` units of `contract` (signs as ClosePrice says),
  // every price on the contract's price grid `grid`: the closing side of its live quote, and
  // what goes past that side's size at the next price of the grid beyond it; without that side,
  // the mark. A price between two of the grid goes to the one that meets the closing side (a
  // sale's down, a purchase's up).
  ClosePrice orderPriceForContract(const ib::Contract& contract, double position, const ib::PriceGrid& grid) const;
  // The suggested closing order for `qty` units of the spread made of `contracts` (0: the legs'
  // own positions): a mapping {"action", "qty", "legs", "price"} with the price signed as
  // ClosePrice says, each leg priced as orderPriceForContract prices its first unit, on its own
  // price grid (`grids`, one for each contract, in their order). `unitPrices`, when given (one for
  // each contract), are the legs' first units as already priced (a NaN: priced here), so that a
  // spread line tells what its legs' rows said even where the quotes changed in between.
  Value orderPriceForSpread(const std::vector<ib::Contract>& contracts, double qty,
                            const std::vector<ib::PriceGrid>& grids,
                            const std::vector<double>& unitPrices = {}) const;

  // The account summary, tag -> value, and the account values, tag -> number (NaN while not
  // known), both from the broker's account values. The host keeps them current (refreshAccount
  // on every fill and market step); tests may set them directly.
  Value summary = Value::object();
  Value accountStatus = Value::object();
  void refreshAccount();

  // This console's position groups, from its own fills (see ordermgr.hpp).
  OrderMgr ordermgr;

  // Contract id -> quote key, for every live quote whose contract has an id.
  std::unordered_map<std::int64_t, std::string> contractIdsToQuoteKeysMappings() const;

  // ---- prompts

  // Asks the questions through the asker the console (or a test) installed; without one,
  // logs that nothing can be asked here and answers nothing (as if the user left).
  boost::asio::awaitable<Answers> qask(std::vector<Question> questions);
  void setAsker(Asker asker) { asker_ = std::move(asker); }
  // Whether anyone can be asked: false for piped input and -c lines, where qask answers nothing
  // without a user having left anything.
  bool canAsk() const { return static_cast<bool>(asker_); }

  // ---- host tasks

  // Starts `work` as a named host task; gives its id.
  std::int64_t task_create(std::string name, boost::asio::awaitable<void> work);
  // The tasks still running, oldest first.
  std::vector<HostTaskInfo> tasks() const;
  // Starts `job` as a named recurring host task (see BGSchedule); gives its record.
  HostTaskInfo task_create(std::string name, RecurringJob job, BGSchedule schedule);
  // Stops a task; false when no task has that id.
  bool task_stop_id(std::int64_t id);
  // The same for an id as typed: the task whose id reads exactly so; false for any other text.
  bool task_stop_id(std::string_view id);

  // Named events the host runs at set times.
  Scheduler scheduler;

  // ---- rules

  // The rule runtime: stored and active predicates (whenrule, the rule template manager).
  std::unique_ptr<dealwire::whenrule_runtime::WhenRuleRuntime> whenruleRuntime;
  // Readies a parsed rule for watching before it is activated: makes its symbol's quote live
  // and compiles its condition. Throws for a symbol that does not resolve or a condition the
  // watcher cannot evaluate.
  boost::asio::awaitable<void> predicateSetup(const dealwire::whenrule_runtime::Predicate& predicate);
  // Evaluates the active rules on every market step and runs their actions.
  RuleWatcher& ruleWatcher() { return *ruleWatcher_; }

  // ---- calculator

  Calculator calc;

  // ---- connection

  // Whether the console is asked to leave, however it was (`reconnect bye`, a signal, a lost
  // output, the host going): a dropped broker connection is then not re-established, and no order
  // goes to the broker (the host's door).
  Leave leave;
  // The wait before each attempt to re-establish a dropped connection.
  std::chrono::milliseconds reconnectPause{1000};

  // ---- console variables and toolbar

  // Sets the console variable `key` to `value`; null or "" removes it. An empty key changes
  // nothing (an error line says so). Returns true when something changed.
  bool updateGlobalStateVariable(const std::string& key, const Value& value);
  // The console variables, name -> value, in the order they were set.
  const Value& globalVariables() const { return globals_; }

  // The toolbar's colour style; read from the cache entry ("colors", "client-<id>") at start.
  void updateToolbarStyle(const std::string& style);
  const std::string& toolbarStyle() const { return toolbarStyle_; }

 private:
  void remember(const ib::Contract& c);
  // Links a newly quoted spread to its legs' live quotes, or a newly quoted leg to the live
  // spreads that hold it (ITicker::legs and ITicker::bags).
  void linkSpreadLegs(const ib::Contract& contract, const ITickerPtr& record);
  boost::asio::awaitable<Resolved> resolve(std::string text, bool makeLive);

  boost::asio::any_io_executor ex_;
  std::vector<QuoteRow> positional_;
  // Quote key -> its row in positional_ (each key has at most one row).
  std::unordered_map<std::string, std::size_t> positionalRows_;
  std::uint64_t quotesVisited_ = 0;
  std::unordered_map<ib::Contract, ib::Contract> qualified_;
  Value globals_ = Value::object();
  std::string toolbarStyle_;
  Asker asker_;
  std::unique_ptr<HostTasks> tasks_;
  std::unique_ptr<RuleWatcher> ruleWatcher_;

  // Re-establishes a dropped broker connection unless the console is exiting.
  void onDisconnected();

  // Keeps the account values and the order manager current from the broker's events.
  void connectBrokerEvents();
  // The broker event connections; releasing them disconnects the handlers. Declared last, so
  // they go first when State is destroyed.
  std::vector<std::shared_ptr<void>> brokerHooks_;
  // The reconnection of a dropped connection; made at the first drop. Declared after the hooks,
  // so it goes first: a reconnect that waits finds it gone and ends.
  std::shared_ptr<Reconnection> reconnection_;
};

}  // namespace quorvex::host
