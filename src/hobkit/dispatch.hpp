#pragma once
// The command dispatcher: a command line reaches a command object through it.
//
//   line  ->  split into words (blanks; a double-quoted part is one word, quotes removed)
//         ->  first word looked up in the command table (category -> word -> class)
//         ->  object made by the class's factory, prepared by the owner (borrowed host pointers)
//         ->  argmap(): each DArg converts, checks and stores its word(s) in a typed field
//         ->  co_await run()  ->  result (plain data) shown and returned
//
// A line that is not UTF-8, an unknown word, a missing or unconvertible argument and a failed
// check are reported as one error line and `run` is not called (for a line a command runs,
// that is then an error its caller sees); an exception out of a command is logged with the
// command word. Cancellation (Asio's operation_aborted) is never swallowed.
#include <any>
#include <cmath>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"

namespace hobkit::dispatch {

class Dispatch;
class DArg;

using Words = std::vector<std::string>;

// The operation base the dispatcher drives. Commands derive from it (through the host's own
// base, which adds the host pointers) and override `argmap` and `run`.
class Op {
 public:
  Op() = default;
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  virtual ~Op() = default;

  // Argument specifications, in the order the words bind. None by default.
  virtual std::vector<DArg> argmap();
  // The command's own check of its bound words, made after argmap() bound them and before run:
  // a word it gives no meaning to, or one it refuses, ends the line here. It reads the words
  // alone and does nothing, so the very check that a typed line meets also judges a line that
  // runs later (Dispatch::check, for a rule's action). It throws naming the word: ArgError, which
  // refuses the line as a word that does not bind; Failure, which the line answers as a failed
  // run; or std::invalid_argument, which ends the line as an exception out of run() does. Nothing
  // to check by default.
  virtual void checkWords();
  // The command's checks of its words that its run() makes after something it does whatever the
  // words (a log line, a client made), so that they cannot stand in checkWords() without changing
  // what a typed line does. They read the words alone (as checkWords() left them) and do nothing:
  // run() calls this where it checks them, and Dispatch::check calls it after checkWords(), so a
  // line judged without running meets them too. It throws as checkWords() does. Nothing to check
  // by default.
  virtual void checkRunWords();
  // The command's checks of its words against what it must look up first (the contract an
  // order names, whose price step a limit may not be below). They ask and change nothing:
  // run() makes the same checks once it has looked the thing up, and Dispatch::checkLive awaits
  // this after checkWords() and checkRunWords(), so a line judged without running meets them
  // too. What cannot be looked up now is left to run(). It throws as checkWords() does. Nothing
  // to check by default.
  virtual boost::asio::awaitable<void> checkLookedUpWords();
  virtual boost::asio::awaitable<Value> run() = 0;

  // The dispatcher that made this object (null for an object made by hand), and the word used.
  Dispatch* dispatcher() const { return dispatcher_; }
  const std::string& commandWord() const { return word_; }
  // How many command runs this one runs inside: 0 for a line given to runop.
  std::size_t nesting() const { return nesting_; }

