// Lexer and parser of the template engine: source text to statements.
//
// The lexer applies the whitespace control while it cuts the text: a '-' just inside a tag's
// delimiter drops the white space on that side of the tag, block trimming drops the first line
// break after a statement tag, and left-stripping drops the blanks and tabs between a line's
// start and a statement tag. Line breaks are normalised to "\n" and one line break at the very
// end of the template is dropped, so a template file's final newline does not reach the output.
#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dealwire/tmpl_tree.hpp"
#include "hobkit/pytext.hpp"

namespace dealwire::tmpl::detail {
namespace {

using namespace std::string_view_literals;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

using hobkit::pytext::isBlank;
using hobkit::pytext::rstrip;
using hobkit::pytext::spaceAt;

// "\r\n" and lone "\r" become "\n"; one final line break is dropped.
std::string normalise(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      out += '\n';
      // Skips the second half of a "\r\n" pair, so the pair yields one break and line numbers
      // still match the source.
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += source[i];
    }
  }
  // Drops one break at most: "a\n\n" keeps its first break and becomes "a\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Line and column (in characters) of byte offsets, asked for mostly in increasing order: each
// call continues from the previous one, so lexing a long line stays linear.
class Positions {
 public:
  explicit Positions(std::string_view src) : src_(src) {}
  Pos at(std::size_t offset) {
    // An offset behind the last one asked for restarts the count from the top. That happens when
    // an unclosed tag is reported at its opening delimiter after its contents were lexed.
    if (offset < off_) off_ = 0, line_ = 1, column_ = 1;
    for (; off_ < offset && off_ < src_.size(); ++off_) {
      const char c = src_[off_];
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
        // UTF-8 continuation bytes (10xxxxxx) are passed over, so a two-byte letter such as "é"
        // moves the column by one.
        ++column_;
      }
    }
    return {line_, column_};
  }

 private:
  std::string_view src_;
  std::size_t off_ = 0;
  int line_ = 1;
  int column_ = 1;
};

enum class Tok : std::uint8_t { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Operator, End };

// The text is a view into the normalised source, so tokens must not outlive that string. Data
// tokens carry a default position.
struct Token {
  Tok kind;
  Pos pos;
  std::string_view text;  // Data: the text to output; others: the source spelling
};

// The first match wins, so each longer operator must stand before its own prefix: with "=" ahead
// of "==", a comparison would be cut into two assignments. Many entries are lexed just so that the
// parser can refuse them by name.
constexpr std::string_view kOperators[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%", "~",
                                           "[",  "]",  "(",  ")",  "{",  "}",  ">", "<", "=", ".", ":", "|",
                                           ",",  ";"};

// Cuts the source into a flat token list in one pass, alternating between plain text and tags. It
// is good for one run, since run() moves the token list out, and it keeps views and a reference,
// so source and settings must outlive it.
class Lexer {
 public:
  Lexer(std::string_view src, const Settings& settings) : src_(src), settings_(settings), positions_(src) {}

