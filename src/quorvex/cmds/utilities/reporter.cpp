// reporter: for each symbol, a recurring host task that logs a short market report: the
// quote's last, bid, ask and age, then the VIX level with the kind of trade it suggests
// (below 15 directional longs, above 25 straddles, else moderate). The command resolves the
// VIX quote once and each symbol in turn, registers the tasks (first report at once, then
// every 90 seconds, at most 1,000 reports) and returns; the host owns the tasks from then on
// (joblist lists them, jobcancel stops them). A symbol not found is one error line, and the
// line fails once every symbol has been handled.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

constexpr const char* kVixSymbol = "I:VIX";
constexpr double kVixLow = 15;
constexpr double kVixHigh = 25;

const char* suggestion(double vixLast) {
  if (vixLast < kVixLow) return "VIX LOW - SUGGEST DIRECTIONAL LONG";
  if (vixLast > kVixHigh) return "VIX HIGH - SUGGEST VOLATILITY STRADDLES";
  return "VIX MODERATE";  // also exactly 15 or 25, and NaN while the level is not known
}

// One report. The records are held, not looked up: every report reads them afresh, and a VIX
// quote removed from the table later still serves. Any failure of the report is logged and the
// task goes on; a stop of the task passes through.
boost::asio::awaitable<void> report(std::string typed, host::ITickerPtr record, host::ITickerPtr vix,
                                    host::Clock clock) {
  try {
    if (!record) throw std::runtime_error(fmt::format("no live quote for {}", typed));
    const double age = record->age(clock.now());
    const std::string& sym = record->contract().localSymbol;
    log::info("[{}] REPORT: last={}, bid={}, ask={}, age={}s", sym, pytext::repr(record->last()),
              pytext::repr(record->bid()), pytext::repr(record->ask()), pytext::repr(age));
    const double vixLast = vix->last();
    log::info("[{}] VIX: {} -> {}", sym, pytext::format(vixLast, ".2f"), suggestion(vixLast));
  } catch (...) {
    auto failure = std::current_exception();
    if (hobkit::blocking::isCancellation(failure)) throw;
    log::error("[REPORT ERROR] {}", host::failureText(failure));
  }
  co_return;
}

host::RecurringJob make_report(std::string typed, host::ITickerPtr record, host::ITickerPtr vix, host::Clock clock) {
  return [typed = std::move(typed), record = std::move(record), vix = std::move(vix), clock = std::move(clock)] {
    return report(typed, record, vix, clock);
  };
}

}  // namespace

class IOpMarketReporter : public IOp {
 public:
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("*symbols", &IOpMarketReporter::symbols)
                .desc("Enable periodic directional state reporting for specific symbols")};
  }

  boost::asio::awaitable<Value> run() override {
    auto [vixFound, vixContract] = co_await state->positionalQuoteRepopulate(kVixSymbol);
    if (!vixContract) throw std::runtime_error(fmt::format("{} did not resolve to a contract", kVixSymbol));
    const std::string vkey = host::lookupKey(*vixContract);
    if (vkey.empty()) throw std::runtime_error(fmt::format("{} has no quote key", kVixSymbol));
    host::ITickerPtr vix = state->quoteState.get(vkey);
    if (!vix) throw std::runtime_error(fmt::format("{} did not resolve to a live quote", kVixSymbol));

    std::vector<std::string> missed;  // the symbols not found, as typed
    // Each symbol once, however often and in whatever case it was typed: one task, or one line
    // saying it was not found.
    for (const auto& symbol : hobkit::text::distinctUpper(symbols)) {
      auto [found, contract] = co_await state->positionalQuoteRepopulate(symbol);
      // The host answers the typed text upper-cased when nothing resolved, so "not found"
      // shows as a missing contract.
      if (!found || !contract) {
        missed.push_back(symbol);
        continue;
      }
      const std::string symkey = host::lookupKey(*contract);
      host::ITickerPtr iticker = state->quoteState.get(symkey);  // may be absent: its reports say so

      auto task = task_create("market direction reporter for " + symbol,
                              make_report(symbol, std::move(iticker), vix, state->clock),
                              host::BGSchedule{.delay = 0, .runtimes = 1000, .pause = 90});
      log::info("[{}] Created recurring reporting task: {}", symbol, host::to_string(task));
    }
    // A symbol without its reporter fails the line, also when the others got theirs (their
    // tasks stay): one error line a symbol missed, the last of them the failure's report.
    if (!missed.empty()) {
      for (std::size_t i = 0; i + 1 < missed.size(); ++i) log::error("[{}] Not found?", missed[i]);
      throw Failure(fmt::format("[{}] Not found?", missed.back()));
    }
    co_return Value();
  }
};

namespace reporter {
void load() {
  command<IOpMarketReporter>({"reporter"}, R"(Generate periodic market strength report using internal data.

  reporter AAPL /ES   starts one recurring task per symbol: every 90 seconds (1,000 times at
                      most) it logs the quote's last, bid, ask and age, and the VIX level with
                      the kind of trade it suggests. joblist lists the tasks, jobcancel stops them.)");
}
}  // namespace reporter

}  // namespace quorvex::cmds::utilities
