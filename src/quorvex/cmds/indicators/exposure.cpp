// The option exposure commands' shared front end, the pain-point evaluation and the twins'
// (delx, gamx) computation and command.
#include "quorvex/cmds/indicators/exposure.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::indicators {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

// One part of "MM-DD" as a number: one or two digits.
unsigned monthDayPart(std::string_view part, std::string_view input) {
  if (part.empty() || part.size() > 2 || !hobkit::text::allDigits(part))
    throw std::invalid_argument(fmt::format("expiration '{}' is not a month and day (MM-DD)", input));
  return static_cast<unsigned>(std::stoi(std::string(part)));
}

// The year of the next date on or after `today` that has this month and day; absent when no
// year has it (02-30, 04-31). Eight years reach past any gap between two 29ths of February.
std::optional<int> nextYearOf(unsigned month, unsigned day, date::year_month_day today) {
  const int from = static_cast<int>(today.year());
  for (int y = from; y <= from + 8; ++y) {
    date::year_month_day d{date::year{y} / date::month{month} / date::day{day}};
    if (d.ok() && d >= today) return y;
  }
  return std::nullopt;
}

}  // namespace

std::string normaliseExpiration(std::string_view input, date::year_month_day today) {
  // An option quote key: the six characters from the 15th-last to the 10th-last.
  const std::size_t chars = pytext::charCount(input);
  if (chars > 10 && hobkit::text::isAsciiAlpha(input.front())) {
    const std::size_t from = pytext::bytesOfFirst(input, chars >= 15 ? chars - 15 : 0);
    const std::size_t to = pytext::bytesOfFirst(input, chars - 9);
    return std::string(input.substr(from, to - from));
  }
  if (const auto dash = input.find('-'); dash != std::string_view::npos) {
    const auto monthText = input.substr(0, dash);
    const auto dayText = input.substr(dash + 1);
    if (dayText.find('-') != std::string_view::npos)
      throw std::invalid_argument(fmt::format("expiration '{}' is not a month and day (MM-DD)", input));
    const unsigned month = monthDayPart(monthText, input);
    const unsigned day = monthDayPart(dayText, input);
    // The year is that of the next such date, so a month-day never names a day gone by.
    const auto year = nextYearOf(month, day, today);
    if (!year) throw std::invalid_argument(fmt::format("expiration '{}' is not a month and day (MM-DD)", input));
    return fmt::format("{:02}{:02}{:02}", *year % 100, month, day);
  }
  return std::string(input);
}

std::string tradierExpiration(std::string_view expiration) {
  if (expiration.size() == 6 && hobkit::text::allDigits(expiration))
    return fmt::format("20{}-{}-{}", expiration.substr(0, 2), expiration.substr(2, 2), expiration.substr(4, 2));
  return std::string(expiration);
}

void StrikeOI::add(double strike, long long oi) {
  auto [it, fresh] = index_.try_emplace(strike, entries_.size());
  if (fresh)
    entries_.emplace_back(strike, oi);
  else
    entries_[it->second].second += oi;
}

long long StrikeOI::at(double strike) const {
  auto it = index_.find(strike);
  return it == index_.end() ? 0 : entries_[it->second].second;
}

FoldedChain foldChain(const services::tradier::OIChain& chain) {
  FoldedChain f;
  for (const auto& o : chain) {
    // A strike that is no number names no option; it would break the strike order.
    if (!std::isfinite(o.strike)) continue;
    if (o.side == "call")
      f.call.add(o.strike, o.openInterest);
    else
      f.put.add(o.strike, o.openInterest);
  }
  for (const auto& [s, oi] : f.call.entries()) f.totalCall += oi;
  for (const auto& [s, oi] : f.put.entries()) f.totalPut += oi;
  f.strikes.reserve(f.call.size() + f.put.size());
  for (const auto& [s, oi] : f.call.entries()) f.strikes.push_back(s);
  for (const auto& [s, oi] : f.put.entries()) f.strikes.push_back(s);
  std::sort(f.strikes.begin(), f.strikes.end());
  f.strikes.erase(std::unique(f.strikes.begin(), f.strikes.end()), f.strikes.end());
  return f;
}