 private:
  friend class Dispatch;
  Dispatch* dispatcher_ = nullptr;
  std::string word_;
  std::size_t nesting_ = 0;
  // Whether the top-level line this run belongs to has failed: shared by every line that line
  // runs (none for a line run apart from one, by a host task).
  std::shared_ptr<bool> lineFailed_;
};

// What registration records about a command class.
struct OpClass {
  std::string name;                  // class name, "IOpQuotesAdd"
  std::vector<std::string> names;    // command words, primary word first
  std::string category;              // the folder of the class's module
  std::string help;                  // help text (may be empty)
  std::string sourceFile;            // the file that defines the class, as compiled
  std::unique_ptr<Op> (*factory)() = nullptr;
};

// A mapping that keeps insertion order (linear lookup: a handful of categories, tens of words).
template <typename V>
class InsertionMap {
 public:
  using value_type = std::pair<std::string, V>;
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const V* find(std::string_view key) const {
    for (const auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  V* find(std::string_view key) {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  // The value under `key`, inserted default-made at the end when missing.
  V& operator[](std::string_view key) {
    if (V* v = find(key)) return *v;
    items_.emplace_back(std::string(key), V{});
    return items_.back().second;
  }
  const V& at(std::string_view key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("no entry '" + std::string(key) + "'");
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& kv : items_) out.push_back(kv.first);
    return out;
  }
  friend bool operator==(const InsertionMap&, const InsertionMap&) = default;

 private:
  std::vector<value_type> items_;
};

// Category -> command word -> command class.
using WordMap = InsertionMap<const OpClass*>;
using CmdTable = InsertionMap<WordMap>;

// Bad words on a command line: an unterminated quote, or an argument that is missing, does not
// convert or fails its check. what() is the report (without the command word).
class ArgError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A word written as a whole number that no 64-bit integer holds.
class NumberOutOfRange : public ArgError {
 public:
  using ArgError::ArgError;
};

// A line that failed and has been reported: a line run by a command (runoplive) that could not
// start (its word is unknown, or its words do not bind), or a command that refused its line with
// refuseLine. what() is the report line, which was logged where the line failed; the dispatcher
// counts the failure, a caller sees the error, and no one reports it again.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A line run by a command through runopliveOrFail whose command failed (a Failure, logged and
// answered as ever, or a line it ran in turn that failed): the caller's run ends with it, as with
// any RunError, and no one reports it again. what() is the failure's report; result() is the
// failed line's answer ({"error": ...}, false or null).
class LineFailed : public RunError {
 public:
  LineFailed(const std::string& report, Value result) : RunError(report), result_(std::move(result)) {}
  const Value& result() const { return result_; }

 private:
  Value result_;
};

// Fails the running line with one error line: logs `report` and throws RunError.
[[noreturn]] void refuseLine(const std::string& report);

// A command that cannot do what was asked. A command fails only this way (or by letting another
// exception out): the dispatcher alone writes the failure's log line, counts the line as failed
// (the program's exit status), and the line answers `result`, the data the command gives on
// failure: {"error": ...}, false, or null (nothing). A line run by a command (runoplive) that
// fails so answers `result` to its caller as well, and the line that ran it counts as failed;
// run through runopliveOrFail, it ends its caller with LineFailed instead.
//
//   throw Failure(fmt::format("Alias '{}' not found", name), errorResult(...));
//   throw Failure("No valid order IDs given", false, log::Level::warning);
//
// `report` is logged as written, at `level` (error by default). An empty report logs the answer's
// error text ({"error": text}, else each member's: "IS: text; CF: text") as "[word] text" at
// `level`, and nothing when the answer has none (a command that said why in lines of its own).
// A Failure at exception level made while an exception is handled (in a catch block) keeps that
// exception, and its report is logged with the exception's text, as log::exception writes it:
//
//   catch (...) { throw Failure("[AAPL] Failed to update?", nullptr, log::Level::exception); }
class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string report, Value result = nullptr, log::Level level = log::Level::error);
  const std::string& report() const { return report_; }
  const Value& result() const { return result_; }
  log::Level level() const { return level_; }
  // The exception being handled when an exception-level Failure was made, or null.
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::string report_;
  Value result_;
  log::Level level_;
  std::exception_ptr cause_;
};

// {"error": message}: the failure data of most commands, and the one place that answer is built.
Value errorResult(std::string message);
// Fails with `message` logged at error level and {"error": message} as the line's answer.
[[noreturn]] void failWithError(std::string message);

// Every line is UTF-8 before it is split: a line with a byte that is not part of well-formed
// UTF-8 cannot start, since its words would reach commands, the cache (whose texts must be
// UTF-8) and the log as they are. The report names the first such byte and its column
// (characters counted from 1): "Line is not valid UTF-8 (byte 0xFF at column 9)"; empty for a
// well-formed line.
std::string notUtf8(std::string_view line);

// Splits a line at blanks (white space); a double-quoted part is one word (or part of one)
// with the quotes removed; "" is an empty word. An unterminated quote throws ArgError.
Words splitWords(std::string_view text);

namespace detail {

// ---- call signatures of converters, checks and computed defaults ----
template <typename F, typename = void>
struct CallTraits {
  static constexpr bool known = false;
};
template <typename R, typename... A>
struct CallTraits<R (*)(A...)> {
  static constexpr bool known = true;
  using result = R;
  static constexpr std::size_t arity = sizeof...(A);
  template <std::size_t I>
  using arg = std::tuple_element_t<I, std::tuple<A...>>;
};
template <typename R, typename... A>
struct CallTraits<R (*)(A...) noexcept> : CallTraits<R (*)(A...)> {};
template <typename R, typename... A>
struct CallTraits<R(A...)> : CallTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallTraits<R (C::*)(A...) const> : CallTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallTraits<R (C::*)(A...)> : CallTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallTraits<R (C::*)(A...) const noexcept> : CallTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallTraits<R (C::*)(A...) noexcept> : CallTraits<R (*)(A...)> {};
template <typename F>
struct CallTraits<F, std::void_t<decltype(&F::operator())>> : CallTraits<decltype(&F::operator())> {};

template <typename F>
using Traits = CallTraits<std::decay_t<F>>;

// ---- moving a converted value into a field of another type ----
template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {
  using inner = U;
};
template <typename T>
struct IsVector : std::false_type {};
template <typename U, typename A>
struct IsVector<std::vector<U, A>> : std::true_type {
  using inner = U;
};

// Whether a value of type S may be stored in a field of type T.
template <typename T, typename S>
constexpr bool storable() {
  if constexpr (std::is_same_v<T, S>) {
    return true;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<S, bool>) {
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_integral_v<S>;
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::is_arithmetic_v<S>;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::is_same_v<S, const char*> || std::is_same_v<S, std::string_view>;
  } else if constexpr (std::is_same_v<T, Value>) {
    return std::is_arithmetic_v<S> || std::is_same_v<S, std::string> ||
           std::is_same_v<S, const char*> || std::is_same_v<S, Words>;
  } else if constexpr (IsOptional<T>::value) {
    return std::is_same_v<S, std::nullopt_t> || storable<typename IsOptional<T>::inner, S>();
  } else {
    return false;
  }
}

// The value types a converter commonly yields; a field accepts those that storable() allows.
template <typename T, typename Fn>
bool forEachSource(Fn&& fn) {
  return fn.template operator()<T>() || fn.template operator()<bool>() ||
         fn.template operator()<int>() || fn.template operator()<long>() ||
         fn.template operator()<long long>() || fn.template operator()<unsigned>() ||
         fn.template operator()<unsigned long>() || fn.template operator()<unsigned long long>() ||
         fn.template operator()<float>() || fn.template operator()<double>() ||
         fn.template operator()<std::string>() || fn.template operator()<const char*>() ||
         fn.template operator()<std::string_view>() || fn.template operator()<Words>() ||
         fn.template operator()<std::nullopt_t>();
}

template <typename T>
bool accepts(const std::type_info& type) {
  return forEachSource<T>([&]<typename S>() { return storable<T, S>() && typeid(S) == type; });
}

template <typename T>
bool store(T& field, std::any& value);

// Moves a value of a source type into a field of a type it can be stored in (storable<T, S>()).
// A function of its own rather than the body of store's lambda: there the field's type is fixed
// before the source's, and clang checks the branches for other sources' types with it.
template <typename T, typename S>
void storeFrom(T& field, S& s) {
  if constexpr (std::is_same_v<T, S>) {
    field = std::move(s);
  } else if constexpr (IsOptional<T>::value && !std::is_same_v<S, std::nullopt_t>) {
    typename IsOptional<T>::inner inner{};
    std::any again(std::move(s));
    store(inner, again);
    field = std::move(inner);
  } else if constexpr (std::is_same_v<T, Value> && std::is_same_v<S, Words>) {
    field = Value(s);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Value> || IsOptional<T>::value) {
    field = T(s);
  } else {
    field = static_cast<T>(s);
  }
}

template <typename T>
bool store(T& field, std::any& value) {
  return forEachSource<T>([&]<typename S>() {
    if constexpr (storable<T, S>()) {
      if (S* s = std::any_cast<S>(&value)) {
        storeFrom<T, S>(field, *s);
        return true;
      }
    }
    return false;
  });
}

// Default conversions of words, by field type (used when a DArg has no converter).
long long parseInteger(std::string_view word);  // Python int(): sign, digits, '_' between digits
double parseReal(std::string_view word);        // Python float(): also "1_000.5", "inf", "nan"
bool parseBool(std::string_view word);          // true/false, yes/no, on/off, 1/0
// A word for a floating-point argument: parseReal, but only finite numbers. "inf", "nan" and
// a number too large for a double are refused (an infinite amount or price is no input).
double parseFiniteReal(std::string_view word);

template <typename T>
std::any parseWord(const std::string& word) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Value>) {
    return T(word);
  } else if constexpr (std::is_same_v<T, bool>) {
    return parseBool(word);
  } else if constexpr (std::is_integral_v<T>) {
    long long n = parseInteger(word);
    if (n < static_cast<long long>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<unsigned long long>(n) > std::numeric_limits<T>::max()))
      throw ArgError("out of range");
    return static_cast<T>(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    const double x = parseFiniteReal(word);
    if (std::fabs(x) > static_cast<double>(std::numeric_limits<T>::max())) throw ArgError("not a finite number");
    return static_cast<T>(x);
  } else if constexpr (IsOptional<T>::value) {
    return parseWord<typename IsOptional<T>::inner>(word);
  } else {
    return std::any{};
  }
}

