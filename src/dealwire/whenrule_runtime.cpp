/*
 * Turns rule texts and whole rule programs into predicates and keeps them in memory together with
 * their active flags. A single rule goes through parseRule into a Predicate without an id; storing
 * it assigns the id and moves the version counter, and flows are stored the same way. For a
 * program, readProgram first collects definitions with their line numbers, then the loader checks
 * the names, orders the flows so that members come first, and calls parse and addFlow. The start
 * predicates are activated last, once their members exist. An error while storing or activating
 * removes what the load had created.
 */
#include "dealwire/whenrule_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

namespace dealwire::whenrule_runtime {
namespace {

// Compares with a fixed ASCII set, so the result does not depend on the locale and a byte above
// 0x7F is not a blank, whatever the sign of char.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so that text must outlive the result; a text of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits `s` at every `sep` that stands outside quotes and brackets.
std::vector<std::string_view> splitTopLevel(std::string_view s, char sep) {
  // The parts are views into `s`, untrimmed, and empty ones are kept: "a;;b" gives "a", "" and
  // "b", which lets the callers refuse the empty one.
  std::vector<std::string_view> parts;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      // Inside quotes only the same quote character ends them; there is no escape, and brackets
      // and separators in between count as plain text.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '{' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ')' || c == ']') {
      --depth;
    } else if (c == sep && depth == 0) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so the result has at least one part, also for an empty
  // text.
  parts.push_back(s.substr(start));
  return parts;
}

// Reads "SYMBOL CONDITION: ACTION; ACTION", optionally led by "if ".
Predicate parseRule(std::string_view text) {
  std::string_view s = trim(text);
  // The blank after "if" is required so that a symbol that merely begins with those letters is not
  // cut; the size test comes first because s[2] is read.
  if (s.size() > 2 && s.substr(0, 2) == "if" && isBlank(s[2])) s = trim(s.substr(2));
  if (s.empty()) throw WhenRuleSyntaxError("empty rule");

  // The condition ends at the first colon outside quotes and brackets that is followed by a
  // blank or the end of the text, so times such as 10:30 may appear in a condition.
  int depth = 0;
  char quote = 0;
  size_t colon = std::string_view::npos;
  size_t bareColon = std::string_view::npos;  // the first one with no blank after it
  // Runs on past the colon to the end of the text, so that unclosed quotes and brackets among the
  // actions are refused too.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '{' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ')' || c == ']') {
      // Fails as soon as the depth goes below zero; otherwise ")(" would end at depth 0 and pass
      // as balanced.
      if (--depth < 0) throw WhenRuleSyntaxError(fmt::format("unbalanced '{}' in rule: {}", c, s));
    } else if (c == ':' && depth == 0 && colon == std::string_view::npos &&
               (i + 1 == s.size() || isBlank(s[i + 1]))) {
      colon = i;
    } else if (c == ':' && depth == 0 && bareColon == std::string_view::npos) {
      // In "AAPL time > 10:30: buy" the colon after 10 lands here and the one after 30 in the
      // branch above. This position is used only when no ending colon was found.
      bareColon = i;
    }
  }
  if (quote) throw WhenRuleSyntaxError(fmt::format("unclosed quote in rule: {}", s));
  if (depth != 0) throw WhenRuleSyntaxError(fmt::format("unclosed bracket in rule: {}", s));
  // A rule written "last>1:buy ..." has its colon, only without the blank that marks it as the
  // end of the condition: say so rather than that the colon is missing.
  if (colon == std::string_view::npos && bareColon != std::string_view::npos) {
    // Widens to the word around the colon for the message: "AAPL last>1:buy 5" reports
    // "last>1:buy".
    size_t from = bareColon, to = bareColon;
    while (from > 0 && !isBlank(s[from - 1])) --from;
    while (to < s.size() && !isBlank(s[to])) ++to;
    throw WhenRuleSyntaxError(fmt::format("rule needs a blank after the ':' that ends its condition (in '{}'): {}",
                                          s.substr(from, to - from), s));
  }
  if (colon == std::string_view::npos)
    throw WhenRuleSyntaxError(fmt::format("rule has no ':' between its condition and its action: {}", s));

  std::string_view head = trim(s.substr(0, colon));
  std::string_view tail = trim(s.substr(colon + 1));
  Predicate p;
  p.kind = Predicate::Kind::rule;
  // The first word is the symbol and the rest the condition: "AAPL last > 300" gives "AAPL" and
  // "last > 300".
  size_t gap = 0;
  while (gap < head.size() && !isBlank(head[gap])) ++gap;
  p.symbol = std::string(head.substr(0, gap));
  p.condition = std::string(trim(head.substr(gap)));
  if (p.symbol.empty()) throw WhenRuleSyntaxError(fmt::format("rule has no subject symbol: {}", s));
  if (p.condition.empty()) throw WhenRuleSyntaxError(fmt::format("rule has no condition: {}", s));
  if (tail.empty()) throw WhenRuleSyntaxError(fmt::format("rule has no action: {}", s));
  // A closing ';' leaves an empty last part, so "buy AAPL 100;" is refused instead of being read
  // as one action.
  for (auto part : splitTopLevel(tail, ';')) {
    auto action = trim(part);
    if (action.empty()) throw WhenRuleSyntaxError(fmt::format("rule has an empty action: {}", s));
    p.actions.emplace_back(action);
  }
  return p;
}

