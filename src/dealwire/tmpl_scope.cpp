// Scope resolution: gives every name a template reads a slot, and decides for each frame how its
// slots are filled on entry.
//
// Frames are the template itself, each for-loop body (entered again on every pass) and each
// block-set body. A frame owns the names it assigns; it reads other names from the enclosing
// frames, or, when no enclosing frame knows them, from the render variables. A name assigned
// in a frame is one variable for the whole frame: a read before the assignment sees what the
// frame started with (the enclosing frame's value, or nothing), and an assignment in a loop body
// or a block-set body is not seen outside it. A name assigned in only some branches of an if
// starts with the value it would have without the assignment: the enclosing frame's, or the
// render variable of that name. This is the scoping of the double-brace syntax's reference
// implementation, reproduced decision for decision so that renderings agree.
//
// The names that some frame fills from the render variables are the template's undeclared
// variables.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dealwire/tmpl_tree.hpp"

namespace dealwire::tmpl::detail {
namespace {

// How a slot is filled, before global indexes are known.
struct Pending {
  enum Kind : std::uint8_t { Param, Resolve, Alias, Undefined };
  Kind kind = Undefined;
  int outer = -1;    // Alias
  std::string name;  // Resolve
};

// The names of one frame as the analysis sees them at one point. An if statement analyses
// each branch in an overlay of the frame (`base`) that records only what the branch adds, and
// merges the overlays back; overlays share the frame's slot numbers. Overlays instead of copies
// keep the analysis linear in the size of the template however many if statements a frame holds.
struct Symbols {
  const Symbols* parent = nullptr;  // the enclosing frame
  const Symbols* base = nullptr;    // overlays: the state of the frame the branch starts from
  std::shared_ptr<std::map<std::string, int, std::less<>>> slots;  // name -> this frame's slot
  std::map<std::string, int, std::less<>> refs;                   // names this frame knows
  std::map<int, Pending> loads;                                   // slot -> how it is filled
  std::set<std::string, std::less<>> stores;                       // names this frame assigns
};

class Resolver {
 public:
  Node run(std::vector<Stmt> body) {
    Symbols root = frame(nullptr);
    analyze(root, body);
    Node node;
    finish(root, node.frame);
    generate(root, body);
    node.body = std::move(body);
    node.globals = std::move(globals_);
    node.undeclared = std::move(undeclared_);
    node.slot_count = next_slot_;
    node.text_size = text_size(node.body);
    return node;
  }

 private:
  static Symbols frame(const Symbols* parent) {
    Symbols s;
    s.parent = parent;
    s.slots = std::make_shared<std::map<std::string, int, std::less<>>>();
    return s;
  }

  int define(Symbols& s, const std::string& name, Pending how) {
    auto [it, added] = s.slots->try_emplace(name, next_slot_);
    if (added) ++next_slot_;
    s.refs[name] = it->second;
    s.loads[it->second] = std::move(how);
    return it->second;
  }

  static Symbols overlay(const Symbols& s) {
    Symbols o;
    o.parent = s.parent;
    o.base = &s;
    o.slots = s.slots;
    return o;
  }

  // The slot of `name` when the frame of `s` (with its overlays' bases) knows it, else -1.
  static int local(const Symbols* s, std::string_view name) {
    for (; s; s = s->base) {
      if (auto it = s->refs.find(name); it != s->refs.end()) return it->second;
    }
    return -1;
  }

  static bool stored(const Symbols* s, std::string_view name) {
    for (; s; s = s->base) {
      if (s->stores.count(name)) return true;
    }
    return false;
  }

  static int find(const Symbols* s, std::string_view name) {
    for (; s; s = s->parent) {
      if (const int slot = local(s, name); slot >= 0) return slot;
    }
    return -1;
  }

  void load(Symbols& s, const std::string& name) {
    if (find(&s, name) < 0) define(s, name, {Pending::Resolve, -1, name});
  }

  void store(Symbols& s, const std::string& name) {
    s.stores.insert(name);
    if (local(&s, name) >= 0) return;
    if (const int outer = find(s.parent, name); outer >= 0) {
      define(s, name, {Pending::Alias, outer, {}});
    } else {
      define(s, name, {Pending::Undefined, -1, {}});
    }
  }

  int parameter(Symbols& s, const std::string& name) {
    s.stores.insert(name);
    return define(s, name, {Pending::Param, -1, {}});
  }

  // Merges the overlays of an if statement's branches into `s`. A name that some branch assigns
  // and `s` did not start its slot as it would be without the assignment.
  void merge(Symbols& s, std::initializer_list<const Symbols*> branches) {
    std::set<std::string, std::less<>> assigned;
    for (const Symbols* b : branches) {
      for (const std::string& n : b->stores)
        if (!stored(&s, n)) assigned.insert(n);
    }
    for (const Symbols* b : branches) {
      for (const auto& [n, slot] : b->refs) s.refs[n] = slot;
      for (const auto& [slot, how] : b->loads) s.loads[slot] = how;
      s.stores.insert(b->stores.begin(), b->stores.end());
    }
    for (const std::string& n : assigned) {
      const int slot = find(&s, n);
      if (const int outer = find(s.parent, n); outer >= 0) {
        s.loads[slot] = {Pending::Alias, outer, {}};
      } else {
        s.loads[slot] = {Pending::Resolve, -1, n};
      }
    }
  }

