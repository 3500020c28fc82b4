// fast: buys calls or puts of one underlying, spread over one or more strikes of one
// expiration, for at most a dollar amount, through the host's `buy` command.
//
// The run in two halves:
//   selection  the underlying (":N" rows resolve), its option chain (`chain`), the expiration
//              (from 16:15 US/Eastern the next one counts as current), the underlying's price
//              (a bounded wait), the strikes by mode (single, skip, fraction of the price), their
//              compact option symbols, and their quotes made live (`add`);
//   plan       passes over the strikes while money remains (the first strike takes up to 3
//              contracts a pass, the second up to 2, every other 1), bounded waits for asks and
//              midpoints, then every order at once (`buy` lines run together).
// Every stop before the orders leaves the account untouched.
//
// The line fails at every such stop, when a positive amount buys no contract (answering false,
// with a warning naming the cheapest contract's cost), and when a `buy` line fails. A preview is
// done once reported.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

namespace {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

// The underlying's price: five tries, 0.14 s apart.
constexpr int kPriceTries = 5;
constexpr std::chrono::milliseconds kPricePause{140};
// An option's ask, and its midpoint before placement: 25 turns of 0.075 s at most.
constexpr int kQuoteTurns = 25;
constexpr std::chrono::milliseconds kQuotePause{75};
// Passes of the buying plan. Every pass of a plan that goes on takes at least one contract, so
// only an amount far beyond the options' prices reaches this; the plan then ends unplaced
// instead of holding the console for hours.
constexpr std::size_t kMaxPlanPasses = 10'000;

// Dollars in a message: cents with thousands grouped ("2,000.00"); an amount so large that
// its cents would take dozens of digits (1e308 has 309) in scientific notation.
std::string money(double x, int decimals = 2) {
  return pytext::formatBounded(x, ",." + std::to_string(decimals) + "f");
}

// The strike prices of one expiration as numbers, checked.
std::vector<double> strikeNumbers(const hobkit::Value& list, const std::string& expiration) {
  if (!list.is_array())
    throw std::invalid_argument(fmt::format("the option chain's entry for {} is not a list of strikes", expiration));
  std::vector<double> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    if (!s.is_number())
      throw std::invalid_argument(
          fmt::format("the option chain lists a strike that is not a number for {}: {}", expiration, pytext::str(s)));
    out.push_back(s.get<double>());
  }
  return out;
}

// Python str.replace: every occurrence of `from` in `text` becomes `to`.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The key under which a planned option is quoted for placement: an index option of the SPX
// root trades in the SPXW class. A key that names SPXW already is used as it stands.
std::string placementKey(const std::string& key) {
  if (key.find("SPXW") != std::string::npos) return key;
  return replaceAll(key, "SPX", "SPXW");
}

// The contract multiplier of a live quote as a number; empty or zero counts as 1.
double contractMultiplier(const host::ITicker& quote, const std::string& key) {
  const std::string& text = quote.contract().multiplier;
  if (text.empty()) return 1.0;
  double m = 0.0;
  try {
    m = hobkit::dispatch::detail::parseReal(text);
  } catch (const std::exception&) {
    throw std::invalid_argument(fmt::format("[{}] contract multiplier is not a number: '{}'", key, text));
  }
  return m == 0.0 ? 1.0 : m;
}

// The contracts to try for the strike at `idx`, most first.
std::span<const int> countsFor(std::size_t idx) {
  static constexpr std::array<int, 3> kFirst{3, 2, 1};
  static constexpr std::array<int, 2> kSecond{2, 1};
  static constexpr std::array<int, 1> kOther{1};
  if (idx == 0) return kFirst;
  if (idx == 1) return kSecond;
  return kOther;
}

// Contracts per option key, in the order keys first received contracts. Indexed by key, so a
// pass costs the same per strike however many strikes the plan holds.
struct Plan {
  std::vector<std::pair<std::string, long long>> entries;
  std::unordered_map<std::string, std::size_t> at;

  void add(const std::string& key, long long qty) {
    auto [it, fresh] = at.try_emplace(key, entries.size());
    if (fresh)
      entries.emplace_back(key, qty);
    else
      entries[it->second].second += qty;
  }
  long long contracts() const {
    long long n = 0;
    for (const auto& e : entries) n += e.second;
    return n;
  }
  // "KEY=3 KEY=1".
  std::string text() const {
    std::string out;
    for (const auto& [k, q] : entries) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{}={}", k, q);
    }
    return out;
  }
};

}  // namespace

