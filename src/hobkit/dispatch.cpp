#include "hobkit/dispatch.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/stoppable.hpp"
#include "hobkit/text.hpp"

namespace hobkit::dispatch {

namespace asio = boost::asio;

std::vector<DArg> Op::argmap() { return {}; }

void Op::checkWords() {}

void Op::checkRunWords() {}

asio::awaitable<void> Op::checkLookedUpWords() { co_return; }

// ---------------------------------------------------------------------------------------------
// Words

std::string notUtf8(std::string_view line) {
  std::size_t column = 1;
  for (std::size_t i = 0; i < line.size(); ++column) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto ch = pytext::decodeUtf8At(line, i);
    if (ch.length == 0) return fmt::format("Line is not valid UTF-8 (byte 0x{:02X} at column {})", c, column);
    i += ch.length;
  }
  return {};
}

namespace {

// notUtf8 for the line "word text" that a caller gave in two parts.
std::string partsNotUtf8(std::string_view word, std::string_view text) {
  std::string line(word);
  line += ' ';
  line += text;
  return notUtf8(line);
}

}  // namespace

Words splitWords(std::string_view text) {
  Words out;
  std::string word;
  bool inWord = false;  // a word has started (it may still be empty: "")
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (hobkit::text::isAsciiSpace(c)) {
      if (inWord) {
        out.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
      ++i;
    } else if (c == '"') {
      std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos)
        throw ArgError(fmt::format("unterminated quote in: {}", text));
      word.append(text.substr(i + 1, close - i - 1));
      inWord = true;
      i = close + 1;
    } else {
      word.push_back(c);
      inWord = true;
      ++i;
    }
  }
  if (inWord) out.push_back(std::move(word));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Default conversions

namespace detail {

namespace {

// Python allows '_' between digits only ("10_000", not "_1", "1_", "1__0").
bool dropUnderscores(std::string_view word, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '_') {
      bool digitBefore = i > 0 && hobkit::text::isAsciiDigit(word[i - 1]);
      bool digitAfter = i + 1 < word.size() && hobkit::text::isAsciiDigit(word[i + 1]);
      if (!digitBefore || !digitAfter) return false;
      continue;
    }
    out.push_back(c);
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = hobkit::text::toLowerAscii(c);
  return out;
}

}  // namespace

long long parseInteger(std::string_view word) {
  std::string text;
  if (!dropUnderscores(word, text) || text.empty()) throw ArgError("not a whole number");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (text.front() == '+' && digits.front() == '-'))
    throw ArgError("not a whole number");
  long long n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Text after the digits makes no number, however many digits came first.
  if (ptr != digits.data() + digits.size()) throw ArgError("not a whole number");
  if (ec == std::errc::result_out_of_range) throw NumberOutOfRange("whole number out of range");
  if (ec != std::errc()) throw ArgError("not a whole number");
  return n;
}

double parseReal(std::string_view word) {
  std::string text;
  if (!dropUnderscores(word, text) || text.empty()) throw ArgError("not a decimal number");
  bool negative = text.front() == '-';
  std::string_view body = text;
  if (text.front() == '-' || text.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '-' || body.front() == '+') throw ArgError("not a decimal number");
  // Python knows "inf", "infinity" and "nan" in any case, and nothing else that is not a number.
  std::string low = lower(body);
  if (low.starts_with("nan") && low != "nan") throw ArgError("not a decimal number");
  if (low.starts_with("inf") && low != "inf" && low != "infinity") throw ArgError("not a decimal number");
  double x = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), x);
  if (ec == std::errc::result_out_of_range) {
    // Python gives inf for too large a text and 0.0 for too small a one; so does strtod.
    x = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    throw ArgError("not a decimal number");
  }
  return negative ? -x : x;
}

double parseFiniteReal(std::string_view word) {
  const double x = parseReal(word);
  if (!std::isfinite(x)) throw ArgError("not a finite number");
  return x;
}

bool parseBool(std::string_view word) {
  std::string low = lower(word);
  if (low == "true" || low == "yes" || low == "on" || low == "1") return true;
  if (low == "false" || low == "no" || low == "off" || low == "0") return false;
  throw ArgError("not a yes/no value");
}