template <typename T>
std::any parseWords(const Words& words) {
  if constexpr (std::is_same_v<T, Words> || std::is_same_v<T, Value>) {
    return words;
  } else if constexpr (IsVector<T>::value) {
    using U = typename IsVector<T>::inner;
    T out;
    for (const auto& w : words) {
      std::any one = parseWord<U>(w);
      if (!one.has_value()) return std::any{};
      U u{};
      store(u, one);
      out.push_back(std::move(u));
    }
    return out;
  } else {
    return std::any{};
  }
}

std::string demangle(const std::type_info& type);

[[noreturn]] void badType(const std::string& arg, const char* what, const std::type_info& given,
                          const std::type_info& field);

// The object as the class a callable asks for (a reference to a class derived from Op).
template <typename P>
decltype(auto) objectAs(Op& op) {
  using Obj = std::remove_reference_t<P>;
  static_assert(std::is_base_of_v<Op, std::remove_cv_t<Obj>>,
                "a converter, check or default takes the command object as a reference to the "
                "command class (or a base of it)");
  return dynamic_cast<Obj&>(op);
}

}  // namespace detail

// One argument of a command: binds a word (or, for "*name", the list of the remaining words,
// also when empty) to a typed member of the command class.
//
//   DArg("*symbols", &IOpQuotesAdd::symbols).convert(expand_symbols)
//   DArg("amount", &IOpOrderFast::amount)                 // "10_000.5" -> double by default
//   DArg("delta?", &IOpPositionEvict::delta).verify([](double d) { return d >= 0 && d <= 1; })
//   DArg("mode", &IOpMeta::mode).defaultValue("summary").desc("Display mode")
//
// Name: a leading '*' takes all remaining words; a trailing '?' makes the argument optional
// (a missing word leaves the field as the class initialised it). An argument with a default
// is optional too; any other argument without a word is an error.
//
// Without a converter a word converts by the field's type: text as typed; whole and decimal
// numbers as Python reads them ("10_000", "1e3"), decimals finite only (no inf or nan); bool
// from true/false, yes/no, on/off, 1/0; std::optional<U> as U; a list field takes the words
// (each converted as its element type).
// A converter takes the word (or the word list) and, optionally, the command object as its
// second parameter; a check takes the converted value (and optionally the object) and returns
// whether it is acceptable; a default is a value or a function of the command object.
// A word the check refuses is reported with the argument's error message (errmsg), else as
// "failed its check" followed by its description (desc) in parentheses, so a description
// should say what the argument accepts.
// Converters, checks and computed defaults must have one call signature (no `auto` parameters).
// A value whose type cannot be stored in the field is a programming error (std::logic_error).
class DArg {
 public:
  template <typename C, typename T>
  DArg(std::string name, T C::*field) {
    static_assert(std::is_base_of_v<Op, C>, "DArg binds to a member of a command class");
    parseName(std::move(name));
    fieldType_ = &typeid(T);
    fieldOf_ = [field](Op& op) -> void* { return &(dynamic_cast<C&>(op).*field); };
    store_ = [](void* f, std::any& v) { return detail::store(*static_cast<T*>(f), v); };
    accepts_ = &detail::accepts<T>;
    parseWord_ = &detail::parseWord<T>;
    parseWords_ = &detail::parseWords<T>;
  }

