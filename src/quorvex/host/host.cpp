#include "quorvex/host/host.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "hobkit/stoppable.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/style.hpp"

namespace quorvex::host {

namespace {

std::string price(double x) { return std::isnan(x) ? "-" : fmtPrice(x); }

// `text` with the blanks that make it `width` columns wide, on its left (`right`-aligned) or right.
std::string padded(std::string_view text, std::size_t width, bool right) {
  const std::size_t used = hobkit::text::columns(text);
  const std::string blanks(width > used ? width - used : 0, ' ');
  return right ? blanks + std::string(text) : std::string(text) + blanks;
}

// One row of the quote list in its parts.
struct QuoteRowText {
  std::string index, key, bid, ask, last, change;
  bool removed = false;
};

// Which parts of the rows show, and how they are spaced. A window too narrow for the whole row
// drops padding first, then whole columns, so that no figure is ever shown cut.
struct RowLayout {
  bool wideFigures;  // figures right-aligned in ten columns (the change in eight), as wide windows show them
  std::size_t gap;   // blanks between the parts
  bool bidAsk, change, last, lastWord, key;
};
constexpr RowLayout kRowLayouts[] = {
    {true, 2, true, true, true, true, true},         // ":0   AAPL      187.25 x 187.27      last     187.26    +0.52%"
    {false, 2, true, true, true, true, true},        // ":0   AAPL  187.25 x 187.27  last 187.26  +0.52%"
    {false, 1, true, true, true, true, true},        // ":0   AAPL 187.25 x 187.27 last 187.26 +0.52%"
    {false, 1, false, true, true, true, true},       // ":0   AAPL last 187.26 +0.52%"
    {false, 1, false, false, true, true, true},      // ":0   AAPL last 187.26"
    {false, 1, false, false, true, false, true},     // ":0   AAPL 187.26"
    {false, 1, false, false, false, false, true},    // ":0   AAPL"
    {false, 1, false, false, false, false, false},   // ":0"
};

std::string quoteRow(const QuoteRowText& r, const RowLayout& layout, std::size_t nameWidth, std::size_t bidWidth,
                     std::size_t askWidth, std::size_t lastWidth, std::size_t changeWidth) {
  std::string line = padded(r.index, 4, false);
  if (layout.key) line += " " + padded(r.key, nameWidth, false);
  const std::string gap(layout.gap, ' ');
  if (r.removed) {
    if (layout.last) line += "  (removed)";
  } else {
    if (layout.bidAsk) line += gap + padded(r.bid, bidWidth, true) + " x " + padded(r.ask, askWidth, false);
    if (layout.last) line += gap + (layout.lastWord ? "last " : "") + padded(r.last, lastWidth, true);
    if (layout.change) line += gap + padded(r.change, changeWidth, true);
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

}  // namespace

std::vector<hobkit::writer::Shown> quoteListRows(const State& state, std::size_t width, bool colour) {
  const auto& positional = state.quotesPositional();
  std::vector<QuoteRowText> rows;
  rows.reserve(positional.size());
  std::size_t nameWidth = 4, bidWidth = 0, askWidth = 0, lastWidth = 0, changeWidth = 0;
  for (std::size_t i = 0; i < positional.size(); ++i) {
    const auto& row = positional[i];
    QuoteRowText& text = rows.emplace_back();
    text.index = fmt::format(":{}", i);
    text.key = hobkit::writer::writtenOutOneLine(row.key);
    nameWidth = std::max(nameWidth, hobkit::text::columns(text.key));
    if (!row.record || !state.quoteState.contains(row.key)) {
      text.removed = true;
      continue;
    }
    const ITicker& q = *row.record;
    const double last = q.last(), close = q.close();
    text.bid = price(q.bid());
    text.ask = price(q.ask());
    text.last = price(last);
    if (!std::isnan(last) && !std::isnan(close) && close != 0)
      text.change = fmt::format("{:+.2f}%", (last - close) / close * 100.0);
    bidWidth = std::max(bidWidth, hobkit::text::columns(text.bid));
    askWidth = std::max(askWidth, hobkit::text::columns(text.ask));
    lastWidth = std::max(lastWidth, hobkit::text::columns(text.last));
    changeWidth = std::max(changeWidth, hobkit::text::columns(text.change));
  }
  nameWidth = std::min<std::size_t>(nameWidth, 28);

  // The widest layout in which every live row fits, so that their columns stay one under
  // another; a row that still does not fit (a removed one's word) takes the next that fits, and
  // a window narrower than a row's index shows nothing of it.
  auto rowAt = [&](const QuoteRowText& r, const RowLayout& layout) {
    const std::size_t wide = layout.wideFigures ? 10 : 0;
    return quoteRow(r, layout, nameWidth, std::max(bidWidth, wide), std::max(askWidth, wide),
                    std::max(lastWidth, wide), std::max<std::size_t>(changeWidth, layout.wideFigures ? 8 : 0));
  };
  auto fits = [&](const std::string& line) { return hobkit::text::columns(line) <= width; };
  std::size_t chosen = 0;
  while (chosen + 1 < std::size(kRowLayouts) &&
         !std::all_of(rows.begin(), rows.end(),
                      [&](const QuoteRowText& r) { return r.removed || fits(rowAt(r, kRowLayouts[chosen])); }))
    ++chosen;
  const hobkit::writer::Control tint = hobkit::writer::Control::colour(colour ? styleCodes(state.toolbarStyle()) : "");
  std::vector<hobkit::writer::Shown> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t l = chosen; l < std::size(kRowLayouts) && line.empty(); ++l) {
      std::string candidate = rowAt(r, kRowLayouts[l]);
      if (fits(candidate)) line = std::move(candidate);
    }
    hobkit::writer::Shown shown;
    if (!tint.empty()) shown += tint;
    shown += line;
    if (!tint.empty()) shown += hobkit::writer::Control::plain();
    out.push_back(std::move(shown));
  }
  return out;
}

std::vector<std::string> quoteListLines(const State& state, std::size_t width, bool colour) {
  std::vector<std::string> out;
  for (const auto& row : quoteListRows(state, width, colour)) out.push_back(row.bytes());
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
  // The door every order and every change of an order goes through to the broker: once the
  // console is asked to leave, however it was, nothing goes out but cancels. What is held back is
  // said as stopped, and the command that sent it ends as a stopped one does.
  // The stop is said here, with the contract named as the order's other lines name it, and
  // travels as a stop that was said (SaidStop): no command reports it as a failure.
  broker_->setOrderGate([state = state_.get()](const ib::Contract& contract, const ib::Order& order) {
    if (!state->leave.asked()) return;
    const std::string name = state->nameForContract(contract);
    if (order.orderId == 0) {
      hobkit::log::warning("[{}] Stopped: {} {} not sent, the console is leaving", name, order.action,
                           hobkit::pytext::format(order.totalQuantity, ",.10g"));
    } else {
      hobkit::log::warning("[{}] Stopped: order {} not changed, the console is leaving", name, order.orderId);
    }
    throw hobkit::blocking::SaidStop();
  });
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
  // A connection dropped meanwhile is not re-established, and no order goes out.
  state_->leave.ask(Leave::Why::exiting);
  try {
    stopRuns();
  } catch (const std::exception& e) {
    hobkit::log::error("Stopping the runs still going failed: {}", e.what());
  } catch (...) {
    hobkit::log::error("Stopping the runs still going failed");
  }
  io_.stop();
  io_.destroyPending();
  broker_->setOrderGate({});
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