std::string demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

void badType(const std::string& arg, const char* what, const std::type_info& given,
             const std::type_info& field) {
  throw std::logic_error(fmt::format("argument '{}': {} has type {}, which does not fit {}", arg,
                                     what, demangle(given), demangle(field)));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// DArg

void DArg::parseName(std::string name) {
  if (!name.empty() && name.front() == '*') {
    star_ = true;
    name.erase(0, 1);
  }
  if (!name.empty() && name.back() == '?') {
    optional_ = true;
    name.pop_back();
  }
  if (name.empty()) throw std::logic_error("an argument needs a name");
  name_ = std::move(name);
}

std::string DArg::written() const { return (star_ ? "*" : "") + name_ + (optional_ ? "?" : ""); }

void DArg::checkStorable(const std::type_info& type, const char* what) const {
  if (!accepts_(type)) detail::badType(name_, what, type, *fieldType_);
}

void DArg::needsList() const {
  throw std::logic_error(fmt::format("argument '*{}': its converter must take the word list", name_));
}

void DArg::needsWord() const {
  throw std::logic_error(fmt::format("argument '{}': its converter must take one word", name_));
}

void DArg::storeInto(Op& op, std::any& value, const char* what) const {
  if (!store_(fieldOf_(op), value)) detail::badType(name_, what, value.type(), *fieldType_);
}

void DArg::bind(Op& op, std::span<const std::string> words) const {
  if (!star_ && words.empty()) {
    if (default_) {
      std::any value = default_(op);
      storeInto(op, value, "the default");
    } else if (!optional_) {
      throw ArgError(fmt::format("missing argument '{}'", name_));
    }
    return;
  }
  std::string shown = star_ ? fmt::format("{}", fmt::join(words, " ")) : words.front();
  std::any value;
  try {
    if (convert_) {
      value = convert_(op, words);
    } else if (star_) {
      value = parseWords_(Words(words.begin(), words.end()));
    } else {
      value = parseWord_(words.front());
    }
  } catch (const std::exception& e) {
    throw ArgError(fmt::format("{}: cannot convert '{}': {}", written(), shown,
                               errmsg_.empty() ? std::string(e.what()) : errmsg_));
  }
  if (!value.has_value())
    throw std::logic_error(fmt::format("argument '{}': no conversion of words to {}; give it a converter",
                                       written(), detail::demangle(*fieldType_)));
  if (verify_) {
    bool ok = false;
    try {
      ok = verify_(op, value);
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception& e) {
      throw ArgError(fmt::format("{}: '{}' rejected: {}", written(), shown,
                                 errmsg_.empty() ? std::string(e.what()) : errmsg_));
    }
    if (!ok) {
      // Without a message of its own, the argument's description says what it accepts.
      std::string why = errmsg_;
      if (why.empty()) why = desc_.empty() ? "failed its check" : "failed its check (" + desc_ + ")";
      throw ArgError(fmt::format("{}: '{}' rejected: {}", written(), shown, why));
    }
  }
  storeInto(op, value, "the converted value");
}

std::string usage(std::string_view word, const std::vector<DArg>& args) {
  std::string out(word);
  for (const auto& a : args) out += " " + a.written();
  return out;
}

void bindArguments(Op& op, const std::vector<DArg>& args, const Words& words) {
  std::size_t taken = 0;
  bool hasStar = false;
  for (const auto& a : args) hasStar = hasStar || a.star();
  std::size_t plain = args.size();
  if (!hasStar && words.size() > plain) {
    Words extra(words.begin() + static_cast<std::ptrdiff_t>(plain), words.end());
    std::string hint;
    // The last argument's value may hold blanks: the words left over were most likely meant as
    // part of it, which the line shows double-quoted.
    if (plain > 0 && args.back().takesBlanks()) {
      const std::string& name = args.back().name();
      Words typed(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(plain - 1));
      typed.push_back(fmt::format("\"{}\"", fmt::join(words.begin() + static_cast<std::ptrdiff_t>(plain - 1),
                                                      words.end(), " ")));
      hint = fmt::format("; {} {} with blanks is double-quoted: {} {}",
                         name.find_first_of("aeiou") == 0 ? "an" : "a", name, op.commandWord(), fmt::join(typed, " "));
    }
    throw ArgError(fmt::format("unexpected words: {} (usage: {}{})", fmt::join(extra, " "),
                               usage(op.commandWord(), args), hint));
  }
  std::span<const std::string> all(words);
  for (const auto& a : args) {
    std::span<const std::string> mine;
    if (a.star()) {
      mine = all.subspan(taken);
      taken = words.size();
    } else if (taken < words.size()) {
      mine = all.subspan(taken, 1);
      ++taken;
    }
    try {
      a.bind(op, mine);
    } catch (const ArgError& e) {
      if (mine.empty() && !a.star())
        throw ArgError(fmt::format("{} (usage: {})", e.what(), usage(op.commandWord(), args)));
      throw;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

Dispatch::Dispatch(CmdTable table, Prepare prepare)
    : table_(std::move(table)), prepare_(std::move(prepare)) {
  for (const auto& [category, words] : table_)
    for (const auto& [word, cls] : words) index_.emplace_back(word, cls);
  // First entry of a word wins should a hand-made table repeat one.
  std::stable_sort(index_.begin(), index_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  index_.erase(std::unique(index_.begin(), index_.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               index_.end());
}

const OpClass* Dispatch::find(std::string_view word) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), word,
                             [](const auto& entry, std::string_view w) { return entry.first < w; });
  if (it == index_.end() || it->first != word) return nullptr;
  return it->second;
}

std::vector<std::string> Dispatch::words() const {
  std::vector<std::string> out;
  for (const auto& [category, words] : table_)
    for (const auto& [word, cls] : words) out.push_back(word);
  return out;
}

bool Dispatch::logFailure(const std::string& word, const std::exception_ptr& failure) const {
  if (std::find(logged_.begin(), logged_.end(), failure) != logged_.end()) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const RunError&) {
    return false;  // reported where the line failed
  } catch (...) {
    log::exception("[{}] Command failed", word);
  }
  return true;
}

Failure::Failure(std::string report, Value result, log::Level level)
    : std::runtime_error(report),
      report_(std::move(report)),
      result_(std::move(result)),
      level_(level),
      cause_(level == log::Level::exception ? std::current_exception() : nullptr) {}

Value errorResult(std::string message) {
  Value out = Value::object();
  out["error"] = std::move(message);
  return out;
}

void failWithError(std::string message) {
  Value result = errorResult(message);
  throw Failure(std::move(message), std::move(result));
}

namespace {

// The error texts of a failure's answer: its own "error", else each member's ("IS: No XBRL
// data"), joined by "; "; empty when it holds none.
std::string answerErrors(const Value& result) {
  if (!result.is_object()) return {};
  if (auto it = result.find("error"); it != result.end() && it->is_string()) return it->get<std::string>();
  std::string out;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!it->is_object()) continue;
    auto inner = it->find("error");
    if (inner == it->end() || !inner->is_string()) continue;
    if (!out.empty()) out += "; ";
    out += it.key() + ": " + inner->get<std::string>();
  }
  return out;
}

// The error of a line whose word names no command. The words a person types first to leave a
// console ("exit", "quit", in any case) are no commands either, but the error says the way out.
std::string unknownCommand(const std::string& word) {
  const std::string lowered = text::lower(word);
  if (lowered == "exit" || lowered == "quit")
    return fmt::format("Unknown command: {} (Ctrl-D leaves the console)", word);
  return fmt::format("Unknown command: {}", word);
}

}  // namespace

