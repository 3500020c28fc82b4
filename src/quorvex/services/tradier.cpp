// Open interest of one option expiration: a client of the Tradier market-data service.
#include "quorvex/services/tradier.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "hobkit/http.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/settings.hpp"
#include "hobkit/value.hpp"

namespace quorvex::services::tradier {

namespace asio = boost::asio;
namespace http = hobkit::http;
namespace pytext = hobkit::pytext;
using hobkit::Value;

namespace {

constexpr std::string_view kProductionBase = "https://api.tradier.com";
constexpr std::string_view kChainsPath = "/v1/markets/options/chains";
// How much of an error answer's body a warning quotes.
constexpr std::size_t kExcerptChars = 120;

std::string number(long long n) { return pytext::format(n, "d"); }

// Connect and send 5 s, each wait for answer bytes 10 s, the whole exchange 30 s; or every phase
// QUORVEX_TRADIER_TIMEOUT_MS milliseconds and the whole exchange three times that.
http::Timeouts chainTimeouts() {
  http::Timeouts t;
  t.connect = http::Seconds(5);
  t.write = http::Seconds(5);
  t.read = http::Seconds(10);
  t.total = http::Seconds(30);
  const std::string text = hobkit::settings::text("QUORVEX_TRADIER_TIMEOUT_MS");
  if (text.empty()) return t;
  long long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) {
    hobkit::log::warning("[tradier] QUORVEX_TRADIER_TIMEOUT_MS is not a positive number of milliseconds: '{}'; "
                         "using the default time-outs",
                         text);
    return t;
  }
  const http::Seconds each(static_cast<double>(ms) / 1000.0);
  t.connect = each;
  t.write = each;
  t.read = each;
  t.total = each * 3;
  return t;
}

// The first line of an error answer's body, cut to a length a log line can carry.
std::string excerpt(const std::string& body) {
  std::string_view line = body;
  line = line.substr(0, line.find_first_of("\r\n"));
  line = pytext::strip(line);
  const std::size_t bytes = pytext::bytesOfFirst(line, kExcerptChars);
  std::string out(line.substr(0, bytes));
  if (bytes < line.size()) out += "...";
  return out;
}

// The open interest of one option entry: a whole number; absent or null counts 0. A value that
// is no whole number makes the answer unreadable (std::invalid_argument); a negative one, or one
// past the largest count, is no open interest: absent, with `why` saying so.
std::optional<long long> openInterestOf(const Value& option, const std::string& name, std::string& why) {
  auto it = option.find("open_interest");
  if (it == option.end() || it->is_null()) return 0;
  bool whole = it->is_number_integer();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    whole = std::isfinite(v) && std::floor(v) == v;
  }
  if (!whole) throw std::invalid_argument(name + ": \"open_interest\" is not a whole number");
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      return it->get<long long>();
  } else if (it->is_number_integer()) {
    if (it->get<long long>() >= 0) return it->get<long long>();
  } else {
    // 2^63 is the first whole double past the largest count.
    const double v = it->get<double>();
    if (v >= 0 && v < 9223372036854775808.0) return static_cast<long long>(v);
  }
  const std::string text = it->dump();  // only for the warning: a chain holds thousands of options
  why = name + ": \"open_interest\" " + text + (text.starts_with('-') ? " is negative" : " is too large to sum");
  return std::nullopt;
}

// One warning naming the options left out of a chain: the first few and how many more.
void warnSkipped(const std::string& what, const std::vector<std::string>& skipped) {
  if (skipped.empty()) return;
  constexpr std::size_t kNamed = 5;
  std::string list;
  for (std::size_t i = 0; i < skipped.size() && i < kNamed; ++i) list += (i ? "; " : "") + skipped[i];
  if (skipped.size() > kNamed) list += "; and " + number(static_cast<long long>(skipped.size() - kNamed)) + " more";
  hobkit::log::warning("[tradier] {}: {} skipped: {}", what,
                       skipped.size() == 1 ? std::string("1 option") : number(static_cast<long long>(skipped.size())) + " options",
                       list);
}

}  // namespace

