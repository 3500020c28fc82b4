// The compiled-template cache and the template executor.
#include "dealwire/whenrule_templates.hpp"

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace dealwire::whenrule_templates {

// Shared by all executors: _compile_template looks up its source id here, so a second executor
// over the same source and text can reuse the compiled template.
TemplateCache _template_cache;

namespace {

// Writes two hex digits per byte, high half first: the byte 0xAF becomes "af". The digest call
// sets the length, so the text has 32 characters for MD5 and 64 for SHA-256.
std::string digestHex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr)) throw std::runtime_error("digest failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string text(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    text[2 * i] = hex[out[i] >> 4];
    text[2 * i + 1] = hex[out[i] & 15];
  }
  return text;
}

// The same scale as modificationTime, seconds since the epoch, so that either can stand as the
// recorded time of a cache entry.
double epochSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Modification time of whatever exists at `path` (symbolic links followed), in seconds.
std::optional<double> modificationTime(const std::string& path) {
  struct stat st {};
  // Any failure of stat, not just a missing file, gives no time; the cache then goes by the
  // content alone.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Reads a whole regular file; OSError carrying the system's text when it cannot be opened or
// read. Anything but a regular file is refused before a byte is read: a named pipe would block
// the caller until some writer appeared, and a device such as /dev/zero would never end.
std::string readFile(const std::string& path, const std::string& shown) {
  // Builds the error without throwing it, so that each caller can close the descriptor first.
  auto failure = [&](std::string_view why) {
    return OSError(fmt::format("Failed to read template file {}: {}", shown, why));
  };
  // Opening without blocking, so that opening a named pipe returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw failure(std::strerror(errno));
  // Examines the opened descriptor, not the path, so the check holds for the very file that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(fd);
    throw failure(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw failure(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    // One read may deliver less than the buffer holds, so the loop goes on until read returns 0,
    // the end of the file.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived; that is no failure of the file, so
      // the read is repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw failure(std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

// Strict UTF-8 check; the error names the first bad byte and its position.
void check_utf8(std::string_view s) {
  // The position is a zero-based byte offset. For a broken sequence the calls below pass the
  // offset of its first byte, even when a later byte is the wrong one.
  auto fail = [&](size_t at, const char* why) {
    throw UnicodeDecodeError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                         static_cast<unsigned char>(s[at]), at, why));
  };
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    // Some lead bytes narrow this range: E0 and F0 raise the lower end to shut out overlong forms,
    // and F4 lowers the upper end to stop at U+10FFFF. The bytes ED A0 80 fail because A0 is above
    // 9F.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // C0 and C1 could only begin overlong forms and F5 upwards lies beyond Unicode, so they end
      // here together with stray continuation bytes.
      fail(i, "invalid start byte");
    }
    for (size_t k = 1; k <= need; ++k) {
      // Must come before the byte is read: a text that ends after E2 82 lacks the third byte of
      // its sequence.
      if (i + k >= s.size()) fail(i, "unexpected end of data");
      auto b = static_cast<unsigned char>(s[i + k]);
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) fail(i, "invalid continuation byte");
    }
    i += need + 1;
  }
}

std::string shown_text(std::string_view s) { return hobkit::log::printable(std::string(s)); }

