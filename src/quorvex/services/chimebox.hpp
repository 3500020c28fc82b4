#pragma once
// Client of the announcement service, which speaks a text ("/say") or plays a named sound
// ("/play") when it receives a GET. Announcements are fire-and-forget: no failure reaches the
// caller. A failed `say` logs a warning at most once per text within `error_throttle_seconds`;
// a failed `sound` logs one every time. Cancelling the awaiting task is not a failure: it
// propagates as usual.
//
// The base address comes from QUORVEX_CHIMEBOX_URL, read when an object is made.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "hobkit/http.hpp"

namespace quorvex::services::chimebox {

// Time-outs of the HTTP client each ChimeboxClient makes: 0.333 s to connect and to send the
// request, no limit on waiting for the answer.
extern const hobkit::http::Timeouts chimeboxTimeout;

class ChimeboxClient {
 public:
  // Wall clock in seconds since the Unix epoch (the throttle's time).
  using Clock = std::function<double()>;
  static double wallClock();

  // url from QUORVEX_CHIMEBOX_URL (absent when unset); a new HTTP client with chimeboxTimeout.
  explicit ChimeboxClient(boost::asio::any_io_executor executor);
  // A null client means a new one with chimeboxTimeout.
  ChimeboxClient(boost::asio::any_io_executor executor, std::optional<std::string> url,
                 std::shared_ptr<hobkit::http::Client> client = nullptr,
                 std::unordered_map<std::string, double> errorHistory = {}, long long error_throttle_seconds = 30,
                 Clock clock = &ChimeboxClient::wallClock);

  // GET url + "/say" with voice, say, speed, prio=-100, then the further parameters in order.
  // A further parameter named voice, say or speed gives that argument twice: std::invalid_argument
  // at the call, before anything is sent or logged. One named prio collides with the fixed
  // priority: a failure like any other (warned, nothing sent).
  boost::asio::awaitable<void> say(std::string voice = "Alex", std::string say = "Hello World", long long speed = 250,
                                   hobkit::http::Params further = {});
  // GET url + "/play" with the one parameter sound.
  boost::asio::awaitable<void> sound(std::string sound = "blip");

  std::optional<std::string> url;
  std::shared_ptr<hobkit::http::Client> client;
  std::unordered_map<std::string, double> errorHistory;  // text -> time of its last warning
  long long error_throttle_seconds;

 private:
  boost::asio::awaitable<void> sayChecked(std::string voice, std::string text, long long speed,
                                          hobkit::http::Params further);
  void speakingFailed(const std::string& text, const std::string& message);
  Clock clock_;
};

}  // namespace quorvex::services::chimebox