OIChain parseTradierChain(std::string_view body, std::vector<std::string>* skipped) {
  Value doc;
  try {
    doc = Value::parse(body);
  } catch (const Value::parse_error& e) {
    throw std::invalid_argument("not JSON (error at byte " + number(static_cast<long long>(e.byte)) + ")");
  }
  if (!doc.is_object() || !doc.contains("options")) throw std::invalid_argument("no \"options\" member");
  const Value& options = doc["options"];
  if (options.is_null()) return {};
  if (!options.is_object()) throw std::invalid_argument("\"options\" is neither an object nor null");
  auto list = options.find("option");
  if (list == options.end()) throw std::invalid_argument("\"options\" has no \"option\" member");
  if (list->is_null()) return {};
  if (!list->is_array() && !list->is_object()) throw std::invalid_argument("\"option\" is neither a list nor an object");

  OIChain out;
  // The chain's open interest in all: every per-strike and per-side sum of it fits in a count.
  long long total = 0;
  auto add = [&](const Value& option, std::size_t index) {
    std::string name = "option #" + number(static_cast<long long>(index + 1));
    if (!option.is_object()) throw std::invalid_argument(name + " is not an object");
    if (auto s = option.find("symbol"); s != option.end() && s->is_string()) name = "option " + s->get<std::string>();
    auto strike = option.find("strike");
    if (strike == option.end() || !strike->is_number()) throw std::invalid_argument(name + " has no numeric \"strike\"");
    auto side = option.find("option_type");
    if (side == option.end() || !side->is_string()) throw std::invalid_argument(name + " has no \"option_type\" text");
    std::string why;
    const auto oi = openInterestOf(option, name, why);
    if (oi && *oi > std::numeric_limits<long long>::max() - total)
      why = name + ": \"open_interest\" " + number(*oi) + " is too large to sum";
    if (!why.empty()) {
      if (skipped) skipped->push_back(std::move(why));
      return;
    }
    total += *oi;
    out.push_back(OpenInterest{strike->get<double>(), side->get<std::string>(), *oi});
  };
  if (list->is_object()) {
    add(*list, 0);
  } else {
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) add((*list)[i], i);
  }
  return out;
}

bool hasToken() { return !hobkit::settings::text("TRADIER_TOKEN").empty(); }

asio::awaitable<OIChain> getOptionChainOIFromTradier(asio::any_io_executor ex, std::string symbol, std::string expiration) {
  const std::string token = hobkit::settings::text("TRADIER_TOKEN");
  if (token.empty()) {
    hobkit::log::warning("[tradier] TRADIER_TOKEN is not set");
    co_return OIChain{};
  }

  const std::string what = symbol + " " + expiration;
  // A header cannot carry a line break or NUL: such a token is refused before anything is sent.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    hobkit::log::warning("[tradier] {}: TRADIER_TOKEN holds a line break or NUL: nothing sent", what);
    co_return OIChain{};
  }

  const std::string base = http::baseAddressFromEnv("QUORVEX_TRADIER_URL", kProductionBase);

  http::Options options;
  options.timeouts = chainTimeouts();
  http::Client client(std::move(ex), std::move(options));

  std::optional<std::string> failure;
  http::Params params{{"symbol", symbol}, {"expiration", expiration}};
  http::Headers headers{{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  http::Response response;
  try {
    response = co_await client.get(base + std::string(kChainsPath), std::move(params), std::move(headers));
  } catch (const http::Error& e) {
    failure = e.what();  // names the phase, and for a time-out the limit that ran out
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::invalid_argument& e) {
    failure = e.what();  // a request the client refuses to send
  }
  if (!failure && response.status != 200) {
    failure = "status " + number(response.status);
    if (std::string text = excerpt(response.body); !text.empty()) *failure += " (" + text + ")";
  }
  OIChain chain;
  std::vector<std::string> skipped;
  if (!failure) {
    try {
      chain = parseTradierChain(response.body, &skipped);
    } catch (const std::invalid_argument& e) {
      failure = std::string("answer is not a chains answer: ") + e.what();
    }
  }
  if (failure) {
    hobkit::log::warning("[tradier] {}: {}", what, http::withoutSecret(*failure, token));
    co_return OIChain{};
  }
  warnSkipped(what, skipped);
  if (chain.empty() && skipped.empty()) hobkit::log::warning("[tradier] {}: the service lists no options for that expiration", what);
  co_return chain;
}

}  // namespace quorvex::services::tradier
