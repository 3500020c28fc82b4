// evict: closes positions that match a symbol pattern. Each position gets one closing order,
// placed by running the host's `buy` command with an Order Lang line (quote key, the negated
// quantity, an algorithm word chosen by the contract's kind). A delta threshold keeps only the
// options and futures options whose live delta reaches it in absolute value; other positions
// (delta 1 a share or a contract) always reach it. Every order run is formed first
// and then all start together, so a failure while examining the positions places no order.
//
// An algorithm word, when given, is one word and an algorithm of `buy` (MKT, LMT, LIM, AF, MID,
// MIDPRICE, PRTMKT, any case); another, or a word after it, refuses the line before anything is
// looked up.
//
// The line fails when no position matches, when a position is left because its delta stayed
// unknown (the others are closed all the same), and when a closing order fails. Positions the
// delta threshold leaves out are not asked for: a line that closes none of them is done.
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/orders/evict.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/orderlang.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

// The delta wait: reads 0.003 s apart, for at most kDeltaWait on the host's clock and at most
// kDeltaReads reads (so the wait ends even when the host's clock stands still).
constexpr std::chrono::milliseconds kDeltaPoll{3};
constexpr std::chrono::seconds kDeltaWait{3};
constexpr int kDeltaReads = 1000;

// The closing algorithm by kind: adaptive fast for options and futures options, the broker's
// protected market order for futures, a midpoint order for everything else.
std::string algoFor(const ib::Contract& c) {
  if (c.isAnyOption()) return "AF";
  if (c.isFuture()) return "PRTMKT";
  return "MIDPRICE";
}

// ('AAPL', 100.0, 187.5): the local symbol, quantity and price as Python writes that tuple.
std::string tupleText(const std::string& localSymbol, double qty, double price) {
  std::string list = pytext::str(Value::array({Value(localSymbol), Value(qty), Value(price)}));
  return "(" + list.substr(1, list.size() - 2) + ")";
}

}  // namespace

std::vector<DArg> IOpPositionEvict::argmap() {
  return {
      DArg("sym", &IOpPositionEvict::sym),
      // A quantity is held to the order commands' rule: a whole number of a sane size.
      DArg("qty", &IOpPositionEvict::qty)
          .verify([](double q) { return q == -1 || host::isOrderSize(q); })
          .defaultValue(-1)
          .desc("qty is the exact quantity to evict (or -1 to evict entire position)")
          .errmsg(fmt::format("accepted values are -1 (the whole position) and whole numbers of shares or "
                              "contracts from 1 to {}",
                              pytext::format(host::kOrderQuantityBound, ",.0f"))),
      DArg("delta", &IOpPositionEvict::delta)
          .verify([](double d) { return d >= 0 && d <= 1; })
          .defaultValue(0)
          .desc("only evict matching contracts with current delta >= X (not used if symbol isn't an option). "
                "deltas are positive for all contracts in this case (so asking for 0.80 will evict calls "
                "with delta >= 0.80 and puts with delta <= -0.80)")
          .errmsg("accepted values lie from 0 to 1"),
      DArg("*algo", &IOpPositionEvict::algo)
          .desc("Optionally provide your own evict algo name to override the default choice"),
  };
}

void IOpPositionEvict::checkWords() {
  // One word names the closing orders' algorithm; a word after it names nothing.
  if (algo.size() > 1)
    throw std::invalid_argument(fmt::format("one algorithm word: '{}' is the algorithm, and '{}' after it names nothing",
                                            algo.front(), fmt::join(algo.begin() + 1, algo.end(), " ")));
  if (!algo.empty()) host::checkOrderAlgo(algo.front());
}

std::vector<host::PositionMatch> IOpPositionEvict::matchingPositions(std::optional<double> limit) {
  return state->contractsForPosition(sym, limit);
}

