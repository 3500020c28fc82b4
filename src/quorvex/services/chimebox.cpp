/*
 * Sends announcements as HTTP GETs and turns failed ones into log warnings. A `say` checks its
 * extra parameters at the call, then hands over to a coroutine that builds the query, awaits the
 * GET and reports a failure through a per-text throttle; `sound` does the same in one step,
 * without check or throttle. Both coroutines read the object's members while they run, so the
 * object must outlive them.
 */
#include "quorvex/services/chimebox.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "hobkit/log.hpp"
#include "hobkit/settings.hpp"
#include "hobkit/text.hpp"

namespace quorvex::services::chimebox {

namespace asio = boost::asio;
namespace http = hobkit::http;

const http::Timeouts chimeboxTimeout = [] {
  http::Timeouts t;
  t.connect = http::Seconds(0.333);
  t.write = http::Seconds(0.333);
  t.read.reset();
  t.total.reset();
  return t;
}();

namespace {

std::optional<std::string> urlFromEnvironment() { return hobkit::settings::value("QUORVEX_CHIMEBOX_URL"); }

std::shared_ptr<http::Client> ownClient(asio::any_io_executor executor) {
  http::Options options;
  options.timeouts = chimeboxTimeout;
  return std::make_shared<http::Client>(std::move(executor), std::move(options));
}

bool isCancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return hobkit::text::toLowerAscii(c); });
  return s;
}

}  // namespace

double ChimeboxClient::wallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

ChimeboxClient::ChimeboxClient(asio::any_io_executor executor)
    : ChimeboxClient(std::move(executor), urlFromEnvironment()) {}

// The executor is used only when no client is passed in; a given client brings its own time-outs.
ChimeboxClient::ChimeboxClient(asio::any_io_executor executor, std::optional<std::string> url_,
                               std::shared_ptr<http::Client> client_,
                               std::unordered_map<std::string, double> errorHistory_, long long throttle, Clock clock)
    : url(std::move(url_)),
      client(client_ ? std::move(client_) : ownClient(std::move(executor))),
      errorHistory(std::move(errorHistory_)),
      error_throttle_seconds(throttle),
      clock_(std::move(clock)) {}

void ChimeboxClient::speakingFailed(const std::string& text, const std::string& message) {
  // No suspension from here to the end: concurrent failures of one text log at most once.
  double now = clock_();
  auto it = errorHistory.find(text);
  double last = it == errorHistory.end() ? 0.0 : it->second;
  // With a throttle of 30, a warning at 1000 silences the same text at 1020 and lets it through at
  // 1030. A text not yet in the map counts as last warned at 0, which wall-clock time is far past.
  if (now - last >= static_cast<double>(error_throttle_seconds)) {
    hobkit::log::warning("Speaking failed ({}) for: {}", lower(message), text);
    // Stored only when a warning is logged, so suppressed failures do not prolong the silence.
    errorHistory[text] = now;
  }
}

asio::awaitable<void> ChimeboxClient::say(std::string voice, std::string text, long long speed,
                                          http::Params further) {
  // Not a coroutine itself: an argument given twice is refused at the call, not when awaited.
  for (const auto& [name, value] : further)
    if (name == "voice" || name == "say" || name == "speed")
      throw std::invalid_argument(fmt::format("say() got multiple values for argument '{}'", name));
  // The coroutine starts when awaited, so a call whose result is dropped sends nothing.
  return sayChecked(std::move(voice), std::move(text), speed, std::move(further));
}

asio::awaitable<void> ChimeboxClient::sayChecked(std::string voice, std::string text, long long speed,
                                                 http::Params further) {
  std::optional<std::string> failure;
  try {
    http::Params params;
    params.emplace_back("voice", voice);
    // Copied, not moved: the failure report below still needs the text as its throttle key.
    params.emplace_back("say", text);
    params.emplace_back("speed", std::to_string(speed));
    params.emplace_back("prio", "-100");
    for (auto& [name, value] : further) {
      // The list grows as it is checked, so this catches a second "prio" as well as a name
      // repeated within `further`. The throw lands in the handler below, before any request.
      bool present = std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
      if (present) throw std::invalid_argument(fmt::format("Parameter '{}' given twice", name));
      params.emplace_back(std::move(name), std::move(value));
    }
    co_await client->get(url.value_or(std::string()) + "/say", std::move(params));
  } catch (const boost::system::system_error& e) {
    // This handler must stay ahead of the std::exception one, which would otherwise swallow a
    // cancellation as a failure.
    if (isCancellation(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) speakingFailed(text, *failure);
}

asio::awaitable<void> ChimeboxClient::sound(std::string sound) {
  bool failed = false;
  try {
    http::Params params;
    params.emplace_back("sound", std::move(sound));
    co_await client->get(url.value_or(std::string()) + "/play", std::move(params));
  } catch (const boost::system::system_error& e) {
    // Rethrown for the same reason as in `sayChecked`: a cancelled caller must see its
    // cancellation.
    if (isCancellation(e)) throw;
    failed = true;
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) hobkit::log::warning("Sound failed to send!");
}

}  // namespace quorvex::services::chimebox
