// Rule watching: the condition compiler, the watcher that evaluates active rules on every
// market step and fires their actions, and the state's set-up of a parsed rule.
#include "quorvex/host/rules.hpp"

#include <cmath>
#include <exception>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/stoppable.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/state.hpp"
#include "quorvex/host/tasks.hpp"

namespace quorvex::host {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace wr = dealwire::whenrule_runtime;

// ---------------------------------------------------------------------------------------------
// condition compiler

// Reads a condition into a tree of and/or lists over comparisons, then lays the tree out as
// jumps: in "a and b" a holding `a` goes on to `b` and a failing one ends false; in "a or b" a
// holding `a` ends true and a failing one goes on to `b`.
class ConditionCompiler {
 public:
  explicit ConditionCompiler(std::string_view text) : text_(text) {}

  RuleCondition run() {
    RuleCondition out;
    out.text_ = std::string(text_);
    skipBlanks();
    if (at_ == text_.size()) fail("empty condition");
    const int root = parseOr(0);
    skipBlanks();
    if (at_ != text_.size()) {
      if (text_[at_] == ')') fail("unbalanced ')'");
      fail(fmt::format("unexpected '{}'", nextRun()));
    }
    out_ = &out;
    out.entry_ = emit(root, RuleCondition::kTrue, RuleCondition::kFalse);
    return out;
  }

 private:
  using Field = RuleCondition::Field;
  using Op = RuleCondition::Op;

  // Parentheses nest at most this deep: the reader recurses once per level.
  static constexpr int kMaxDepth = 64;

  struct Node {
    enum class Kind { compare, all, any } kind;
    Field field{};
    Op op{};
    double number = 0;
    std::vector<int> kids;  // all / any: two or more
  };

  [[noreturn]] void fail(std::string_view what) const {
    throw std::invalid_argument(fmt::format("{} in condition: {}", what, text_));
  }

  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
  static bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  static bool isOpChar(char c) { return c == '<' || c == '>' || c == '=' || c == '!'; }

  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }

  // The run of characters from here to the next blank or parenthesis (for error texts and
  // numbers).
  std::string_view nextRun() const {
    std::size_t end = at_;
    while (end < text_.size() && !isBlank(text_[end]) && text_[end] != '(' && text_[end] != ')') ++end;
    return text_.substr(at_, end - at_);
  }