class IOpOrderFast : public IOp {
 public:
  std::string symbol;
  std::string direction;
  double amount = 0.0;
  int gaps = 0;
  int atm = 0;
  int expirationAway = 0;
  double percentageRun = 0.0;
  std::vector<std::string> preview;

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol", &IOpOrderFast::symbol)
            .convert([](const std::string& w) { return host::upper(w); })
            .verify([](const std::string& s) {
              return std::none_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
            })
            .desc("the underlying's symbol, one word without blanks (SPY, /ES), or :N for row N of the quote list"),
        DArg("direction", &IOpOrderFast::direction)
            .convert([](const std::string& w) {
              if (w.empty()) throw std::invalid_argument("empty word");
              return host::upper(w).substr(0, 1);
            })
            .verify([](const std::string& d) { return d == "P" || d == "C"; })
            .desc("c for calls or p for puts: a word that begins with c or p, any case, as call or PUT"),
        DArg("amount", &IOpOrderFast::amount).desc("Maximum dollar amount to spend"),
        DArg("gaps", &IOpOrderFast::gaps)
            .desc("pick strikes N apart (e.g. use 2 for room to lock gains with butterflies)"),
        DArg("atm", &IOpOrderFast::atm)
            .desc("Number of strikes away from ATM to target for starting. Can be negative to start ITM."),
        // A negative count names no expiration; refused rather than guessed at.
        DArg("expirationAway", &IOpOrderFast::expirationAway)
            .verify([](int n) { return n >= 0; })
            .errmsg("use 0 or more (0 is the nearest expiration)")
            .desc("use N next expiration date (0 is NEAREST, 1 is NEXT, 2 is NEXT NEXT, ...)"),
        DArg("percentageRun", &IOpOrderFast::percentageRun)
            .verify([](double p) { return p >= 0; })
            .desc("0 or more: percentage from current price for strikes to buy (0.03 => buy up to 3% OTM strikes, "
                  "etc) \u2014 OR \u2014\u00a0if 1+ then SKIP N STRIKES FROM ATM for first buy"),
        DArg("*preview", &IOpOrderFast::preview)
            .desc("If any other arguments present, order not placed, only order logic reported."),
    };
  }

  // A width below 1 steps `gaps` + 1 strikes at a time: a gap of -1 would never step. The
  // line says so once its underlying is found (the message names it), where run() checks it.
  void checkRunWords() override {
    if (gaps == -1 && percentageRun > 0 && percentageRun < 1)
      throw std::invalid_argument(fmt::format("[{}] gaps of -1 makes a step of 0 between strikes; use 0 or more",
                                              symbol));
  }

  asio::awaitable<Value> run() override {
    // ---- the underlying and its chain
    std::string initSym = symbol;
    if (!symbol.empty() && symbol.front() == ':') {
      auto row = state->quoteResolve(symbol).first;
      if (!row || row->empty())
        throw Failure(fmt::format("[{}] Symbol not found for mapping?", initSym));
      symbol = *row;
    }

    Value chain = co_await runoplive("chain", symbol);
    if (!pytext::truthy(chain))
      throw Failure(fmt::format("[{}] No strikes found?", symbol));

    initSym = symbol;
    if (host::upper(initSym) == "SPXW") initSym = "SPX";
    if (!chain.is_object() || !chain.contains(initSym))
      throw std::out_of_range(fmt::format("[{}] the option chain holds no entry for {}", symbol, initSym));
    const Value strikes = chain[initSym];

    co_await runoplive("add", "\"" + initSym + "\"");

    // ---- the expiration
    const std::string expirationFmt = state->clock.firstLiveExpirationText();
    std::vector<std::string> sstrikes;
    if (strikes.is_object())
      for (const auto& item : strikes.items()) sstrikes.push_back(item.key());
    else if (!strikes.is_null())
      throw std::invalid_argument(fmt::format("[{}] the option chain's entry is not a mapping of expirations", symbol));
    if (sstrikes.empty())
      throw Failure(fmt::format("[{}] No strikes found? Does this symbol have options?", symbol));
    std::sort(sstrikes.begin(), sstrikes.end());
    const std::size_t useExpIdx = static_cast<std::size_t>(
        std::lower_bound(sstrikes.begin(), sstrikes.end(), expirationFmt) - sstrikes.begin());
    if (useExpIdx >= sstrikes.size())
      throw std::out_of_range(fmt::format("[{}] no listed expiration falls on or after {} (the last is {})", symbol,
                                          expirationFmt, sstrikes.back()));
    const std::size_t window = static_cast<std::size_t>(expirationAway);
    const std::string useExp = sstrikes[std::min(useExpIdx + window, sstrikes.size() - 1)];
    const Value& chainList = strikes[useExp];
    const std::vector<double> useChain = strikeNumbers(chainList, useExp);
    log::info("[{} :: {} :: {}] Using expiration {} having chain: {}", initSym, direction, useExpIdx, useExp,
              pytext::str(chainList));

    // ---- the underlying's price
    std::string useQuoteSymbol = symbol;
    if (symbol == "SPX" || symbol == "SPXW") useQuoteSymbol = "SPX";
    if (symbol == "NDX" || symbol == "NDXW") useQuoteSymbol = "MNQ";
    // Held for the whole wait: a quote removed meanwhile keeps its record alive here.
    const host::ITickerPtr quote = state->quoteState.get(useQuoteSymbol);
    if (!quote) throw std::out_of_range(fmt::format("[{}] no live quote under {}", symbol, useQuoteSymbol));

    double currentPrice = ib::NaN;
    int attempt = 0;
    co_await host::pollUntil(
        [&] {
          const double last = quote->last();
          currentPrice = std::isnan(last) ? quote->close() : last;
          if (!std::isnan(currentPrice)) {
            log::info("[{} :: {}] Using quote last price: {}", symbol, direction, pytext::repr(currentPrice));
            return true;
          }
          log::warning("[{} :: {}] [{}] Quotes not all populated ({}). Waiting for activity...", symbol, direction,
                       attempt++, pytext::repr(last));
          return false;
        },
        kPricePause, kPriceTries * kPricePause, host::PollBound::BeforeLook);
    if (std::isnan(currentPrice))
      throw Failure("No current price found, can't continue.");

    // ---- the strikes
    const bool usingCalls = direction == "C";
    const long long count = static_cast<long long>(useChain.size());
    if (count == 0) throw std::out_of_range(fmt::format("[{}] expiration {} lists no strikes", symbol, useExp));
    const long long directionMul = usingCalls ? 1 : -1;
    const long long firstStrikeIdx =
        static_cast<long long>(host::find_nearest(useChain, currentPrice)) + directionMul * atm;
    auto inside = [count](long long pos) { return pos >= 0 && pos < count; };
    auto strikeAt = [&](long long pos) -> std::size_t {
      if (!inside(pos))
        throw std::out_of_range(fmt::format("[{}] strike position {} lies outside the {} strikes of {}", symbol, pos,
                                            count, useExp));
      return static_cast<std::size_t>(pos);
    };

    double boundaryPrice = currentPrice;
    std::vector<std::size_t> buyStrikes;  // positions in useChain, in the order chosen
    if (percentageRun == 0) {
      const std::size_t at = strikeAt(firstStrikeIdx);
      log::info("No width requested, so using: {}", pytext::str(chainList[at]));
      buyStrikes.push_back(at);
    } else if (percentageRun >= 1) {
      // Computed in floating point: a huge count lies outside the chain rather than overflowing.
      const double poffset = std::trunc(percentageRun);
      const double moved = static_cast<double>(firstStrikeIdx) + poffset * static_cast<double>(directionMul);
      const long long pos = moved >= 0 && moved < static_cast<double>(count) ? static_cast<long long>(moved)
                                                                           : firstStrikeIdx;
      const std::size_t at = strikeAt(pos);
      log::info("Requested ATM+{} width, so using: {}", pytext::formatBounded(poffset, ".0f"),
                pytext::str(chainList[at]));
      buyStrikes.push_back(at);
    } else {
      checkRunWords();
      const double factor = 1 + percentageRun;
      const long long step = (static_cast<long long>(gaps) + 1) * directionMul;
      // Offsets run away from the money only; a step the other way (gaps of -2 or less)
      // examines nothing.
      const bool stepsOutward = (step > 0) == usingCalls;
      // Each pass widens the boundary once more. A start strike that lies within reach is
      // reached within as many passes as the chain has strikes; past that, no pass will add one
      // (the start outside the chain, no offset examined, a price that never widens).
      const long long maxPasses = count;
      long long passes = 0;
      while (buyStrikes.empty()) {
        if (passes == maxPasses)
          throw Failure(fmt::format("[{} :: {}] No strikes selected after {} passes (boundary ${}). No orders were "
                                    "placed.",
                                    symbol, direction, passes, money(boundaryPrice, 3)));
        ++passes;
        boundaryPrice = usingCalls ? boundaryPrice * factor : boundaryPrice / factor;
        if (!stepsOutward) continue;
        for (long long offset = 0; usingCalls ? offset < 100 : offset > -100; offset += step) {
          const long long pos = firstStrikeIdx + offset;
          if (!inside(pos)) break;
          const double strike = useChain[static_cast<std::size_t>(pos)];
          log::info("Checking strike vs. boundary: ${} v ${}", money(strike, 3), money(boundaryPrice, 3));
          if (usingCalls ? strike > boundaryPrice : strike < boundaryPrice) break;
          buyStrikes.push_back(static_cast<std::size_t>(pos));
        }
      }
    }

    Value chosen = Value::array();
    for (std::size_t at : buyStrikes) chosen.push_back(chainList[at]);
    log::info("[{} :: {}] Selected strikes to purchase: {}", symbol, direction, pytext::str(chosen));
    const std::size_t STRIKES_COUNT = buyStrikes.size();

    std::vector<std::string> occs;
    occs.reserve(STRIKES_COUNT);
    for (std::size_t at : buyStrikes) occs.push_back(host::compactOptionSymbol(symbol, useExp, direction, useChain[at]));
    const std::string occText = fmt::format("{}", fmt::join(occs, " "));
    log::info("Adding quotes for: {}", occText);
    co_await runoplive("add", occText);

    // ---- the buying plan
    Plan buyQty;
    double remaining = amount;
    double spend = 0.0;
    // The cheapest contract seen (its cost, ask times multiplier, and key): what an amount that
    // buys nothing is told it would need.
    double cheapest = 0.0;
    std::string cheapestKey;
    std::size_t skip = 0;
    std::size_t passes = 0;
    while (remaining > 0 && skip < STRIKES_COUNT) {
      if (passes++ == kMaxPlanPasses)
        throw Failure(fmt::format("[{} :: {}] The plan still has ${} left after {} passes: the amount is too large for "
                                  "these prices. No orders were placed.",
                                  symbol, direction, money(remaining),
                                  pytext::grouped(static_cast<long long>(kMaxPlanPasses))));
      const std::string planned = buyQty.text();
      log::info("[{} :: {}] Remaining: ${} plan {}", symbol, direction, money(remaining),
                planned.empty() ? std::string("[none yet]") : planned);
      for (std::size_t idx = 0; idx < STRIKES_COUNT; ++idx) {
        const std::string& occ = occs[idx];
        const host::ITickerPtr qs = state->quoteState.get(occ);
        if (!qs)
          throw Failure(fmt::format("[{}] Quote doesn't exist? Can't continue!", occ));
        const double multiplier = contractMultiplier(*qs, occ);
        double ask = qs->ask() * multiplier;
        log::info("Iterating [cost ${}]: {}", money(ask), occ);
        ask = co_await waitForAsk(*qs, multiplier);

        // A cost not yet known, or one of 0 or less (which would fit every pass and never
        // lower what remains), takes no contract.
        bool took = false;
        if (ask > 0 && (cheapestKey.empty() || ask < cheapest)) {
          cheapest = ask;
          cheapestKey = occ;
        }
        if (ask > 0)
          for (int i : countsFor(idx))
            if (ask * i + spend < amount) {
              buyQty.add(occ, i);
              spend += ask * i;
              remaining -= ask * i;
              took = true;
              break;
            }
        if (!took) ++skip;
      }
    }

    log::info("[{} :: {}] Buying plan for {} contracts (est ${}): {}", symbol, direction, buyQty.contracts(),
              money(spend), buyQty.text());
    log::info("{}[{} :: {}] Ordering ${} of {} apart between {} and {} ({})", preview.empty() ? "" : "[PREVIEW] ",
              symbol, direction, money(amount), gaps, money(currentPrice), money(boundaryPrice),
              money(std::fabs(currentPrice - boundaryPrice)));
    // No strike fitted a positive amount: nothing is bought, and the line says why (an amount of
    // 0 or less asks for nothing, and nothing is what it gets). A preview only reports it.
    if (buyQty.entries.empty() && amount > 0) {
      const std::string why =
          cheapestKey.empty()
              ? fmt::format("[{} :: {}] ${} buys no contract: no price above $0 is known for {} (the ask, or the "
                            "market price when no ask came within {} s). No orders were placed.",
                            symbol, direction, money(amount), occText,
                            pytext::display(std::chrono::duration<double>(kQuoteTurns * kQuotePause).count()))
              : fmt::format("[{} :: {}] ${} buys no contract: the cheapest, {}, costs ${} a contract. No orders were "
                            "placed.",
                            symbol, direction, money(amount), cheapestKey, money(cheapest));
      if (!preview.empty()) {
        log::warning("{}", why);
        co_return Value();
      }
      throw Failure(why, false, log::Level::warning);
    }
    if (!preview.empty()) co_return Value();

    // ---- placement: every order line is formed before any order is sent
    std::vector<std::string> placement;
    for (const auto& [key, qty] : buyQty.entries) {
      const std::string lookup = placementKey(key);
      const host::ITickerPtr record = state->quoteState.get(lookup);
      if (!record) throw std::out_of_range(fmt::format("[{}] no live quote under {} to place the order", key, lookup));
      if (!co_await waitForMidpoint(*record))
        throw Failure(fmt::format("[{}] Quote has no bid/ask. No orders were placed.", lookup));
      const char* algo = key.find("SPXW") != std::string::npos ? "PRTMKT" : "AF";
      placement.push_back(fmt::format("{} {} {}", key, qty, algo));
    }

    // An order `buy` refuses (the broker's refusal included) ends the line with its report, while
    // the other orders go on: nothing says they were all placed.
    std::vector<asio::awaitable<Value>> runs;
    runs.reserve(placement.size());
    for (const auto& line : placement) runs.push_back(runopliveOrFail("buy", line));
    std::vector<Value> placed = co_await hobkit::dispatch::gather(std::move(runs));
    log::info("Placed results: {}", pytext::str(Value(std::move(placed))));
    co_return true;
  }

 private:
  // The cost of one contract once the ask is known: at most 25 pauses, then the market price.
  // Stopping the line here (Ctrl-C) is reported and passed on.
  asio::awaitable<double> waitForAsk(const host::ITicker& qs, double multiplier) {
    double ask = 0.0;  // set by every look
    bool known = false;
    try {
      known = co_await host::pollUntil(
          [&] {
            ask = qs.ask() * multiplier;
            if (!std::isnan(ask)) return true;
            log::warning("Ask not populated. Waiting...");
            return false;
          },
          kQuotePause, kQuoteTurns * kQuotePause, host::PollBound::BeforeLook);
    } catch (...) {
      if (hobkit::blocking::isCancellation(std::current_exception()))
        log::error("[FAST Order] Request termination received. Abandoning! No orders were placed.");
      throw;
    }
    if (known) co_return ask;
    log::warning("Failed to populate quote, so using market price...");
    co_return qs.marketPrice() * multiplier;
  }

  // Whether the midpoint of the record's bid and ask became known within 25 pauses.
  static asio::awaitable<bool> waitForMidpoint(const host::ITicker& record) {
    co_return co_await host::pollUntil(
        [&record] { return !std::isnan(pytext::round((record.bid() + record.ask()) / 2, 2)); }, kQuotePause,
        kQuoteTurns * kQuotePause);
  }
};

namespace fast {
void load() {
  command<IOpOrderFast>({"fast"}, R"(Place a momentum scalping order using multiple strikes with active price tracking.

  fast SYMBOL P|C AMOUNT GAPS ATM EXPIRATION-AWAY RUN [preview...]

  RUN 0        one strike: the one nearest the price, moved ATM strikes out of the money
  RUN 1 or more  one strike, RUN strikes further out than that
  RUN below 1  every (GAPS + 1)-th strike out to RUN x price away from the price

  fast SPY c 2000 0 0 0 0 preview    report the plan for $2,000 of the nearest call, order nothing)");
}
}  // namespace fast

}  // namespace quorvex::cmds::orders