void ExposureFront::begin(std::string_view expInput, date::year_month_day today) {
  expiration_ = normaliseExpiration(expInput, today);
  tradierExp_ = tradierExpiration(expiration_);
  log::info("[{}] Symbol: {}, Expiration: {} (Tradier: {})", word_, symbol_, expiration_, tradierExp_);
}

boost::asio::awaitable<FetchedOI> fetchOpenInterest(ib::BrokerClient& broker, std::string symbol,
                                                    std::string tradierExp) {
  if (!services::tradier::hasToken()) {
    const auto day = hobkit::text::readIsoDate(tradierExp);
    if (auto table = broker.optionOpenInterest(symbol, day ? date::format("%Y%m%d", *day) : std::string())) {
      FetchedOI out{{}, "the simulated market"};
      if (table->empty()) {
        log::warning("[tradier] TRADIER_TOKEN is not set and {} lists no options of {} expiring {}", out.source,
                     symbol, tradierExp);
        co_return out;
      }
      log::info("[tradier] TRADIER_TOKEN is not set: using {}'s open interest for {} {}", out.source, symbol,
                tradierExp);
      out.chain.reserve(table->size());
      for (const auto& o : *table)
        out.chain.push_back(services::tradier::OpenInterest{o.strike, o.right == "C" ? "call" : "put", o.openInterest});
      co_return out;
    }
  }
  // (the chain is awaited apart: g++ 12 miscompiles a co_await inside a braced list)
  FetchedOI out;
  out.source = "Tradier";
  out.chain = co_await services::tradier::getOptionChainOIFromTradier(broker.get_executor(), std::move(symbol),
                                                                      std::move(tradierExp));
  co_return out;
}

boost::asio::awaitable<FoldedChain> ExposureFront::fetch(host::State& state, std::string fetchSymbol,
                                                         std::string_view strikesLabel) {
  const FetchedOI fetched = co_await fetchOpenInterest(state.ib, fetchSymbol, tradierExp_);
  FoldedChain folded = foldChain(fetched.chain);
  if (folded.strikes.empty())
    throw Failure("", errorResult(fmt::format("Could not fetch OI data for {} {} from {}", fetchSymbol, tradierExp_,
                                              fetched.source)));
  log::info("[{}] Strikes: {}{}{}, Put OI: {}", word_, folded.strikes.size(), strikesLabel,
            pytext::grouped(folded.totalCall), pytext::grouped(folded.totalPut));
  co_return folded;
}

// ---- the underlying's live quote

boost::asio::awaitable<UnderlyingQuote> underlyingQuote(host::State& state, const std::string& symbol) {
  UnderlyingQuote out;
  ib::Contract contract;
  try {
    contract = host::contractForName(symbol);
  } catch (const std::invalid_argument&) {
    out.outcome = UnderlyingQuote::Outcome::NoContract;
    co_return out;
  }
  auto qualified = co_await state.qualify(contract);
  if (qualified.size() != 1 || !qualified.front()) {
    out.outcome = UnderlyingQuote::Outcome::NotQualified;
    co_return out;
  }
  out.key = host::lookupKey(*qualified.front());
  out.record = state.quoteState.get(out.key);
  out.outcome = out.record ? UnderlyingQuote::Outcome::Quoted : UnderlyingQuote::Outcome::NotQuoted;
  co_return out;
}

// ---- painpoint

PainPoint painPoint(const FoldedChain& chain) {
  PainPoint p;
  p.losses.reserve(chain.strikes.size());
  double minLoss = INFINITY;
  for (double k : chain.strikes) {
    StrikeLoss l;
    l.strike = k;
    for (const auto& [s, oi] : chain.call.entries())
      if (s < k) l.callLoss.add(static_cast<double>(oi) * (k - s) * 100);
    for (const auto& [s, oi] : chain.put.entries())
      if (s > k) l.putLoss.add(static_cast<double>(oi) * (s - k) * 100);
    l.totalLoss.value = l.callLoss.value + l.putLoss.value;
    l.totalLoss.real = l.callLoss.real || l.putLoss.real;
    if (l.totalLoss.value < minLoss) {
      minLoss = l.totalLoss.value;
      p.minLoss = l.totalLoss;
      p.strike = k;
    }
    p.losses.push_back(l);
  }
  std::vector<std::size_t> order(p.losses.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return p.losses[a].totalLoss.value < p.losses[b].totalLoss.value;
  });
  order.resize(std::min<std::size_t>(order.size(), 5));
  p.top = std::move(order);
  return p;
}