  std::string_view takeWord() {
    std::size_t start = at_;
    while (at_ < text_.size() && isWordChar(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  // "and" / "or" (any case) standing here as a whole word.
  bool atKeyword(std::string_view keyword) const {
    if (text_.size() - at_ < keyword.size()) return false;
    if (lower(text_.substr(at_, keyword.size())) != keyword) return false;
    const std::size_t end = at_ + keyword.size();
    return end == text_.size() || !isWordChar(text_[end]);
  }

  int add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
  }

  // Terms read by `term`, joined by `keyword`: one term as it is, more as a list of `kind`.
  int parseJoined(int depth, std::string_view keyword, Node::Kind kind, int (ConditionCompiler::*term)(int)) {
    std::vector<int> kids{(this->*term)(depth)};
    for (;;) {
      skipBlanks();
      if (!atKeyword(keyword)) break;
      at_ += keyword.size();
      kids.push_back((this->*term)(depth));
    }
    if (kids.size() == 1) return kids.front();
    return add(Node{kind, {}, {}, 0, std::move(kids)});
  }
  int parseOr(int depth) { return parseJoined(depth, "or", Node::Kind::any, &ConditionCompiler::parseAnd); }
  int parseAnd(int depth) { return parseJoined(depth, "and", Node::Kind::all, &ConditionCompiler::parseAtom); }

  int parseAtom(int depth) {
    skipBlanks();
    if (at_ == text_.size()) fail("a comparison is missing at the end");
    if (text_[at_] == '(') {
      if (depth >= kMaxDepth) fail(fmt::format("parentheses nested more than {} deep", kMaxDepth));
      ++at_;
      const int inner = parseOr(depth + 1);
      skipBlanks();
      if (at_ == text_.size() || text_[at_] != ')') fail("unclosed '('");
      ++at_;
      return inner;
    }
    return parseComparison();
  }

  int parseComparison() {
    if (!isWordChar(text_[at_])) fail(fmt::format("expected a field, got '{}'", nextRun()));
    const std::string_view word = takeWord();
    const std::string name = lower(word);
    if (name == "and" || name == "or") fail(fmt::format("a comparison is missing before '{}'", word));
    Field field;
    if (!fieldNamed(name, field)) fail(fmt::format("unknown field '{}'", word));

    skipBlanks();
    std::size_t start = at_;
    while (at_ < text_.size() && isOpChar(text_[at_])) ++at_;
    const std::string_view opText = text_.substr(start, at_ - start);
    Op op;
    if (opText.empty()) {
      at_ = start;
      fail(fmt::format("expected a comparison operator (> >= < <= == !=) after '{}', got '{}'", word,
                       at_ == text_.size() ? std::string_view("the end") : nextRun()));
    }
    if (!opNamed(opText, op)) fail(fmt::format("unknown operator '{}' after '{}'", opText, word));

    skipBlanks();
    const std::string_view numberText = nextRun();
    if (numberText.empty())
      fail(fmt::format("expected a number after '{} {}', got {}", word, opText,
                       at_ == text_.size() ? std::string("the end") : fmt::format("'{}'", text_[at_])));
    double number = 0;
    try {
      number = hobkit::dispatch::detail::parseFiniteReal(numberText);
    } catch (const std::invalid_argument&) {
      fail(fmt::format("bad number '{}' after '{} {}'", numberText, word, opText));
    }
    at_ += numberText.size();
    return add(Node{Node::Kind::compare, field, op, number, {}});
  }

  static bool fieldNamed(std::string_view name, Field& out) {
    static const std::pair<std::string_view, Field> kFields[] = {
        {"bid", Field::bid},         {"ask", Field::ask},        {"last", Field::last},
        {"open", Field::open},       {"high", Field::high},      {"low", Field::low},
        {"close", Field::close},     {"volume", Field::volume},  {"vwap", Field::vwap},
        {"bidsize", Field::bidsize}, {"asksize", Field::asksize}, {"mid", Field::mid},
        {"price", Field::price},
    };
    for (const auto& [n, f] : kFields)
      if (n == name) {
        out = f;
        return true;
      }
    return false;
  }

  static bool opNamed(std::string_view text, Op& out) {
    static const std::pair<std::string_view, Op> kOps[] = {
        {">", Op::gt}, {">=", Op::ge}, {"<", Op::lt}, {"<=", Op::le}, {"==", Op::eq}, {"!=", Op::ne},
    };
    for (const auto& [n, o] : kOps)
      if (n == text) {
        out = o;
        return true;
      }
    return false;
  }

  // Lays node `n` out so that it goes on to `onTrue` when it holds and `onFalse` when not;
  // gives the index of its first comparison. The members of a list are laid out last to first,
  // each one's continuation being the one after it; recursion goes only as deep as the
  // parentheses.
  std::int32_t emit(int n, std::int32_t onTrue, std::int32_t onFalse) {
    const Node& node = nodes_[static_cast<std::size_t>(n)];
    if (node.kind == Node::Kind::compare) {
      out_->steps_.push_back(RuleCondition::Step{node.field, node.op, node.number, onTrue, onFalse});
      return static_cast<std::int32_t>(out_->steps_.size()) - 1;
    }
    std::int32_t next = -3;
    for (std::size_t i = node.kids.size(); i-- > 0;) {
      const bool lastKid = i + 1 == node.kids.size();
      if (node.kind == Node::Kind::all)
        next = emit(node.kids[i], lastKid ? onTrue : next, onFalse);
      else
        next = emit(node.kids[i], onTrue, lastKid ? onFalse : next);
    }
    return next;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Node> nodes_;
  RuleCondition* out_ = nullptr;
};

RuleCondition RuleCondition::compile(std::string_view text) { return ConditionCompiler(text).run(); }

double RuleCondition::valueOf(Field field, const ITicker& q) noexcept {
  switch (field) {
    case Field::bid: return q.bid();
    case Field::ask: return q.ask();
    case Field::last: return q.last();
    case Field::open: return q.open();
    case Field::high: return q.high();
    case Field::low: return q.low();
    case Field::close: return q.close();
    case Field::volume: return q.volume();
    case Field::vwap: return q.vwap();
    case Field::bidsize: return q.bidSize();
    case Field::asksize: return q.askSize();
    case Field::mid: return (q.bid() + q.ask()) / 2.0;
    case Field::price: return q.current();
  }
  return ib::NaN;
}

bool RuleCondition::holds(const ITicker& quote) const noexcept {
  std::int32_t at = entry_;
  while (at >= 0) {
    const Step& s = steps_[static_cast<std::size_t>(at)];
    const double v = valueOf(s.field, quote);
    bool ok = false;
    if (!std::isnan(v)) {
      switch (s.op) {
        case Op::gt: ok = v > s.number; break;
        case Op::ge: ok = v >= s.number; break;
        case Op::lt: ok = v < s.number; break;
        case Op::le: ok = v <= s.number; break;
        case Op::eq: ok = v == s.number; break;
        case Op::ne: ok = v != s.number; break;
      }
    }
    at = ok ? s.onTrue : s.onFalse;
  }
  return at == kTrue;
}

// ---------------------------------------------------------------------------------------------
// watcher

struct RuleWatcher::Impl {
  // What the watcher keeps of one stored rule.
  struct Known {
    std::string symbol;
    std::string conditionText;
    std::string quoteKey;
    std::optional<RuleCondition> condition;
    bool unwatchable = false;        // its condition does not compile (warned once)
    bool held = false;               // the condition held at the last evaluation
    bool running = false;            // a firing's actions still run
    std::uint64_t listedIn = 0;      // the last generation of the active list that held it
  };
  // One active rule as a step evaluates it.
  struct Active {
    wr::PredicateId id;
    bool once;
    Known* known;
    std::vector<std::string> actions;
  };

  explicit Impl(State& s) : state(s) {}

  State& state;
  std::weak_ptr<Impl> selfRef;  // what firings hold: they must not keep the watcher alive
  ActionRunner run;
  bool warnedNoRunner = false;

  std::unordered_map<std::uint64_t, Known> known;  // by predicate id
  std::vector<Active> active;
  std::uint64_t generation = 0;
  std::uint64_t seenVersion = 0;
  bool dirty = true;  // rebuild on the next step whatever the version says

  // Firings in flight, with the signal that stops each (shared with its completion handler,
  // which lets go of it).
  std::list<std::pair<std::uint64_t, std::shared_ptr<asio::cancellation_signal>>> firings;
  std::uint64_t nextFiring = 1;

  void rebuild();
  void fire(Active& rule);
};

void RuleWatcher::Impl::rebuild() {
  wr::WhenRuleRuntime& runtime = *state.whenruleRuntime;
  seenVersion = runtime.version();
  dirty = false;
  ++generation;
  active.clear();
  std::unordered_set<std::uint64_t> stored;
  for (wr::PredicateId id : runtime.ids()) {
    const wr::Predicate* p = runtime.find(id);
    if (!p) continue;
    stored.insert(id.value);
    if (p->kind != wr::Predicate::Kind::rule || !p->active) continue;

    auto [it, fresh] = known.try_emplace(id.value);
    Known& k = it->second;
    if (!fresh && (k.symbol != p->symbol || k.conditionText != p->condition)) {
      // An id given again to another rule: start over.
      k = Known{};
      fresh = true;
    }
    if (fresh) {
      k.symbol = p->symbol;
      k.conditionText = p->condition;
      k.quoteKey = p->symbol;
    }
    if (!k.condition && !k.unwatchable) {
      try {
        k.condition = RuleCondition::compile(p->condition);
      } catch (const std::exception& e) {
        k.unwatchable = true;
        log::warning("[{}] Rule cannot be watched: {}", wr::to_string(id), e.what());
      }
    }
    if (k.unwatchable) continue;
    // Newly active (or active again): it has not held yet.
    if (k.listedIn + 1 != generation) k.held = false;
    k.listedIn = generation;
    active.push_back(Active{id, p->once, &k, p->actions});
  }
  // Forget rules no longer stored (a firing in flight finds its entry gone and leaves it).
  for (auto it = known.begin(); it != known.end();) {
    if (stored.count(it->first))
      ++it;
    else
      it = known.erase(it);
  }
}

namespace {

// One firing: the rule's lines one after the other. It first leaves the step that fired it (which
// runs inside the broker's event), and checks after every wait that the watcher is still there.
asio::awaitable<void> runFiring(std::weak_ptr<void> watcher, std::string idText, std::vector<std::string> lines,
                                ActionRunner run) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (auto& line : lines) {
    if (watcher.expired()) co_return;
    std::exception_ptr failure;
    try {
      co_await run(line);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (hobkit::blocking::isCancellation(failure)) std::rethrow_exception(failure);
      log::error("[{}] Rule action failed: {}: {}", idText, line, failureText(failure));
      co_return;
    }
  }
}

}  // namespace

void RuleWatcher::Impl::fire(Active& rule) {
  const std::uint64_t serial = nextFiring++;
  auto stop = std::make_shared<asio::cancellation_signal>();
  firings.emplace_back(serial, stop);
  rule.known->running = true;

  // The completion handler reaches the watcher only through a weak pointer: when the watcher
  // has gone, there is nothing to update.
  std::weak_ptr<Impl> self = selfRef;
  const std::uint64_t id = rule.id.value;
  hobkit::stoppable::spawn(state.get_executor(), runFiring(self, wr::to_string(rule.id), rule.actions, run),
                           std::move(stop), [self, id, serial](std::exception_ptr e) {
                             if (auto impl = self.lock()) {
                               impl->firings.remove_if([serial](const auto& f) { return f.first == serial; });
                               if (auto it = impl->known.find(id); it != impl->known.end()) it->second.running = false;
                             }
                             if (e) log::error("[#{}] Rule firing failed: {}", id, failureText(e));
                           });
}

RuleWatcher::RuleWatcher(State& state) : impl_(std::make_shared<Impl>(state)) { impl_->selfRef = impl_; }

RuleWatcher::~RuleWatcher() {
  // Each firing sees the stop at its next wait; its completion handler finds the watcher gone.
  auto firings = std::move(impl_->firings);
  impl_->firings.clear();
  for (auto& f : firings) {
    auto signal = f.second;  // kept alive while it emits: the coroutine may end inside emit()
    signal->emit(asio::cancellation_type::all);
  }
}

void RuleWatcher::setActionRunner(ActionRunner run) {
  impl_->run = std::move(run);
  impl_->warnedNoRunner = false;
}

void RuleWatcher::setup(const wr::Predicate& rule, std::string quoteKey) {
  if (rule.kind != wr::Predicate::Kind::rule)
    throw std::invalid_argument(fmt::format("{} is a flow: only rules are watched", wr::to_string(rule.id)));
  RuleCondition condition = RuleCondition::compile(rule.condition);
  Impl::Known& k = impl_->known[rule.id.value];
  k.symbol = rule.symbol;
  k.conditionText = rule.condition;
  k.quoteKey = std::move(quoteKey);
  k.condition = std::move(condition);
  k.unwatchable = false;
  impl_->dirty = true;
}

void RuleWatcher::step() {
  Impl& m = *impl_;
  if (!m.state.whenruleRuntime) return;
  if (m.dirty || m.state.whenruleRuntime->version() != m.seenVersion) m.rebuild();
  if (m.active.empty()) return;
  if (!m.run) {
    if (!m.warnedNoRunner) log::error("Rules cannot fire: no action runner is installed");
    m.warnedNoRunner = true;
    return;
  }
  for (Impl::Active& rule : m.active) {
    Impl::Known& k = *rule.known;
    const ITickerPtr quote = m.state.quoteState.get(k.quoteKey);
    if (!quote) continue;
    const bool holds = k.condition->holds(*quote);
    const bool rose = holds && !k.held;
    k.held = holds;
    if (rule.once) {
      if (!holds) continue;
      // Fired once only: inactive before any action runs (and before this step ends).
      m.state.whenruleRuntime->deactivate(rule.id);
      m.dirty = true;  // out of the list on the next step, whatever the runtime's version does
    } else if (!rose || k.running) {
      continue;
    }
    log::info("[{}] Rule fired: {} {}", wr::to_string(rule.id), k.symbol, k.conditionText);
    m.fire(rule);
  }
}

std::size_t RuleWatcher::firingsRunning() const { return impl_->firings.size(); }

namespace {

// An action line as the runner gives it to the dispatcher: its command word and the rest.
std::pair<std::string, std::string> actionParts(std::string_view line) {
  const std::string_view text = hobkit::pytext::strip(line);
  std::string word = actionCommandWord(text);
  std::string rest(hobkit::pytext::strip(text.substr(word.size())));
  return {std::move(word), std::move(rest)};
}

asio::awaitable<hobkit::Value> runLine(hobkit::dispatch::Dispatch* dispatch, std::string line) {
  auto [word, rest] = actionParts(line);
  // A line that fails (a `buy` the broker refuses included) ends the firing: the lines after it
  // stand on it. The firing is a failed line of the run (the console's exit status says it); a
  // stop is none.
  std::exception_ptr failure;
  try {
    co_return co_await dispatch->runopliveOrFail(std::move(word), std::move(rest));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!hobkit::blocking::isCancellation(failure)) dispatch->countFailedRun();
  std::rethrow_exception(failure);
}

}  // namespace

std::size_t activeRules(const wr::WhenRuleRuntime& runtime) {
  std::size_t active = 0;
  for (const wr::PredicateId id : runtime.ids()) {
    const wr::Predicate* p = runtime.find(id);
    if (p && p->kind == wr::Predicate::Kind::rule && p->active) ++active;
  }
  return active;
}

std::string actionCommandWord(std::string_view line) {
  const std::string_view text = hobkit::pytext::strip(line);
  std::size_t end = 0;
  while (end < text.size() && hobkit::pytext::spaceAt(text, end) == 0) ++end;
  return std::string(text.substr(0, end));
}

asio::awaitable<std::string> checkAction(hobkit::dispatch::Dispatch& dispatch, std::string line) {
  auto [word, rest] = actionParts(line);
  co_return co_await dispatch.checkLive(std::move(word), std::move(rest));
}

ActionRunner dispatcherActionRunner(hobkit::dispatch::Dispatch& dispatch) {
  return [d = &dispatch](std::string line) { return runLine(d, std::move(line)); };
}

// ---------------------------------------------------------------------------------------------
// set-up

boost::asio::awaitable<void> State::predicateSetup(const wr::Predicate& predicate) {
  // A copy before the first wait: the stored predicate may be deleted meanwhile.
  const wr::Predicate rule = predicate;
  // Everything that can be refused without the market is refused before a quote starts.
  if (rule.kind != wr::Predicate::Kind::rule)
    throw std::invalid_argument(fmt::format("{} is a flow: only rules are watched", wr::to_string(rule.id)));
  (void)RuleCondition::compile(rule.condition);

  auto [key, contract] = co_await positionalQuoteRepopulate(rule.symbol);
  if (!contract) throw std::runtime_error(fmt::format("No contract found for rule symbol: {}", rule.symbol));
  ruleWatcher().setup(rule, lookupKey(*contract));
}

}  // namespace quorvex::host