// Refuses whatever the program syntax uses itself, since such a name could not be told from a
// separator. The arrow is refused only as a pair, so "stop-loss" is a valid name.
bool validName(std::string_view name) {
  if (name.empty() || name == "@") return false;
  if (name.find("->") != std::string_view::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return isBlank(c) || c == '=' || c == ':' || c == '|' || c == ',' || c == '"' || c == '@';
  });
}

// A program as read, before anything is stored.
struct RuleDef {
  std::string name;
  // The text between the outer quotes, not yet parsed; a bad rule therefore shows up in the
  // storing stage of the load.
  std::string text;
  int line;
};
struct FlowDef {
  std::string name;
  Predicate::Mode mode = Predicate::Mode::alternatives;
  std::vector<std::string> members;
  bool repeat = false;
  int line;
};
struct Program {
  std::vector<RuleDef> rules;
  std::vector<FlowDef> flows;
  std::vector<std::string> start;
  // 0 means that no start line has been read, which works as a flag because lines are numbered
  // from 1.
  int startLine = 0;
};

// Puts the line into the message and also hands it over as a number, so that a caller can use
// line() without reading the text.
[[noreturn]] void fail(int line, std::string_view what) {
  throw WhenRuleSyntaxError(fmt::format("line {}: {}", line, what), line);
}

// One arrow anywhere makes the body a chain. Mixing is not possible: "a -> b | c" yields the
// member "b | c", which validName refuses.
FlowDef readFlowBody(std::string name, std::string_view body, int line) {
  FlowDef flow{std::move(name), Predicate::Mode::alternatives, {}, false, line};
  std::vector<std::string_view> parts;
  if (body.find("->") != std::string_view::npos) {
    flow.mode = Predicate::Mode::chain;
    size_t start = 0;
    for (size_t at; (at = body.find("->", start)) != std::string_view::npos; start = at + 2)
      parts.push_back(body.substr(start, at - start));
    parts.push_back(body.substr(start));
    // "a -> b -> @" splits into three parts; the last becomes the repeat flag and leaves a and b
    // as members. An "@" elsewhere is refused below.
    if (trim(parts.back()) == "@") {
      flow.repeat = true;
      parts.pop_back();
    }
  } else {
    size_t start = 0;
    for (size_t at; (at = body.find('|', start)) != std::string_view::npos; start = at + 1)
      parts.push_back(body.substr(start, at - start));
    parts.push_back(body.substr(start));
  }
  for (auto part : parts) {
    auto member = trim(part);
    if (member == "@") fail(line, fmt::format("'@' may only end a chain (flow '{}')", flow.name));
    if (!validName(member)) fail(line, fmt::format("bad member '{}' in flow '{}'", member, flow.name));
    flow.members.emplace_back(member);
  }
  if (flow.members.empty()) fail(line, fmt::format("flow '{}' has no members", flow.name));
  return flow;
}