std::string Dispatch::failureReport(const Failure& failure, const Op& op) {
  // A failure never goes unsaid: without a report of its own, the error texts of its answer are
  // its line, under the command's word.
  if (!failure.report().empty()) return failure.report();
  const std::string text = answerErrors(failure.result());
  if (text.empty() || op.commandWord().empty()) return text;
  return fmt::format("[{}] {}", op.commandWord(), text);
}

Value Dispatch::answerFailure(const Failure& failure, const Op& op) {
  if (failure.report().empty()) {
    if (const std::string text = failureReport(failure, op); !text.empty()) log::write(failure.level(), text);
  } else if (failure.cause()) {
    // Logged while its cause is the exception in flight, so the record carries the cause's text.
    try {
      std::rethrow_exception(failure.cause());
    } catch (...) {
      log::write(failure.level(), failure.report());
    }
  } else {
    log::write(failure.level(), failure.report());
  }
  if (op.lineFailed_) *op.lineFailed_ = true;
  return failure.result();
}

void refuseLine(const std::string& report) {
  log::error("{}", report);
  throw RunError(report);
}

Value Dispatch::refuse(const std::string& report, bool nested) {
  if (nested) refuseLine(report);
  log::error("{}", report);
  ++failures_;
  return nullptr;
}

void Dispatch::noteLogged(std::exception_ptr e) {
  logged_.push_back(std::move(e));
  while (logged_.size() > 8) logged_.pop_front();
}