  // The converter may also be given as the second positional argument.
  template <typename C, typename T, typename F>
  DArg(std::string name, T C::*field, F&& conversion) : DArg(std::move(name), field) {
    convert(std::forward<F>(conversion));
  }

  template <typename F>
  DArg& convert(F f) {
    constexpr bool byWord = std::is_invocable_v<F&, const std::string&>;
    constexpr bool byList = std::is_invocable_v<F&, const Words&>;
    if constexpr (byWord || byList) {
      if (star_) {
        if constexpr (byList) {
          using R = std::decay_t<std::invoke_result_t<F&, const Words&>>;
          checkStorable(typeid(R), "the converter's result");
          convert_ = [f](Op&, std::span<const std::string> in) mutable -> std::any {
            return R(f(Words(in.begin(), in.end())));
          };
        } else {
          needsList();
        }
      } else {
        if constexpr (byWord) {
          using R = std::decay_t<std::invoke_result_t<F&, const std::string&>>;
          checkStorable(typeid(R), "the converter's result");
          convert_ = [f](Op&, std::span<const std::string> in) mutable -> std::any { return R(f(in.front())); };
        } else {
          needsWord();
        }
      }
    } else {
      using Tr = detail::Traits<F>;
      static_assert(Tr::known && Tr::arity == 2,
                    "a converter takes the word (or word list) and optionally the command object");
      using In = std::decay_t<typename Tr::template arg<0>>;
      using P = typename Tr::template arg<1>;
      using R = std::decay_t<typename Tr::result>;
      checkStorable(typeid(R), "the converter's result");
      if (star_) {
        if constexpr (std::is_constructible_v<In, Words>) {
          convert_ = [f](Op& op, std::span<const std::string> in) mutable -> std::any {
            return R(f(In(Words(in.begin(), in.end())), detail::objectAs<P>(op)));
          };
        } else {
          needsList();
        }
      } else {
        if constexpr (std::is_constructible_v<In, const std::string&>) {
          convert_ = [f](Op& op, std::span<const std::string> in) mutable -> std::any {
            return R(f(In(in.front()), detail::objectAs<P>(op)));
          };
        } else {
          needsWord();
        }
      }
    }
    return *this;
  }

