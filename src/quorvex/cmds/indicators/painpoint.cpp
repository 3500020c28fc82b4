// painpoint: the strike at which one expiration's options, weighted by open interest, would pay
// their holders least if the underlying settled there.
//
//   painpoint NVDA 04-17
//
// The symbol is resolved to one qualified contract, whose live last price is logged and
// returned beside the result (it takes no part in the computation). The chain's open interest
// comes through the shared front end (exposure.hpp); a future's leading "/" is dropped for the
// fetch (/ES is fetched as ES). The result holds the pain point, its loss, the chain's totals
// and the five cheapest strikes.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/indicators/exposure.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::indicators {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

class IOpPainPoint : public IOp {
 public:
  std::vector<std::string> args;

  std::vector<DArg> argmap() override { return {DArg("*args", &IOpPainPoint::args)}; }

  // A symbol and an expiration, one that names a month and day (normaliseExpiration), or the
  // line is refused before anything is asked.
  void checkWords() override {
    if (args.size() < 2)
      throw Failure("", errorResult("Usage: painpoint <SYMBOL> <EXPIRATION> (e.g., painpoint NVDA 04-17)"));
    (void)normaliseExpiration(args[1], state->clock.today());
  }

  boost::asio::awaitable<Value> run() override {
    const std::string symbol = host::upper(args[0]);

    ExposureFront front("painpoint", symbol);
    front.begin(args[1], state->clock.today());

    const UnderlyingQuote quote = co_await underlyingQuote(*state, symbol);
    if (quote.outcome == UnderlyingQuote::Outcome::NoContract)
      throw Failure("", errorResult("Could not find contract for " + symbol));
    if (quote.outcome == UnderlyingQuote::Outcome::NotQualified)
      throw std::runtime_error(fmt::format("Could not qualify {}", symbol));

    std::optional<double> underlyingPrice;
    if (quote.record && quote.record->ticker && pytext::truthy(quote.record->ticker->last))
      underlyingPrice = quote.record->ticker->last;
    if (underlyingPrice) log::info("[painpoint] Underlying price: ${}", pytext::format(*underlyingPrice, ".2f"));

    const std::string tradierSymbol = symbol.starts_with("/") ? symbol.substr(1) : symbol;
    const FoldedChain chain = co_await front.fetch(*state, tradierSymbol, " total, Call OI: ");

    const PainPoint p = painPoint(chain);
    log::info("[painpoint] Pain point strike: ${} with min loss: ${}", pytext::format(*p.strike, ".2f"),
              pytext::format(p.minLoss.value, ",.0f"));

    Value top = Value::array();
    for (std::size_t i : p.top) {
      const StrikeLoss& l = p.losses[i];
      Value entry = Value::object();
      entry["strike"] = l.strike;
      entry["call_loss"] = l.callLoss.toValue();
      entry["put_loss"] = l.putLoss.toValue();
      entry["total_loss"] = l.totalLoss.toValue();
      top.push_back(std::move(entry));
    }

    Value result = Value::object();
    result["symbol"] = symbol;
    result["expiration"] = front.expiration();
    result["tradier_expiration"] = front.tradierExp();
    result["underlying_price"] = underlyingPrice ? Value(*underlyingPrice) : Value();
    result["pain_point_strike"] = *p.strike;
    result["min_buyer_loss"] = p.minLoss.toValue();
    result["total_call_oi"] = chain.totalCall;
    result["total_put_oi"] = chain.totalPut;
    result["num_strikes"] = static_cast<long long>(chain.strikes.size());
    result["top_strikes_by_loss"] = std::move(top);
    co_return result;
  }
};

namespace painpoint {
void load() {
  command<IOpPainPoint>({"painpoint"},
                        "Calculate pain point for an options expiration.\n\n"
                        "painpoint SYMBOL EXPIRATION: the expiration as MM-DD, YYMMDD or an option quote key.");
}
}  // namespace painpoint

}  // namespace quorvex::cmds::indicators