bool Dispatch::start(std::unique_ptr<Op>& op, const std::string& word, const Words& words, std::size_t nesting,
                     std::shared_ptr<bool> lineFailed, std::string& refusal) {
  const OpClass* cls = find(word);
  if (!cls) {
    refusal = unknownCommand(word);
    return false;
  }
  op = cls->factory();
  op->dispatcher_ = this;
  op->word_ = word;
  op->nesting_ = nesting;
  op->lineFailed_ = std::move(lineFailed);
  if (prepare_) prepare_(*op);
  try {
    bindArguments(*op, op->argmap(), words);
    op->checkWords();
  } catch (const ArgError& e) {
    refusal = fmt::format("[{}] {}", word, e.what());
    return false;
  }
  return true;
}

std::string Dispatch::refusalOf(const std::exception_ptr& error, const std::string& word, const Op* op) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    std::string refusal = op ? failureReport(failure, *op) : std::string();
    return refusal.empty() ? fmt::format("[{}] failed", word) : refusal;
  } catch (const std::logic_error& e) {
    // A word the command refuses (std::invalid_argument, OrderLangError among them); a
    // programming error (any other logic_error) is no refusal of the words.
    if (!dynamic_cast<const std::invalid_argument*>(&e)) throw;
    return fmt::format("[{}] {}", word, e.what());
  }
}

std::string Dispatch::checkStart(std::unique_ptr<Op>& op, const std::string& word, std::string_view text,
                                 std::size_t nesting) {
  // As a nested line meets them: too deep first, then a word that names no command (no words of
  // the line mean anything then).
  if (nesting > kMaxNesting)
    return fmt::format("[{}] nested too deeply: more than {} command runs inside one another", word, kMaxNesting);
  if (!find(word)) return fmt::format("Unknown command: {}", word);
  if (std::string bad = partsNotUtf8(word, text); !bad.empty()) return fmt::format("[{}] {}", word, bad);
  Words words;
  try {
    words = splitWords(text);
  } catch (const ArgError& e) {
    return fmt::format("[{}] {}", word, e.what());
  }
  std::string refusal;
  try {
    if (start(op, word, words, nesting, nullptr, refusal)) op->checkRunWords();
  } catch (...) {
    refusal = refusalOf(std::current_exception(), word, op.get());
  }
  return refusal;
}

std::string Dispatch::check(const std::string& word, std::string_view text) {
  std::unique_ptr<Op> op;
  return checkStart(op, word, text);
}

asio::awaitable<std::string> Dispatch::checkLive(std::string word, std::string text) {
  return checkLiveAt(std::move(word), std::move(text), 1);
}

asio::awaitable<std::string> Dispatch::checkLive(const Op& caller, std::string word, std::string text) {
  return checkLiveAt(std::move(word), std::move(text), caller.nesting() + 1);
}

