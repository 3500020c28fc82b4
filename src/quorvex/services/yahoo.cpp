// The Yahoo Finance client on hobkit::http: chart bars, and the quote-summary modules behind the
// session cookie and crumb.
#include "quorvex/services/yahoo.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include "hobkit/blocking.hpp"
#include "hobkit/http.hpp"
#include "hobkit/log.hpp"
#include "hobkit/text.hpp"

namespace quorvex::services::yahoo {

namespace asio = boost::asio;
namespace http = hobkit::http;
namespace frame = hobkit::frame;
namespace log = hobkit::log;
using hobkit::Value;

namespace {

constexpr std::string_view kDefaultBase = "https://query1.finance.yahoo.com";
constexpr std::string_view kDefaultCookieBase = "https://fc.yahoo.com";

// ---- process-wide settings ----

std::mutex settingsMutex;
Proxies proxySetting;
Limits limitSetting;

std::string queryBase() { return http::baseAddressFromEnv("QUORVEX_YAHOO_URL", kDefaultBase); }
std::string cookieBase() { return http::baseAddressFromEnv("QUORVEX_YAHOO_COOKIE_URL", kDefaultCookieBase); }

// The proxy for a URL's scheme ("https://..." -> the "https" entry); empty when none is set.
std::string proxyFor(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return hobkit::text::toLowerAscii(c); });
  std::lock_guard lock(settingsMutex);
  for (const auto& [s, address] : proxySetting)
    if (s == scheme) return address;
  return {};
}

// A failure that holds for the rest of the caller's line: the service did not answer (a time-out,
// no connection), or no session could be had. The Ticker that met it asks nothing more.
class LineFailure : public Error {
 public:
  using Error::Error;
};

// ---- one blocking request ----

// Runs one GET on an event loop of its own and gives the response as it came (any status).
// Transport failures and time-outs become Error, named after `what` ("the Yahoo Finance chart for
// AAPL"); the messages of hobkit::http name no query, so the crumb never shows. A stop of the
// worker-pool call this runs in (hobkit::blocking::stopToken(): the command was cancelled) ends
// the request at once and leaves as Asio's operation_aborted, never as an Error.
http::Response fetch(const std::string& url, http::Params params, http::Headers headers, const std::string& what) {
  const Limits bounds = limits();
  http::Options options;
  options.timeouts.connect = http::Seconds(bounds.connect);
  options.timeouts.write = http::Seconds(bounds.io);
  options.timeouts.read = http::Seconds(bounds.io);
  options.timeouts.total = http::Seconds(bounds.total);
  options.proxy = proxyFor(url);

  asio::cancellation_signal cancel;  // outlives the loop, as a signal outlives what is bound to it
  asio::io_context ioc;
  std::optional<http::Response> response;
  std::exception_ptr failure;
  bool ended = false;
  {
    http::Client client(ioc.get_executor(), std::move(options));
    asio::co_spawn(ioc, client.get(url, std::move(params), std::move(headers)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, http::Response r) {
                     ended = true;
                     if (e) failure = e;
                     else response = std::move(r);
                   }));
    // The stop comes from the event loop's thread; the request is cancelled on this loop's own.
    // Declared after the client and the loop, so it is gone (and no callback runs) before they go.
    std::stop_callback onStop(hobkit::blocking::stopToken(), [&ioc, &cancel, &ended] {
      asio::post(ioc, [&cancel, &ended] {
        if (!ended) cancel.emit(asio::cancellation_type::terminal);
      });
    });
    ioc.run();
  }
  if (failure) {
    if (hobkit::blocking::isCancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const http::Error& e) {
      throw LineFailure(what + " failed: " + e.what());
    } catch (const std::exception& e) {
      throw LineFailure(what + " failed: " + e.what());
    }
  }
  if (!response) throw LineFailure(what + " failed: no answer");
  return std::move(*response);
}

