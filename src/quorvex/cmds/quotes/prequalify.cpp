// prequalify: for each expiration of the underlying's option chain (`chain`) dated from today
// through `days` days ahead (US/Eastern, both ends included), the put and the call of every
// listed strike are named (root the typed symbol, "-" and the trading class when one is given),
// turned into contracts and qualified in one call to the host per expiration, one expiration
// after another. The contracts the broker does not qualify are reported in one warning line for
// their expiration: how many, and the first few names; when none at all qualified, the line
// fails.
//
//   prequalify /ES             the next 15 days of /ES options
//   prequalify /ES 3 yes yes   3 days, each result logged, qualified again where cached
//   prequalify /ES 15 "" "" EW3  names end in -EW3
#include "quorvex/cmds/quotes/prequalify.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dealwire/whenrule_records.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

// The window reaches at most this many days either way, so its last date stays a calendar date.
constexpr int kMaxDays = 100'000;

// "2025-06-16".
std::string isoDate(date::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

bool truthWord(const std::string& word) { return !word.empty(); }

// How many of an expiration's contract names the warning on those not qualified shows.
constexpr std::size_t kUnqualifiedShown = 3;

// "/ES250620P06000000, /ES250620C06000000, /ES250620P06010000 and 5 more".
std::string prequalifyNamesText(const std::vector<std::string>& names) {
  const std::size_t shown = std::min(names.size(), kUnqualifiedShown);
  const auto end = names.begin() + static_cast<std::ptrdiff_t>(shown);
  std::string text = fmt::format("{}", fmt::join(names.begin(), end, ", "));
  if (names.size() > shown) text += fmt::format(" and {} more", names.size() - shown);
  return text;
}

}  // namespace

std::optional<date::year_month_day> readDateText(std::string_view text) {
  if (text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(text.substr(at, n))); };
    date::year_month_day d{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(4, 2))},
                           date::day{static_cast<unsigned>(num(6, 2))}};
    if (!d.ok()) return std::nullopt;
    return d;
  }
  if (auto t = dealwire::whenrule_templates::parse_isoformat(text))
    return date::year_month_day{
        date::sys_days{date::days{static_cast<int>(std::chrono::floor<std::chrono::days>(*t).time_since_epoch().count())}}};
  return std::nullopt;
}

std::vector<DArg> IOpPreQualify::argmap() {
  return {
      DArg("symbol", &IOpPreQualify::symbol).convert([](const std::string& w) { return host::upper(w); }),
      DArg("days", &IOpPreQualify::days)
          .defaultValue(15)
          .verify([](int d) { return d >= -kMaxDays && d <= kMaxDays; })
          .errmsg("use a number of days from -100,000 to 100,000"),
      DArg("verbose", &IOpPreQualify::verbose).convert(truthWord).defaultValue(false),
      DArg("overwrite", &IOpPreQualify::overwrite).convert(truthWord).defaultValue(false),
      DArg("tradingClass", &IOpPreQualify::tradingClass)
          .defaultValue(std::string())
          .desc("If you need to disambiguate your contracts, you can add a custom trading class. Default: unused"),
  };
}

asio::awaitable<std::vector<std::optional<ib::Contract>>> IOpPreQualify::qualifyAll(std::vector<ib::Contract> contracts,
                                                                                    bool again) {
  // Quiet: the contracts the broker does not know are reported once for the expiration.
  co_return co_await state->qualify(std::move(contracts), again, /*quiet=*/true);
}