Program readProgram(std::string_view text) {
  Program program;
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string_view::npos; start = at + 1)
    lines.push_back(text.substr(start, at - start));
  lines.push_back(text.substr(start));

  // Not empty while a flow header waits for its body. This works as a flag because validName
  // refuses empty names.
  std::string pendingFlow;
  int pendingLine = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int lineNo = static_cast<int>(i) + 1;
    std::string_view raw = lines[i];
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view t = trim(raw);
    if (t.empty() || t.front() == '#') continue;

    if (!pendingFlow.empty()) {
      // Looks at the untrimmed line, since trimming has removed the indentation that tells a body
      // from the next definition. Blank and comment lines before the body were skipped above.
      if (!isBlank(raw.front())) fail(lineNo, fmt::format("flow '{}' needs an indented body line", pendingFlow));
      program.flows.push_back(readFlowBody(std::move(pendingFlow), t, lineNo));
      // A string that was moved from has no specified content, so it must be emptied for the flag
      // to read as "no flow pending".
      pendingFlow.clear();
      continue;
    }
    if (t.substr(0, 5) == "flow " && t.back() == ':') {
      // Cuts the five characters of "flow " and the closing colon: "flow primary:" has 13
      // characters, and 13 - 6 = 7 is the length of "primary".
      auto name = trim(t.substr(5, t.size() - 6));
      if (!validName(name)) fail(lineNo, fmt::format("bad flow name '{}'", name));
      pendingFlow = std::string(name);
      pendingLine = lineNo;
      continue;
    }
    if (t.substr(0, 6) == "start:") {
      if (program.startLine) fail(lineNo, "a second start line");
      program.startLine = lineNo;
      // A start line with nothing after its colon still gives one empty part, which is refused as
      // a bad name.
      for (auto part : splitTopLevel(t.substr(6), ',')) {
        auto name = trim(part);
        if (!validName(name)) fail(lineNo, fmt::format("bad start name '{}'", name));
        program.start.emplace_back(name);
      }
      continue;
    }
    // Splits at the first '=', so the rule text itself may contain more of them, as in "last >=
    // 300".
    auto eq = t.find('=');
    if (eq != std::string_view::npos) {
      auto name = trim(t.substr(0, eq));
      auto value = trim(t.substr(eq + 1));
      if (!validName(name)) fail(lineNo, fmt::format("bad rule name '{}'", name));
      // The length test keeps a lone '"' from serving as both the opening and the closing quote.
      if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        fail(lineNo, fmt::format("rule '{}' needs its text in double quotes", name));
      program.rules.push_back({std::string(name), std::string(value.substr(1, value.size() - 2)), lineNo});
      continue;
    }
    fail(lineNo, fmt::format("cannot read '{}'", t));
  }
  if (!pendingFlow.empty()) fail(pendingLine, fmt::format("flow '{}' has no body", pendingFlow));
  if (!program.startLine) throw WhenRuleSyntaxError("program has no start line");
  return program;
}

}  // namespace

std::string to_string(PredicateId id) { return fmt::format("#{}", id.value); }

WhenRuleSyntaxError::WhenRuleSyntaxError(const std::string& message, int line)
    : std::invalid_argument(message), line_(line) {}