  template <typename F>
  DArg& verify(F f) {
    using Tr = detail::Traits<F>;
    static_assert(Tr::known && (Tr::arity == 1 || Tr::arity == 2),
                  "a check takes the converted value and optionally the command object");
    using V = std::decay_t<typename Tr::template arg<0>>;
    verify_ = [f, name = name_](Op& op, const std::any& value) mutable -> bool {
      V v{};
      std::any copy = value;
      if (!detail::store(v, copy)) detail::badType(name, "the check's parameter", value.type(), typeid(V));
      if constexpr (Tr::arity == 1)
        return static_cast<bool>(f(v));
      else
        return static_cast<bool>(f(v, detail::objectAs<typename Tr::template arg<1>>(op)));
    };
    return *this;
  }

  // A default value, or a function of the command object that computes it.
  template <typename V>
  DArg& defaultValue(V v) {
    using D = std::decay_t<V>;
    if constexpr (std::is_class_v<D> && detail::Traits<D>::known) {
      using Tr = detail::Traits<D>;
      static_assert(Tr::arity == 1, "a computed default takes the command object");
      using R = std::decay_t<typename Tr::result>;
      checkStorable(typeid(R), "the computed default");
      default_ = [v](Op& op) mutable -> std::any { return R(v(detail::objectAs<typename Tr::template arg<0>>(op))); };
    } else {
      using S = std::conditional_t<std::is_convertible_v<D, std::string_view> && !std::is_same_v<D, std::string_view>,
                                   std::string, D>;
      checkStorable(typeid(S), "the default");
      default_ = [s = S(std::move(v))](Op&) -> std::any { return s; };
    }
    return *this;
  }

  DArg& desc(std::string text) {
    desc_ = std::move(text);
    return *this;
  }
  DArg& errmsg(std::string text) {
    errmsg_ = std::move(text);
    return *this;
  }
  // The value may hold blanks (a style of several words): typed double-quoted, as one word.
  // Words left over after it are refused with the line as it would have been typed.
  DArg& withBlanks() {
    withBlanks_ = true;
    return *this;
  }

  const std::string& name() const { return name_; }           // without '*' and '?'
  std::string written() const;                                 // as written: "*symbols", "key?"
  bool star() const { return star_; }
  bool optional() const { return optional_; }
  bool hasDefault() const { return static_cast<bool>(default_); }
  const std::string& description() const { return desc_; }
  const std::string& errorMessage() const { return errmsg_; }
  bool takesBlanks() const { return withBlanks_; }