  // First pass over a frame: which names it reads and assigns, in source order. Loop bodies
  // and block-set bodies are frames of their own, analysed when the second pass reaches them.
  void analyze(Symbols& s, const std::vector<Stmt>& body) {
    for (const Stmt& st : body) {
      switch (st.kind) {
        case StmtKind::Data:
          break;
        case StmtKind::Output:
          analyze(s, st.expr);
          break;
        case StmtKind::Set:
          analyze(s, st.expr);
          store(s, st.target);
          break;
        case StmtKind::SetBlock:
          store(s, st.target);
          break;
        case StmtKind::If: {
          analyze(s, st.expr);
          Symbols then_branch = overlay(s), else_branch = overlay(s);
          analyze(then_branch, st.body);
          analyze(else_branch, st.orelse);
          merge(s, {&then_branch, &else_branch});
          break;
        }
        case StmtKind::For:
          analyze(s, st.expr);
          break;
      }
    }
  }

  void analyze(Symbols& s, const Expr& e) {
    if (e.op == Op::Name) load(s, e.name);
    for (const Expr& a : e.args) analyze(s, a);
  }

  void finish(const Symbols& s, Frame& f) {
    for (const auto& [slot, how] : s.loads) {
      switch (how.kind) {
        case Pending::Param:
          break;
        case Pending::Resolve:
          f.loads.push_back({slot, Load::Resolve, global(how.name)});
          break;
        case Pending::Alias:
          f.loads.push_back({slot, Load::Alias, how.outer});
          break;
        case Pending::Undefined:
          f.loads.push_back({slot, Load::Undefined, -1});
          break;
      }
    }
  }

  int global(const std::string& name) {
    auto [it, added] = global_index_.try_emplace(name, static_cast<int>(globals_.size()));
    if (added) {
      globals_.push_back(name);
      undeclared_.insert(name);
    }
    return it->second;
  }

  // Second pass: binds every name to its slot, entering nested frames.
  void generate(Symbols& s, std::vector<Stmt>& body) {
    for (Stmt& st : body) {
      switch (st.kind) {
        case StmtKind::Data:
          break;
        case StmtKind::Output:
          generate(s, st.expr);
          break;
        case StmtKind::Set:
          generate(s, st.expr);
          st.slot = ref(s, st.target, st.pos);
          break;
        case StmtKind::SetBlock: {
          Symbols inner = frame(&s);
          analyze(inner, st.body);
          finish(inner, st.frame);
          generate(inner, st.body);
          st.slot = ref(s, st.target, st.pos);
          break;
        }
        case StmtKind::If:
          generate(s, st.expr);
          generate(s, st.body);
          generate(s, st.orelse);
          break;
        case StmtKind::For: {
          generate(s, st.expr);
          Symbols inner = frame(&s);
          if (reads_loop(st.body)) {
            st.loop_slot = parameter(inner, "loop");
            loop_slots_.insert(st.loop_slot);
          }
          st.slot = parameter(inner, st.target);
          analyze(inner, st.body);
          finish(inner, st.frame);
          generate(inner, st.body);
          break;
        }
      }
    }
  }

  void generate(const Symbols& s, Expr& e) {
    if (e.op == Op::Member && e.args[0].op == Op::Name && e.args[0].name == "loop") {
      const int slot = ref(s, "loop", e.pos);
      if (loop_slots_.count(slot)) {
        if (e.name != "last") {
          throw TemplateError("the loop offers only loop.last, not loop." + e.name, e.pos.line, e.pos.column);
        }
        e.op = Op::LoopLast;
        e.slot = slot;
        e.args.clear();
        return;
      }
    }
    if (e.op == Op::Name) {
      e.slot = ref(s, e.name, e.pos);
      if (loop_slots_.count(e.slot)) {
        throw TemplateError("inside a for loop, 'loop' can only be used as loop.last", e.pos.line, e.pos.column);
      }
      return;
    }
    for (Expr& a : e.args) generate(s, a);
  }

  static int ref(const Symbols& s, std::string_view name, Pos pos) {
    const int slot = find(&s, name);
    if (slot < 0) {
      throw TemplateError("internal error: the name '" + std::string(name) + "' was not resolved", pos.line,
                          pos.column);
    }
    return slot;
  }

  static bool reads_loop(const Expr& e) {
    if (e.op == Op::Name && e.name == "loop") return true;
    for (const Expr& a : e.args)
      if (reads_loop(a)) return true;
    return false;
  }

  static bool reads_loop(const std::vector<Stmt>& body) {
    for (const Stmt& st : body) {
      if (st.kind != StmtKind::Data && st.kind != StmtKind::SetBlock && reads_loop(st.expr)) return true;
      if (reads_loop(st.body) || reads_loop(st.orelse)) return true;
    }
    return false;
  }

  static std::size_t text_size(const std::vector<Stmt>& body) {
    std::size_t n = 0;
    for (const Stmt& st : body) n += st.text.size() + text_size(st.body) + text_size(st.orelse);
    return n;
  }

  int next_slot_ = 0;
  std::map<std::string, int, std::less<>> global_index_;
  std::vector<std::string> globals_;
  std::set<std::string> undeclared_;
  std::set<int> loop_slots_;
};

}  // namespace

Node resolve_scopes(std::vector<Stmt> body) { return Resolver().run(std::move(body)); }

}  // namespace dealwire::tmpl::detail