// The service's error object in a decoded answer: chart.error, quoteSummary.error or
// finance.error; null when there is none.
const Value* serviceError(const Value& doc) {
  if (!doc.is_object()) return nullptr;
  for (const char* top : {"chart", "quoteSummary", "finance"}) {
    auto it = doc.find(top);
    if (it == doc.end() || !it->is_object()) continue;
    auto err = it->find("error");
    if (err != it->end() && !err->is_null()) return &*err;
  }
  return nullptr;
}

// The words of an error object: its description, else its code, else the object as JSON.
std::string errorText(const Value& err) {
  if (err.is_object()) {
    for (const char* key : {"description", "code"}) {
      auto it = err.find(key);
      if (it != err.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
  }
  if (err.is_string()) return err.get<std::string>();
  return err.dump();
}

// The decoded body, or null when it is not JSON.
Value parseBody(const std::string& body) {
  Value doc = Value::parse(body, nullptr, false);
  return doc.is_discarded() ? Value() : doc;
}

std::string statusText(int status) { return std::to_string(status); }

// Throws the Error for a response that is not 2xx: the service's error object where the body
// holds one, "Too Many Requests" for 429, otherwise "HTTP <status> from <what>".
[[noreturn]] void failStatus(const http::Response& response, const std::string& what) {
  if (const Value doc = parseBody(response.body); const Value* err = serviceError(doc)) throw Error(errorText(*err));
  if (response.status == 429) throw Error("Too Many Requests: " + what + " is rate limited (HTTP 429)");
  throw Error("HTTP " + statusText(response.status) + " from " + what);
}

Value parseOrFail(const http::Response& response, const std::string& what) {
  Value doc = parseBody(response.body);
  if (doc.is_null() || !doc.is_object()) throw Error(what + " answered with a body that is not a JSON object");
  return doc;
}

// ---- cell helpers ----

// A number cell of the service: a plain number, or the `raw` of a {raw, fmt} object. `{}` and a
// missing key are absent (nullopt); null stays null; any other value stays as it came.
std::optional<Value> rawCell(const Value& holder, const char* key) {
  auto it = holder.find(key);
  if (it == holder.end()) return std::nullopt;
  const Value& v = *it;
  if (v.is_object()) {
    auto raw = v.find("raw");
    if (raw == v.end()) return v.empty() ? std::nullopt : std::optional<Value>(v);
    return *raw;
  }
  return v;
}

// Epoch seconds from a number, within the years the calendar arithmetic holds (about 1700 to
// 5000); none for anything else, so a wild number from the service cannot overflow a conversion.
std::optional<date::sys_seconds> epochSeconds(const Value& n) {
  if (!n.is_number()) return std::nullopt;
  const double x = n.get<double>();
  if (!std::isfinite(x) || std::fabs(x) > 1e11) return std::nullopt;
  return date::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(x))));
}

double asDouble(const Value& v) { return v.get<double>(); }

// ---- session cookie and crumb ----

struct Session {
  std::string cookie;  // "name=value; name2=value2"
  std::string crumb;
  std::uint64_t generation = 0;  // which hand-shake made it (0: none yet)
};

std::mutex sessionMutex;    // guards `session`, `generations`, `failedHandshake` and `clockSource`
std::mutex handshakeMutex;  // one hand-shake at a time; the others wait and reuse its result
Session session;
std::uint64_t generations = 0;

// A hand-shake that failed, and until when its failure stands for every caller: those that
// waited on it and those that come after, for one request's time-out. One outage of the service
// costs one time-out, however many lines want a session meanwhile.
struct FailedHandshake {
  std::string message;
  std::chrono::steady_clock::time_point until;
};
std::optional<FailedHandshake> failedHandshake;
SteadyNow clockSource;

std::chrono::steady_clock::time_point steadyNow() {
  return clockSource ? clockSource() : std::chrono::steady_clock::now();
}

