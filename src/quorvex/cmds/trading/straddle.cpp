// straddle: makes the at-the-money call and put of an underlying's nearest expiration live
// quotes and answers them as a list of contracts (what `advice` reads for SPX).
//
//   straddle SPX     [call contract, put contract] of today's expiration (from 16:15 US/Eastern
//                    the next one), strike nearest the index's current price
//
// The underlying is made live (`add`'s resolution), its option chain comes from `chain`, the
// price is the live record's current price. No option quote is added unless both legs qualify; every
// stop is one error line, an empty list as the answer, and a failed line.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::trading {

namespace {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

}  // namespace

class IOpStraddle : public IOp {
 public:
  std::string symbol;

  std::vector<DArg> argmap() override {
    return {DArg("symbol", &IOpStraddle::symbol)
                .convert([](const std::string& s) { return host::upper(s); })
                .desc("Underlying: a stock, an index (SPX) or a future (/ES)")};
  }

  boost::asio::awaitable<Value> run() override {
    const Value none = Value::array();

    // The underlying, made live: its price decides the strike.
    auto [key, underlying] = co_await state->positionalQuoteRepopulate(symbol);
    if (!key || !underlying) {
      throw Failure(fmt::format("[{}] Not found: no straddle added", symbol), none);
    }

    // expiration -> strikes, asked under the quote key (a ":N" row or "/ES" names its contract);
    // `chain` logs its own line (and fails) when there is none.
    const Value chain = co_await runoplive("chain", "\"" + *key + "\"");
    if (!chain.is_object() || chain.size() != 1 || !chain.begin()->is_object()) throw Failure("", none);
    const Value& expirations = *chain.begin();

    const std::string from = state->clock.firstLiveExpirationText();
    std::optional<std::string> expiration;
    for (const auto& item : expirations.items())  // ascending YYYYMMDD
      if (item.key() >= from && (!expiration || item.key() < *expiration)) expiration = item.key();
    if (!expiration) {
      throw Failure(
          fmt::format("[{}] No expiration on or after {} in the option chain: no straddle added", symbol, from), none);
    }
    std::vector<double> strikes;
    for (const auto& s : expirations[*expiration])
      if (s.is_number()) strikes.push_back(s.get<double>());
    if (strikes.empty()) {
      throw Failure(
          fmt::format("[{}] The option chain lists no strikes for {}: no straddle added", symbol, *expiration), none);
    }

    // Read after the chain's request: the record is the one the table holds now.
    const host::ITickerPtr quote = state->quoteState.get(*key);
    const double price = quote ? quote->current() : ib::NaN;
    if (!std::isfinite(price)) {
      throw Failure(
          fmt::format("[{}] No price for the underlying yet: no straddle added (try again shortly)", symbol), none);
    }
    const double strike = strikes[host::find_nearest(strikes, price)];

    const ib::Contract& u = *underlying;
    auto leg = [&](const char* right) {
      return u.isFuture() ? ib::FuturesOption(u.symbol, *expiration, strike, right, u.exchange)
                          : ib::Option(u.symbol, *expiration, strike, right);
    };
    auto legs = co_await state->qualify(leg("C"), leg("P"));
    if (legs.size() != 2 || !legs[0] || !legs[1]) {
      throw Failure(fmt::format("[{}] The call and put of strike {} expiring {} did not both qualify: no straddle added",
                                symbol, pytext::repr(strike), *expiration),
                    none);
    }

    Value added = Value::array();
    std::vector<std::string> names;
    for (const auto& c : legs) {
      state->addQuoteFromContract(*c);
      names.push_back(host::lookupKey(*c));
      added.push_back(ib::toValue(*c));
    }
    log::info("[{}] Straddle at strike {} expiring {} (price {}): added {} and {}", symbol, pytext::repr(strike),
              *expiration, pytext::format(price, ",.2f"), names[0], names[1]);
    co_return added;
  }
};

namespace straddle {
void load() {
  command<IOpStraddle>({"straddle"}, R"(Add live quotes for the at-the-money call and put of an underlying.

  straddle SPX     the call and the put of the strike nearest SPX's current price, nearest
                   expiration (today's until 16:15 US/Eastern, then the next one)

Answers the list of the two contracts added; an empty list when nothing was added.)");
}
}  // namespace straddle

}  // namespace quorvex::cmds::trading