  // Stores the argument in `op`: `words` are the words for this argument (at most one unless
  // star). Throws ArgError when a word does not convert, fails its check, or is missing.
  void bind(Op& op, std::span<const std::string> words) const;

 private:
  void parseName(std::string name);
  void checkStorable(const std::type_info& type, const char* what) const;
  void storeInto(Op& op, std::any& value, const char* what) const;
  [[noreturn]] void needsList() const;
  [[noreturn]] void needsWord() const;

  std::string name_;
  bool star_ = false;
  bool optional_ = false;
  const std::type_info* fieldType_ = nullptr;
  std::function<void*(Op&)> fieldOf_;
  bool (*store_)(void*, std::any&) = nullptr;
  bool (*accepts_)(const std::type_info&) = nullptr;
  std::any (*parseWord_)(const std::string&) = nullptr;
  std::any (*parseWords_)(const Words&) = nullptr;
  std::function<std::any(Op&, std::span<const std::string>)> convert_;
  std::function<bool(Op&, const std::any&)> verify_;
  std::function<std::any(Op&)> default_;
  std::string desc_;
  std::string errmsg_;
  bool withBlanks_ = false;
};

// Binds `words` to `args` in order: each plain argument takes one word, a star argument the
// rest. Throws ArgError (what() is the full report line without the command word) on the first
// failure; words left over are an error too.
void bindArguments(Op& op, const std::vector<DArg>& args, const Words& words);

// The usage text of a command: its word and its argument names.
std::string usage(std::string_view word, const std::vector<DArg>& args);

// The dispatcher over one command table.
class Dispatch {
 public:
  // Called on every new command object before its arguments bind (the owner sets its pointers).
  using Prepare = std::function<void(Op&)>;
  // Shows the result of a top-level line.
  using ShowResult = std::function<void(std::string_view word, const Value& result)>;

  explicit Dispatch(CmdTable table, Prepare prepare = {});

  // A top-level line: unknown words, argument errors and command exceptions are reported
  // (one line each) and give null; a non-null result is shown. Cancellation passes through.
  boost::asio::awaitable<Value> runop(std::string line);
  boost::asio::awaitable<Value> runop(std::string word, std::string text);

  // A line run by a command: like runop, but its failure reaches the caller and the result is
  // not shown. A line that cannot start (unknown word, bad words) is reported as at the top and
  // throws RunError; an exception out of the command is logged once, with the word of the
  // command that raised it, and passes through.
  boost::asio::awaitable<Value> runoplive(std::string word, std::string text);
  // The same for a line that `caller` runs: one level deeper than the caller. A line nested
  // more than kMaxNesting deep cannot start (RunError): every level of a chain such as
  // "expand expand ... expand meta" holds its own copy of the rest of the line, so without a
  // bound one long line would take time and memory that grow with the square of its length.
  boost::asio::awaitable<Value> runoplive(const Op& caller, std::string word, std::string text);
  static constexpr std::size_t kMaxNesting = 64;
  // The same for a caller whose own work stands on the line's success (an order that `fast` or
  // `evict` places through `buy`, a rule's action): a line whose command fails with a Failure,
  // or that runs a line which fails, ends with LineFailed after its failure was logged, rather
  // than answering its failure data to the caller as if it had done what was asked.
  boost::asio::awaitable<Value> runopliveOrFail(std::string word, std::string text);
  boost::asio::awaitable<Value> runopliveOrFail(const Op& caller, std::string word, std::string text);

  // What the line `word text` meets before its command runs, without running it: its word
  // must name a command, and its words must bind and pass the command's own checks (checkWords,
  // then checkRunWords), exactly as when the line runs through runoplive. The refusal as that line would report it
  // ("Unknown command: nosuch", "[scale] unknown setting ..."), or empty when the line would
  // start. Nothing is logged or counted.
  std::string check(const std::string& word, std::string_view text);
  // check(), and when the line would start, the command's checks against what it looks up
  // (Op::checkLookedUpWords): the refusal as the line would report it, or empty.
  boost::asio::awaitable<std::string> checkLive(std::string word, std::string text);
  // The same for a line that `caller` would run (`expand`'s lines, fixed by its words), one
  // level deeper than the caller, under the nesting bound of runoplive.
  boost::asio::awaitable<std::string> checkLive(const Op& caller, std::string word, std::string text);

