// Rendering of a resolved syntax tree.
//
// Values are never copied when they are only passed along: a slot holds a pointer to the value
// it names (inside the caller's variables, a literal of the tree, or a value the render made).
// Values made during a render (sums, block-set texts, converted numbers) live in an arena that
// lasts as long as the render, so the pointers stay valid whatever is assigned afterwards.
//
// Printing, comparing and joining lists walk them recursively; values nested deeper than
// kMaxNesting are refused there with a template error rather than walked.
//
// Undefined values follow the lenient rule of the double-brace syntax: an undefined value
// prints as nothing, is false, equals only another undefined value, converts to the empty
// text, and loops zero times; reading a member of it, calling get on it or adding it to
// something fails with a template error that names what was undefined.
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "dealwire/tmpl_tree.hpp"
#include "hobkit/pytext.hpp"

namespace dealwire::tmpl::detail {
namespace {

using Kind = Value::value_t;

const Value kTrue = true;
const Value kFalse = false;
const Value kNone = nullptr;

// What a slot or an evaluated expression holds when it is undefined: the expression that
// produced the undefined value, and for a missing member the kind of value it was missing from.
struct Undef {
  const Expr* origin = nullptr;
  Kind owner = Kind::null;
};

struct Slot {
  const Value* value = nullptr;  // null: undefined, described by `undef` (or by the reading name)
  Undef undef;
};

// The result of an expression: a borrowed value, a value of its own, or undefined.
struct Result {
  const Value* ref = nullptr;
  Value own;
  Undef undef;
  bool undefined = false;

