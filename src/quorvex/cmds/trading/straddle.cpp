// straddle: makes the at-the-money call and put of an underlying's nearest expiration live
// quotes and answers them as a list of contracts (what `advice` reads for SPX).
//
//   straddle SPX     [call contract, put contract] of today's expiration (from 16:15 US/Eastern
//                    the next one), strike nearest the index's current price
//   straddle /ES     the same; today's futures options only when they qualify (the broker
//                    qualifies none on its expiration day, so only `prequalify /ES` run the
//                    day before makes them usable), else the next expiration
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

    // The expirations that still count, ascending (YYYYMMDD keys).
    const std::string from = state->clock.firstLiveExpirationText();
    std::vector<std::string> dates;
    for (const auto& item : expirations.items())
      if (item.key() >= from) dates.push_back(item.key());
    std::sort(dates.begin(), dates.end());
    if (dates.empty()) {
      throw Failure(
          fmt::format("[{}] No expiration on or after {} in the option chain: no straddle added", symbol, from), none);
    }

    // Read after the chain's request: the record is the one the table holds now.
    const host::ITickerPtr quote = state->quoteState.get(*key);
    const double price = quote ? quote->current() : ib::NaN;
    if (!std::isfinite(price)) {
      throw Failure(
          fmt::format("[{}] No price for the underlying yet: no straddle added (try again shortly)", symbol), none);
    }

    const ib::Contract& u = *underlying;
    // The strike nearest the price among an expiration's strikes; absent when it lists none.
    auto strikeOf = [&](const std::string& expiration) -> std::optional<double> {
      std::vector<double> strikes;
      for (const auto& s : expirations[expiration])
        if (s.is_number()) strikes.push_back(s.get<double>());
      if (strikes.empty()) return std::nullopt;
      return strikes[host::find_nearest(strikes, price)];
    };
    auto leg = [&](const std::string& expiration, double strike, const char* right) {
      return u.isFuture() ? ib::FuturesOption(u.symbol, expiration, strike, right, u.exchange)
                          : ib::Option(u.symbol, expiration, strike, right);
    };

    // Today's options count only when they qualify: the broker qualifies no futures option on
    // its expiration day, unless `prequalify` put them in the host's qualification cache ahead
    // of time. Otherwise the next expiration is taken, and the log line says so.
    std::string expiration = dates.front();
    std::string passedOver;
    std::optional<double> strike = strikeOf(expiration);
    std::vector<std::optional<ib::Contract>> legs;
    if (strike && expiration == state->clock.todayText() && dates.size() > 1) {
      std::vector<ib::Contract> today;
      today.push_back(leg(expiration, *strike, "C"));
      today.push_back(leg(expiration, *strike, "P"));
      legs = co_await state->qualify(std::move(today), false, true);
      if (legs.size() != 2 || !legs[0] || !legs[1]) {
        passedOver = expiration;
        expiration = dates[1];
        strike = strikeOf(expiration);
        legs.clear();
      }
    }
    if (!strike) {
      throw Failure(
          fmt::format("[{}] The option chain lists no strikes for {}: no straddle added", symbol, expiration), none);
    }
    if (legs.empty()) legs = co_await state->qualify(leg(expiration, *strike, "C"), leg(expiration, *strike, "P"));
    // Why today's expiration was passed over, for the lines below.
    const std::string todayNot =
        passedOver.empty() ? std::string() : fmt::format("today's expiration {} does not qualify", passedOver);
    // What makes today's futures options usable: the broker qualifies none on its expiration day,
    // so only contracts qualified on an earlier day (by `prequalify`, which needs that day) serve.
    const std::string todayAdvice =
        u.isFuture() ? fmt::format(" on its expiration day: prequalify /{} the day before to use it", u.symbol) : "";
    if (legs.size() != 2 || !legs[0] || !legs[1]) {
      throw Failure(fmt::format("[{}] The call and put of strike {} expiring {} did not both qualify{}: no straddle added",
                                symbol, pytext::repr(*strike), expiration,
                                todayNot.empty() ? todayNot : " (" + todayNot + " either)"),
                    none);
    }

    Value added = Value::array();
    std::vector<std::string> names;
    for (const auto& c : legs) {
      state->addQuoteFromContract(*c);
      names.push_back(host::lookupKey(*c));
      added.push_back(ib::toValue(*c));
    }
    log::info("[{}] Straddle at strike {} expiring {} (price {}): added {} and {}{}", symbol, pytext::repr(*strike),
              expiration, pytext::format(price, ",.2f"), names[0], names[1],
              todayNot.empty() ? todayNot : " (" + todayNot + todayAdvice + ")");
    co_return added;
  }
};

namespace straddle {
void load() {
  command<IOpStraddle>({"straddle"}, R"(Add live quotes for the at-the-money call and put of an underlying.

  straddle SPX     the call and the put of the strike nearest SPX's current price, nearest
                   expiration (today's until 16:15 US/Eastern, then the next one)
  straddle /ES     the same for a future; today's options only when they qualify (the broker
                   qualifies none on their expiration day: prequalify /ES the day before),
                   else the next expiration, as the log line says

Answers the list of the two contracts added; an empty list when nothing was added.)");
}
}  // namespace straddle

}  // namespace quorvex::cmds::trading
