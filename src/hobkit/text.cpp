#include "hobkit/text.hpp"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale>
#include <stdexcept>
#include <unordered_set>

#include <locale.h>
#include <wchar.h>

#include "hobkit/pytext.hpp"

namespace hobkit::text {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (toLowerAscii(s[i]) != toLowerAscii(prefix[i]))
      return false;
  return true;
}

namespace {

// The C library's UTF-8 character type ("C.UTF-8" is built into it), made once; null where the
// C library has none.
locale_t utf8CharacterType() {
  static const locale_t utf8 = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (const locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    return static_cast<locale_t>(nullptr);
  }();
  return utf8;
}

// The calling thread's character type is UTF-8 while one lives, and as it was after.
class Utf8CharacterTypeHere {
 public:
  Utf8CharacterTypeHere() : was_(utf8CharacterType() ? ::uselocale(utf8CharacterType()) : nullptr) {}
  ~Utf8CharacterTypeHere() {
    if (was_) ::uselocale(was_);
  }
  Utf8CharacterTypeHere(const Utf8CharacterTypeHere&) = delete;
  Utf8CharacterTypeHere& operator=(const Utf8CharacterTypeHere&) = delete;

 private:
  locale_t was_;
};

// The columns of `c` under the thread's character type, a UTF-8 one.
std::size_t utf8Columns(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  const int w = ::wcwidth(static_cast<wchar_t>(c));
  return w < 0 ? 1 : static_cast<std::size_t>(w);
}

constexpr char32_t kZeroWidthJoiner = 0x200d;

// Each character of UTF-8 text in turn, with its columns and bytes; a malformed byte is one column.
// A wide character joined to the wide one before it by a zero-width joiner (the emoji of a
// sequence such as woman, joiner, laptop) takes no columns of its own: terminals that join the
// sequence draw it as one wide cell, and counting it so never takes more rows than are shown.
template <typename F>
void eachCharacter(std::string_view s, F&& f) {
  const Utf8CharacterTypeHere utf8;
  bool afterWide = false, joining = false;
  for (std::size_t i = 0; i < s.size();) {
    const pytext::Utf8Char ch = pytext::decodeUtf8At(s, i);
    const std::size_t length = ch.length == 0 ? 1 : ch.length;
    std::size_t w = ch.length == 0 ? std::size_t{1} : utf8Columns(ch.cp);
    if (ch.length != 0 && ch.cp == kZeroWidthJoiner) {
      joining = afterWide;
    } else if (w == 2 && joining) {
      w = 0;
      joining = false;
    } else if (w > 0) {
      afterWide = w == 2;
      joining = false;
    }
    if (!f(i, length, w)) return;
    i += length;
  }
}

}  // namespace

std::size_t charColumns(char32_t c) {
  const Utf8CharacterTypeHere utf8;
  return utf8Columns(c);
}

std::size_t columns(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return s.size();
  std::size_t total = 0;
  eachCharacter(s, [&](std::size_t, std::size_t, std::size_t w) {
    total += w;
    return true;
  });
  return total;
}

std::vector<std::size_t> columnsEach(std::string_view s) {
  std::vector<std::size_t> out;
  eachCharacter(s, [&](std::size_t, std::size_t, std::size_t w) {
    out.push_back(w);
    return true;
  });
  return out;
}

std::string withoutJoiners(std::string_view s) {
  static constexpr std::string_view kJoiner = "\xe2\x80\x8d";  // U+200D in UTF-8
  std::string out;
  out.reserve(s.size());
  for (std::size_t from = 0;;) {
    const std::size_t at = s.find(kJoiner, from);
    out.append(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + kJoiner.size();
  }
}

std::size_t bytesOfColumns(std::string_view s, std::size_t width) {
  std::size_t used = 0, bytes = 0;
  eachCharacter(s, [&](std::size_t at, std::size_t length, std::size_t w) {
    if (used + w > width) return false;
    used += w;
    bytes = at + length;
    return true;
  });
  return bytes;
}

std::string setCharacterType() {
  const char* chosen = std::setlocale(LC_CTYPE, "");
  const std::string name = chosen ? chosen : "C";
  if (name != "C" && name != "POSIX") return name;
  for (const char* utf8 : {"C.UTF-8", "C.utf8"}) {
    if (const char* set = std::setlocale(LC_CTYPE, utf8)) {
      // readline sets the character type again from the environment at each prompt (the first
      // set of LC_ALL, LC_CTYPE and LANG): the one set here is put where it looks first, or it
      // would count each byte of a character as a column of its own and wrap the line where the
      // terminal does not. C.UTF-8 differs from C in the character type alone.
      const char* all = std::getenv("LC_ALL");
      ::setenv(all && *all ? "LC_ALL" : "LC_CTYPE", utf8, 1);
      return set;
    }
  }
  return std::setlocale(LC_CTYPE, nullptr);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isAsciiDigit);
}

std::vector<std::string> distinct(std::vector<std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  std::unordered_set<std::string> seen;
  for (auto& t : texts)
    if (seen.insert(t).second) out.push_back(std::move(t));
  return out;
}

std::vector<std::string> distinctUpper(std::vector<std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  std::unordered_set<std::string> seen;
  for (auto& t : texts)
    if (seen.insert(upper(t)).second) out.push_back(std::move(t));
  return out;
}

std::string withoutBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

namespace {

// The C++ library's character table for upper-casing code points beyond ASCII: that of a UTF-8
// locale ("C.UTF-8" is built into the C library), made once. Where no such locale exists the
// classic one stands in, and it upper-cases ASCII letters only.
const std::ctype<wchar_t>& upperUnicodeTable() {
  static const std::locale unicode = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      try {
        return std::locale(name);
      } catch (const std::runtime_error&) {
      }
    }
    return std::locale::classic();
  }();
  return std::use_facet<std::ctype<wchar_t>>(unicode);
}

// The number that ASCII digits write; the caller has checked that they are digits.
unsigned digitsValue(std::string_view s) {
  unsigned n = 0;
  for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

}  // namespace

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {  // ASCII: no table needed
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      ++i;
      continue;
    }
    const auto [cp, length] = pytext::decodeUtf8At(s, i);
    if (length == 0) {  // not UTF-8: the byte stays as it is
      out += c;
      ++i;
      continue;
    }
    i += length;
    if (cp == U'\u00DF') {  // ß: Unicode gives it no one-letter upper case; German writes SS
      out += "SS";
      continue;
    }
    char32_t up = cp;
    if (cp <= static_cast<char32_t>(std::numeric_limits<wchar_t>::max()))
      up = static_cast<char32_t>(upperUnicodeTable().toupper(static_cast<wchar_t>(cp)));
    if (up > 0x10FFFF || (up >= 0xD800 && up <= 0xDFFF)) up = cp;
    pytext::appendUtf8(out, up);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = toLowerAscii(c);
  return out;
}

std::optional<date::sys_days> readIsoDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return std::nullopt;
  const date::year_month_day ymd{date::year(static_cast<int>(digitsValue(y))), date::month(digitsValue(m)),
                                 date::day(digitsValue(d))};
  if (!ymd.ok() || ymd.year() < date::year(1)) return std::nullopt;
  return date::sys_days(ymd);
}

}  // namespace hobkit::text
