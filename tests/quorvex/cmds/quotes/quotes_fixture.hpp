#pragma once
// A host on the simulated broker for the quote list and quote group commands, with helpers
// to read the quote table, the cache entries and the option chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "ib/sim/market.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {

using hobkit::Value;
using hobkit::log::Level;

class QuotesTest : public HostTest {
 protected:
  std::vector<std::string> liveKeys() { return state().quoteState.keys(); }

  host::Cache& cache() { return th->cache(); }
  Value stored(const std::string& name) { return cache().get({"quotes", name}); }
  // The client snapshot of this console (client 7).
  Value snapshot() { return stored("client-7"); }
  // The contracts of a snapshot value.
  static std::vector<ib::Contract> contractsOf(const Value& snap) {
    std::vector<ib::Contract> out;
    for (const auto& c : snap.at("contracts")) out.push_back(host::contractFrom(c));
    return out;
  }
  static std::vector<std::string> symbolsOf(const Value& snap) {
    std::vector<std::string> out;
    for (const auto& c : contractsOf(snap)) out.push_back(c.symbol);
    return out;
  }

  // A listed option of a trading class: its compact symbol (first expiration, a middle strike).
  std::string listedOption(const std::string& underlying, const std::string& secType, const std::string& cls,
                           const std::string& right = "C", std::size_t strikeOffset = 0) {
    auto chains = th->wait(th->broker().reqSecDefOptParamsAsync(underlying, "", secType, 0));
    for (const auto& c : chains)
      if (c.tradingClass == cls && !c.expirations.empty() && !c.strikes.empty())
        return host::compactOptionSymbol(cls, c.expirations.front(), right,
                                         c.strikes[c.strikes.size() / 2 + strikeOffset]);
    ADD_FAILURE() << "no chain of class " << cls;
    return {};
  }

  std::vector<std::string> messages(Level level) { return log.messages(level); }
};

// The kinds of contract the account trades, each with one contract of the simulated market
// (contractOfKind).
inline constexpr const char* kContractKinds[] = {"stock", "option", "index option", "future", "futures option"};

// The kinds of contract by the bands of their price grids: an option's step widens with its
// price (a stock option's from 0.01 to 0.05 at 3.00, a futures option's from 0.05 to 0.25 at
// 5.00), so each kind of option comes near the money (the upper band) and cheap (the lower one).
inline constexpr const char* kPriceGridKinds[] = {"stock",  "option",         "option under 3.00", "index option",
                                                  "future", "futures option", "futures option under 5.00"};

// A contract of `kind` on `h`'s simulated market: AAPL, an AAPL option, an SPXW option, the ES
// front month, an ES option; options near the money, a few expirations out ("... under X": the
// first call, by expiration and then from the money up, whose ask is below X and bid at least
// 0.60). Not qualified (conId 0) when the market lists none.
inline ib::Contract contractOfKind(TestHost& h, std::string_view kind) {
  const ib::sim::Market& m = h.sim().market();
  if (kind == "stock") return h.sim().qualifyNow(ib::Stock("AAPL"));
  if (kind == "future") return m.listedFutures("ES").front();
  const double under = kind == "option under 3.00" ? 3.0 : kind == "futures option under 5.00" ? 5.0 : 0.0;
  if (under > 0) kind = under == 3.0 ? "option" : "futures option";
  const bool fop = kind == "futures option";
  const bool index = kind == "index option";
  const ib::Contract und = fop     ? m.listedFutures("ES").front()
                           : index ? h.sim().qualifyNow(ib::Index("SPX"))
                                   : h.sim().qualifyNow(ib::Stock("AAPL"));
  const std::string cls = fop ? "ES" : index ? "SPXW" : "AAPL";
  for (const auto& chain : m.optionChains(und.symbol, fop ? und.exchange : "", und.secType, und.conId)) {
    if (chain.tradingClass != cls || chain.expirations.empty() || chain.strikes.empty()) continue;
    const std::size_t atMoney = host::find_nearest(chain.strikes, m.mark(und));
    const std::string& exp = chain.expirations[std::min<std::size_t>(2, chain.expirations.size() - 1)];
    auto call = [&](const std::string& expiry, double strike) {
      return h.sim().qualifyNow(fop ? ib::FuturesOption(und.symbol, expiry, strike, "C", und.exchange, cls)
                                    : ib::Option(und.symbol, expiry, strike, "C", "SMART", cls));
    };
    if (under == 0) return call(exp, chain.strikes.at(atMoney));
    for (const auto& expiry : chain.expirations)
      for (std::size_t i = atMoney; i < chain.strikes.size(); ++i) {
        const ib::Contract c = call(expiry, chain.strikes[i]);
        const ib::sim::Quote q = m.quote(c);
        if (q.ask < under && q.bid >= 0.6) return c;
      }
    return {};
  }
  return {};
}

// A list of texts as plain data.
inline Value texts(std::initializer_list<const char*> ts) {
  Value out = Value::array();
  for (const char* t : ts) out.push_back(t);
  return out;
}
inline Value texts(const std::vector<std::string>& ts) { return Value(ts); }

}  // namespace quorvex::test