// ---- delx and gamx

std::string Spot::text() const { return integerZero ? std::string("0") : pytext::repr(value); }

Spot spotPrice(const UnderlyingQuote& quote) {
  const auto& record = quote.record;
  if (!record || !record->ticker) return Spot{0.0, false};
  // Only a known, positive price is a spot price: a quote just added reads NaN until its first
  // tick, and a NaN or negative spot would only make every figure NaN or upside down.
  for (double price : {record->ticker->last, record->ticker->bid, record->ticker->ask})
    if (std::isfinite(price) && price > 0) return Spot{price, false};
  return Spot{0.0, true};
}

std::optional<std::string> missingSpotCause(const UnderlyingQuote& quote, const Spot& spot) {
  if (spot.value != 0.0) return std::nullopt;
  switch (quote.outcome) {
    case UnderlyingQuote::Outcome::NoContract:
      return std::string("the symbol names no contract");
    case UnderlyingQuote::Outcome::NotQualified:
      return std::string("the broker knows no single contract of that name");
    case UnderlyingQuote::Outcome::NotQuoted:
      return quote.key + " is not quoted";
    case UnderlyingQuote::Outcome::Quoted:
      break;
  }
  return quote.key + " has no last, bid or ask price";
}

std::optional<double> liveGreek(const host::State& state, const std::string& key, const Twin& twin) {
  // The option of any trading class: a weekly futures option is quoted under its class
  // ("/ES260417C05000000-EW3"), an index's weekly under its own root ("SPXW...").
  auto record = state.quoteState.getAnyClass(key);
  if (!record || !record->ticker || !record->ticker->modelGreeks) return std::nullopt;
  // A greek the broker has not worked out yet (NaN) is used as it stands.
  return (*record->ticker->modelGreeks).*twin.greek;
}

namespace {
// The failure line of a run without `missing` greeks (strike and side, in strike order).
std::string missingGreeksMessage(const Twin& twin, const ExposureFront& front,
                                 const std::vector<std::pair<double, std::string_view>>& missing) {
  // A whole chain can lack its greeks (hundreds of options): the count and the first few names
  // say enough, and the line stays one line.
  constexpr std::size_t kNamed = 3;
  const std::size_t n = missing.size();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n && i < kNamed; ++i)
    names.push_back(host::compactOptionSymbol(front.symbol(), front.expiration(),
                                              missing[i].second == "call" ? "C" : "P", missing[i].first));
  std::string list;
  if (n > kNamed) {
    list = fmt::format("{} and {} more", fmt::join(names, ", "), n - kNamed);
  } else if (n > 1) {
    list = fmt::format("{} and {}", fmt::join(names.begin(), names.end() - 1, ", "), names.back());
  } else {
    list = names.front();
  }
  return fmt::format("{} {} no live {}: {}; '{} {} {} money' estimates {}", n, n == 1 ? "option has" : "options have",
                     twin.greekName, list, twin.word, front.symbol(), front.expiration(), n == 1 ? "it" : "them");
}

}  // namespace

