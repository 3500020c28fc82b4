// depth: the order book of one contract, grouped by price, in `count` snapshots a second apart.
//
// The run resolves the symbol, opens one smart-depth subscription of 55 rows a side, waits
// (bounded: 21 checks, about 3 s) until either side holds a row, and then takes the snapshots.
// A snapshot reads the live record without yielding, so both sides come from the same moment.
// The subscription is closed by a guard when the run ends, whichever way it ends: normally,
// by giving up the warm-up, by an error, or by the cancellation of the task at any wait.
#include "quorvex/cmds/quotes/depth.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;
namespace frame = hobkit::frame;

namespace {

constexpr int kBookRows = 55;
constexpr int kWarmupChecks = 20;  // checks that only warn; the next one gives up
constexpr const char* kCountHelp = "how many snapshots to take, one a second: a whole number from 1 to 299";

// The run's depth subscription, closed once: by end() on the run's own road (where a failing
// broker call reaches the caller), or else when the run's frame goes away (a cancellation or
// an error at any wait), where a failure can only be logged.
class DepthSubscription {
 public:
  DepthSubscription(IOpDepth& op, ib::Contract contract) : op_(op), contract_(std::move(contract)) {}
  DepthSubscription(const DepthSubscription&) = delete;
  DepthSubscription& operator=(const DepthSubscription&) = delete;
  ~DepthSubscription() {
    try {
      end();
    } catch (const std::exception& e) {
      log::error("[{}] Could not cancel the depth subscription: {}", contract_.localSymbol, e.what());
    }
  }

  void end() {
    if (!open_) return;
    open_ = false;
    auto& entries = op_.depthState;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == contract_; }),
                  entries.end());
    op_.ib->cancelMktDepth(contract_, op_.useSmart);
  }

 private:
  IOpDepth& op_;
  ib::Contract contract_;
  bool open_ = true;
};

// The columns of `side` renamed to two-level names under `heading`.
frame::Frame underHeading(frame::Frame side, std::string_view heading) {
  const std::vector<std::string> names = side.columns();
  for (const auto& name : names) side.renameColumn(name, frame::col2(heading, name));
  return side;
}

}  // namespace

std::string depthPriceText(double price, int decimals) {
  const pytext::Decimal exact = pytext::Decimal::fromDouble(price).normalize(28);
  return pytext::format(exact, ",." + std::to_string(std::max(decimals, 0)) + "f");
}

std::string depthSizeText(const Value& size) {
  if (size.is_number_integer() || size.is_number_unsigned()) return pytext::grouped(size.get<long long>());
  return pytext::grouped(pytext::round(size.get<double>(), 8));
}

frame::Frame becomeDepth(const std::vector<ib::DepthLevel>& side, bool sortHighToLowPrice, int decimals) {
  if (side.empty()) {
    frame::Frame empty;
    empty.addRow(Value{{"size", 0}});
    return empty;
  }
  std::vector<Value> prices, sizes, makers;
  prices.reserve(side.size());
  sizes.reserve(side.size());
  makers.reserve(side.size());
  for (const auto& level : side) {
    prices.emplace_back(level.price);
    sizes.emplace_back(level.size);
    makers.emplace_back(level.marketMaker);
  }
  frame::Frame rows;
  rows.setColumn("price", std::move(prices));
  rows.setColumn("size", std::move(sizes));
  rows.setColumn("marketMaker", std::move(makers));

  // Per price: the summed size, the number of book rows (xchanges) and their makers in book
  // order. Counting the prices of a group is the number of its rows: grouping leaves out rows
  // whose price is not known.
  frame::Frame book = rows.groupBy({"price"}, {{"size", frame::Agg::Sum, ""}, {"price", frame::Agg::Count, ""}, {"marketMaker", frame::Agg::List, ""}});
  book.renameColumn(frame::col2("size", ""), "size");
  book.renameColumn(frame::col2("price", ""), "xchanges");
  book.renameColumn(frame::col2("marketMaker", ""), "marketMaker");
  book.bestTypes();
  book.sortBy("price", sortHighToLowPrice);
  book.resetLabels();

  for (std::size_t r = 0; r < book.size(); ++r) {
    Value& price = book.at(r, "price");
    price = depthPriceText(price.get<double>(), decimals);
  }
  // The total while the sizes are still numbers: an integer column totals to an integer.
  bool wholeSizes = true;
  for (const auto& cell : book.column("size")) wholeSizes = wholeSizes && cell.is_number_integer();
  const double total = book.sum("size");
  Value totalCell = wholeSizes && std::abs(total) < 9.2e18 ? Value(static_cast<std::int64_t>(total)) : Value(total);
  book.addRowSafe("sum", Value{{"size", std::move(totalCell)}});
  for (std::size_t r = 0; r < book.size(); ++r) {
    Value& size = book.at(r, "size");
    size = depthSizeText(size);
  }
  return book;
}

frame::Frame joinDepthSides(const frame::Frame& bids, const frame::Frame& asks) {
  frame::Frame both = underHeading(bids, "Bids");
  both.joinByLabel(underHeading(asks, "Asks"), true);
  // Price rows (integer labels) in order, then the total rows.
  std::vector<std::size_t> order(both.size());
  for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Value& la = both.label(a);
    const Value& lb = both.label(b);
    const bool na = la.is_number(), nb = lb.is_number();
    if (na != nb) return na;
    return na && la.get<double>() < lb.get<double>();
  });
  frame::Frame out = both.take(order);
  out.fillMissing(-1);
  return out;
}

