/*
 * Keeps the table of live quotes and the host state built on it. A typed symbol or row reference
 * becomes a contract, from memory when possible and from the broker otherwise; the contract gets a
 * subscription, a record in the table and a row in the displayed list. Market events then find
 * their records through the table's ticker index. The table's indexes and the row map must change
 * together with the entries they point at, so changes go through the methods here. The rest
 * answers pricing questions about a contract, such as multiplier and price grid, and holds the
 * console variables.
 */
#include "quorvex/host/state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/levels.hpp"

namespace quorvex::host {

namespace log = hobkit::log;

// ---------------------------------------------------------------- QuoteTable

ITickerPtr QuoteTable::get(std::string_view key) const {
  auto it = index_.find(key);
  // A null result means either that the key is missing or that its entry holds an empty record;
  // contains() tells the two apart.
  return it == index_.end() ? nullptr : it->second.entry->second;
}

ITickerPtr QuoteTable::getAnyClass(std::string_view key) const {
  if (auto record = get(key)) return record;
  // An option key ends in the right and the strike in thousandths (at least eight digits):
  // only the records of that right and strike are keyed again.
  const std::size_t digits = key.size() - key.find_last_not_of("0123456789") - 1;
  // For "/ES260417C05000000" digits is 8 and the character before them is 'C'. A key made only of
  // digits makes find_last_not_of give npos, the unsigned arithmetic wraps, and digits equals
  // key.size(); the second test rejects that before the index in the third could run off the
  // front.
  if (digits < 8 || digits >= key.size() || (key[key.size() - digits - 1] != 'C' && key[key.size() - digits - 1] != 'P'))
    return nullptr;
  const char right = key[key.size() - digits - 1];
  long long milli = 0;
  const auto tail = key.substr(key.size() - digits);
  // "05000000" reads as 5000000, a strike of 5000. A run of digits too long for long long ends the
  // search here.
  if (std::from_chars(tail.data(), tail.data() + tail.size(), milli).ec != std::errc{}) return nullptr;
  for (const auto& [k, record] : entries_) {
    if (!record || !record->ticker) continue;
    const ib::Contract& c = record->contract();
    // The strike is rounded after scaling because a decimal strike times 1000 can land just off
    // the whole number as a double.
    if (!(c.isOption() || c.isFuturesOption()) || c.right.empty() || c.right[0] != right ||
        std::llround(c.strike * 1000.0) != milli)
      continue;
    if (standardClassKey(c) == key) return record;
  }
  return nullptr;
}

ITicker& QuoteTable::at(std::string_view key) const {
  auto it = index_.find(key);
  // An entry with an empty record throws just as a missing key does, so the returned reference
  // always has a record behind it.
  if (it == index_.end() || !it->second.entry->second)
    throw std::out_of_range(fmt::format("no live quote for key '{}'", key));
  return *it->second.entry->second;
}

// Files the slot under its record's current ticker and, for a spread, under its place in the
// table. The slot keeps the raw ticker pointer it was filed under, which is what unindexRecord()
// later searches by. Call it only on a slot that is not indexed, or byTicker_ gains a second entry
// for it.
void QuoteTable::indexRecord(Slot& slot) {
  const ITickerPtr& record = slot.entry->second;
  slot.ticker = record ? record->ticker.get() : nullptr;
  if (slot.ticker) byTicker_.emplace(slot.ticker, &slot);
  if (record && record->contract().isBag()) spreads_.emplace(slot.order, &slot);
}

// Works from the pointer and order saved in the slot, not from the record. It must run before
// indexRecord() overwrites slot.ticker, or the old index entry could no longer be found.
void QuoteTable::unindexRecord(Slot& slot) {
  if (slot.ticker) {
    // Two keys may share one ticker, so only the pair that points at this very slot is removed.
    auto [first, last] = byTicker_.equal_range(slot.ticker);
    for (auto it = first; it != last; ++it)
      if (it->second == &slot) {
        byTicker_.erase(it);
        // The erased iterator cannot be advanced, so the loop has to stop here.
        break;
      }
  }
  slot.ticker = nullptr;
  // Does nothing for a slot that is not a spread.
  spreads_.erase(slot.order);
}

void QuoteTable::insert(std::string key, ITickerPtr record) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    // The list node and the order number are reused, which is how a replaced record keeps its
    // place. Only the ticker and spread indexes are redone.
    unindexRecord(it->second);
    it->second.entry->second = std::move(record);
    indexRecord(it->second);
    return;
  }
  // The key is copied here because the next line moves it into the index.
  entries_.emplace_back(key, std::move(record));
  // Order numbers only grow and entries are only appended, so ascending order numbers are table
  // order.
  auto [slot, added] = index_.emplace(std::move(key), Slot{std::prev(entries_.end()), nextOrder_++});
  indexRecord(slot->second);
}