asio::awaitable<std::string> Dispatch::checkLiveAt(std::string word, std::string text, std::size_t nesting) {
  std::unique_ptr<Op> op;
  if (std::string refusal = checkStart(op, word, text, nesting); !refusal.empty()) co_return refusal;
  std::exception_ptr error;
  try {
    co_await op->checkLookedUpWords();
  } catch (...) {
    error = std::current_exception();
  }
  // What is no refusal of the words (a stopped wait) goes on to the caller.
  if (error) co_return refusalOf(error, word, op.get());
  co_return std::string();
}

asio::awaitable<Value> Dispatch::execute(std::string word, Words words, std::size_t nesting,
                                         std::shared_ptr<bool> lineFailed, std::string* failedReport) {
  const bool nested = nesting > 0;
  if (mayStart_ && !mayStart_()) throw boost::system::system_error(asio::error::operation_aborted);
  std::string refusal;
  std::unique_ptr<Op> op;
  Value result;
  try {
    if (!start(op, word, words, nesting, std::move(lineFailed), refusal)) co_return refuse(refusal, nested);
    result = co_await op->run();
  } catch (const Failure& failure) {
    result = answerFailure(failure, *op);
    if (failedReport) {
      *failedReport = failureReport(failure, *op);
      if (failedReport->empty()) *failedReport = fmt::format("[{}] failed", word);
    }
  }
  co_return result;
}

asio::awaitable<Value> Dispatch::runop(std::string line) {
  if (std::string bad = notUtf8(line); !bad.empty()) co_return refuse(bad, false);
  Words words;
  try {
    words = splitWords(line);
  } catch (const ArgError& e) {
    co_return refuse(e.what(), false);
  }
  if (words.empty()) co_return nullptr;
  std::string word = std::move(words.front());
  words.erase(words.begin());
  co_return co_await top(std::move(word), std::move(words));
}

asio::awaitable<Value> Dispatch::runop(std::string word, std::string text) {
  if (std::string bad = partsNotUtf8(word, text); !bad.empty())
    co_return refuse(fmt::format("[{}] {}", word, bad), false);
  Words words;
  try {
    words = splitWords(text);
  } catch (const ArgError& e) {
    co_return refuse(fmt::format("[{}] {}", word, e.what()), false);
  }
  co_return co_await top(std::move(word), std::move(words));
}