namespace {

// Line ends read the way text files are read: CR LF and a lone CR become LF.
std::string universalNewlines(std::string s) {
  if (s.find('\r') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skips the LF of a pair so that it does not count twice: CR LF gives one line end, CR CR LF
      // gives two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// {'a', 'b'}: the text form of a set of names in messages.
std::string setText(const TextSet& names) {
  std::string out = "{";
  // The size exceeds 1 once a name has been added, which decides whether a comma is needed; an
  // empty set gives "{}".
  for (const auto& n : names) out += (out.size() > 1 ? ", '" : "'") + n + "'";
  return out + "}";
}

// A number text as a real: sign, digits with single underscores between digits, fraction,
// exponent; infinity and not-a-number in any letter case; white space around it ignored.
std::optional<double> numberFromText(std::string_view s) {
  s = hobkit::pytext::strip(s);
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off here and applied at the end, because std::from_chars does not accept a
  // leading plus.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return hobkit::text::toLowerAscii(c); });
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // Digit runs: an underscore must stand between two digits.
  std::string plain;
  size_t i = 0;
  // Copies one run of digits to `plain` without underscores, moves `i` past it and tells whether
  // there was a digit. "1_000.5e3" becomes "1000.5e3", that is 1000500, while "1__0" stops at the
  // first underscore and is refused as having text left over.
  auto digitRun = [&]() {
    size_t start = i;
    while (i < body.size()) {
      char c = body[i];
      if (c >= '0' && c <= '9') {
        plain += c;
        ++i;
      } else if (c == '_' && i > start && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '9' &&
                 body[i - 1] != '_') {
        ++i;
      } else {
        break;
      }
    }
    return i > start;
  };
  bool whole = digitRun();
  bool fraction = false;
  if (i < body.size() && body[i] == '.') {
    plain += '.';
    ++i;
    fraction = digitRun();
  }
  // Digits on one side of the point are enough: "5." and ".5" are numbers, "." alone is not.
  if (!whole && !fraction) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) plain += body[i++];
    // An exponent needs digits of its own, so "1e" and "1e+" are refused.
    if (!digitRun()) return std::nullopt;
  }
  // Anything left over, as in "12abc", makes the whole text no number instead of being cut off.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large: infinity, as reals overflow; too small: zero.
    bool big = plain.find('e') == std::string::npos || plain[plain.find('e') + 1] != '-';
    // std::from_chars leaves `value` untouched when the result is out of range, so it is set here:
    // 1e400 becomes infinity and 1e-400 zero.
    value = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != plain.data() + plain.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// More lenient than a plain number: true counts as 1, and texts such as "1_000" or "nan" are read.
// A NaN profit can therefore enter the events, which the reports' ordering allows for. Null, lists
// and mappings give no value.
std::optional<double> profitValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return v.get<double>();
    case Value::value_t::string: return numberFromText(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

// Used for the lengths in the debug info, where size() would give bytes: "é" is two bytes in UTF-8
// but one character.
std::int64_t codePoints(std::string_view s) { return static_cast<std::int64_t>(hobkit::pytext::charCount(s)); }

// Parameters as recorded: null counts as none given; anything but a mapping is refused.
std::optional<Value> checkedParameters(std::optional<Value> p) {
  if (!p || p->is_null()) return std::nullopt;
  if (!p->is_object()) throw TypeError("template_parameters must be a mapping, got " + kind_name(*p));
  return p;
}

// An empty mapping is treated like none at all, both for what the metadata shows and for the
// validation status.
bool nonEmptyMapping(const std::optional<Value>& p) { return p && p->is_object() && !p->empty(); }

// What the executor keeps of a caller's value it copies, compares and hands out again, and
// every one of those walks the value by recursion; so a value nested deeper than the template
// engine works with is refused before anything is stored, as the engine refuses it.
void checkNesting(const Value& v, std::string_view what) {
  if (hobkit::nestedDeeper(v, tmpl::kMaxNesting))
    throw std::invalid_argument(fmt::format("{} nested more than {} levels deep", what, tmpl::kMaxNesting));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string md5_hex(std::string_view bytes) { return digestHex(EVP_md5(), bytes); }
std::string sha256_hex(std::string_view bytes) { return digestHex(EVP_sha256(), bytes); }

// Works on the text alone and does not touch the file system: "/a//./b/" becomes "/a/b". A ".."
// stays, since with symbolic links "a/../b" need not be the same place as "b".
std::string normalise_path_text(std::string_view path) {
  std::string root;
  // The second test sends three or more leading separators to the branch below, where they shrink
  // to one.
  if (path.substr(0, 2) == "//" && path.substr(0, 3) != "///") {
    root = "//";  // exactly two leading separators are kept, as POSIX allows
  } else if (!path.empty() && path.front() == '/') {
    root = "/";
  }
  std::string out = root;
  size_t start = 0;
  // Runs while start equals the size too, so that an empty path makes one pass; after the last
  // part start is size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // No separator before the first part, because a root already ends with one.
      if (out.size() > root.size()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

// Takes off the last suffix only: "dir/rules.v2.tmpl" gives "rules.v2". A dot at the start or the
// end of the name begins no suffix, so ".hidden" and "name." stay whole.
std::string path_stem(std::string_view path) {
  std::string norm = normalise_path_text(path);
  auto slash = norm.rfind('/');
  std::string name = slash == std::string::npos ? norm : norm.substr(slash + 1);
  if (name == "." || name == "..") return name == "." ? "" : name;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot < name.size() - 1) return name.substr(0, dot);
  return name;
}

// ---------------------------------------------------------------------------------------------

tmpl::Template TemplateCache::get_template(const std::string& template_path, std::string_view content) {
  const std::string hash = md5_hex(content);
  const auto fileTime = modificationTime(template_path);
  // A hit needs the same content hash. When the path can be examined, the recorded time must also
  // be no older than the file's, so a touched file is compiled again even with equal text.
  if (const CachedTemplate* entry = _cache.find(template_path)) {
    if (fileTime) {
      if (entry->mtime >= *fileTime && entry->content_hash == hash) return entry->template_;
    } else if (entry->content_hash == hash) {
      return entry->template_;
    }
  }
  // If compiling throws, the earlier entry for this path stays as it was.
  tmpl::Template compiled = tmpl::compile(content);
  // Read again after compiling. Should the file have changed meanwhile, its newer time gets
  // recorded with the old text's hash, and the hash test still refuses the entry for the new text.
  const auto nowTime = modificationTime(template_path);
  const double mtime = nowTime ? *nowTime : (clock_ ? clock_() : epochSeconds());
  // One entry per path, so new text replaces the old template and two texts used in turn under one
  // path are compiled each time.
  _cache.insert_or_assign(template_path, CachedTemplate{compiled, mtime, hash});
  return compiled;
}

void TemplateCache::clear() { _cache.clear(); }

// ---------------------------------------------------------------------------------------------

WhenRuleRuntimeTemplateExecutor::WhenRuleRuntimeTemplateExecutor(Private, WhenRuleRuntime& runtime,
                                                                 std::string source_id,
                                                                 std::string template_content, Clock clock)
    : whenrule_runtime_(runtime),
      template_source_id_(std::move(source_id)),
      engine_env_(tmpl::Settings{.trim_blocks = true, .lstrip_blocks = true}),
      _template_content(std::move(template_content)),
      clock_(clock ? std::move(clock) : Clock(local_now)) {}

std::shared_ptr<WhenRuleRuntimeTemplateExecutor> WhenRuleRuntimeTemplateExecutor::from_builtin(
    WhenRuleRuntime& runtime, std::string_view template_name, Clock clock) {
  const std::string_view* text = find_builtin_template(template_name);
  if (!text) {
    std::string available;
    for (const auto& b : BUILTIN_TEMPLATES) available += (available.empty() ? "" : ", ") + std::string(b.name);
    throw std::invalid_argument(
        fmt::format("Built-in template '{}' not found. Available: {}", shown_text(template_name), available));
  }
  // The prefix tells the origins apart in ids and cache keys: a built-in and a file of the same
  // name do not meet in one cache entry.
  return _create_from_content(runtime, "builtin:" + std::string(template_name), std::string(*text),
                              std::move(clock));
}

std::shared_ptr<WhenRuleRuntimeTemplateExecutor> WhenRuleRuntimeTemplateExecutor::from_file(
    WhenRuleRuntime& runtime, const std::filesystem::path& template_path, Clock clock) {
  // Normalised before use, so that "rules/./a" and "rules/a" give the same source id.
  const std::string path = normalise_path_text(template_path.string());
  struct stat st {};
  // Examined ahead of opening so that a missing file gets an error type of its own; a path that
  // exists but cannot be read ends in OSError.
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // Nothing there (a link to nothing included); other failures are failures to read.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
      throw FileNotFoundError("Template file not found: " + shown_text(path));
    throw OSError(fmt::format("Failed to read template file {}: {}", shown_text(path), std::strerror(err)));
  }
  std::string text = readFile(path, shown_text(path));
  // The bytes are checked as they came from the file, so positions in the error are offsets in the
  // file, not in the text with converted line ends.
  check_utf8(text);
  return _create_from_content(runtime, "file:" + path, universalNewlines(std::move(text)), std::move(clock));
}

std::shared_ptr<WhenRuleRuntimeTemplateExecutor> WhenRuleRuntimeTemplateExecutor::from_string(
    WhenRuleRuntime& runtime, std::string_view template_content, std::optional<std::string> source_id,
    Clock clock) {
  // Decoded first, as a file's bytes are: a text that is not UTF-8 is refused like such a file.
  check_utf8(template_content);
  if (hobkit::pytext::isBlank(template_content)) throw std::invalid_argument("Template content cannot be empty");
  // Derived from the content when none is given, using 12 of the 32 hex digits, so that the same
  // text gets the same id in each run.
  std::string id = source_id ? std::move(*source_id) : "string:" + md5_hex(template_content).substr(0, 12);
  return _create_from_content(runtime, std::move(id), std::string(template_content), std::move(clock));
}

std::shared_ptr<WhenRuleRuntimeTemplateExecutor> WhenRuleRuntimeTemplateExecutor::_create_from_content(
    WhenRuleRuntime& runtime, std::string source_id, std::string template_content, Clock clock) {
  auto executor = std::make_shared<WhenRuleRuntimeTemplateExecutor>(Private{}, runtime, std::move(source_id),
                                                                    std::move(template_content), std::move(clock));
  // Compiles the template, so a syntax error surfaces here and the caller receives no half-built
  // executor.
  executor->setUp();
  return executor;
}

// The order counts: the variables are read from the compiled tree. The loader borrows the
// executor's runtime, which therefore has to outlive the executor.
void WhenRuleRuntimeTemplateExecutor::setUp() {
  _dsl_loader = WhenRuleDSLLoader();
  _dsl_loader.whenruleRuntime = &whenrule_runtime_;
  _compile_template();
  _extract_template_variables();
}

void WhenRuleRuntimeTemplateExecutor::_compile_template() {
  _compiled_template = _template_cache.get_template(template_source_id_, _template_content);
}

// The variables come from the tree just compiled: block trimming only changes literal text,
// never which names are read, so parsing the content a second time would find the same set.
void WhenRuleRuntimeTemplateExecutor::_extract_template_variables() {
  _template_vars = tmpl::undeclared_variables(_compiled_template->ast());
}

// ---------------------------------------------------------------------------------------------

TextSet WhenRuleRuntimeTemplateExecutor::get_template_variables() const { return _template_vars; }

// Returns whether all variables are given, and the names that are not. Extra arguments are
// accepted and a null value counts as given: with the variables qty and symbol, the arguments
// symbol and note yield false and {qty}.
std::pair<bool, TextSet> WhenRuleRuntimeTemplateExecutor::validate_template_args(const Value& template_args) const {
  if (!template_args.is_object()) throw TypeError("template_args must be a mapping, got " + kind_name(template_args));
  TextSet missing;
  for (const auto& name : _template_vars)
    if (!template_args.contains(name)) missing.insert(name);
  // Braces evaluate from left to right, so empty() is read before the set is moved out.
  return {missing.empty(), std::move(missing)};
}

// Checks the arguments up front, so that a caller learns all missing names at once instead of the
// first one the rendering meets.
std::string WhenRuleRuntimeTemplateExecutor::populate_template(const Value& template_args) const {
  auto [ok, missing] = validate_template_args(template_args);
  if (!ok) throw std::invalid_argument("Missing required template variables: " + setText(missing));
  if (!_compiled_template) throw std::invalid_argument("Template not compiled - this should not happen");
  try {
    return _compiled_template->render(template_args);
  } catch (const tmpl::TemplateError& e) {
    // Keep the position: the engine appends it to its text, so it is taken off before the
    // text is wrapped and added back by the new error.
    std::string text = e.what();
    // An error with empty text at the same place yields just the position part, so this code need
    // not know how the engine writes it.
    const std::string position = tmpl::TemplateError("", e.line(), e.column()).what();
    if (!position.empty() && text.size() >= position.size() && text.ends_with(position)) {
      text.resize(text.size() - position.size());
      throw tmpl::TemplateError("Template rendering failed: " + text, e.line(), e.column());
    }
    // Reached when the text does not end in a position; it is then wrapped as it stands, and no
    // position is made up.
    throw tmpl::TemplateError("Template rendering failed: " + text);
  }
}

// ---------------------------------------------------------------------------------------------

LoadResult WhenRuleRuntimeTemplateExecutor::activate(const std::string& name, const std::string& dsl_text,
                                                     bool enable, std::optional<Value> template_parameters) {
  // All checks stand ahead of the load, so a refused call leaves neither predicates in the runtime
  // nor a record here.
  template_parameters = checkedParameters(std::move(template_parameters));
  if (template_parameters) checkNesting(*template_parameters, "template_parameters are");
  // Has to precede the load: a second record under the name would replace the first, and the ids
  // needed to remove the first one's predicates would be lost.
  if (_active_templates.contains(name)) throw std::invalid_argument("Template '" + shown_text(name) + "' is already active");
  LoadResult result = _dsl_loader.load(dsl_text, enable);
  // Recorded only once the load has succeeded. With `enable` false the predicates are stored but
  // not active, yet the instance is listed as active here and needs deactivate to remove it.
  _active_templates.insert_or_assign(name, ActiveTemplate{
                                               .name = name,
                                               .dsl_text = dsl_text,
                                               .created_count = result.created_count,
                                               .start_ids = result.start_ids,
                                               .all_ids = result.all_ids,
                                               .activated_at = clock_(),
                                               .raw_template = _template_content,
                                               .template_parameters = std::move(template_parameters),
                                               .template_source_id = template_source_id_,
                                           });
  return result;
}

LoadResult WhenRuleRuntimeTemplateExecutor::create_and_activate(const std::string& name, const Value& template_args,
                                                                bool enable) {
  // Checked before the arguments are copied into the instance's record below.
  if (template_args.is_object()) checkNesting(template_args, "template_args are");
  // Arguments that are no mapping pass the test above and get their TypeError in here. A name
  // already in use is noticed later, in activate, after the rendering.
  std::string rendered = populate_template(template_args);
  return activate(name, rendered, enable, template_args);
}

bool WhenRuleRuntimeTemplateExecutor::deactivate(const std::string& name) {
  ActiveTemplate* entry = _active_templates.find(name);
  if (!entry) return false;
  // Each id leaves the instance as soon as the runtime has removed it, so that after a failed
  // removal the instance holds exactly the predicates still loaded and a retry can finish.
  const std::vector<PredicateId> ids(entry->all_ids.begin(), entry->all_ids.end());
  // Goes through a copy, because the body erases from the set that the ids came from.
  for (PredicateId id : ids) {
    // The result is not looked at: an id that the runtime no longer holds counts as removed, so
    // predicates deleted elsewhere do not block the instance.
    whenrule_runtime_.remove(id);
    entry->all_ids.erase(id);
    entry->start_ids.erase(id);
  }
  // The events recorded under the name are left alone, so a later instance with the same name
  // continues their history.
  _active_templates.erase(name);
  return true;
}

std::int64_t WhenRuleRuntimeTemplateExecutor::deactivate_all() {
  std::int64_t count = 0;
  // list_active returns a copy of the names, which is needed as deactivate erases from the map
  // during the loop. If one removal throws, the instances after it stay active.
  for (const auto& name : list_active())
    if (deactivate(name)) ++count;
  return count;
}

// Points to the executor's own record, or is null for a name that is not active; do not hold it
// across a deactivate.
const ActiveTemplate* WhenRuleRuntimeTemplateExecutor::get_active_info(std::string_view name) const {
  return _active_templates.find(name);
}

std::vector<std::string> WhenRuleRuntimeTemplateExecutor::list_active() const { return _active_templates.keys(); }

OrderedMap<ActiveTemplateSummary> WhenRuleRuntimeTemplateExecutor::get_active_summary() const {
  OrderedMap<ActiveTemplateSummary> out;
  // created_count is fixed at the load, while the set sizes shrink when a deactivate stops
  // halfway, so the two can differ.
  for (const auto& [name, at] : _active_templates)
    out.insert_or_assign(name, ActiveTemplateSummary{at.activated_at, at.created_count,
                                                     static_cast<std::int64_t>(at.all_ids.size()),
                                                     static_cast<std::int64_t>(at.start_ids.size())});
  return out;
}

// ---------------------------------------------------------------------------------------------

void WhenRuleRuntimeTemplateExecutor::state_update(const std::string& name, const Value& event_data) {
  // Everything is checked before the event is appended, so a refused event leaves no trace. The
  // name is not compared with the active instances: events may arrive for one that is not active.
  if (!event_data.is_object()) throw TypeError("event_data must be a mapping, got " + kind_name(event_data));
  auto profitIt = event_data.find("profit");
  auto winIt = event_data.find("win");
  if (profitIt == event_data.end() || profitIt->is_null())
    throw std::invalid_argument("Event data must contain 'profit' field");
  if (winIt == event_data.end() || winIt->is_null())
    throw std::invalid_argument("Event data must contain 'win' field");
  auto profit = profitValue(*profitIt);
  if (!profit) throw std::invalid_argument("Event data 'profit' must be a number, got " + kind_name(*profitIt));
  // Stricter than profit, which also takes booleans and number texts: a win of 1 or "true" is
  // refused.
  if (!winIt->is_boolean()) throw std::invalid_argument("Event data 'win' must be a boolean, got " + kind_name(*winIt));

  // The reports order and subtract the timestamps of a name's events, so a given "ts" must be
  // a date-time of the same kind as the ones taken from the clock.
  DateTime timestamp;
  // The clock steps in only when the key is absent; a "ts" that is present but cannot be read is
  // an error, not a reason to use the current time.
  if (auto tsIt = event_data.find("ts"); tsIt != event_data.end()) {
    auto ts = datetime_from_value(*tsIt);
    if (!ts) {
      std::string shown = tsIt->is_string() ? " '" + shown_text(tsIt->get<std::string>()) + "'" : "";
      throw std::invalid_argument("Event data 'ts' must be a date-time without time zone, got " +
                                  kind_name(*tsIt) + shown);
    }
    timestamp = *ts;
  } else {
    timestamp = clock_();
  }

  checkNesting(event_data, "Event data is");
  // What remains after the three known fields. Leaving them out here lets score_get write the
  // metadata over its row without replacing ts, profit or win.
  Value metadata = Value::object();
  for (const auto& [key, value] : event_data.items())
    if (key != "profit" && key != "win" && key != "ts") metadata[key] = value;
  // The first event of a name creates its list.
  _performance_events[name].push_back(
      PerformanceEvent{timestamp, *profit, winIt->get<bool>(), std::move(metadata)});
}

// Sorts a copy by time, since events may be recorded late with an earlier "ts"; the stored list
// keeps the order of arrival. Being stable, the sort leaves events with equal times in that order,
// which decides the current streak.
std::vector<PerformanceEvent> WhenRuleRuntimeTemplateExecutor::orderedEvents(std::string_view name) const {
  const auto* events = _performance_events.find(name);
  if (!events) return {};
  std::vector<PerformanceEvent> ordered(*events);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const PerformanceEvent& a, const PerformanceEvent& b) { return a.timestamp < b.timestamp; });
  return ordered;
}

Value WhenRuleRuntimeTemplateExecutor::score_get(std::string_view name) const {
  Value out = Value::array();
  for (const auto& e : orderedEvents(name)) {
    Value row = Value::object();
    row["ts"] = datetime_value(e.timestamp);
    row["profit"] = e.profit;
    row["win"] = e.win;
    // Cannot overwrite the three fields set above, because state_update keeps those keys out of
    // the metadata.
    for (const auto& [key, value] : e.metadata.items()) row[key] = value;
    out.push_back(std::move(row));
  }
  return out;
}

// Built from the events in time order. Four events with profits 10, -4, 6 and 8, of which only the
// second is a loss, give a total of 20, a win rate of 0.75, a "win" streak of 2 and an average of
// 5.
PerformanceSummary WhenRuleRuntimeTemplateExecutor::score_summary(std::string_view name) const {
  const auto events = orderedEvents(name);
  PerformanceSummary s{std::string(name), 0, 0.0, 0, 0, 0.0, 0, "none", 0.0, std::nullopt, std::nullopt, 0.0};
  // Without events the zeros and the streak type "none" stand; the code below divides by the count
  // and reads the first and last event.
  if (events.empty()) return s;
  s.total_events = static_cast<std::int64_t>(events.size());
  for (const auto& e : events) {
    // Goes by the event's own flag, not by the sign of its profit.
    if (e.win) ++s.win_count;
    s.total_profit += e.profit;
  }
  s.loss_count = s.total_events - s.win_count;
  s.win_rate = static_cast<double>(s.win_count) / static_cast<double>(s.total_events);
  const bool last = events.back().win;
  s.streak_type = last ? "win" : "loss";
  // Counts back from the newest event until the outcome changes, so the streak is at least 1.
  for (auto it = events.rbegin(); it != events.rend() && it->win == last; ++it) ++s.current_streak;
  s.first_event = events.front().timestamp;
  s.last_event = events.back().timestamp;
  // The span from the first to the last event, so a single event gives 0.
  s.runtime_seconds = std::chrono::duration<double>(*s.last_event - *s.first_event).count();
  s.avg_profit_per_trade = s.total_profit / static_cast<double>(s.total_events);
  return s;
}

// ---------------------------------------------------------------------------------------------

std::optional<TemplateMetadata> WhenRuleRuntimeTemplateExecutor::get_comprehensive_metadata(
    std::string_view name) const {
  const ActiveTemplate* at = _active_templates.find(name);
  if (!at) return std::nullopt;
  std::optional<PerformanceSummary> performance;
  // Left empty when nothing was recorded, unlike score_summary itself, which would return zeros.
  if (const auto* events = _performance_events.find(name); events && !events->empty())
    performance = score_summary(name);
  // The source id and template text kept with the instance come first; the executor's own stand in
  // when the record has none or an empty one.
  return TemplateMetadata{
      .instance_name = std::string(name),
      .template_source_id = at->template_source_id && !at->template_source_id->empty() ? *at->template_source_id
                                                                                        : template_source_id_,
      .raw_template = at->raw_template && !at->raw_template->empty() ? *at->raw_template : _template_content,
      .template_parameters = nonEmptyMapping(at->template_parameters) ? *at->template_parameters : Value::object(),
      .rendered_dsl = at->dsl_text,
      .activated_at = at->activated_at,
      .created_count = at->created_count,
      .predicate_count = static_cast<std::int64_t>(at->all_ids.size()),
      .start_predicate_count = static_cast<std::int64_t>(at->start_ids.size()),
      .performance_summary = std::move(performance),
      .template_variables = _template_vars,
      .validation_status = validationStatus(*at),
      .last_checked = clock_(),
  };
}

// Checks the recorded parameters against the template's variables. An instance activated without
// parameters, or with an empty mapping, is reported as valid because there is nothing to compare.
std::string WhenRuleRuntimeTemplateExecutor::validationStatus(const ActiveTemplate& at) const {
  const bool invalid =
      nonEmptyMapping(at.template_parameters) && !validate_template_args(*at.template_parameters).first;
  return invalid ? "invalid" : "valid";
}

OrderedMap<TemplateMetadata> WhenRuleRuntimeTemplateExecutor::get_all_active_metadata() const {
  OrderedMap<TemplateMetadata> out;
  // The optional can be dereferenced because the names come from list_active and nothing in the
  // loop removes an instance.
  for (const auto& name : list_active()) out.insert_or_assign(name, *get_comprehensive_metadata(name));
  return out;
}

std::optional<TemplateDebugInfo> WhenRuleRuntimeTemplateExecutor::get_template_debug_info(
    std::string_view name) const {
  const ActiveTemplate* at = _active_templates.find(name);
  if (!at) return std::nullopt;
  const auto* events = _performance_events.find(name);
  // A name with no event list counts as zero events, so the debug info can be given for a new
  // instance as well.
  const std::int64_t eventCount = events ? static_cast<std::int64_t>(events->size()) : 0;
  // The running time here is measured from the activation up to now, whereas score_summary gives
  // the span between events.
  return TemplateDebugInfo{
      .instance_name = std::string(name),
      .template_source_id = template_source_id_,
      .template_variables = std::vector<std::string>(_template_vars.begin(), _template_vars.end()),
      .validation_status = validationStatus(*at),
      .activated_at = isoformat(at->activated_at),
      .runtime_seconds = std::chrono::duration<double>(clock_() - at->activated_at).count(),
      .predicate_count = static_cast<std::int64_t>(at->all_ids.size()),
      .start_predicate_count = static_cast<std::int64_t>(at->start_ids.size()),
      .performance_events_count = eventCount,
      .has_performance_data = eventCount > 0,
      .template_parameters = nonEmptyMapping(at->template_parameters) ? *at->template_parameters : Value::object(),
      .rendered_dsl_length = codePoints(at->dsl_text),
      .raw_template_length = codePoints(_template_content),
  };
}

}  // namespace dealwire::whenrule_templates
