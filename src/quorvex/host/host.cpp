#include "quorvex/host/host.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/stoppable.hpp"
#include "hobkit/text.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/style.hpp"

namespace quorvex::host {

namespace {

// The row cut to the columns of the window.
std::string clip(std::string s, std::size_t width) {
  s.resize(hobkit::text::bytesOfColumns(s, width));
  return s;
}

// `s` and the blanks that make it take `width` columns on screen.
std::string padded(const std::string& s, std::size_t width) {
  const std::size_t taken = hobkit::text::columns(s);
  return taken >= width ? s : s + std::string(width - taken, ' ');
}

std::string price(double x) { return std::isnan(x) ? "-" : fmtPrice(x); }

}  // namespace

std::vector<std::string> quoteListLines(const State& state, std::size_t width, bool colour) {
  std::vector<std::string> out;
  const std::string tint = colour ? styleSequence(state.toolbarStyle()) : "";
  const auto& rows = state.quotesPositional();
  std::size_t nameWidth = 4;
  for (const auto& r : rows) nameWidth = std::max(nameWidth, hobkit::text::columns(r.key));
  nameWidth = std::min<std::size_t>(nameWidth, 28);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (!row.record || !state.quoteState.contains(row.key)) {
      out.push_back(clip(fmt::format(":{:<3} {}  (removed)", i, padded(row.key, nameWidth)), width));
      continue;
    }
    const ITicker& q = *row.record;
    double last = q.last();
    double close = q.close();
    std::string change;
    if (!std::isnan(last) && !std::isnan(close) && close != 0)
      change = fmt::format("{:+.2f}%", (last - close) / close * 100.0);
    std::string line = fmt::format(":{:<3} {}  {:>10} x {:<10}  last {:>10}  {:>8}", i, padded(row.key, nameWidth),
                                   price(q.bid()), price(q.ask()), price(last), change);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(clip(std::move(line), width));
  }
  if (!tint.empty())
    for (auto& line : out) line = tint + line + "\033[0m";
  return out;
}

Host::Host(HostOptions options) : options_(std::move(options)) {
  if (!options_.commands.load || !options_.commands.table || !options_.commands.lend)
    throw std::invalid_argument("Host: HostOptions::commands is not set");
  if (!options_.broker) throw std::invalid_argument("Host: HostOptions::broker is not set");
  options_.commands.load();
  cache_ = std::make_unique<Cache>(Cache::fileIn(options_.dataDir));
  broker_ = options_.broker(io_);
  if (!broker_) throw std::invalid_argument("Host: HostOptions::broker made no broker");
  state_ = std::make_unique<State>(io_.get_executor(), *broker_, *cache_, options_.clientId, options_.clock);
  state_->dataDir = options_.dataDir;
  dispatch_ = std::make_unique<Dispatcher>(options_.commands.table(options_.modules),
                                           options_.commands.lend(*state_, *broker_, *cache_));
  // Rules fire their command lines through this host's dispatcher.
  state_->ruleWatcher().setActionRunner(dispatcherActionRunner(dispatch_->d));
  // The template manager borrows the state's rule runtime, so it goes before the state does.
  templates_ = std::make_unique<dealwire::whenrule_templates::WhenRuleMultiTemplateManager>(*state_->whenruleRuntime);
}

Host::~Host() {
  // Runs still going use the state, the broker and the cache: they are stopped and end first,
  // while all of that is there. Whatever then still waits on the loop (a run that did not end in
  // time, the host's own coroutines) is destroyed before the members go, not with the loop after
  // them.
  state_->exiting = true;  // a connection dropped meanwhile is not re-established
  try {
    stopRuns();
  } catch (const std::exception& e) {
    hobkit::log::error("Stopping the runs still going failed: {}", e.what());
  } catch (...) {
    hobkit::log::error("Stopping the runs still going failed");
  }
  io_.stop();
  io_.destroyPending();
  templates_.reset();
  dispatch_.reset();
  state_.reset();
  broker_.reset();
  cache_.reset();
}

std::size_t Host::stopRuns() {
  const std::size_t stopped = hobkit::stoppable::stopAll(io_);
  struct Reopen {
    Loop& loop;
    ~Reopen() { hobkit::stoppable::reopen(loop); }
  } reopen{io_};
  if (hobkit::stoppable::running(io_) == 0) return stopped;
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  while (hobkit::stoppable::running(io_) > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      hobkit::log::warning("{} of the runs stopped did not end within {} s; they are dropped",
                           hobkit::stoppable::running(io_), kStopBound.count());
      break;
    }
    io_.run_one_for(deadline - now);
  }
  // What the stopped runs handed on as they ended (the broker's side of a cancelled order, the
  // owners' bookkeeping) is ready now: it runs too.
  while (std::chrono::steady_clock::now() < deadline && io_.poll_one() > 0) {
  }
  return stopped;
}

hobkit::Value Host::run(std::string_view line) { return wait(dispatch_->runop(std::string(line))); }

void Host::poll() {
  io_.restart();
  io_.poll();
}

void Host::runUntil(const bool& done) {
  io_.restart();
  while (!done) {
    if (io_.run_one() == 0) {
      // Nothing left to run and the work has not ended: it waits on something that will never
      // come. Fail rather than hang.
      if (!done) throw std::logic_error("Host::wait: the awaited work can no longer make progress");
    }
  }
}

}  // namespace quorvex::host