  const Value& get() const { return ref ? *ref : own; }
  static Result borrow(const Value* v) {
    Result r;
    r.ref = v;
    return r;
  }
  static Result owned(Value v) {
    Result r;
    r.own = std::move(v);
    return r;
  }
  static Result missing(Undef u) {
    Result r;
    r.undef = u;
    r.undefined = true;
    return r;
  }
};

const char* type_name(Kind k) {
  switch (k) {
    case Kind::null: return "NoneType";
    case Kind::boolean: return "bool";
    case Kind::number_integer:
    case Kind::number_unsigned: return "int";
    case Kind::number_float: return "float";
    case Kind::string: return "str";
    case Kind::array: return "list";
    case Kind::object: return "dict";
    default: return "object";
  }
}

std::string undefined_message(const Undef& u) {
  const Expr& e = *u.origin;
  if (e.op == Op::Name) return "'" + e.name + "' is undefined";
  const std::string owner = u.owner == Kind::null ? "'None'" : std::string("'") + type_name(u.owner) + " object'";
  return owner + " has no attribute '" + e.name + "'";
}

[[noreturn]] void fail(const std::string& message, const Expr& at) {
  throw TemplateError(message, at.pos.line, at.pos.column);
}

bool truthy(const Result& r) { return !r.undefined && hobkit::pytext::truthy(r.get()); }

void append_integer(std::string& out, auto n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

static_assert(kMaxNesting == hobkit::pytext::kMaxNesting, "str() writes exactly what a render accepts");

std::string too_deep(const char* what) {
  return "values nested more than " + std::to_string(kMaxNesting) + " levels deep cannot be " + what;
}

// A value as its plain text: texts unchanged, numbers as Python writes them, True/False,
// None, and lists and mappings in Python's literal form. `at` is the expression printed.
void append_text(std::string& out, const Value& v, const Expr& at) {
  switch (v.type()) {
    case Kind::string: out += v.get_ref<const std::string&>(); break;
    case Kind::number_integer: append_integer(out, v.get<std::int64_t>()); break;
    case Kind::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
    case Kind::number_float: out += hobkit::pytext::repr(v.get<double>()); break;
    case Kind::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case Kind::null: out += "None"; break;
    default:
      try {
        out += hobkit::pytext::str(v);
      } catch (const hobkit::pytext::NestedTooDeep&) {
        fail(too_deep("written"), at);
      }
      break;
  }
}

bool is_number(const Value& v) { return v.is_number() || v.is_boolean(); }

// Integers (booleans counting as 0 and 1) widened so that sums cannot overflow.
__int128 wide(const Value& v) {
  switch (v.type()) {
    case Kind::boolean: return v.get<bool>() ? 1 : 0;
    case Kind::number_unsigned: return static_cast<__int128>(v.get<std::uint64_t>());
    default: return v.get<std::int64_t>();
  }
}

double real(const Value& v) {
  if (v.is_number_float()) return v.get<double>();
  return static_cast<double>(wide(v));
}

// Python's == on plain data: numbers by value whatever their kind (True == 1, 1 == 1.0), texts,
// lists element by element, mappings by their entries whatever their order. `depth` counts the
// lists and mappings around `a` and `b`; `at` is the comparison.
bool equal(const Value& a, const Value& b, int depth, const Expr& at) {
  if (is_number(a) && is_number(b)) {
    if (!a.is_number_float() && !b.is_number_float()) return wide(a) == wide(b);
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    const double d = a.is_number_float() ? a.get<double>() : b.get<double>();
    const __int128 i = a.is_number_float() ? wide(b) : wide(a);
    // Exact comparison: a real equals an integer only when it is that whole number.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 1e38) return false;
    return static_cast<__int128>(d) == i;
  }
  if (a.type() != b.type()) return false;
  if ((a.is_array() || a.is_object()) && depth >= kMaxNesting) fail(too_deep("compared"), at);
  switch (a.type()) {
    case Kind::null: return true;
    case Kind::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i], depth + 1, at)) return false;
      return true;
    }
    case Kind::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a.items()) {
        auto it = b.find(k);
        if (it == b.end() || !equal(v, *it, depth + 1, at)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

bool equal(const Result& a, const Result& b, const Expr& at) {
  if (a.undefined || b.undefined) return a.undefined && b.undefined;
  return equal(a.get(), b.get(), 0, at);
}

class Renderer {
 public:
  Renderer(const Node& root, const Value& vars) : root_(root), slots_(static_cast<std::size_t>(root.slot_count)) {
    globals_.reserve(root.globals.size());
    for (const std::string& name : root.globals) {
      auto it = vars.find(name);
      globals_.push_back(it == vars.end() ? nullptr : &*it);
    }
  }

  void run(std::string& out) {
    enter(root_.frame);
    run(root_.body, out);
  }

 private:
  void enter(const Frame& f) {
    for (const Load& l : f.loads) {
      Slot& s = slots_[static_cast<std::size_t>(l.slot)];
      switch (l.kind) {
        case Load::Resolve: s = Slot{globals_[static_cast<std::size_t>(l.from)], {}}; break;
        case Load::Alias: s = slots_[static_cast<std::size_t>(l.from)]; break;
        case Load::Undefined: s = Slot{}; break;
      }
    }
  }

  void assign(int slot, Result r) {
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    if (r.undefined) {
      s = Slot{nullptr, r.undef};
    } else if (r.ref) {
      s = Slot{r.ref, {}};
    } else {
      arena_.push_back(std::move(r.own));
      s = Slot{&arena_.back(), {}};
    }
  }

  void run(const std::vector<Stmt>& body, std::string& out) {
    for (const Stmt& st : body) {
      switch (st.kind) {
        case StmtKind::Data:
          spend(st.text.size(), nullptr);
          out += st.text;
          break;
        case StmtKind::Output: {
          const std::size_t before = out.size();
          if (st.expr.op == Op::Name) {
            if (const Value* v = slots_[static_cast<std::size_t>(st.expr.slot)].value) append_text(out, *v, st.expr);
          } else {
            const Result r = eval(st.expr);
            if (!r.undefined) append_text(out, r.get(), st.expr);
          }
          spend(out.size() - before, &st.expr);
          break;
        }
        case StmtKind::Set:
          assign(st.slot, eval(st.expr));
          break;
        case StmtKind::SetBlock: {
          enter(st.frame);
          std::string text;
          run(st.body, text);
          assign(st.slot, Result::owned(std::move(text)));
          break;
        }
        case StmtKind::If:
          run(truthy(eval(st.expr)) ? st.body : st.orelse, out);
          break;
        case StmtKind::For:
          loop(st, out);
          break;
      }
    }
  }

  void loop(const Stmt& st, std::string& out) {
    const Result seq = eval(st.expr);
    if (seq.undefined) return;
    const Value& list = seq.get();
    if (!list.is_array()) {
      const Kind k = list.type();
      if (k == Kind::string || k == Kind::object) {
        fail(std::string("only lists can be looped over, not a '") + type_name(k) + "'", st.expr);
      }
      fail(std::string("'") + type_name(k) + "' object is not iterable", st.expr);
    }
    const std::size_t n = list.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (++turns_ > kMaxLoopTurns)
        fail("the template's loops turn more than " + std::to_string(kMaxLoopTurns) + " times", st.expr);
      slots_[static_cast<std::size_t>(st.slot)] = Slot{&list[i], {}};
      if (st.loop_slot >= 0) slots_[static_cast<std::size_t>(st.loop_slot)] = Slot{i + 1 == n ? &kTrue : &kFalse, {}};
      enter(st.frame);
      run(st.body, out);
    }
  }

  Result eval(const Expr& e) {
    switch (e.op) {
      case Op::Const:
        return Result::borrow(&e.constant);
      case Op::Name:
      case Op::LoopLast: {
        const Slot& s = slots_[static_cast<std::size_t>(e.slot)];
        if (s.value) return Result::borrow(s.value);
        return Result::missing(s.undef.origin ? s.undef : Undef{&e, Kind::null});
      }
      case Op::Member:
        return member(e);
      case Op::Get:
        return get(e);
      case Op::String: {
        Result r = eval(e.args[0]);
        if (r.undefined) return Result::owned(std::string());
        if (r.get().is_string()) return r;
        std::string text;
        append_text(text, r.get(), e);
        return Result::owned(std::move(text));
      }
      case Op::Add:
        return add(e);
      case Op::Eq: {
        Result prev = eval(e.args[0]);
        for (std::size_t i = 1; i < e.args.size(); ++i) {
          Result cur = eval(e.args[i]);
          if (!equal(prev, cur, e)) return Result::borrow(&kFalse);
          prev = std::move(cur);
        }
        return Result::borrow(&kTrue);
      }
      case Op::Not:
        return Result::borrow(truthy(eval(e.args[0])) ? &kFalse : &kTrue);
      case Op::Or: {
        Result left = eval(e.args[0]);
        if (truthy(left)) return left;
        return eval(e.args[1]);
      }
    }
    fail("internal error: unknown expression", e);
  }

  Result member(const Expr& e) {
    Result obj = eval(e.args[0]);
    if (obj.undefined) fail(undefined_message(obj.undef), e);
    const Value& v = obj.get();
    if (v.is_object()) {
      auto it = v.find(e.name);
      if (it != v.end()) {
        if (obj.ref) return Result::borrow(&*it);
        return Result::owned(std::move(obj.own[e.name]));
      }
    }
    return Result::missing(Undef{&e, v.type()});
  }

  Result get(const Expr& e) {
    Result obj = eval(e.args[0]);
    if (obj.undefined) fail(undefined_message(obj.undef), e);
    const Value& v = obj.get();
    if (!v.is_object()) fail(undefined_message(Undef{&e, v.type()}), e);
    Result key = eval(e.args[1]);
    Result fallback = e.args.size() > 2 ? eval(e.args[2]) : Result::borrow(&kNone);
    if (!key.undefined) {
      const Value& k = key.get();
      if (k.is_array() || k.is_object()) fail(std::string("unhashable type: '") + type_name(k.type()) + "'", e);
      if (k.is_string()) {
        auto it = v.find(k.get_ref<const std::string&>());
        if (it != v.end()) {
          if (obj.ref) return Result::borrow(&*it);
          return Result::owned(std::move(obj.own[k.get_ref<const std::string&>()]));
        }
      }
    }
    return fallback;
  }

  Result add(const Expr& e) {
    Result left = eval(e.args[0]);
    if (left.undefined) fail(undefined_message(left.undef), e);
    Result right = eval(e.args[1]);
    if (right.undefined) fail(undefined_message(right.undef), e);
    const Value& a = left.get();
    const Value& b = right.get();
    if (a.is_string() && b.is_string()) {
      spend(b.get_ref<const std::string&>().size() + (left.ref ? a.get_ref<const std::string&>().size() : 0), &e);
      if (!left.ref) {  // a text of our own: append in place
        left.own.get_ref<std::string&>() += b.get_ref<const std::string&>();
        return left;
      }
      const std::string& x = a.get_ref<const std::string&>();
      const std::string& y = b.get_ref<const std::string&>();
      std::string sum;
      sum.reserve(x.size() + y.size());
      sum += x;
      sum += y;
      return Result::owned(std::move(sum));
    }
    if (is_number(a) && is_number(b)) {
      if (a.is_number_float() || b.is_number_float()) return Result::owned(real(a) + real(b));
      const __int128 sum = wide(a) + wide(b);
      if (sum >= std::numeric_limits<std::int64_t>::min() && sum <= std::numeric_limits<std::int64_t>::max()) {
        return Result::owned(static_cast<std::int64_t>(sum));
      }
      if (sum >= 0 && sum <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
        return Result::owned(static_cast<std::uint64_t>(sum));
      }
      fail("the sum of two integers is too large", e);
    }
    if (a.is_array() && b.is_array()) {
      // Copies recurse: what is copied must be within the nesting limit (a list of our own
      // was checked when it was made).
      if ((left.ref && hobkit::nestedDeeper(a, kMaxNesting)) || hobkit::nestedDeeper(b, kMaxNesting)) fail(too_deep("joined"), e);
      spend(b.size() + (left.ref ? a.size() : 0), &e);
      Value sum = left.ref ? a : std::move(left.own);
      for (const Value& item : b) sum.push_back(item);
      return Result::owned(std::move(sum));
    }
    const std::string ta = type_name(a.type()), tb = type_name(b.type());
    if (a.is_string() || a.is_array()) {
      fail("can only concatenate " + ta + " (not \"" + tb + "\") to " + ta, e);
    }
    fail("unsupported operand type(s) for +: '" + ta + "' and '" + tb + "'", e);
  }

  // Counts `n` bytes (or list items) that the render writes or joins against kMaxRenderBytes.
  void spend(std::size_t n, const Expr* at) {
    spent_ += n;
    if (spent_ <= kMaxRenderBytes) return;
    const std::string message = "the template writes more than " + std::to_string(kMaxRenderBytes >> 20) + " MiB";
    if (at) fail(message, *at);
    throw TemplateError(message);
  }

  const Node& root_;
  std::size_t spent_ = 0;
  std::size_t turns_ = 0;
  std::vector<Slot> slots_;
  std::vector<const Value*> globals_;
  std::deque<Value> arena_;
};

}  // namespace

void render_tree(const Node& root, const Value& vars, std::string& out) {
  if (!vars.is_object() && !vars.is_null()) {
    throw TemplateError("the variables of a render must be a mapping of names to values");
  }
  static const Value kNoVars = Value::object();
  Renderer(root, vars.is_null() ? kNoVars : vars).run(out);
}

}  // namespace dealwire::tmpl::detail