asio::awaitable<void> IOpDepth::pause(Wait which) {
  const auto length = which == Wait::WarmupCheck   ? pauses.warmupCheck
                      : which == Wait::WarmupRetry ? pauses.warmupRetry
                                                   : pauses.betweenSnapshots;
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

IOpDepth::Pauses& IOpDepth::defaultPauses() {
  static Pauses pauses;
  return pauses;
}

std::vector<DArg> IOpDepth::argmap() {
  return {
      DArg("sym", &IOpDepth::sym),
      DArg("*count", &IOpDepth::count)
          .convert([](const std::vector<std::string>& words) -> long long {
            // The first word counts; further words are ignored.
            return words.empty() ? 3 : hobkit::dispatch::detail::parseInteger(words.front());
          })
          .verify([](long long n) { return n > 0 && n < 300; })
          .defaultValue(3LL)
          .desc(kCountHelp)
          .errmsg("the number of snapshots is a whole number from 1 to 299"),
  };
}

asio::awaitable<Value> IOpDepth::run() {
  // ---- the contract
  std::optional<std::string> foundsym;
  std::optional<ib::Contract> found;
  std::string details;
  try {
    auto [resolvedSym, resolvedContract] = co_await state->positionalQuoteRepopulate(sym);
    foundsym = std::move(resolvedSym);
    found = std::move(resolvedContract);
  } catch (const std::exception& e) {
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    details = e.what();
    foundsym.reset();
    found.reset();
  }
  if (!foundsym || foundsym->empty() || !found) {
    Value out = errorResult("No contract found for: " + sym);
    out["details"] = details;
    throw Failure(fmt::format("No contract found for: {} ({})", sym, details), std::move(out));
  }
  sym = *foundsym;
  const ib::Contract contract = *found;

  depthState.clear();
  useSmart = true;

  if (contract.isBag())
    throw Failure("Market depth does not support spreads!", errorResult("Market depth does not support spreads"));

  // ---- the subscription
  ib::TickerPtr t = ib->reqMktDepth(contract, kBookRows, useSmart);
  depthState.emplace_back(contract, t);
  DepthSubscription subscription(*this, contract);
  if (!t) throw std::runtime_error(fmt::format("[{}] The broker gave no depth record", contract.localSymbol));

  // ---- warm-up: until either side holds a row, at most 21 checks
  auto populated = [&t] { return !t->domBids.empty() || !t->domAsks.empty(); };
  int i = 0;
  while (!populated()) {
    ++i;
    co_await pause(Wait::WarmupCheck);
    if (populated()) break;
    log::warning("[{}] Depth not populated. Failing warm-up check {}", contract.localSymbol, i);
    if (i > kWarmupChecks) {
      subscription.end();
      throw Failure("Depth not populated in expected time?", errorResult("Depth not populated in expected time"));
    }
    co_await pause(Wait::WarmupRetry);
  }

  // ---- snapshots
  const int decimal_size = state->decimals(contract);
  Value depth_results = Value::array();
  bool stopped = false;
  for (long long n = 0; n < count; ++n) {
    if (t->domBids.empty() && t->domAsks.empty()) {
      log::error("{} :: {} of {} :: Result Empty...", contract.symbol, n + 1, count);
      co_await pause(Wait::BetweenSnapshots);
      continue;
    }
    const frame::Frame fixedBids = becomeDepth(t->domBids, false, decimal_size);
    const frame::Frame fixedAsks = becomeDepth(t->domAsks, true, decimal_size);
    const frame::Frame both = joinDepthSides(fixedBids, fixedAsks);

    Value iteration_data = Value::object();
    iteration_data["iteration"] = n + 1;
    iteration_data["total"] = count;
    iteration_data["symbol"] = contract.symbol;
    iteration_data["localSymbol"] = contract.localSymbol;
    iteration_data["bids"] = fixedBids.toRecords();
    iteration_data["asks"] = fixedAsks.toRecords();
    depth_results.push_back(std::move(iteration_data));

    frame::printFrame(
        both, fmt::format("{} :: {} of {} :: {} Grouped by Price", contract.symbol, n + 1, count, contract.localSymbol));

    if (n < count - 1) {
      // However this pause ends early (the task's cancellation included), the run keeps what
      // it has and ends normally.
      try {
        co_await pause(Wait::BetweenSnapshots);
      } catch (...) {
        stopped = true;
      }
      if (stopped) {
        log::warning("Stopped during sleep!");
        break;
      }
    }
  }

  subscription.end();
  Value out = Value::object();
  const auto collected = static_cast<long long>(depth_results.size());
  out["depth"] = std::move(depth_results);
  out["count"] = collected;
  // Snapshots that found the book empty (each logged as it came) leave the line short of what
  // was asked: it fails, answering the snapshots it has. A pause cut short ends the run as it
  // is (the console counts a line stopped with Ctrl-C as failed).
  if (!stopped && collected < count) throw Failure("", std::move(out));
  co_return out;
}

namespace depth {
void load() { command<IOpDepth>({"depth"}, "Display market depth (order book) for a symbol."); }
}  // namespace depth

}  // namespace quorvex::cmds::quotes
