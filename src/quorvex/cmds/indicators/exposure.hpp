#pragma once
// The option exposure commands: painpoint, delx and gamx.
//
// All three work on one expiration of one underlying and share one front end:
//
//   expiration   the typed text made YYMMDD: an option quote key gives its six date digits,
//                "MM-DD" the next such date on or after today (US/Eastern), anything else
//                stands as typed; Tradier's date is "20YY-MM-DD" of six digits, else the same
//   fetch        the open interest of that expiration's chain (fetchOpenInterest: from Tradier, or
//                without a Tradier token from the broker's own table); nothing fetched fails the
//                line with {"error": "Could not fetch OI data for ... from SOURCE"}, naming the
//                source asked, no log line
//   fold         per-strike call and put open interest, their totals, the ascending strikes
//
// Every failure of the three commands is a Failure (base.hpp) whose answer is {"error": text},
// which the dispatcher logs as the line's error; an expiration that is no month and day, and a painpoint symbol that the
// broker cannot qualify, are errors let out to the dispatcher.
//
// painpoint then evaluates every strike as a settlement price (painPoint below); delx and gamx
// are one computation (exposure below) over a table of their differences (Twin).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <date/date.h>

#include "hobkit/value.hpp"
#include "ib/broker_client.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/services/tradier.hpp"

namespace quorvex::host {
class State;
}

namespace quorvex::cmds::indicators {

// ---- the front end

// The expiration as typed made into the text the commands key and fetch by:
//   longer than 10 characters, starting with a letter (an option quote key): the six date
//     digits before the right, SPY240412C00500000 -> 240412;
//   "MM-DD" (also "M-D"): YYMMDD of the next such date on or after `today`;
//   anything else as typed (260417, 20250418).
// Throws std::invalid_argument for a text with "-" that is not a month and a day ("2025-04-18",
// "04-17-", "13-01", "02-30", "ab-cd").
std::string normaliseExpiration(std::string_view input, date::year_month_day today);

// "20YY-MM-DD" of a six-digit YYMMDD; any other text unchanged.
std::string tradierExpiration(std::string_view expiration);

// Open interest of one side, by strike, in the order the chain first names each strike.
class StrikeOI {
 public:
  void add(double strike, long long oi);
  // The strike's open interest, 0 when the side does not list it.
  long long at(double strike) const;
  bool contains(double strike) const { return index_.contains(strike); }
  const std::vector<std::pair<double, long long>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<double, long long>> entries_;
  std::unordered_map<double, std::size_t> index_;
};

// The chain folded: side "call" is a call, every other side a put; entries of the same strike
// and side are summed.
struct FoldedChain {
  StrikeOI call;
  StrikeOI put;
  long long totalCall = 0;
  long long totalPut = 0;
  std::vector<double> strikes;  // both sides' strikes, distinct, ascending
};
FoldedChain foldChain(const services::tradier::OIChain& chain);

// The open interest of `symbol`'s options expiring on `tradierExp` ("YYYY-MM-DD"): Tradier's
// while TRADIER_TOKEN holds a token. Without one, the broker's own table when it keeps one (the
// simulated broker: BrokerClient::optionOpenInterest), logged "[tradier] TRADIER_TOKEN is not
// set: using the simulated market's open interest for SYMBOL DATE", or empty after a warning
// when it lists no such options (an expiration that is no date included); from a broker without
// such a table, Tradier's own answer (empty, after its warning that no token is set). The answer
// names the source it came from, for the messages that follow.
struct FetchedOI {
  services::tradier::OIChain chain;
  std::string source;  // "Tradier", or "the simulated market" (the broker's own table)
};
boost::asio::awaitable<FetchedOI> fetchOpenInterest(ib::BrokerClient& broker, std::string symbol,
                                                    std::string tradierExp);

// One command's run of the front end. `word` is the command word that begins its log lines.
class ExposureFront {
 public:
  ExposureFront(std::string word, std::string symbol) : word_(std::move(word)), symbol_(std::move(symbol)) {}

  // Normalises the expiration and logs the symbol line.
  void begin(std::string_view expInput, date::year_month_day today);

  // Fetches (fetchOpenInterest, from the state's broker) and folds the open interest of
  // `fetchSymbol`'s chain, and logs the strikes line (`strikesLabel` stands between the strike
  // count and the call total). Nothing fetched: Failure with {"error": "Could not fetch OI data
  // for SYMBOL DATE from SOURCE"} (the source asked: Tradier, or the simulated market), which the
  // dispatcher logs.
  boost::asio::awaitable<FoldedChain> fetch(host::State& state, std::string fetchSymbol,
                                            std::string_view strikesLabel);

  const std::string& symbol() const { return symbol_; }
  const std::string& expiration() const { return expiration_; }
  const std::string& tradierExp() const { return tradierExp_; }