boost::asio::awaitable<Value> IOpPositionEvict::run() {
  std::optional<double> limit;
  if (qty != -1) limit = qty;
  const std::vector<host::PositionMatch> positions = matchingPositions(limit);
  if (positions.empty()) throw Failure(fmt::format("No contracts found for: {}", sym));

  // One closing run per position that passes every step; none starts before all are formed.
  std::vector<boost::asio::awaitable<Value>> runners;
  std::vector<std::string> deltaUnknown;  // the positions left because their delta never arrived
  for (const auto& position : positions) {
    ib::Contract contract = position.contract;
    const double held = position.qty;
    const std::string quoteKey = host::lookupKey(contract);

    const auto quote = state->currentQuote(quoteKey);
    if (!quote)
      throw std::runtime_error(fmt::format("[{}] No live quote for {}: add {} first; its bid and ask price the order",
                                           sym, quoteKey, quoteKey));
    const auto [bid, ask] = *quote;
    if (bid == 0 || ask == 0)
      throw std::runtime_error(fmt::format("[{}] No bid or ask for {} yet: ({}, {})", sym, quoteKey,
                                           pytext::repr(bid), pytext::repr(ask)));
    const double price = (bid + ask) / 2;

    // Only an option's delta comes from a model and has to be waited for. A share or a
    // futures contract moves one for one with its price (delta 1, -1 short), which reaches
    // every threshold: such positions stay without a wait.
    if (delta != 0 && contract.isAnyOption()) {
      if (!state->quoteExists(contract)) {
        log::info("Quote didn't exist, adding now...");
        co_await runoplive("add", "\"" + quoteKey + "\"");
      }
      const std::optional<double> thebigd = co_await liveDelta(quoteKey);
      if (!thebigd) {
        log::warning("[{}] Delta of {} still unknown after {} seconds: not evicting it", sym, quoteKey,
                     kDeltaWait.count());
        deltaUnknown.push_back(quoteKey);
        continue;
      }
      if (std::abs(*thebigd) < delta) continue;
    }

    if (contract.conId == 0) {
      auto qualified = co_await state->qualify(contract);
      if (qualified.size() != 1 || !qualified.front())
        throw std::runtime_error(fmt::format("[{}] Could not qualify {}", sym, quoteKey));
      contract = *qualified.front();
    }

    const std::string word = algo.empty() ? algoFor(contract) : algo.front();

    log::info("[{}] [{}] Submitting through spread tracking order automation...", sym,
              tupleText(contract.localSymbol, held, price));

    runners.push_back(runopliveOrFail("buy", fmt::format("{} {} {}", quoteKey, pytext::repr(-held), word)));
  }

  if (!runners.empty()) co_await hobkit::dispatch::gather(std::move(runners));
  // Each position left was named by a warning where it was met; the failure says it once more for
  // the line as a whole.
  if (!deltaUnknown.empty())
    throw Failure(fmt::format("[{}] Not evicted, delta still unknown: {}", sym, fmt::join(deltaUnknown, ", ")), nullptr,
                  log::Level::warning);
  co_return Value();
}

// The live delta under the quote key once it is known (present, not NaN, not zero), or absent
// when it is still unknown at the end of the wait. A quote record that is missing altogether is
// an error: nothing will ever fill it in.
boost::asio::awaitable<std::optional<double>> IOpPositionEvict::liveDelta(const std::string& quoteKey) {
  const auto deadline = state->clock.now() + kDeltaWait;
  std::optional<double> delta;
  co_await host::pollUntil(
      [&] {
        host::ITickerPtr record = state->quoteState.get(quoteKey);
        if (!record) throw std::runtime_error(fmt::format("[{}] No live quote record to read a delta from", quoteKey));
        if (const auto& greeks = record->modelGreeks()) {
          const double d = greeks->delta;
          if (!std::isnan(d) && d != 0) delta = d;
        }
        return delta.has_value();
      },
      // kDeltaReads reads take kDeltaReads - 1 pauses.
      kDeltaPoll, kDeltaPoll * (kDeltaReads - 1), host::PollBound::AfterLook,
      [&] { return state->clock.now() >= deadline; });
  co_return delta;
}

namespace evict {
void load() {
  command<IOpPositionEvict>({"evict"},
                            R"(Evict a position using automatic MIDPRICE sell order for equity or ADAPTIVE FAST for options/futures.

  evict AAPL               closes the whole AAPL position
  evict AAPL 50            closes 50 of it
  evict SPY* -1 0          every position whose key begins with SPY
  evict * -1 0.8           options whose live delta is at least 0.8 or at most -0.8, and
                           every stock and future (delta 1)
  evict AAPL -1 0 LMT      the order's algorithm word as given

The closing order goes through `buy`: options and futures options use AF, futures PRTMKT and
everything else MIDPRICE, unless a word is given (one of MKT, LMT, LIM, AF, MID, MIDPRICE,
PRTMKT).)");
}
}  // namespace evict

}  // namespace quorvex::cmds::orders