asio::awaitable<Value> IOpPreQualify::run() {
  const date::year_month_day nowdate = state->clock.today();
  const date::year_month_day highestdate{date::sys_days{nowdate} + date::days{days}};

  // Quoted, so that a symbol holding a blank stays one word.
  const Value chains = co_await runoplive("chain", "\"" + symbol + "\"");
  if (!chains.is_object())
    throw std::invalid_argument(fmt::format("[{}] No option chain for {}; nothing qualified", symbol, symbol));

  const std::string tradingClassExtension = tradingClass.empty() ? std::string() : "-" + tradingClass;
  std::size_t named = 0;      // contracts handed to qualification
  std::size_t qualified = 0;  // of those, the ones the broker qualified
  for (const auto& [sym, chain] : chains.items()) {
    if (!chain.is_object())
      throw std::invalid_argument(fmt::format("[{}] The option chain's entry is not a mapping of expirations", sym));
    Value dates = Value::array();
    for (const auto& item : chain.items()) dates.push_back(item.key());
    log::info("[{}] Qualifying contracts for dates between {} and {}: {}", sym, isoDate(nowdate), isoDate(highestdate),
              pytext::str(dates));

    for (const auto& [date, strikes] : chain.items()) {
      const auto pdate = readDateText(date);
      if (!pdate)
        throw std::invalid_argument(fmt::format(
            "[{}] The option chain's expiration '{}' is not a date; expirations after it are not qualified", sym, date));
      const long long ahead = (date::sys_days{*pdate} - date::sys_days{nowdate}).count();
      if (ahead < 0 || ahead > days) continue;

      if (!strikes.is_array())
        throw std::invalid_argument(fmt::format("[{}] The option chain's entry for {} is not a list of strikes", sym,
                                                date));
      // Names from the date read, so that every date form the reader takes gives YYMMDD.
      const std::string yyyymmdd = host::Clock::ymdText(*pdate);
      std::vector<std::string> names;
      names.reserve(strikes.size() * 2);
      for (const auto& s : strikes) {
        if (!s.is_number())
          throw std::invalid_argument(fmt::format(
              "[{}] The option chain lists a strike that is not a number for {}: {}", sym, date, pytext::str(s)));
        const double strike = s.get<double>();
        for (const char* right : {"P", "C"})
          names.push_back(host::compactOptionSymbol(symbol, yyyymmdd, right, strike) + tradingClassExtension);
      }

      log::info("[{} :: {}] Qualifying {} contracts (overwrite: {})...", symbol, date, names.size(),
                overwrite ? "True" : "False");
      std::vector<ib::Contract> contracts;
      contracts.reserve(names.size());
      for (const auto& name : names) contracts.push_back(host::contractForName(name));
      const auto got = co_await qualifyAll(std::move(contracts), overwrite);
      if (verbose) {
        Value shown = Value::array();
        for (const auto& c : got) shown.push_back(c ? Value(host::lookupKey(*c)) : Value());
        log::info("{}", pytext::str(shown));
      }
      // One line for the expiration's contracts the broker did not qualify, rather than one a
      // contract: a trading class lists only some of the chain's strikes.
      std::vector<std::string> unqualified;
      for (std::size_t i = 0; i < names.size(); ++i)
        if (i >= got.size() || !got[i]) unqualified.push_back(names[i]);
      named += names.size();
      qualified += names.size() - unqualified.size();
      if (!unqualified.empty())
        log::warning("[{} :: {}] Unknown contract: {} of {} not qualified: {}", symbol, date, unqualified.size(),
                     names.size(), prequalifyNamesText(unqualified));
    }
  }
  // Contracts were named and not one qualified (a trading class or root the broker does not
  // know): nothing was prepared, and the line fails after its warnings. Some names of a chain
  // not qualifying is usual (a class lists only some of the strikes); no expiration in the
  // window is nothing to do.
  if (named > 0 && qualified == 0)
    throw Failure(fmt::format("[{}] None of the {} contracts named qualified", symbol, named), nullptr,
                  log::Level::warning);
  co_return Value();
}

namespace prequalify {
void load() {
  command<IOpPreQualify>({"prequalify"}, R"(Pre-qualify FOP contracts ahead of time for same-day expiration trading.

  prequalify /ES                 puts and calls of every /ES expiration of the next 15 days
  prequalify /ES 3 yes           3 days, each qualification's result logged
  prequalify /ES 3 "" yes        3 days, contracts the host holds already qualified again
  prequalify /ES 15 "" "" EW3    names end in -EW3 (the trading class)

Any non-empty word turns verbose and overwrite on.)");
}
}  // namespace prequalify

}  // namespace quorvex::cmds::quotes