// Shows members by id, not by name, so a repeating chain reads like "#5 flow entrypoint: #3 -> #4
// -> @ [active once]".
std::string describe(const Predicate& p) {
  std::string state = p.active ? (p.once ? " [active once]" : " [active]") : "";
  std::string name = p.name.empty() ? "" : " " + p.name;
  if (p.kind == Predicate::Kind::rule) {
    std::string actions;
    for (const auto& a : p.actions) actions += (actions.empty() ? "" : "; ") + a;
    return fmt::format("{} rule{}: {} {}: {}{}", to_string(p.id), name, p.symbol, p.condition, actions, state);
  }
  std::string body;
  const char* sep = p.mode == Predicate::Mode::chain ? " -> " : " | ";
  for (const auto& m : p.members) body += (body.empty() ? "" : sep) + to_string(m);
  if (p.repeat) body += " -> @";
  return fmt::format("{} flow{}: {}{}", to_string(p.id), name, body, state);
}

// The id is copied out before the predicate is moved into the map. next_ only counts up, also
// across remove and clear, so an old id does not come to mean a newer predicate.
PredicateId MemoryWhenRuleRuntime::store(Predicate p) {
  p.id = PredicateId{next_++};
  auto id = p.id;
  predicates_.emplace(id, std::move(p));
  ++version_;
  return id;
}

Predicate readRule(std::string_view text) { return parseRule(text); }

PredicateId MemoryWhenRuleRuntime::parse(std::string_view text, std::string name) {
  Predicate p = parseRule(text);
  p.name = std::move(name);
  return store(std::move(p));
}

PredicateId MemoryWhenRuleRuntime::addFlow(std::string name, Predicate::Mode mode,
                                           std::vector<PredicateId> members, bool repeat) {
  // Members must be stored already, so a flow can only refer to older ids and cannot contain
  // itself. The check runs before storing, so a failure changes nothing.
  for (auto m : members)
    if (!predicates_.count(m)) throw std::out_of_range("unknown predicate " + to_string(m));
  Predicate p;
  p.kind = Predicate::Kind::flow;
  p.name = std::move(name);
  p.mode = mode;
  p.members = std::move(members);
  p.repeat = repeat;
  return store(std::move(p));
}

// Points into the map. Storing other predicates leaves the pointer valid, but removing this one or
// clearing the runtime ends it.
const Predicate* MemoryWhenRuleRuntime::find(PredicateId id) const {
  auto it = predicates_.find(id);
  return it == predicates_.end() ? nullptr : &it->second;
}

void MemoryWhenRuleRuntime::activate(PredicateId id, bool once) {
  if (!predicates_.count(id)) throw std::out_of_range("unknown predicate " + to_string(id));
  // A flow runs its members; members that were removed since are skipped.
  std::set<PredicateId> seen;
  std::function<void(PredicateId)> on = [&](PredicateId at) {
    auto it = predicates_.find(at);
    // The set of visited ids makes a member that several flows share be handled once.
    if (it == predicates_.end() || !seen.insert(at).second) return;
    it->second.active = true;
    // Overwrites the earlier setting, for the members too: activating for good something that was
    // active once makes it permanent.
    it->second.once = once;
    for (auto m : it->second.members) on(m);
  };
  on(id);
  ++version_;
}

// Flows that name the removed id keep it in their member list; activate passes over such ids.
bool MemoryWhenRuleRuntime::remove(PredicateId id) {
  if (predicates_.erase(id) == 0) return false;
  ++version_;
  return true;
}

void MemoryWhenRuleRuntime::clear() {
  if (predicates_.empty()) return;
  predicates_.clear();
  ++version_;
}

void MemoryWhenRuleRuntime::clearActive() {
  bool changed = false;
  for (auto& [id, p] : predicates_) {
    changed = changed || p.active;
    p.active = false;
    p.once = false;
  }
  if (changed) ++version_;
}

void MemoryWhenRuleRuntime::deactivate(PredicateId id) {
  auto it = predicates_.find(id);
  if (it == predicates_.end() || !it->second.active) return;
  it->second.active = false;
  it->second.once = false;
  ++version_;
}

