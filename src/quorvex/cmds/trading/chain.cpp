// chain: the option chain of an underlying as plain data, expiration to strikes (what `fast`
// chooses its expiration and strikes from).
//
//   chain AAPL    {"AAPL": {"20240412": [120.0, 122.5, ...], "20240419": [...], ...}}
//   chain SPX     every class of the index (SPX and SPXW) united
//   chain SPXW    only the SPXW class, answered under "SPX"
//   chain /ES     options on the front-month future; /ESM4 names the future
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "ib/broker_client.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::trading {

class IOpChain : public IOp {
 public:
  std::string symbol;

  std::vector<DArg> argmap() override {
    return {DArg("symbol", &IOpChain::symbol)
                .convert([](const std::string& s) { return host::upper(s); })
                .desc("Underlying: a stock, an index (SPX, or SPXW for its weekly class) or a future (/ES)")};
  }

  boost::asio::awaitable<Value> run() override {
    // SPXW is a class of the SPX index: the chain is the index's, kept to that class.
    const bool weekly = symbol == "SPXW";
    const std::string key = weekly ? "SPX" : symbol;

    std::optional<ib::Contract> underlying;
    try {
      underlying = host::contractForName(key);
    } catch (const std::invalid_argument&) {
      // not a symbol of any contract: no chain
    }
    std::map<std::string, std::set<double>> byExpiration;
    if (underlying) {
      auto qualified = co_await state->qualify(*underlying);
      if (!qualified.empty() && qualified.front() && qualified.front()->conId != 0) {
        const ib::Contract& u = *qualified.front();
        // Futures options are listed by their future's exchange; stock and index options not.
        // (arguments made first: g++ 12 mishandles temporaries of a conditional inside co_await)
        const bool future = u.isFuture();
        std::string exchange = future ? u.exchange : std::string();
        std::string secType = future ? std::string("FUT") : u.secType;
        std::vector<ib::OptionChain> chains =
            co_await ib->reqSecDefOptParamsAsync(u.symbol, std::move(exchange), std::move(secType), u.conId);
        // Several classes and exchanges: strikes of one expiration united.
        for (const auto& ch : chains) {
          if (weekly && ch.tradingClass != "SPXW") continue;
          for (const auto& exp : ch.expirations) byExpiration[exp].insert(ch.strikes.begin(), ch.strikes.end());
        }
      }
    }
    // No chain is a failed line that answers nothing.
    if (byExpiration.empty()) throw Failure(fmt::format("[{}] No option chain found", symbol));

    Value expirations = Value::object();
    for (const auto& [exp, strikes] : byExpiration)
      expirations[exp] = std::vector<double>(strikes.begin(), strikes.end());
    Value out = Value::object();
    out[key] = std::move(expirations);
    co_return out;
  }
};

namespace chain {
void load() {
  command<IOpChain>({"chain"}, R"(Option chain of an underlying: expiration to strikes.

  chain AAPL     a stock's options
  chain SPX      every class of the index; chain SPXW: only the SPXW class (answered as SPX)
  chain /ES      options on the front-month future (/ESM4: on that future)

Answers {symbol: {"YYYYMMDD": [strikes ascending], ...}} with expirations ascending.)");
}
}  // namespace chain

}  // namespace quorvex::cmds::trading