Value exposure(const host::State& state, const Twin& twin, const ExposureFront& front, const Spot& spot,
               const FoldedChain& chain, bool estimate) {
  const double s = spot.value;
  double total = 0.0, byCall = 0.0, byPut = 0.0;
  std::vector<Value> perStrike;
  std::vector<std::pair<double, std::string_view>> missing;
  const std::string word(twin.word);
  const std::string callKey = "call_" + std::string(twin.greekName);
  const std::string putKey = "put_" + std::string(twin.greekName);

  for (double k : chain.strikes) {
    const long long callOI = chain.call.at(k);
    const long long putOI = chain.put.at(k);
    auto callGreek = liveGreek(state, host::compactOptionSymbol(front.symbol(), front.expiration(), "C", k), twin);
    auto putGreek = liveGreek(state, host::compactOptionSymbol(front.symbol(), front.expiration(), "P", k), twin);
    if (!callGreek || !putGreek) {
      if (estimate) {
        if (!callGreek) callGreek = twin.estimateCall(k, s);
        if (!putGreek) putGreek = twin.estimatePut(k, s);
      } else {
        if (!callGreek) missing.emplace_back(k, "call");
        if (!putGreek) missing.emplace_back(k, "put");
      }
    }
    // Once a greek is missing the run fails: the remaining strikes are only looked through
    // for what else is missing.
    if (!missing.empty()) continue;
    const double callPart = twin.part(*callGreek, callOI, s);
    const double putPart = twin.part(*putGreek, putOI, s);
    const double value = twin.subtractPut ? callPart - putPart : callPart + putPart;
    total += value;
    byCall += callPart;
    byPut += putPart;
    // A strike without open interest counts among the strikes but is not listed.
    if (callOI > 0 || putOI > 0) {
      Value r = Value::object();
      r["strike"] = k;
      r["call_oi"] = callOI;
      r["put_oi"] = putOI;
      r[callKey] = pytext::round(*callGreek, twin.greekDigits);
      r[putKey] = pytext::round(*putGreek, twin.greekDigits);
      r[word] = pytext::round(value);
      perStrike.push_back(std::move(r));
    }
  }

  if (!missing.empty()) throw Failure("", errorResult(missingGreeksMessage(twin, front, missing)));

  // Largest absolute rounded strike value first; equal ones keep ascending strike order, and
  // records whose value is not known (NaN) come last.
  std::stable_sort(perStrike.begin(), perStrike.end(), [&](const Value& a, const Value& b) {
    const double x = a[word].get<double>(), y = b[word].get<double>();
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return std::fabs(x) > std::fabs(y);
  });
  if (perStrike.size() > 20) perStrike.resize(20);

  log::info("[{}] Total {}: {} (Call: {}, Put: {})", word, twin.total, pytext::format(total, ",.0f"),
            pytext::format(byCall, ",.0f"), pytext::format(byPut, ",.0f"));

  Value result = Value::object();
  result["symbol"] = front.symbol();
  result["expiration"] = front.expiration();
  result["tradier_expiration"] = front.tradierExp();
  result[word] = pytext::round(total);
  result[word + "_by_call"] = pytext::round(byCall);
  result[word + "_by_put"] = pytext::round(byPut);
  result["total_call_oi"] = chain.totalCall;
  result["total_put_oi"] = chain.totalPut;
  result["num_strikes"] = static_cast<long long>(chain.strikes.size());
  result[word + "_per_strike"] = Value(perStrike);
  return result;
}

std::vector<DArg> IOpExposure::argmap() {
  return {DArg("symbol", &IOpExposure::symbol), DArg("expiration", &IOpExposure::expiration),
          DArg("*method", &IOpExposure::method)};
}

void IOpExposure::checkWords() { (void)normaliseExpiration(expiration, state->clock.today()); }

boost::asio::awaitable<Value> IOpExposure::run() {
  const Twin& t = twin();
  const std::string sym = host::upper(symbol);
  const bool estimate = std::any_of(method.begin(), method.end(),
                                    [](const std::string& m) { return host::upper(m).find("MONEY") != std::string::npos; });

  ExposureFront front(std::string(t.word), sym);
  front.begin(expiration, state->clock.today());

  const UnderlyingQuote quote = co_await underlyingQuote(*state, sym);
  const Spot spot = spotPrice(quote);
  log::info("[{}] Spot price: ${}", t.word, spot.text());
  if (auto cause = missingSpotCause(quote, spot))
    log::warning("[{}] No spot price for {}: {}; every exposure is 0", t.word, sym, *cause);

  const FoldedChain chain = co_await front.fetch(*state, sym, ", Call OI: ");
  co_return exposure(*state, t, front, spot, chain, estimate);
}

}  // namespace quorvex::cmds::indicators
