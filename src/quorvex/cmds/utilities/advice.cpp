// advice: a market-strength reading on the log, in three blocks:
//   SPX      the at-the-money call's and put's bid against their VWAPs (through `straddle SPX`)
//   VIX      the index's last against its VWAP
//   futures  the score mappings (advice.hpp) of /RTY, /ES and /NQ, keyed by local symbol
// It reads the live quotes as they stand and adds none but what `straddle` adds: VIX and the
// three futures must be live quotes already, else the run stops with an error naming the key.
// Only the SPX block catches its errors (a VWAP of zero, say): one warning, and VIX follows.
#include "quorvex/cmds/utilities/advice.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace advice {

double divide(double num, double den, const char* what) {
  if (den == 0.0) throw std::domain_error(fmt::format("division by zero: {} is 0", what));
  return num / den;
}

double median(std::vector<double> values) {
  const std::size_t n = values.size();
  if (n == 0 || std::any_of(values.begin(), values.end(), [](double x) { return std::isnan(x); }))
    return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace advice

namespace {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

constexpr const char* kVixKey = "VIX";
const std::vector<std::string> kFutures = {"/RTY", "/ES", "/NQ"};

std::string percent(double fraction) { return pytext::format(fraction * 100, ",.2f"); }

// The live record under `key`; a key not in the table stops the run, naming what to add.
const host::ITicker& liveRecord(const host::State& state, const std::string& key, const std::string& typed) {
  if (!state.quoteState.get(key))
    throw std::out_of_range(fmt::format("no live quote for key '{}' (add {} first)", key, typed));
  return state.quoteState.at(key);
}

// The mapping laid out one top-level entry a line, each entry in Python's literal form.
std::string layout(const Value& mapping) {
  std::string out = "{";
  bool first = true;
  for (const auto& item : mapping.items()) {
    if (!first) out += ",\n ";
    first = false;
    out += quote_mgmt::pyQuoted(item.key()) + ": " + pytext::str(item.value());
  }
  return out + "}";
}

}  // namespace

class IOpAdviceMode : public IOp {
 public:
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("*symbols", &IOpAdviceMode::symbols).desc("Run stats for specific symbol(s) plus default futures")};
  }

  boost::asio::awaitable<Value> run() override {
    // ---- SPX: the straddle's legs against their VWAPs
    const Value addedContracts = co_await runoplive("straddle", "SPX");
    if (!addedContracts.is_array())
      throw std::invalid_argument(
          fmt::format("straddle SPX answered no list of contracts: {}", pytext::str(addedContracts)));
    std::vector<const host::ITicker*> tickers;
    for (const auto& v : addedContracts) {
      if (!ib::looksLikeContract(v)) continue;
      const ib::Contract c = ib::contractFromValue(v);
      if (!c.isAnyOption()) continue;
      const std::string key = host::lookupKey(c);
      tickers.push_back(&liveRecord(*state, key, key));
    }

    double callVWAPDistance = 0;
    double putVWAPDistance = 0;
    try {
      for (const host::ITicker* t : tickers) {
        const std::string& right = t->contract().right;
        if (right == "C")
          callVWAPDistance = advice::divide(t->bid() - t->vwap(), t->vwap(), "the call's VWAP");
        else if (right == "P")
          putVWAPDistance = advice::divide(t->bid() - t->vwap(), t->vwap(), "the put's VWAP");
      }
      log::info("SPX Call VWAP: {} %", percent(callVWAPDistance));
      log::info("SPX Put VWAP: {} %", percent(putVWAPDistance));
    } catch (const std::exception&) {
      log::warning("SPX Strikes VWAP not populated yet... try again soon.");
    }

    // ---- VIX
    const host::ITicker& v = liveRecord(*state, kVixKey, kVixKey);
    const double vixVWAPDistance = advice::divide(v.last() - v.vwap(), v.vwap(), "the VIX VWAP");
    log::info("VIX vwap: {} %", percent(vixVWAPDistance));

    // ---- the index futures
    std::vector<ib::Contract> unqualified;
    for (const auto& name : kFutures) unqualified.push_back(host::contractForName(name));
    const auto futures = co_await state->qualify(std::move(unqualified));
    if (futures.size() != kFutures.size())
      throw std::runtime_error(fmt::format("qualifying {} futures gave {} contracts", kFutures.size(), futures.size()));
    std::vector<const host::ITicker*> records;
    for (std::size_t i = 0; i < futures.size(); ++i) {
      if (!futures[i]) throw std::runtime_error(fmt::format("{} did not qualify", kFutures[i]));
      records.push_back(&liveRecord(*state, host::lookupKey(*futures[i]), kFutures[i]));
    }
    Value stats = Value::object();
    std::vector<Value> scores;
    for (const host::ITicker* r : records) scores.push_back(advice::tickerScores(*r));
    for (std::size_t i = 0; i < futures.size(); ++i) stats[futures[i]->localSymbol] = std::move(scores[i]);
    log::info("Result: {}", layout(stats));
    co_return Value();
  }
};

namespace advice {
void load() {
  command<IOpAdviceMode>({"advice"}, R"(Generate a market strength score based on active data metrics.

  advice     logs the SPX at-the-money call's and put's bid against their VWAPs (running
             `straddle SPX`), VIX's last against its VWAP, and for /RTY, /ES and /NQ the EMA
             spreads, the shape of the middle EMAs, the VWAP distance and the quote flow.
             VIX and the three futures must be live quotes; words after the command word
             change nothing.)");
}
}  // namespace advice

}  // namespace quorvex::cmds::utilities