bool QuoteTable::erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // The slot goes last, since it holds the list iterator the line before needs. The key is not
  // read after the lookup, so a view of the entry's own key may be passed in.
  unindexRecord(it->second);
  entries_.erase(it->second.entry);
  index_.erase(it);
  return true;
}

// nextOrder_ runs on after a clear; order numbers are only compared with each other, so gaps do no
// harm.
void QuoteTable::clear() {
  spreads_.clear();
  byTicker_.clear();
  index_.clear();
  entries_.clear();
}

void QuoteTable::replaceTicker(std::string_view key, ib::TickerPtr ticker) {
  auto it = index_.find(key);
  if (it == index_.end() || !it->second.entry->second || !ticker) return;
  // The record object stays the same and only its ticker changes, so everyone who shares the
  // record sees the new one. The slot leaves the index under the old ticker first and returns
  // under the new one.
  unindexRecord(it->second);
  it->second.entry->second->ticker = std::move(ticker);
  indexRecord(it->second);
}

std::vector<const QuoteTable::Entry*> QuoteTable::ticked(const std::vector<ib::TickerPtr>& tickers) const {
  std::vector<const Slot*> found;
  for (const auto& t : tickers) {
    if (!t) continue;
    auto [first, last] = byTicker_.equal_range(t.get());
    for (auto it = first; it != last; ++it) found.push_back(it->second);
  }
  // Table order, each entry once (an event may name a ticker twice; two keys may share one).
  if (found.size() > 1) {
    // With slots of order 0 and 3 found as 3, 0, 3, sorting gives 0, 3, 3 and unique leaves 0, 3.
    // Sorting is what puts repeats side by side, as unique needs.
    std::sort(found.begin(), found.end(), [](const Slot* a, const Slot* b) { return a->order < b->order; });
    found.erase(std::unique(found.begin(), found.end()), found.end());
  }
  std::vector<const Entry*> out;
  out.reserve(found.size());
  // The pointers lead into the list's nodes and stay good until that entry is erased or the table
  // cleared.
  for (const Slot* slot : found) out.push_back(&*slot->entry);
  return out;
}

std::vector<const QuoteTable::Entry*> QuoteTable::spreads() const {
  std::vector<const Entry*> out;
  out.reserve(spreads_.size());
  // The map is keyed by order number, so walking it gives table order without a sort.
  for (const auto& [order, slot] : spreads_) out.push_back(&*slot->entry);
  return out;
}