// The standing failure of the last hand-shake, thrown as it was; nothing when none stands.
// Called with sessionMutex held.
void throwStandingFailure() {
  if (failedHandshake && steadyNow() < failedHandshake->until) throw LineFailure(failedHandshake->message);
}

// The Set-Cookie name=value pairs of a response, joined for a Cookie header.
std::string cookiesOf(const http::Response& response) {
  std::string out;
  for (const auto& [name, value] : response.headers) {
    if (name.size() != 10 || !std::equal(name.begin(), name.end(), "set-cookie", [](char a, char b) {
          return hobkit::text::toLowerAscii(a) == b;
        }))
      continue;
    std::string pair = value.substr(0, value.find(';'));
    while (!pair.empty() && pair.front() == ' ') pair.erase(pair.begin());
    while (!pair.empty() && pair.back() == ' ') pair.pop_back();
    if (pair.empty() || pair.find('=') == std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

Session handshake() {
  const http::Response first = fetch(cookieBase() + "/", {}, {}, "the Yahoo Finance cookie request");
  Session fresh;
  fresh.cookie = cookiesOf(first);
  http::Headers headers;
  if (!fresh.cookie.empty()) headers.emplace_back("Cookie", fresh.cookie);
  const std::string what = "the Yahoo Finance crumb request";
  const http::Response answer = fetch(queryBase() + "/v1/test/getcrumb", {}, std::move(headers), what);
  if (!answer.ok()) {
    if (answer.status == 429) throw Error("Too Many Requests: " + what + " is rate limited (HTTP 429)");
    throw Error("HTTP " + statusText(answer.status) + " from " + what);
  }
  std::string crumb = answer.body;
  while (!crumb.empty() && hobkit::text::isAsciiSpace(crumb.back())) crumb.pop_back();
  while (!crumb.empty() && hobkit::text::isAsciiSpace(crumb.front())) crumb.erase(crumb.begin());
  const bool page = crumb.find_first_of("<>{} \t\r\n") != std::string::npos;
  if (crumb.empty() || page || crumb.size() > 256)
    throw Error(what + " gave no crumb (the service refused a session)");
  fresh.crumb = std::move(crumb);
  return fresh;
}

// The current session; makes one when there is none. `stale` names a generation the service
// refused: when it is still the current one, a new session is made in its place.
// While the failure of a hand-shake stands, the caller gets that failure and nothing is asked.
Session currentSession(std::uint64_t stale = 0) {
  {
    std::lock_guard lock(sessionMutex);
    if (session.generation != 0 && session.generation != stale) return session;
    throwStandingFailure();
  }
  std::lock_guard hand(handshakeMutex);
  {
    // Another caller may have finished a hand-shake while this one waited, or failed one.
    std::lock_guard lock(sessionMutex);
    if (session.generation != 0 && session.generation != stale) return session;
    throwStandingFailure();
  }
  Session fresh;
  try {
    fresh = handshake();
  } catch (const Error& e) {
    // A cancelled hand-shake is no failure of the service (no Error) and stands for nobody.
    const auto holds = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(limits().total));
    std::lock_guard lock(sessionMutex);
    failedHandshake = FailedHandshake{e.what(), steadyNow() + holds};
    throw;
  }
  std::lock_guard lock(sessionMutex);
  fresh.generation = ++generations;
  session = fresh;
  failedHandshake.reset();
  return fresh;
}

bool refusesSession(const http::Response& response, const Value& doc) {
  if (response.status == 401 || response.status == 403) return true;
  if (const Value* err = serviceError(doc)) return errorText(*err).find("Invalid Crumb") != std::string::npos;
  return false;
}

// The first result of one quote-summary module; null when the service has none for the symbol.
Value quoteSummaryModule(const std::string& symbol, const char* module) {
  const std::string what = "the Yahoo Finance " + std::string(module) + " for " + symbol;
  const std::string url = queryBase() + "/v10/finance/quoteSummary/" + http::encodeQueryComponent(symbol);
  std::uint64_t stale = 0;
  for (int attempt = 0;; ++attempt) {
    Session s;
    try {
      s = currentSession(stale);
    } catch (const LineFailure&) {
      throw;
    } catch (const Error& e) {
      throw LineFailure(e.what());  // no session: none will come later in the line either
    }
    http::Headers headers;
    if (!s.cookie.empty()) headers.emplace_back("Cookie", s.cookie);
    const http::Response response = fetch(url, {{"modules", module}, {"crumb", s.crumb}}, std::move(headers), what);
    const Value doc = parseBody(response.body);
    if (refusesSession(response, doc)) {
      if (attempt == 0) {
        stale = s.generation;
        continue;
      }
      throw LineFailure(what + " was refused: the service does not accept the session (HTTP " +
                  statusText(response.status) + ")");
    }
    if (!response.ok()) failStatus(response, what);
    if (!doc.is_object()) throw Error(what + " answered with a body that is not a JSON object");
    if (const Value* err = serviceError(doc)) throw Error(errorText(*err));
    auto qs = doc.find("quoteSummary");
    if (qs == doc.end() || !qs->is_object()) throw Error(what + " answered without a quoteSummary");
    auto result = qs->find("result");
    if (result == qs->end() || !result->is_array() || result->empty() || !(*result)[0].is_object()) return Value();
    auto mod = (*result)[0].find(module);
    if (mod == (*result)[0].end()) return Value();
    return *mod;
  }
}

// ---- chart ----

bool dailyInterval(std::string_view interval) {
  return interval.ends_with("d") || interval.ends_with("wk") || interval.ends_with("mo");
}

const date::time_zone* zoneNamed(const Value& meta) {
  if (meta.is_object()) {
    auto it = meta.find("exchangeTimezoneName");
    if (it != meta.end() && it->is_string()) {
      try {
        return date::locate_zone(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  return date::locate_zone("UTC");
}

// The i-th cell of a list of a decoded answer; null where the list is absent or short.
Value cellAt(const Value* list, std::size_t i) {
  if (!list || !list->is_array() || i >= list->size()) return Value();
  return (*list)[i];
}

const Value* listIn(const Value& holder, const char* key) {
  if (!holder.is_object()) return nullptr;
  auto it = holder.find(key);
  return (it != holder.end() && it->is_array()) ? &*it : nullptr;
}

PriceHistory parseChart(const Value& doc, std::string_view interval, const std::string& what) {
  PriceHistory out;
  out.table = frame::Frame({"Open", "High", "Low", "Close", "Volume"});
  out.zone = date::locate_zone("UTC");
  if (const Value* err = serviceError(doc)) throw Error(errorText(*err));
  auto chart = doc.find("chart");
  if (chart == doc.end() || !chart->is_object()) throw Error(what + " answered without a chart");
  auto results = chart->find("result");
  if (results == chart->end() || !results->is_array() || results->empty() || !(*results)[0].is_object()) return out;
  const Value& result = (*results)[0];
  out.zone = zoneNamed(result.value("meta", Value()));

  const Value* stamps = listIn(result, "timestamp");
  if (!stamps || stamps->empty()) return out;
  const Value indicators = result.value("indicators", Value::object());
  const Value* quotes = listIn(indicators, "quote");
  const Value quote = (quotes && !quotes->empty() && (*quotes)[0].is_object()) ? (*quotes)[0] : Value::object();
  const Value* adjs = listIn(indicators, "adjclose");
  const Value* adj = (adjs && !adjs->empty()) ? listIn((*adjs)[0], "adjclose") : nullptr;
  const Value *open = listIn(quote, "open"), *high = listIn(quote, "high"), *low = listIn(quote, "low"),
              *close = listIn(quote, "close"), *volume = listIn(quote, "volume");
  const bool daily = dailyInterval(interval);

  for (std::size_t i = 0; i < stamps->size(); ++i) {
    const auto at = epochSeconds((*stamps)[i]);
    if (!at) continue;
    Value o = cellAt(open, i), h = cellAt(high, i), l = cellAt(low, i), c = cellAt(close, i);
    const Value v = cellAt(volume, i);
    if (!o.is_number() && !h.is_number() && !l.is_number() && !c.is_number()) continue;
    for (Value* p : {&o, &h, &l, &c})
      if (p->is_number()) *p = asDouble(*p);
      else *p = nullptr;
    // Adjusting: the close becomes the adjusted close, and the other prices move by the same ratio.
    if (const Value a = cellAt(adj, i); a.is_number() && c.is_number() && asDouble(c) != 0) {
      const double ratio = asDouble(a) / asDouble(c);
      for (Value* p : {&o, &h, &l})
        if (p->is_number()) *p = asDouble(*p) * ratio;
      c = asDouble(a);
    }
    frame::TimePoint label = *at;
    if (daily) {
      // A daily bar stands for its exchange date: midnight of that date in the exchange's zone.
      const auto local = out.zone->to_local(*at);
      const auto midnight = date::floor<date::days>(local);
      label = out.zone->to_sys(midnight, date::choose::earliest);
    }
    Value row = Value::object();
    row["Open"] = o;
    row["High"] = h;
    row["Low"] = l;
    row["Close"] = c;
    row["Volume"] = v.is_number() ? v : Value();
    out.table.addRow(row, frame::timeCell(label));
  }
  return out;
}

}  // namespace

// ---- dates ----

std::optional<date::sys_days> readDate(const Value& cell, std::string_view what) {
  if (cell.is_null() || (cell.is_object() && cell.empty())) return std::nullopt;
  std::optional<date::sys_days> day;
  if (cell.is_number()) {
    if (const auto at = epochSeconds(cell)) day = std::chrono::floor<date::days>(*at);
  } else if (cell.is_string()) {
    day = hobkit::text::readIsoDate(cell.get<std::string>());
  } else if (cell.is_object()) {
    // The raw seconds where the cell has them (even null: then it has no date); else its text.
    if (auto raw = cell.find("raw"); raw != cell.end()) {
      if (raw->is_number())
        if (const auto at = epochSeconds(*raw)) day = std::chrono::floor<date::days>(*at);
    } else if (auto text = cell.find("fmt"); text != cell.end() && text->is_string()) {
      day = hobkit::text::readIsoDate(text->get<std::string>());
    }
  }
  if (!day) {
    std::string shown = cell.dump();
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    log::warning("Yahoo Finance gave {} as {}, which is no date: left empty", what, shown);
  }
  return day;
}

Value dateText(const Value& cell, std::string_view what) {
  if (const auto day = readDate(cell, what)) return date::format("%F", *day);
  return nullptr;
}

// ---- settings ----

void setProxy(Proxies proxies) {
  std::lock_guard lock(settingsMutex);
  proxySetting = std::move(proxies);
}

Proxies proxy() {
  std::lock_guard lock(settingsMutex);
  return proxySetting;
}

void setLimits(Limits bounds) {
  std::lock_guard lock(settingsMutex);
  limitSetting = bounds;
}

Limits limits() {
  std::lock_guard lock(settingsMutex);
  return limitSetting;
}

void resetSession() {
  std::lock_guard lock(sessionMutex);
  session = Session{};
  failedHandshake.reset();
}

void setClock(SteadyNow now) {
  std::lock_guard lock(sessionMutex);
  clockSource = std::move(now);
}

// ---- Ticker ----

Ticker::Ticker(std::string symbol) : symbol_(std::move(symbol)) {}

template <typename Call>
auto Ticker::remembering(Call&& call) -> decltype(call()) {
  if (lineFailure_) throw Error(*lineFailure_);
  try {
    return call();
  } catch (const LineFailure& e) {
    lineFailure_ = e.what();
    throw;
  }
}

PriceHistory Ticker::history(std::string_view period, std::string_view interval) {
  return remembering([&] { return chart(period, interval); });
}

PriceHistory Ticker::chart(std::string_view period, std::string_view interval) {
  const std::string what = "the Yahoo Finance chart for " + symbol_;
  const std::string url = queryBase() + "/v8/finance/chart/" + http::encodeQueryComponent(symbol_);
  const http::Response response = fetch(url,
                                        {{"range", std::string(period)},
                                         {"interval", std::string(interval)},
                                         {"includePrePost", "false"},
                                         {"events", "div,splits"}},
                                        {}, what);
  if (!response.ok()) failStatus(response, what);
  return parseChart(parseOrFail(response, what), interval, what);
}

std::optional<Value> Ticker::calendar() {
  const Value events = remembering([&] { return quoteSummaryModule(symbol_, "calendarEvents"); });
  if (!events.is_object()) return std::nullopt;
  auto earnings = events.find("earnings");
  if (earnings == events.end() || !earnings->is_object()) return std::nullopt;

  Value out = Value::object();
  if (auto dates = earnings->find("earningsDate"); dates != earnings->end()) {
    const std::string what = "an earnings date of " + symbol_;
    if (dates->is_array()) {
      Value list = Value::array();
      for (const Value& d : *dates) list.push_back(dateText(d, what));
      out["Earnings Date"] = std::move(list);
    } else if (!dates->is_null() && !(dates->is_object() && dates->empty())) {
      out["Earnings Date"] = Value::array({dateText(*dates, what)});
    }
  }
  static const std::pair<const char*, const char*> kFields[] = {
      {"earningsAverage", "Earnings Average"}, {"earningsLow", "Earnings Low"},
      {"earningsHigh", "Earnings High"},       {"revenueAverage", "Revenue Average"},
      {"revenueLow", "Revenue Low"},           {"revenueHigh", "Revenue High"},
  };
  for (const auto& [key, name] : kFields)
    if (auto cell = rawCell(*earnings, key)) out[name] = std::move(*cell);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<frame::Frame> Ticker::earningsHistory() {
  const Value module = remembering([&] { return quoteSummaryModule(symbol_, "earningsHistory"); });
  const Value* rows = listIn(module, "history");
  if (!rows || rows->empty()) return std::nullopt;

  struct Row {
    std::optional<date::sys_days> quarter;  // the label, and the order
    Value record;
  };
  std::vector<Row> read;
  const std::string what = "the quarter of an earnings-history row of " + symbol_;
  for (const Value& item : *rows) {
    if (!item.is_object()) continue;
    Row row;
    row.quarter = readDate(item.value("quarter", Value()), what);
    row.record = Value::object();
    for (const char* column : {"epsActual", "epsEstimate", "epsDifference", "surprisePercent"})
      row.record[column] = rawCell(item, column).value_or(Value());
    read.push_back(std::move(row));
  }
  if (read.empty()) return std::nullopt;
  // Oldest first; rows whose quarter is not a date keep their place after the dated ones.
  std::stable_sort(read.begin(), read.end(), [](const Row& a, const Row& b) {
    if (a.quarter && b.quarter) return *a.quarter < *b.quarter;
    return a.quarter.has_value() && !b.quarter.has_value();
  });
  frame::Frame table({"epsActual", "epsEstimate", "epsDifference", "surprisePercent"});
  for (Row& row : read) {
    table.addRow(row.record, row.quarter ? Value(date::format("%F", *row.quarter)) : Value());
    // A quarter that is no date stays empty: the table would label the row by its number.
    if (!row.quarter) table.setLabel(table.size() - 1, nullptr);
  }
  return table;
}

}  // namespace quorvex::services::yahoo