  std::vector<Token> run() {
    const std::size_t n = src_.size();
    std::size_t pos = 0;
    bool line_starting = true;  // the last thing lexed ended a line (or nothing was lexed yet)
    while (pos < n) {
      std::size_t i = pos;
      // Looks for a brace that really opens a tag. A lone "{", as in "{a}" or at the very end of
      // the source, stays part of the text.
      for (;; ++i) {
        i = src_.find('{', i);
        if (i == std::string_view::npos || i + 1 >= n) {
          i = std::string_view::npos;
          break;
        }
        const char c = src_[i + 1];
        if (c == '{' || c == '%' || c == '#') break;
      }
      if (i == std::string_view::npos) {
        add_data(src_.substr(pos));
        break;
      }
      const char kind = src_[i + 1];
      if (kind == '#') fail("comments ('{#') are not supported", i);
      // A '-' right behind the delimiter is always the whitespace marker and never a sign, so
      // "{{-1}}" outputs 1 with the white space before it dropped.
      const bool minus = i + 2 < n && src_[i + 2] == '-';
      std::string_view text = src_.substr(pos, i - pos);
      if (minus) {
        text = rstrip(text);
      } else if (settings_.lstrip_blocks && kind == '%') {
        std::size_t start = text.rfind('\n');
        start = start == std::string_view::npos ? 0 : start + 1;
        // Left-stripping needs blanks that begin a line. In "a\n  {% if x %}" the last break puts
        // start at 2 and the two blanks go. In "{{ a }}  {% if x %}" start is 0 and the previous
        // tag did not end a line, so the blanks stay.
        if ((start > 0 || line_starting) && start < text.size() && isBlank(text.substr(start))) {
          text = text.substr(0, start);
        }
      }
      add_data(text);
      pos = tag(kind, i, minus, line_starting);
    }
    // The closing End token is what lets the parser look ahead without bounds checks of its own,
    // so the list is never empty.
    tokens_.push_back(Token{Tok::End, positions_.at(n), {}});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail(const std::string& message, std::size_t offset) {
    const Pos p = positions_.at(offset);
    throw TemplateError(message, p.line, p.column);
  }

  void add_data(std::string_view text) {
    if (!text.empty()) tokens_.push_back(Token{Tok::Data, {}, text});
  }

  void add(Tok kind, std::size_t begin, std::size_t end) {
    tokens_.push_back(Token{kind, positions_.at(begin), src_.substr(begin, end - begin)});
  }

  // Lexes the tag whose opening delimiter stands at `begin`; returns the offset after it.
  std::size_t tag(char kind, std::size_t begin, bool minus, bool& line_starting) {
    const std::size_t n = src_.size();
    const bool variable = kind == '{';
    const std::string_view close = variable ? "}}"sv : "%}"sv;
    add(variable ? Tok::VarBegin : Tok::BlockBegin, begin, begin + 2);
    std::size_t p = begin + 2 + (minus ? 1 : 0);
    std::string open_brackets;  // expected closing brackets, innermost last
    for (;;) {
      // The closing delimiter counts only outside brackets. In "{{ {'a': {}} }}" the first "}}" is
      // therefore read as two closing braces and only the last one ends the tag.
      if (open_brackets.empty()) {
        std::size_t e = p;
        const bool strip = e < n && src_[e] == '-' && src_.substr(e + 1, 2) == close;
        if (strip) ++e;
        if (src_.substr(e, 2) == close) {
          // The end token starts at the '-' if there is one, so its text may be three characters
          // long; the parser goes by its kind.
          add(variable ? Tok::VarEnd : Tok::BlockEnd, p, e + 2);
          std::size_t end = e + 2;
          // The '-' marker removes all white space that follows, line breaks included, and so
          // replaces block trimming, which removes a single break.
          if (strip) {
            while (end < n) {
              const std::size_t k = spaceAt(src_, end);
              if (!k) break;
              end += k;
            }
          } else if (!variable && settings_.trim_blocks && end < n && src_[end] == '\n') {
            ++end;
          }
          // True only if trimming has just consumed a line break as its last character. The next
          // text then begins a line although it holds no break itself, which left-stripping must
          // know.
          line_starting = src_[end - 1] == '\n';
          return end;
        }
      }
      // Tested after the closing delimiter, so a tag that ends exactly at the end of the source is
      // still accepted. The error points at the opening delimiter, where the mistake is easier to
      // find.
      if (p >= n) {
        fail(std::string("tag is not closed, expected '") + std::string(close) + "'", begin);
      }
      if (const std::size_t k = spaceAt(src_, p)) {
        p += k;
        continue;
      }
      const char c = src_[p];
      if (is_digit(c)) {
        p = number(p);
      } else if (is_name_start(c)) {
        std::size_t q = p + 1;
        while (q < n && is_name_char(src_[q])) ++q;
        add(Tok::Name, p, q);
        p = q;
      } else if (c == '\'' || c == '"') {
        // A literal is consumed whole, so delimiters and brackets inside quotes have no effect on
        // the tag.
        p = string(p);
      } else {
        p = op(p, open_brackets);
      }
    }
  }

  // End of a run of digits that may be grouped by single underscores ("1_000"), or npos.
  std::size_t digits(std::size_t q) const {
    if (q >= src_.size() || !is_digit(src_[q])) return std::string_view::npos;
    for (;;) {
      while (q < src_.size() && is_digit(src_[q])) ++q;
      // An underscore is taken only between two digits: "1_000" is read to its end, while "1__0"
      // and "1_" stop after the 1.
      if (q + 1 < src_.size() && src_[q] == '_' && is_digit(src_[q + 1])) {
        ++q;
        continue;
      }
      return q;
    }
  }

  std::size_t number(std::size_t p) {
    const std::size_t n = src_.size();
    // In "a.1.5" the digits after the first dot thus become the integer 1, a dot and the integer
    // 5.
    if (p == 0 || src_[p - 1] != '.') {  // a real never starts right after a dot
      const std::size_t whole = digits(p);
      // r marks how far the number is certain and end is set once it is known to be a real.
      // "1.5e3" ends after the exponent; "1.5e" falls back to 1.5 and leaves "e" as a name; "2e"
      // and "1." have neither fraction nor exponent and go on to the integer rule.
      std::size_t r = whole, end = std::string_view::npos;
      bool fraction = false;
      if (r < n && src_[r] == '.') {
        if (const std::size_t d = digits(r + 1); d != std::string_view::npos) r = d, fraction = true;
      }
      if (r < n && (src_[r] == 'e' || src_[r] == 'E')) {
        std::size_t s = r + 1;
        if (s < n && (src_[s] == '+' || src_[s] == '-')) ++s;
        end = digits(s);
      }
      if (end == std::string_view::npos && fraction) end = r;
      if (end != std::string_view::npos) {
        add(Tok::Float, p, end);
        return end;
      }
    }
    std::size_t q = p + 1;
    // An integer that starts with 0 may hold only zeros, so "007" is cut into "00" and "7", and
    // the parser then refuses the second number.
    const bool zero = src_[p] == '0';
    while (q < n) {
      const bool digit_ok = zero ? src_[q] == '0' : is_digit(src_[q]);
      if (digit_ok) {
        ++q;
      } else if (src_[q] == '_' && q + 1 < n && (zero ? src_[q + 1] == '0' : is_digit(src_[q + 1]))) {
        q += 2;
      } else {
        break;
      }
    }
    add(Tok::Integer, p, q);
    return q;
  }

  std::size_t string(std::size_t p) {
    const char quote = src_[p];
    // A backslash takes the next byte with it, so an escaped quote does not close the literal.
    // That jump can land one past the end, which is why the check below uses >= and not ==.
    std::size_t q = p + 1;
    while (q < src_.size() && src_[q] != quote) q += src_[q] == '\\' ? 2 : 1;
    if (q >= src_.size()) fail("text literal is not closed", p);
    add(Tok::String, p, q + 1);
    return q + 1;
  }

  std::size_t op(std::size_t p, std::string& open_brackets) {
    for (std::string_view o : kOperators) {
      if (src_.substr(p, o.size()) != o) continue;
      if (o == "(" || o == "[" || o == "{") {
        // Stores the closing bracket that is now due, so a later one can be compared directly with
        // the innermost entry.
        open_brackets += o == "(" ? ')' : o == "[" ? ']' : '}';
      } else if (o == ")" || o == "]" || o == "}") {
        if (open_brackets.empty()) fail("unexpected '" + std::string(o) + "'", p);
        if (open_brackets.back() != o[0]) {
          fail("unexpected '" + std::string(o) + "', expected '" + open_brackets.back() + "'", p);
        }
        open_brackets.pop_back();
      }
      add(Tok::Operator, p, p + o.size());
      return p + o.size();
    }
    // Gathers the continuation bytes as well, so the message shows the entire UTF-8 character and
    // not a broken first byte.
    std::size_t q = p + 1;
    while (q < src_.size() && (static_cast<unsigned char>(src_[q]) & 0xc0) == 0x80) ++q;
    fail("unexpected character '" + std::string(src_.substr(p, q - p)) + "'", p);
  }

  std::string_view src_;
  const Settings& settings_;
  Positions positions_;
  std::vector<Token> tokens_;
};

[[noreturn]] void literal_error(const std::string& message, Pos pos) {
throw TemplateError(message, pos.line, pos.column);
}

[[noreturn]] void truncated(std::string_view escape, Pos pos) {
std::string message = "truncated ";
message += escape;
message += " escape in a text literal";
literal_error(message, pos);
}

// The text of a literal (its source spelling, quotes included), with backslash escapes as in
// a Python text literal.
std::string unescape(std::string_view literal, Pos pos) {
// Cuts off the quotes; the lexer guarantees that both are there.
const std::string_view raw = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(raw.size());
  // Reads exactly count hex digits. Past the end it sees '\0', which is no digit, so a short
  // escape is refused rather than read as a smaller number. For "\x41" the value is 4 * 16 + 1 =
  // 65, the letter A.
  auto hex = [&](std::size_t at, int count, const char* what) {
    char32_t v = 0;
    for (int k = 0; k < count; ++k) {
      const char c = at + k < raw.size() ? raw[at + k] : '\0';
      int d;
      if (is_digit(c)) d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else truncated(what, pos);
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A literal from the lexer cannot end in a lone backslash, as that would have escaped the
    // closing quote; the bound still keeps the read of the next character inside the text.
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    const char e = raw[++i];
    char32_t cp;
    // Cases that continue have written their text and go on with the next character. Cases that
    // break leave a code point in cp to be checked and encoded below the switch.
    switch (e) {
      case '\n': continue;
      case '\\': out += '\\'; continue;
      case '\'': out += '\''; continue;
      case '"': out += '"'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      // i stands on the letter, so adding the digit count leaves it on the last digit and the
      // loop's own increment moves past the escape.
      case 'x': cp = hex(i + 1, 2, "\\xXX"); i += 2; break;
      case 'u': cp = hex(i + 1, 4, "\\uXXXX"); i += 4; break;
      case 'U': cp = hex(i + 1, 8, "\\UXXXXXXXX"); i += 8; break;
      case 'N': literal_error("named escapes (\\N{...}) are not supported in text literals", pos);
      default:
        if (e >= '0' && e <= '7') {
          cp = static_cast<char32_t>(e - '0');
          // Octal escapes take three digits at most: "\101" gives 1 * 64 + 0 * 8 + 1 = 65, and in
          // "\1019" the 9 is ordinary text.
          for (int k = 0; k < 2 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7'; ++k) {
            cp = cp * 8 + static_cast<char32_t>(raw[++i] - '0');
          }
          break;
        }
        out += '\\';  // an unknown escape keeps its backslash
        out += e;
        continue;
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) literal_error("illegal character escape in a text literal", pos);
    hobkit::pytext::appendUtf8(out, cp);
  }
  return out;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::End: return "the end of the template";
    case Tok::VarEnd: return "'}}'";
    case Tok::BlockEnd: return "'%}'";
    case Tok::VarBegin: return "'{{'";
    case Tok::BlockBegin: return "'{%'";
    case Tok::Data: return "text";
    case Tok::String: return "a text literal";
    default: return quoted(t.text);
  }
}

std::string alternatives(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += " or ";
    out += quoted(n);
  }
  return out;
}