std::vector<std::string> QuoteTable::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::vector<ITickerPtr> QuoteTable::values() const {
  std::vector<ITickerPtr> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

// ---------------------------------------------------------------- State

namespace {

// Point values of futures (and their options) by root symbol.
struct PointValue {
  std::string_view symbol;
  double value;
};
constexpr PointValue kPointValues[] = {
    {"ES", 50},  {"MES", 5},  {"NQ", 20},   {"MNQ", 2},  {"RTY", 50},  {"M2K", 5},   {"YM", 5},
    {"MYM", 0.5}, {"EMD", 100}, {"CL", 1000}, {"MCL", 100}, {"NG", 10000}, {"GC", 100}, {"MGC", 10},
    {"SI", 5000}, {"HG", 25000}, {"ZB", 1000}, {"ZN", 1000}, {"ZF", 1000}, {"ZT", 2000},
};

// Reads ":12" as 12. A lone ":", trailing text as in ":1x", a sign as in ":-1" and a number too
// large for size_t all give nothing.
std::optional<std::size_t> rowNumber(std::string_view text) {
  if (text.size() < 2 || text.front() != ':') return std::nullopt;
  auto digits = text.substr(1);
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string trimmedUpper(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return upper(s.substr(b, e - b + 1));
}

}  // namespace

// Members are set up in the order the header declares them: clock comes before the scheduler that
// uses it, and the scheduler copies ex before ex_ takes it by move, which is why tasks_ reads ex_.
// The order manager's callback holds `this`, which fits a State that can be neither copied nor
// moved.
State::State(boost::asio::any_io_executor ex, ib::BrokerClient& broker, Cache& c, int id, Clock clk)
    : ib(broker), cache(c), clientId(id), clock(std::move(clk)),
      ordermgr(broker, c, id, [this](const ib::Contract& contract) { return multiplier(contract); }),
      scheduler(ex, clock), whenruleRuntime(std::make_unique<dealwire::whenrule_runtime::MemoryWhenRuleRuntime>()),
      ex_(std::move(ex)), tasks_(std::make_unique<HostTasks>(ex_, clock)),
      ruleWatcher_(std::make_unique<RuleWatcher>(*this)) {
  // The toolbar style this client chose last time (tintset writes it).
  try {
    auto stored = cache.get({"colors", fmt::format("client-{}", clientId)});
    // Each level is checked for its type, so an entry of another shape leaves the style empty
    // instead of failing the start.
    if (stored.is_object() && stored.contains("colors") && stored["colors"].is_object() &&
        stored["colors"].contains("toolbar") && stored["colors"]["toolbar"].is_string())
      toolbarStyle_ = stored["colors"]["toolbar"].get<std::string>();
  } catch (const CacheError& e) {
    log::warning("Toolbar colours not restored: {}", e.what());
  }
  connectBrokerEvents();
  // A broker already connected raises no connected event for this state: learn the account now.
  if (ib.isConnected()) learnAccountId();
  refreshAccount();
}

void State::remember(const ib::Contract& c) {
  // Id 0 is shared by spreads and unqualified contracts, so storing it would let them overwrite
  // one another.
  if (c.conId != 0) conIdMemo[c.conId] = c;
}

// Answers what it can from memory and sends the rest to the broker in one request. askAt[j] is the
// place in the result of the j-th contract asked: if only contracts 0 and 2 need asking, askAt is
// {0, 2} and the second answer goes to out[2].
boost::asio::awaitable<std::vector<std::optional<ib::Contract>>> State::qualify(std::vector<ib::Contract> contracts,
                                                                               bool overwrite, bool quiet) {
  std::vector<std::optional<ib::Contract>> out(contracts.size());
  std::vector<ib::Contract> ask;
  std::vector<std::size_t> askAt;

  for (std::size_t i = 0; i < contracts.size(); ++i) {
    const auto& c = contracts[i];
    if (!overwrite) {
      // A contract id alone: the memo knows it when it was seen before.
      if (c.conId != 0 && c.symbol.empty()) {
        // An id the memo does not hold goes on to the broker.
        if (auto it = conIdMemo.find(c.conId); it != conIdMemo.end()) {
          out[i] = it->second;
          continue;
        }
      } else if (c.conId != 0 && !c.secType.empty()) {
        // Already qualified.
        remember(c);
        out[i] = c;
        continue;
      } else if (auto it = qualified_.find(c); it != qualified_.end()) {
        // qualified_ is keyed by the contract as it was asked for, not as the broker completed it.
        out[i] = it->second;
        continue;
      }
    }
    ask.push_back(c);
    askAt.push_back(i);
  }

  if (!ask.empty()) {
    std::vector<ib::Contract> got;
    if (quiet)
      got = co_await ib.qualifyContractsQuietAsync(ask);
    else
      got = co_await ib.qualifyContractsAsync(ask);
    // Places beyond a shorter answer stay absent. A contract that did not qualify is not
    // remembered, so the next call asks the broker again.
    for (std::size_t j = 0; j < askAt.size() && j < got.size(); ++j) {
      const auto& q = got[j];
      if (q.conId != 0) {
        remember(q);
        qualified_[ask[j]] = q;
        out[askAt[j]] = q;
      } else if (q.isBag() && !q.comboLegs.empty()) {
        out[askAt[j]] = q;  // spreads carry no id of their own
      }
    }
  }
  co_return out;
}

ITickerPtr State::addQuoteFromContract(const ib::Contract& contract) {
  if (contract.conId == 0 && contract.symbol.empty())
    throw std::invalid_argument("cannot quote a contract that has neither id nor symbol");
  // The key is looked up before the broker is asked, so quoting a contract twice makes no second
  // subscription.
  auto key = lookupKey(contract);
  if (auto existing = quoteState.get(key)) return existing;

  auto ticker = ib.reqMktData(contract);
  // Thrown before anything is stored, so a failed subscription leaves no trace in the table, the
  // memo or the displayed list.
  if (!ticker) throw std::runtime_error(fmt::format("[{}] the broker gave no ticker", key));
  auto record = std::make_shared<ITicker>(std::move(ticker), clock.now());
  remember(contract);
  linkSpreadLegs(contract, record);
  quoteState.insert(key, record);
  // A quote removed and added again before the list was brought in line keeps its row.
  if (auto row = positionalRows_.find(key); row != positionalRows_.end()) {
    // The old row still holds the removed record; it takes the new one, so ":N" keeps naming the
    // same quote.
    positional_[row->second].record = record;
  } else {
    positionalRows_.emplace(key, positional_.size());
    positional_.push_back({key, record});
  }
  return record;
}

void State::linkSpreadLegs(const ib::Contract& contract, const ITickerPtr& record) {
  auto liveById = [&](std::int64_t conId) -> ITickerPtr {
    // Id 0 matches nothing, otherwise a leg without an id could be tied to some quoted spread.
    for (const auto& [k, rec] : quoteState)
      if (rec && conId != 0 && rec->contract().conId == conId) return rec;
    return nullptr;
  };
  if (contract.isBag()) {
    // A spread: its legs in order, each with its live quote when there is one.
    for (const auto& leg : contract.comboLegs) {
      // A leg sold with ratio 2 is stored as -2; any action other than "SELL" counts as positive.
      const int ratio = leg.action == "SELL" ? -leg.ratio : leg.ratio;
      auto legRecord = liveById(leg.conId);
      // The place is added even when the leg has no live quote. The places must line up with
      // comboLegs, because a leg quoted later is matched by index.
      record->legs.emplace_back(ratio, legRecord);
      if (legRecord) legRecord->bags.push_back(contract);
    }
    return;
  }
  if (contract.conId == 0) return;
  // A leg quoted after its spread: it fills the spread's empty leg places that name it.
  for (const QuoteTable::Entry* spread : quoteState.spreads()) {
    const ITickerPtr& rec = spread->second;
    const auto& combo = rec->contract().comboLegs;
    bool linked = false;
    for (std::size_t i = 0; i < combo.size() && i < rec->legs.size(); ++i)
      if (combo[i].conId == contract.conId && rec->legs[i].second.expired()) {
        rec->legs[i].second = record;
        linked = true;
      }
    // Done once per spread, even when several of its legs name this contract.
    if (linked) record->bags.push_back(rec->contract());
  }
}

void State::marketStep(const std::vector<ib::TickerPtr>& tickers) {
  // These are pointers into the table, so nothing called in the two loops may erase a quote.
  const auto ticked = quoteState.ticked(tickers);
  quotesVisited_ += ticked.size();
  for (const QuoteTable::Entry* e : ticked) e->second->update();
  // A second pass, so that every quote of the step is up to date before the first breach check
  // runs.
  for (const QuoteTable::Entry* e : ticked) checkLevelBreaches(e->first, *e->second);
}

boost::asio::awaitable<std::vector<std::optional<ib::Contract>>> State::addQuotes(std::vector<std::string> symbols) {
  std::vector<std::optional<ib::Contract>> out(symbols.size());
  std::vector<ib::Contract> wanted;
  std::vector<std::size_t> wantedAt;
  // A symbol typed several times is qualified once (an unknown one is one warning of the
  // broker's, however often it was typed); its repeats take the first one's answer.
  std::unordered_map<std::string_view, std::size_t> firstAt;
  std::vector<std::pair<std::size_t, std::size_t>> repeats;  // (index, index of its first)

  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto& sym = symbols[i];
    if (auto [first, fresh] = firstAt.try_emplace(sym, i); !fresh) {
      repeats.emplace_back(i, first->second);
      continue;
    }
    if (!sym.empty() && sym.front() == ':') {
      auto resolved = quoteResolve(sym);
      if (resolved.second) {
        // The row may show a quote removed since the list was last brought in line: it
        // becomes live again (a live one keeps its record).
        addQuoteFromContract(*resolved.second);
        out[i] = resolved.second;
      } else
        log::debug("[{}] No quote at this row", sym);
      continue;
    }
    try {
      wanted.push_back(contractForName(sym));
      wantedAt.push_back(i);
    } catch (const std::exception& e) {  // one unreadable symbol does not stop the others
      log::debug("[{}] Not a symbol: {}", sym, e.what());
    }
  }

  if (!wanted.empty()) {
    auto got = co_await qualify(std::move(wanted));
    for (std::size_t j = 0; j < wantedAt.size(); ++j) {
      const auto& sym = symbols[wantedAt[j]];
      // Needs no bounds check: qualify() gives exactly one entry for each contract passed in.
      const auto& q = got[j];
      if (!q || (q->conId == 0 && !q->isBag())) {
        log::debug("[{}] Contract not found", sym);
        continue;
      }
      addQuoteFromContract(*q);
      out[wantedAt[j]] = *q;
    }
  }
  // Comes last because a first occurrence may get its answer only after the broker replied. For
  // AAPL, MSFT, AAPL the repeat is (2, 0), and out[2] copies out[0].
  for (const auto& [i, first] : repeats) out[i] = out[first];
  co_return out;
}

Resolved State::quoteResolve(std::string_view text) const {
  auto row = rowNumber(text);
  // Rows are numbered from 0, so with three rows ":3" is already out of range.
  if (!row || *row >= positional_.size()) return {std::nullopt, std::nullopt};
  const auto& r = positional_[*row];
  if (!r.record) return {std::nullopt, std::nullopt};
  const auto& c = r.record->contract();
  std::string symbol;
  for (char ch : c.localSymbol)
    if (ch != ' ') symbol.push_back(ch);
  // Also reached when the local symbol is nothing but blanks.
  if (symbol.empty()) symbol = r.key;
  return {symbol, c};
}

boost::asio::awaitable<Resolved> State::resolveQuote(std::string text) { return resolve(std::move(text), false); }

boost::asio::awaitable<Resolved> State::positionalQuoteRepopulate(std::string text) {
  return resolve(std::move(text), true);
}

// Tries the cheapest source first: the displayed row, the quote key, a live contract id, and only
// then the broker. The text is taken by value because the coroutine may outlive the caller's
// string.
boost::asio::awaitable<Resolved> State::resolve(std::string text, bool makeLive) {
  if (!text.empty() && text.front() == ':') co_return quoteResolve(text);

  auto sym = trimmedUpper(text);
  if (auto rec = quoteState.get(sym)) co_return Resolved{sym, rec->contract()};

  if (allDigits(sym)) {
    // A contract id: a live quote of that contract answers without asking the broker.
    std::int64_t id = 0;
    std::from_chars(sym.data(), sym.data() + sym.size(), id);
    for (const auto& entry : quoteState)
      if (entry.second && entry.second->contract().conId == id)
        co_return Resolved{entry.first, entry.second->contract()};
  }

  ib::Contract contract;
  try {
    contract = contractForName(sym);
  } catch (const std::exception&) {
    co_return Resolved{sym, std::nullopt};
  }
  // (the list is built first: g++ 12 cannot compile a braced list inside co_await)
  std::vector<ib::Contract> one;
  one.push_back(std::move(contract));
  auto got = co_await qualify(std::move(one));
  if (got.empty() || !got[0] || (got[0]->conId == 0 && !got[0]->isBag())) co_return Resolved{sym, std::nullopt};
  if (makeLive) addQuoteFromContract(*got[0]);
  // addQuoteFromContract() files quotes under the same lookupKey(), so the name returned is the
  // key the quote has or would have in the table.
  co_return Resolved{lookupKey(*got[0]), *got[0]};
}

// Rebuilds the rows from the table, which renumbers them: with A, B, C shown and B erased, C moves
// from ":2" to ":1". It also drops the list's hold on the records of removed quotes.
void State::complyITickersSharedState() {
  positional_.clear();
  positionalRows_.clear();
  positional_.reserve(quoteState.size());
  for (const auto& [key, rec] : quoteState)
    if (rec) {
      positionalRows_.emplace(key, positional_.size());
      positional_.push_back({key, rec});
    }
}

bool State::quoteExists(const ib::Contract& contract) const { return quoteState.contains(lookupKey(contract)); }

std::optional<std::pair<double, double>> State::currentQuote(std::string_view key) const {
  auto rec = quoteState.get(key);
  if (!rec) return std::nullopt;
  return std::pair{rec->bid(), rec->ask()};
}

int State::decimals(const ib::Contract& contract) const { return contract.isCash() ? 5 : 2; }

// The contract is taken by reference across a suspension, so the caller must keep it alive until
// the result is in.
boost::asio::awaitable<ib::PriceGrid> State::priceGrid(const ib::Contract& contract, std::string who) {
  // Two decimals give a step of 0.01, five give 0.00001.
  const double step = std::pow(10.0, -decimals(contract));
  if (contract.conId == 0) co_return ib::PriceGrid::uniform(step);
  try {
    auto details = co_await ib.reqContractDetailsAsync(contract);
    // Several matches are treated like none, since it would be unclear whose price steps apply. A
    // market rule is preferred to the plain minimum tick.
    if (details.size() == 1) {
      if (!details[0].marketRule.empty()) co_return ib::PriceGrid(details[0].marketRule);
      if (details[0].minTick > 0) co_return ib::PriceGrid::uniform(details[0].minTick);
    }
  } catch (const ib::BrokerError& e) {
    log::warning("{}: price step unknown ({}); prices go to {}", who, e.what(), hobkit::pytext::repr(step));
  }
  co_return ib::PriceGrid::uniform(step);
}

double State::multiplier(const ib::Contract& contract) const {
  if (!contract.multiplier.empty()) {
    try {
      std::size_t used = 0;
      double m = std::stod(contract.multiplier, &used);
      // The whole text must be a number above 0: "50" is taken, while "50x", "0" and "-5" fall
      // through to the multiplier by kind.
      if (used == contract.multiplier.size() && m > 0) return m;
    } catch (const std::exception&) {
      // not a number: fall through to the kind's multiplier
    }
  }
  if (contract.isFuture() || contract.isFuturesOption()) {
    auto sym = upper(contract.symbol);
    for (const auto& pv : kPointValues)
      if (pv.symbol == sym) return pv.value;
    // A root symbol missing from kPointValues counts as 1.
    return 1;
  }
  if (contract.isOption() || contract.isWarrant()) return 100;
  if (contract.isBag()) {
    // A spread takes the multiplier of its first leg found in conIdMemo, so one made of remembered
    // ES futures without a multiplier of their own gives 50. With no leg remembered it gives 1.
    for (const auto& leg : contract.comboLegs)
      if (auto it = conIdMemo.find(leg.conId); it != conIdMemo.end()) return multiplier(it->second);
  }
  return 1;
}

std::string State::nameForContract(const ib::Contract& contract) const { return host::nameForContract(contract); }

bool State::updateGlobalStateVariable(const std::string& key, const Value& value) {
  if (key.empty()) {
    log::error("No variable name given");
    return false;
  }
  bool removing = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
  if (removing) {
    // Removing a variable that is not set changes nothing and so reports false, as does setting
    // one to the value it already has.
    if (!globals_.contains(key)) return false;
    globals_.erase(key);
    return true;
  }
  if (globals_.contains(key) && globals_[key] == value) return false;
  globals_[key] = value;
  return true;
}

// Changes only the style held in memory; the cache entry read at start is not written here.
void State::updateToolbarStyle(const std::string& style) { toolbarStyle_ = style; }

}  // namespace quorvex::host