  const OpClass* find(std::string_view word) const;
  const CmdTable& table() const { return table_; }
  std::vector<std::string> words() const;  // every command word, in table order

  void setShowResult(ShowResult show) { show_ = std::move(show); }

  // Whether a line may start now; empty for always. A line that may not (the console leaves)
  // starts nothing: it ends at once as a stopped line does (operation_aborted), before its
  // command is made, whether it is a line of its own or one a command or a rule's action runs.
  using MayStart = std::function<bool()>;
  void setMayStart(MayStart mayStart) { mayStart_ = std::move(mayStart); }

  // Top-level lines that failed: an unknown word, an argument error, a Failure (also one of a
  // line the command ran), an exception; and the runs counted with countFailedRun.
  std::size_t failures() const { return failures_; }
  // A run that is a line of its own without being a top-level one (a rule's firing, whose lines
  // run as nested ones while the console's lines go on) failed: it counts as a failed line, as a
  // failed line of an `expand` fails the line that ran it. Its failure was reported where it
  // happened.
  void countFailedRun() { ++failures_; }

 private:
  // Makes `op`, the command object of `word`, and binds and checks `words` (checkWords): true
  // when it is ready to run; false when the line cannot start, `refusal` then holding its report.
  // Any other exception out of checkWords passes through (`op` is set by then).
  bool start(std::unique_ptr<Op>& op, const std::string& word, const Words& words, std::size_t nesting,
             std::shared_ptr<bool> lineFailed, std::string& refusal);
  // check()'s work: `op` made, bound and checked when the refusal is empty.
  std::string checkStart(std::unique_ptr<Op>& op, const std::string& word, std::string_view text,
                         std::size_t nesting = 1);
  boost::asio::awaitable<std::string> checkLiveAt(std::string word, std::string text, std::size_t nesting);
  // The refusal of a line whose check threw `error` (a Failure, a word refused); any other
  // error is rethrown.
  static std::string refusalOf(const std::exception_ptr& error, const std::string& word, const Op* op);
  // `nesting`: 0 for a top-level line, else how many runs the new one runs inside.
  // `failedReport`, when given, receives the report of the command's Failure.
  boost::asio::awaitable<Value> execute(std::string word, Words words, std::size_t nesting,
                                        std::shared_ptr<bool> lineFailed, std::string* failedReport = nullptr);
  // `mustSucceed`: a failure of the line ends it with LineFailed (runopliveOrFail).
  boost::asio::awaitable<Value> nested(std::string word, std::string text, std::size_t nesting,
                                       std::shared_ptr<bool> lineFailed, bool mustSucceed);
  boost::asio::awaitable<Value> top(std::string word, Words words);
  // A line that cannot start: one error line. At the top it counts as a failed line and gives
  // null; nested, it throws RunError.
  Value refuse(const std::string& report, bool nested);
  // Logs a command's failure unless it was logged already; true when it logged it now.
  bool logFailure(const std::string& word, const std::exception_ptr& failure) const;
  // The answer of a line whose command failed with `failure`: logs its report, marks the line
  // that `op` belongs to as failed, gives its result.
  Value answerFailure(const Failure& failure, const Op& op);
  // The line that answerFailure logs for `failure` (empty when it logs none).
  static std::string failureReport(const Failure& failure, const Op& op);
  void noteLogged(std::exception_ptr e);

  CmdTable table_;
  std::vector<std::pair<std::string, const OpClass*>> index_;  // sorted by word
  Prepare prepare_;
  ShowResult show_;
  MayStart mayStart_;
  std::size_t failures_ = 0;
  std::deque<std::exception_ptr> logged_;
};

// Runs the awaitables together on the current executor and yields their values in the order
// given. The first failure ends the wait with its exception; the other runs go on by themselves
// (each owns what it needs) and their values are dropped. Cancelling the wait cancels them all.
// Each run is a stoppable coroutine of the loop (hobkit::stoppable): one left going is stopped
// by whoever ends the loop (stoppable::stopAll), and a run stopped that way ends the wait as a
// cancellation.
boost::asio::awaitable<std::vector<Value>> gather(std::vector<boost::asio::awaitable<Value>> runs);

}  // namespace hobkit::dispatch