bool contains(std::initializer_list<std::string_view> names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// Operators and words of the wider double-brace syntax that this engine does not offer; met
// where a statement should end, they get a message that says so.
bool unsupported_word(const Token& t) {
  static constexpr std::string_view ops[] = {"-", "*", "/", "//", "%", "**", "~", "!=", "<", ">", "<=", ">=",
                                             "[", "(", "{", ":", ";"};
  static constexpr std::string_view words[] = {"and", "in", "is", "if", "else", "recursive"};
  if (t.kind == Tok::Operator) {
    for (auto o : ops)
      if (t.text == o) return true;
  }
  if (t.kind == Tok::Name) {
    for (auto w : words)
      if (t.text == w) return true;
  }
  return false;
}

Expr make(Op op, Pos pos) {
  Expr e;
  e.op = op;
  e.pos = pos;
  return e;
}

Expr make(Op op, Pos pos, Expr a) {
  Expr e = make(op, pos);
  e.args.push_back(std::move(a));
  return e;
}

Expr make(Op op, Pos pos, Expr a, Expr b) {
  Expr e = make(op, pos, std::move(a));
  e.args.push_back(std::move(b));
  return e;
}

Expr constant(Pos pos, Value v) {
  Expr e = make(Op::Const, pos);
  e.constant = std::move(v);
  return e;
}

// Recursive descent over the token list, with one method per statement and per precedence level.
// The cursor i_ only moves forward, and the first error ends the parse by an exception. Statements
// and expressions copy what they need out of the tokens.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  // With no end tags to look for, body() returns only at the end of the template and never writes
  // through the null found.
  std::vector<Stmt> run() { return body({}, {}, {}, nullptr); }

 private:
  // Counts nesting levels while it lives: one at construction, one more per deeper().
  class Deeper {
   public:
    Deeper(Parser& p, Pos pos) : p_(p) { deeper(pos); }
    explicit Deeper(Parser& p) : p_(p) {}
    // Gives back all levels of this guard at once, so neighbouring statements or operands do not
    // add up; only real nesting does.
    ~Deeper() { p_.depth_ -= levels_; }
    void deeper(Pos pos) {
      ++levels_;
      // Level 256 is still accepted and level 257 throws.
      if (++p_.depth_ > kMaxNesting) p_.fail("the template is nested too deeply", pos);
    }

   private:
    Parser& p_;
    int levels_ = 0;
  };

  [[noreturn]] void fail(const std::string& message, Pos pos) { throw TemplateError(message, pos.line, pos.column); }

  const Token& peek(std::size_t ahead = 0) const {
    const std::size_t k = i_ + ahead;
    // Looking past the end yields the End token again.
    return k < toks_.size() ? toks_[k] : toks_.back();
  }
  const Token& next() {
    const Token& t = peek();
    // The cursor stays on End, so repeated calls keep returning it. The token list is not changed
    // while parsing, so references returned here stay valid.
    if (i_ < toks_.size() - 1) ++i_;
    return t;
  }
  static bool is_op(const Token& t, std::string_view o) { return t.kind == Tok::Operator && t.text == o; }
  static bool is_word(const Token& t, std::string_view w) { return t.kind == Tok::Name && t.text == w; }

  void end_of(Tok kind) {
    const Token& t = peek();
    if (t.kind == kind) {
      next();
      return;
    }
    // Gives "{{ a - b }}" the message that '-' is not supported here, instead of a bare complaint
    // about a missing '}}'.
    if (unsupported_word(t)) fail(quoted(t.text) + " is not supported here", t.pos);
    std::string message = kind == Tok::VarEnd ? "expected '}}', got " : "expected '%}', got ";
    message += describe(t);
    fail(message, t.pos);
  }

  // Statements up to one of the tags in `ends` (consumed with the '{%' before it; its name is
  // stored in `found`), or up to the end of the template when `ends` is empty.
  std::vector<Stmt> body(std::initializer_list<std::string_view> ends, std::string_view opener, Pos opened,
                         std::string_view* found) {
    std::vector<Stmt> out;
    for (;;) {
      const Token& t = peek();
      switch (t.kind) {
        case Tok::End:
          if (ends.size() == 0) return out;
          // Names the last entry of ends, which must therefore be the tag that really closes the
          // block: an open if asks for 'endif' and not for 'else'.
          fail("unexpected end of template, expected " + quoted(*(ends.end() - 1)) + " to close the " +
                   quoted(opener) + " of line " + std::to_string(opened.line),
               t.pos);
        case Tok::Data: {
          Stmt s;
          s.kind = StmtKind::Data;
          s.text = std::string(t.text);
          out.push_back(std::move(s));
          next();
          break;
        }
        case Tok::VarBegin: {
          Stmt s;
          s.kind = StmtKind::Output;
          s.pos = next().pos;
          s.expr = expression();
          end_of(Tok::VarEnd);
          out.push_back(std::move(s));
          break;
        }
        case Tok::BlockBegin: {
          // Looks beyond the '{%' without consuming it, because statement() takes both tokens
          // itself when the tag is not one of ends.
          const Token& name = peek(1);
          if (name.kind != Tok::Name) fail("expected a tag name after '{%', got " + describe(name), name.pos);
          if (contains(ends, name.text)) {
            // Consumes the '{%' and the name but not the '%}'; the caller has to finish the tag
            // with end_of().
            next();
            next();
            *found = name.text;
            return out;
          }
          out.push_back(statement(ends));
          break;
        }
        default:
          fail("unexpected " + describe(t), t.pos);
      }
    }
  }

  Stmt statement(std::initializer_list<std::string_view> ends) {
    const Pos pos = next().pos;
    const Token& name = next();
    // Held until the statement is complete, so its body and its expressions count on top of it:
    // ten nested blocks leave 246 levels for an expression inside the innermost.
    Deeper guard(*this, pos);
    if (name.text == "set") return set_statement(pos);
    if (name.text == "if") return if_statement(pos);
    if (name.text == "for") return for_statement(pos);
    // Known tags in the wrong place get their own message: an endif inside a for body reports that
    // 'endfor' was expected.
    if (contains({"else", "endif", "endfor", "endset"}, name.text)) {
      std::string msg = "unexpected tag " + quoted(name.text);
      if (ends.size()) msg += ", expected " + alternatives(ends);
      fail(msg, name.pos);
    }
    fail("unknown tag " + quoted(name.text), name.pos);
  }

  const Token& target(const char* after) {
    const Token& t = next();
    if (t.kind != Tok::Name) fail(std::string("expected a variable name after '") + after + "', got " + describe(t), t.pos);
    // primary() turns these names into constants, so a variable of that name could never be read
    // back.
    if (contains({"true", "false", "none", "True", "False", "None"}, t.text)) {
      fail("cannot assign to " + quoted(t.text), t.pos);
    }
    // for_statement() raises loops_ only after the target is read, so the outermost loop variable
    // needs the test on the word "for". Outside loops, a set statement may assign to loop.
    if (t.text == "loop" && (loops_ > 0 || std::string_view(after) == "for")) {
      fail("cannot assign to 'loop' inside a for loop: it names the loop's state", t.pos);
    }
    return t;
  }

  Stmt set_statement(Pos pos) {
    Stmt s;
    s.pos = pos;
    s.target = std::string(target("set").text);
    // The token after the name decides the form: '=' starts an expression, while '%}' opens a
    // block whose body runs up to endset.
    if (is_op(peek(), "=")) {
      next();
      s.kind = StmtKind::Set;
      s.expr = expression();
      end_of(Tok::BlockEnd);
      return s;
    }
    if (peek().kind != Tok::BlockEnd) fail("expected '=' or '%}' after the set target, got " + describe(peek()), peek().pos);
    next();
    s.kind = StmtKind::SetBlock;
    std::string_view found;
    s.body = body({"endset"}, "set", pos, &found);
    end_of(Tok::BlockEnd);
    return s;
  }

  Stmt if_statement(Pos pos) {
    Stmt s;
    s.kind = StmtKind::If;
    s.pos = pos;
    s.expr = expression();
    end_of(Tok::BlockEnd);
    std::string_view found;
    s.body = body({"else", "endif"}, "if", pos, &found);
    if (found == "else") {
      end_of(Tok::BlockEnd);
      // Only endif is accepted from here on, so a second else is an error.
      s.orelse = body({"endif"}, "if", pos, &found);
    }
    end_of(Tok::BlockEnd);
    return s;
  }

  Stmt for_statement(Pos pos) {
    Stmt s;
    s.kind = StmtKind::For;
    s.pos = pos;
    s.target = std::string(target("for").text);
    if (!is_word(peek(), "in")) fail("expected 'in' after the loop variable, got " + describe(peek()), peek().pos);
    next();
    s.expr = expression();
    end_of(Tok::BlockEnd);
    // Raised for the body alone: the list expression before it is parsed outside the new loop.
    ++loops_;
    std::string_view found;
    s.body = body({"endfor"}, "for", pos, &found);
    --loops_;
    end_of(Tok::BlockEnd);
    return s;
  }

  // expression := or ; or := not ("or" not)* ; not := "not" not | compare ;
  // compare := add ("==" add)* ; add := unary ("+" unary)* ;
  // unary := primary ("." name | ".get(" args ")")* ("|string")*
  Expr expression() {
    Expr left = negation();
    // Created after the first operand and without a level, so a plain operand costs nothing. The
    // tree leans to the left: "a or b or c" becomes (a or b) or c and costs two levels.
    Deeper chain(*this);
    while (is_word(peek(), "or")) {
      const Pos p = next().pos;
      chain.deeper(p);
      left = make(Op::Or, p, std::move(left), negation());
    }
    return left;
  }

  Expr negation() {
    if (!is_word(peek(), "not")) return comparison();
    const Pos p = next().pos;
    Deeper guard(*this, p);
    // The operand may be a whole comparison, so "not a == b" negates the result of a == b.
    return make(Op::Not, p, negation());
  }

  Expr comparison() {
    Expr left = sum();
    if (!is_op(peek(), "==")) return left;
    // A chain becomes one node with all its operands, so "a == b == c" has three args and adds no
    // nesting. The node keeps the position of the first "==".
    Expr e = make(Op::Eq, peek().pos, std::move(left));
    while (is_op(peek(), "==")) {
      next();
      e.args.push_back(sum());
    }
    return e;
  }

  Expr sum() {
    Expr left = unary();
    Deeper chain(*this);
    while (is_op(peek(), "+")) {
      const Pos p = next().pos;
      chain.deeper(p);
      left = make(Op::Add, p, std::move(left), unary());
    }
    return left;
  }

  // Reads an operand and what is attached to it, which binds tighter than '+': in "a + b|string"
  // the filter applies to b alone. Member access must come before filters, so "a|string.b" is
  // refused.
  Expr unary() {
    Expr e = primary();
    Deeper chain(*this);
    for (;;) {
      const Token& t = peek();
      if (is_op(t, ".")) {
        const Pos p = next().pos;
        chain.deeper(p);
        const Token& name = next();
        if (name.kind != Tok::Name) fail("expected a name after '.', got " + describe(name), name.pos);
        // Without the bracket, "a.get" is an ordinary member access to a key named get.
        if (is_op(peek(), "(")) {
          if (name.text != "get") {
            fail("only get(key, default) can be called, not " + quoted(name.text), name.pos);
          }
          next();
          Expr g = make(Op::Get, p, std::move(e));
          g.name = "get";
          // A comma may stand before the closing bracket, so "a.get('k',)" is accepted.
          while (!is_op(peek(), ")")) {
            g.args.push_back(expression());
            if (is_op(peek(), ",")) {
              next();
            } else if (!is_op(peek(), ")")) {
              fail("expected ',' or ')' in the arguments of get, got " + describe(peek()), peek().pos);
            }
          }
          next();
          // The receiver is args[0], hence the limits of 2 and 3: "a.get('k', 0)" holds a, 'k' and
          // 0.
          if (g.args.size() < 2 || g.args.size() > 3) fail("get takes a key and an optional default", p);
          e = std::move(g);
        } else {
          e = make(Op::Member, p, std::move(e));
          e.name = std::string(name.text);
        }
      } else if (is_op(t, "(")) {
        fail("calls are not supported; only get(key, default) can be called", t.pos);
      } else if (is_op(t, "[")) {
        fail("subscripts are not supported; write a.key or a.get(key, default)", t.pos);
      } else {
        break;
      }
    }
    while (is_op(peek(), "|")) {
      const Pos p = next().pos;
      chain.deeper(p);
      const Token& f = next();
      if (f.kind != Tok::Name) fail("expected a filter name after '|', got " + describe(f), f.pos);
      if (f.text != "string") fail("unknown filter " + quoted(f.text) + "; the only filter is 'string'", f.pos);
      e = make(Op::String, p, std::move(e));
    }
    return e;
  }

  Expr primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Name: {
        next();
        if (t.text == "true" || t.text == "True") return constant(t.pos, true);
        if (t.text == "false" || t.text == "False") return constant(t.pos, false);
        if (t.text == "none" || t.text == "None") return constant(t.pos, nullptr);
        Expr e = make(Op::Name, t.pos);
        e.name = std::string(t.text);
        return e;
      }
      case Tok::String: {
        next();
        std::string text = unescape(t.text, t.pos);
        while (peek().kind == Tok::String) {  // adjacent literals join
          const Token& more = next();
          text += unescape(more.text, more.pos);
        }
        return constant(t.pos, std::move(text));
      }
      case Tok::Integer: {
        next();
        return constant(t.pos, integer(t));
      }
      case Tok::Float: {
        next();
        return constant(t.pos, real(t));
      }
      case Tok::Operator:
        if (t.text == "(") {
          next();
          // Brackets leave no node in the tree, since the inner expression is returned as it is,
          // but they do recurse in the parser and so must count as a level.
          Deeper guard(*this, t.pos);
          Expr e = expression();
          if (!is_op(peek(), ")")) fail("expected ')', got " + describe(peek()), peek().pos);
          next();
          return e;
        }
        // There is no unary minus, so "{{ -1 }}" ends here.
        if (unsupported_word(t)) fail(quoted(t.text) + " is not supported here", t.pos);
        break;
      default:
        break;
    }
    fail("expected an expression, got " + describe(t), t.pos);
  }

  static std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != '_') out += c;
    return out;
  }

  Value integer(const Token& t) {
    const std::string digits = without_underscores(t.text);
    std::int64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec == std::errc()) return v;
    // Values up to 9223372036854775807 are stored as signed; those above it, up to
    // 18446744073709551615, get a second try as unsigned. Anything larger is an error and is not
    // rounded.
    std::uint64_t u = 0;
    r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc()) return u;
    fail("integer literal " + quoted(t.text) + " is too large", t.pos);
  }

  Value real(const Token& t) {
    const std::string text = without_underscores(t.text);
    double v = 0;
    // from_chars leaves v unchanged when the value is out of range, so the result has to be chosen
    // below: 1e400 gives infinity and 1e-400 gives 0.0.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large becomes infinity and too small zero, as a Python real literal does.
      const auto e = text.find_first_of("eE");
      const bool tiny = e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-';
      return tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return v;
  }

  std::vector<Token> toks_;
  std::size_t i_ = 0;
  // One count for blocks and expressions together, compared with kMaxNesting.
  int depth_ = 0;
  int loops_ = 0;  // for bodies around the current position
};

}  // namespace

std::vector<Stmt> parse_statements(std::string_view source, const Settings& settings) {
  // Must stay alive until the parser is done, because the tokens point into it; the returned
  // statements own their text. The lexer finishes before the parser starts, so a lexical error
  // near the end is reported ahead of a syntax error near the top.
  const std::string src = normalise(source);
  return Parser(Lexer(src, settings).run()).run();
}

}  // namespace dealwire::tmpl::detail
