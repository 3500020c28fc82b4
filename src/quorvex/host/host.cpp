#include "quorvex/host/host.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::host {

namespace {

std::string clip(std::string s, std::size_t width) {
  s.resize(hobkit::pytext::bytesOfFirst(s, width));
  return s;
}

std::string price(double x) { return std::isnan(x) ? "-" : fmtPrice(x); }

// The SGR code of a colour word for the foreground (`background` adds 10, the background's
// code), "" for a word that names no colour: the terminal's named colours ("ansiblue",
// "ansibrightred", "red", ...) and "#rrggbb" or "#rgb" as a 24-bit colour.
std::string colourCode(std::string_view word, bool background) {
  static const std::pair<std::string_view, int> named[] = {
      {"default", 39},     {"black", 30},         {"red", 31},         {"green", 32},
      {"yellow", 33},      {"blue", 34},          {"magenta", 35},     {"cyan", 36},
      {"gray", 37},        {"grey", 37},          {"white", 97},       {"brightblack", 90},
      {"brightred", 91},   {"brightgreen", 92},   {"brightyellow", 93}, {"brightblue", 94},
      {"brightmagenta", 95}, {"brightcyan", 96},
  };
  const int shift = background ? 10 : 0;
  if (word.starts_with('#')) {
    std::string hex(word.substr(1));
    if (hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
    const unsigned long rgb = std::stoul(hex, nullptr, 16);
    return fmt::format("{};2;{};{};{}", 38 + shift, (rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  }
  if (word.starts_with("ansi")) word.remove_prefix(4);
  for (const auto& [name, code] : named)
    if (word == name) return std::to_string(code + shift);
  return "";
}

// The escape sequence that starts text in `style`, "" when the style names nothing shown.
std::string styleSequence(const std::string& style) {
  static const std::pair<std::string_view, int> attributes[] = {
      {"bold", 1}, {"italic", 3}, {"underline", 4}, {"blink", 5}, {"reverse", 7}, {"hidden", 8},
  };
  std::vector<std::string> codes;
  std::string lowered = lower(style);
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    std::string code;
    if (word.starts_with("bg:")) {
      code = colourCode(word.substr(3), true);
    } else if (word.starts_with("fg:")) {
      code = colourCode(word.substr(3), false);
    } else {
      for (const auto& [name, sgr] : attributes)
        if (word == name) code = std::to_string(sgr);
      if (code.empty()) code = colourCode(word, false);
    }
    if (!code.empty()) codes.push_back(std::move(code));
  }
  if (codes.empty()) return "";
  return fmt::format("\033[{}m", fmt::join(codes, ";"));
}

}  // namespace

std::vector<std::string> quoteListLines(const State& state, std::size_t width, bool colour) {
  std::vector<std::string> out;
  const std::string tint = colour ? styleSequence(state.toolbarStyle()) : "";
  const auto& rows = state.quotesPositional();
  std::size_t nameWidth = 4;
  for (const auto& r : rows) nameWidth = std::max(nameWidth, hobkit::pytext::charCount(r.key));
  nameWidth = std::min<std::size_t>(nameWidth, 28);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (!row.record || !state.quoteState.contains(row.key)) {
      out.push_back(clip(fmt::format(":{:<3} {:<{}}  (removed)", i, row.key, nameWidth), width));
      continue;
    }
    const ITicker& q = *row.record;
    double last = q.last();
    double close = q.close();
    std::string change;
    if (!std::isnan(last) && !std::isnan(close) && close != 0)
      change = fmt::format("{:+.2f}%", (last - close) / close * 100.0);
    std::string line = fmt::format(":{:<3} {:<{}}  {:>10} x {:<10}  last {:>10}  {:>8}", i, row.key, nameWidth,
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
  // Commands still pending (a run left going after its caller gave up) are destroyed with the
  // loop's queue; stop the loop first so that nothing runs while the members go.
  io_.stop();
  templates_.reset();
  dispatch_.reset();
  state_.reset();
  broker_.reset();
  cache_.reset();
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