// The map is ordered by id and ids grow with each store, so this order is also the order of
// storing.
std::vector<PredicateId> MemoryWhenRuleRuntime::ids() const {
  std::vector<PredicateId> out;
  out.reserve(predicates_.size());
  for (const auto& [id, p] : predicates_) out.push_back(id);
  return out;
}

LoadResult WhenRuleDSLLoader::load(std::string_view text, bool activate) {
  if (!whenruleRuntime) throw std::logic_error("rule loader has no runtime");
  WhenRuleRuntime& runtime = *whenruleRuntime;

  // Read and check the whole program before anything is stored.
  Program program = readProgram(text);
  std::unordered_map<std::string, int> kinds;  // name -> 0 rule, 1 flow
  std::unordered_map<std::string, const FlowDef*> flows;
  for (const auto& r : program.rules)
    if (!kinds.emplace(r.name, 0).second) fail(r.line, fmt::format("'{}' is defined twice", r.name));
  for (const auto& f : program.flows) {
    // Rules and flows share one set of names, because members and start entries do not say which
    // kind they mean.
    if (!kinds.emplace(f.name, 1).second) fail(f.line, fmt::format("'{}' is defined twice", f.name));
    flows.emplace(f.name, &f);
  }
  for (const auto& f : program.flows)
    for (const auto& m : f.members)
      if (!kinds.count(m)) fail(f.line, fmt::format("flow '{}' names unknown '{}'", f.name, m));
  for (const auto& s : program.start)
    if (!kinds.count(s)) fail(program.startLine, fmt::format("start names unknown '{}'", s));

  // Flows in an order in which every member exists before its flow; a cycle is an error.
  std::vector<const FlowDef*> order;
  std::unordered_map<std::string, int> mark;  // 1 visiting, 2 done
  // Depth first, adding a flow after its members: if entrypoint names primary, the order is
  // primary, then entrypoint, whichever the program defines first.
  std::function<void(const FlowDef&)> visit = [&](const FlowDef& f) {
    int& m = mark[f.name];
    if (m == 2) return;
    // A flow still marked 1 is on the path being walked, so reaching it again means a cycle; one
    // marked 2 was merely shared and is skipped.
    if (m == 1) fail(f.line, fmt::format("flow '{}' contains itself", f.name));
    m = 1;
    for (const auto& member : f.members)
      if (auto it = flows.find(member); it != flows.end()) visit(*it->second);
    mark[f.name] = 2;
    order.push_back(&f);
  };
  for (const auto& f : program.flows) visit(f);

  LoadResult result;
  std::vector<PredicateId> created;
  try {
    std::unordered_map<std::string, PredicateId> byName;
    for (const auto& r : program.rules) {
      PredicateId id;
      try {
        id = runtime.parse(r.text, r.name);
      } catch (const WhenRuleSyntaxError& e) {
        // parse knows nothing of the program, so its error is thrown again with the rule's line;
        // the outer handler then still undoes the load.
        fail(r.line, e.what());
      }
      created.push_back(id);
      byName.emplace(r.name, id);
    }
    for (const FlowDef* f : order) {
      std::vector<PredicateId> members;
      for (const auto& m : f->members) members.push_back(byName.at(m));
      auto id = runtime.addFlow(f->name, f->mode, std::move(members), f->repeat);
      created.push_back(id);
      byName.emplace(f->name, id);
    }
    // A set, so a name listed twice on the start line is activated once.
    for (const auto& s : program.start) result.start_ids.insert(byName.at(s));
    if (activate)
      for (auto id : result.start_ids) runtime.activate(id);
  } catch (...) {
    // Nothing of a failed program stays in the runtime.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      // A failing removal is swallowed so that the remaining ids are still tried and the caller
      // gets the error that made the load fail. Going backwards removes flows before their
      // members.
      try {
        runtime.remove(*it);
      } catch (...) {
      }
    }
    throw;
  }
  result.all_ids.insert(created.begin(), created.end());
  result.created_count = static_cast<std::int64_t>(created.size());
  return result;
}

}  // namespace dealwire::whenrule_runtime