asio::awaitable<Value> Dispatch::top(std::string word, Words words) {
  std::exception_ptr failure;
  Value result;
  auto lineFailed = std::make_shared<bool>(false);
  try {
    result = co_await execute(word, std::move(words), 0, lineFailed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (blocking::isCancellation(failure)) {
      if (*lineFailed) ++failures_;
      std::rethrow_exception(failure);
    }
    ++failures_;
    logFailure(word, failure);
    logged_.clear();
    co_return nullptr;
  }
  if (*lineFailed) ++failures_;
  if (show_ && !result.is_null()) show_(word, result);
  co_return result;
}

asio::awaitable<Value> Dispatch::runoplive(std::string word, std::string text) {
  return nested(std::move(word), std::move(text), 1, nullptr, false);
}

asio::awaitable<Value> Dispatch::runoplive(const Op& caller, std::string word, std::string text) {
  return nested(std::move(word), std::move(text), caller.nesting() + 1, caller.lineFailed_, false);
}

asio::awaitable<Value> Dispatch::runopliveOrFail(std::string word, std::string text) {
  return nested(std::move(word), std::move(text), 1, nullptr, true);
}

asio::awaitable<Value> Dispatch::runopliveOrFail(const Op& caller, std::string word, std::string text) {
  return nested(std::move(word), std::move(text), caller.nesting() + 1, caller.lineFailed_, true);
}

asio::awaitable<Value> Dispatch::nested(std::string word, std::string text, std::size_t nesting,
                                        std::shared_ptr<bool> lineFailed, bool mustSucceed) {
  // A line that fails inside another fails that line too, also when its caller goes on. A line
  // that must succeed notes its own failure apart from the rest of the line it belongs to (the
  // lines beside it may have failed already), and passes it on.
  const std::shared_ptr<bool> failedHere = mustSucceed ? std::make_shared<bool>(false) : lineFailed;
  std::string report;
  std::exception_ptr failure;
  Value result;
  try {
    if (nesting > kMaxNesting)
      refuseLine(fmt::format("[{}] nested too deeply: more than {} command runs inside one another", word,
                             kMaxNesting));
    if (std::string bad = partsNotUtf8(word, text); !bad.empty()) refuseLine(fmt::format("[{}] {}", word, bad));
    Words words;
    try {
      words = splitWords(text);
    } catch (const ArgError& e) {
      refuseLine(fmt::format("[{}] {}", word, e.what()));
    }
    result = co_await execute(word, std::move(words), nesting, failedHere, mustSucceed ? &report : nullptr);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool failedAnswer = mustSucceed && *failedHere;
  if (failedAnswer && lineFailed) *lineFailed = true;
  if (failure) {
    if (!blocking::isCancellation(failure)) {
      if (lineFailed) *lineFailed = true;
      if (logFailure(word, failure)) noteLogged(failure);
    }
    std::rethrow_exception(failure);
  }
  // Logged where it failed; the caller ends with it.
  if (failedAnswer)
    throw LineFailed(report.empty() ? fmt::format("[{}] a line it ran failed", word) : report, std::move(result));
  co_return result;
}

// ---------------------------------------------------------------------------------------------
// gather

asio::awaitable<std::vector<Value>> gather(std::vector<asio::awaitable<Value>> runs) {
  if (runs.empty()) co_return std::vector<Value>{};
  auto ex = co_await asio::this_coro::executor;

  // Shared by the wait and every run, so that runs still going after the wait ended (on an
  // error) keep what they write to.
  struct Shared {
    Shared(const asio::any_io_executor& ex, std::size_t n)
        : wake(ex, asio::steady_timer::time_point::max()), results(n), gave(n, false), stops(n) {}
    asio::steady_timer wake;
    std::vector<Value> results;
    std::vector<bool> gave;  // the run gave its value (one stopped, or never started, did not)
    // How a run that ended early ended: a stop stays the stop it was (one said where it
    // happened, blocking::SaidStop, is no failure), though the run's owner is told of none.
    std::vector<std::exception_ptr> stops;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    std::size_t pending = 0;
    std::exception_ptr error;
    bool finished = false;  // every run done, or one failed
  };
  auto shared = std::make_shared<Shared>(ex, runs.size());
  shared->pending = runs.size();
  for (std::size_t i = 0; i < runs.size(); ++i) shared->signals.push_back(std::make_shared<asio::cancellation_signal>());

  auto giveInto = [](std::shared_ptr<Shared> s, std::size_t i, asio::awaitable<Value> run) -> asio::awaitable<void> {
    try {
      s->results[i] = co_await std::move(run);
    } catch (...) {
      s->stops[i] = std::current_exception();
      throw;
    }
    s->gave[i] = true;
  };
  // Each run is a stoppable coroutine of the loop: a run left going when the wait ended early is
  // still known to the loop, and whoever ends the loop stops it before what it uses goes.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    stoppable::spawn(ex, giveInto(shared, i, std::move(runs[i])), shared->signals[i],
                     [shared, i](std::exception_ptr e) {
                       --shared->pending;
                       if (shared->finished) return;
                       // A run that ended without its value was stopped: so is the wait, by the
                       // stop that ended the run.
                       if (!e && !shared->gave[i])
                         e = shared->stops[i] ? shared->stops[i]
                                              : std::make_exception_ptr(
                                                    boost::system::system_error(asio::error::operation_aborted));
                       if (e) {
                         shared->error = std::move(e);
                         shared->finished = true;
                         shared->wake.cancel();
                         return;
                       }
                       if (shared->pending == 0) {
                         shared->finished = true;
                         shared->wake.cancel();
                       }
                     });
  }

  // The runs start only once this coroutine yields, so the wait is armed before any can end.
  boost::system::error_code ec;
  while (!shared->finished) {
    co_await shared->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!shared->finished) {
      // The wait itself was cancelled (the user stopped the command): stop every run.
      for (auto& s : shared->signals) s->emit(asio::cancellation_type::all);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  if (shared->error) std::rethrow_exception(shared->error);
  co_return std::move(shared->results);
}

}  // namespace hobkit::dispatch