 private:
  std::string word_;
  std::string symbol_;
  std::string expiration_;
  std::string tradierExp_;
};

// ---- the underlying's live quote

// The underlying's live quote as the console keys it: the symbol made a contract, qualified to
// the one contract it names and looked up under that contract's quote key, so a continuous
// future (/ES) is found under its month (/ESZ6). painpoint reads its price from it, delx and
// gamx their spot price.
struct UnderlyingQuote {
  enum class Outcome {
    Quoted,        // `record` is the live quote under `key`
    NotQuoted,     // qualified, but nothing is quoted under `key`
    NoContract,    // the text names no contract
    NotQualified,  // the broker found no single contract for it
  };
  Outcome outcome = Outcome::NoContract;
  std::string key;          // the quote key looked up; empty without a qualified contract
  host::ITickerPtr record;  // set when Quoted
};
// Broker errors of the qualification pass through.
boost::asio::awaitable<UnderlyingQuote> underlyingQuote(host::State& state, const std::string& symbol);

// A loss or an exposure figure as plain data keeps the kind its sum has: the integer 0 while
// nothing was added to it, a real after.
struct Sum {
  double value = 0.0;
  bool real = false;
  void add(double x) {
    value += x;
    real = true;
  }
  hobkit::Value toValue() const { return real ? hobkit::Value(value) : hobkit::Value(0); }
};

// ---- painpoint

struct StrikeLoss {
  double strike = 0.0;
  Sum callLoss;
  Sum putLoss;
  Sum totalLoss;
};

struct PainPoint {
  std::optional<double> strike;  // absent only for a chain without strikes
  Sum minLoss;                   // the pain point's total loss
  std::vector<StrikeLoss> losses;  // every strike, ascending
  std::vector<std::size_t> top;    // up to five positions in `losses`, cheapest first
};

// Every strike K as a settlement price: the calls below K pay (K - s) x 100 a contract, the
// puts above K pay (s - K) x 100; the strike of the least total (the lower one on a tie) is
// the pain point. Every strike is weighed against every strike of both sides.
PainPoint painPoint(const FoldedChain& chain);

// ---- delx and gamx

// What tells the twins apart.
struct Twin {
  std::string_view word;       // "delx"
  std::string_view total;      // "DELX", in the total line
  std::string_view greekName;  // "delta": the per-strike keys "call_delta", "put_delta"
  double ib::OptionGreeks::*greek;
  int greekDigits;  // decimals of the greeks in the per-strike records
  // The greek taken for a side without live greeks when estimating; `spot` is the spot price.
  double (*estimateCall)(double strike, double spot);
  double (*estimatePut)(double strike, double spot);
  // The part of one side: greek x open interest x 100 x S (gamx: x S x 0.01 more).
  double (*part)(double greek, long long oi, double spot);
  // The strike value is the call part plus the put part, or (gamx) minus it.
  bool subtractPut;
};

// The spot price of the underlying: the first of last, bid and ask that is a known price above
// 0; the integer 0 when its quote has none (a quote just added reads NaN until its first tick),
// the real 0.0 when it is not quoted at all.
struct Spot {
  double value = 0.0;
  bool integerZero = false;
  std::string text() const;  // "512.34", "0", "0.0", "nan"
};
Spot spotPrice(const UnderlyingQuote& quote);
// Why the underlying gives no spot price ("/ESZ6 is not quoted"); absent when it gives one.
std::optional<std::string> missingSpotCause(const UnderlyingQuote& quote, const Spot& spot);

// The greek of a side from the live quote of the option whose standard-class key is `key`,
// whatever its trading class (QuoteTable::getAnyClass); absent without a quote or model greeks.
std::optional<double> liveGreek(const host::State& state, const std::string& key, const Twin& twin);

// The twins' run after the front end: greeks per strike, parts, sums, and the success result
// with its total line logged. Greeks missing (without estimates): Failure with {"error": their
// count and the first three option names}, which the dispatcher logs.
hobkit::Value exposure(const host::State& state, const Twin& twin, const ExposureFront& front, const Spot& spot,
                       const FoldedChain& chain, bool estimate);

// The twins' command: `symbol`, `expiration` and the method words; "money" in any word (any
// case) estimates the greeks that have no live value.
class IOpExposure : public IOp {
 public:
  std::string symbol;
  std::string expiration;
  std::vector<std::string> method;

  std::vector<DArg> argmap() override;
  // An expiration that names no month and day is refused (normaliseExpiration) before anything
  // is asked.
  void checkWords() override;
  boost::asio::awaitable<hobkit::Value> run() override;

 protected:
  virtual const Twin& twin() const = 0;
};

extern const Twin kDelx;
extern const Twin kGamx;

}  // namespace quorvex::cmds::indicators
