// The calendar endpoints of the Finnhub REST service, on hobkit::http.
#include "quorvex/services/finnhub.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/settings.hpp"

namespace quorvex::services::finnhub {

namespace asio = boost::asio;
namespace http = hobkit::http;
using hobkit::Value;
using hobkit::dispatch::errorResult;

namespace {

// The number that the JSON reader's overflow message quotes (" (1e400)"), or nothing.
std::string overflowedNumber(std::string_view what) {
  constexpr std::string_view kLead = "parsing '";
  const auto start = what.find(kLead);
  if (start == std::string_view::npos) return {};
  const auto from = start + kLead.size();
  const auto end = what.find('\'', from);
  if (end == std::string_view::npos || end == from) return {};
  return " (" + std::string(what.substr(from, end - from)) + ")";
}

// The member holding the calendar of an endpoint ("earnings" -> "earningsCalendar").
std::string calendarList(const std::string& endpoint) { return endpoint + "Calendar"; }

// What an answer that is no calendar holds, for the failure's text: "null", "an empty object",
// "the message \"Not Found\"", "an object of \"ipoCalendar\"".
std::string heldInstead(const Value& answer) {
  if (answer.is_null()) return "null";
  if (answer.empty()) return "an empty object";
  if (auto message = answer.find("message"); message != answer.end() && message->is_string())
    return "the message " + Value(*message).dump();
  std::string keys;
  std::size_t shown = 0;
  for (const auto& [key, value] : answer.items()) {
    if (shown++ == 3) {
      keys += ", ...";
      break;
    }
    keys += (keys.empty() ? "" : ", ") + Value(key).dump();
  }
  return "an object of " + keys;
}

}  // namespace

asio::awaitable<Value> fetchCalendar(std::string endpoint, http::Params params, http::Seconds timeout) {
  const std::string token = hobkit::settings::text("FINNHUB_KEY");
  if (token.empty()) co_return errorResult("FINNHUB_KEY not configured");
  params.emplace_back("token", token);

  http::Request request;
  request.url = http::baseAddressFromEnv("QUORVEX_FINNHUB_URL", FINNHUB_BASE) + "/" + endpoint;
  const std::string shown = request.url;  // without the query, which holds the token
  request.params = std::move(params);
  http::Timeouts limits;
  limits.connect = timeout;
  limits.write = timeout;
  limits.read = timeout;
  limits.total = timeout;
  request.timeouts = limits;

  // Read apart from the client's construction: a co_await inside a constructor call with a
  // default argument breaks the temporaries' lifetimes under GCC 12.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<std::string> failure;
  std::string cause;
  http::Response response;
  try {
    // The client lives for this one request and is closed before the answer is read.
    http::Client client(executor);
    response = co_await client.request(std::move(request));
  } catch (const http::Error& e) {
    failure = e.kind() == http::Error::Kind::Timeout ? "Request timed out" : "Network error";
    cause = e.what();  // names the host (and the phase and limit of a time-out)
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = "Network error";
    cause = std::string(e.what()) + " (" + shown + ")";
  }
  if (failure) {
    // The mapping keeps the fixed text callers know; the warning says where and what went wrong.
    hobkit::log::warning("[finnhub] {} calendar: {}: {}", endpoint, *failure, http::withoutSecret(cause, token));
    co_return errorResult(*failure);
  }

  switch (response.status) {
    case 200:
      break;
    case 401:
      co_return errorResult("Invalid API key");
    case 403:
      co_return errorResult("API access forbidden");
    case 429:
      co_return errorResult("Rate limited, try again later");
    default:
      co_return errorResult("API error: " + hobkit::pytext::format(static_cast<long long>(response.status), "d"));
  }

  Value answer;
  try {
    answer = Value::parse(response.body);
  } catch (const Value::parse_error& e) {
    throw BadAnswer("the Finnhub " + endpoint + " calendar answered with a body that is not JSON (error at byte " +
                    hobkit::pytext::format(static_cast<long long>(e.byte), "d") + ")");
  } catch (const Value::out_of_range& e) {
    // A number beyond a double's range (1e400). Read as infinity it would pass on as a figure
    // ("inf" on the console, null once written as JSON), so the answer is refused instead.
    throw BadAnswer("the Finnhub " + endpoint + " calendar answered with a number too large to read" +
                    overflowedNumber(e.what()));
  }
  if (!answer.is_object() && !answer.is_null())
    throw BadAnswer("the Finnhub " + endpoint + " calendar answered with JSON " + std::string(answer.type_name()) +
                    ", not an object");
  // The calendar is its list, or the service's error: an answer holding neither is no calendar
  // (printed as one, or as nothing at all, it would pass for an empty calendar).
  const std::string list = calendarList(endpoint);
  if (answer.is_object()) {
    if (answer.contains("error")) co_return answer;
    if (auto found = answer.find(list); found != answer.end() && !found->is_null()) co_return answer;
  }
  throw BadAnswer("the Finnhub " + endpoint + " calendar answered with " + heldInstead(answer) + ", not its \"" + list +
                  "\" list nor an error");
}

}  // namespace quorvex::services::finnhub
