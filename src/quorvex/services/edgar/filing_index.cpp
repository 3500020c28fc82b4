// A filing's index page: the exhibits its document tables list.
//
// The page is HTML written by the archive, not XML: tags may be unclosed, attributes come in any
// order and any case. A small scanner cuts the page into tags and texts, and the rows of every
// table of class "tableFile" are read cell by cell.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::services::edgar {

namespace {

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

using hobkit::text::lower;
using hobkit::text::startsWithNoCase;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// The character references of `text` decoded: the few named ones the archive writes (a
// non-breaking space becomes a plain one) and numeric ones; anything else stays as written.
std::string decodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    std::string_view rest = text.substr(i + 1);
    if (!rest.empty() && rest.front() == '#') {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      std::uint32_t cp = 0;
      std::size_t digits = 0;
      for (; j < rest.size() && digits < 8; ++j, ++digits) {
        const char c = rest[j];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && lowerChar(c) >= 'a' && lowerChar(c) <= 'f') d = lowerChar(c) - 'a' + 10;
        if (d < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (digits == 0) {
        out += text[i++];
        continue;
      }
      if (j < rest.size() && rest[j] == ';') ++j;
      if (cp == 0xA0) out += ' ';
      else if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) hobkit::pytext::appendUtf8(out, 0xFFFD);
      else hobkit::pytext::appendUtf8(out, static_cast<char32_t>(cp));
      i += 1 + j;
      continue;
    }
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", " "},
    };
    bool matched = false;
    for (const auto& [name, value] : kNamed) {
      if (startsWithNoCase(rest, name)) {
        out += value;
        i += 1 + name.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// Runs of white space (a UTF-8 non-breaking space counted as one) made one blank, none at
// either end.
std::string foldedSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (std::size_t i = 0; i < s.size();) {
    if (isSpace(s[i])) {
      blank = true;
      ++i;
      continue;
    }
    if (s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      blank = true;
      i += 2;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += s[i++];
  }
  return out;
}

// One token of the page: a tag (name lower-cased) or a run of text (entities decoded).
struct Token {
  enum class Kind { Text, Open, Close } kind = Kind::Text;
  std::string name;
  std::string text;                                        // Text only
  std::vector<std::pair<std::string, std::string>> attrs;  // Open only; names lower-cased
  std::optional<std::string> attr(std::string_view attrName) const {
    for (const auto& [n, v] : attrs)
      if (n == attrName) return v;
    return std::nullopt;
  }
};

class Scanner {
 public:
  explicit Scanner(std::string_view html) : html_(html) {}

  // The next token, or absent at the end of the page. Comments, declarations and processing
  // instructions are skipped, as are the contents of scripts and styles.
  std::optional<Token> next() {
    while (pos_ < html_.size()) {
      if (!skipUntil_.empty()) {
        // Inside a script or style: everything up to its closing tag is not page text.
        std::size_t at = pos_;
        while (at < html_.size()) {
          at = html_.find("</", at);
          if (at == std::string_view::npos || startsWithNoCase(html_.substr(at + 2), skipUntil_)) break;
          at += 2;
        }
        pos_ = at == std::string_view::npos ? html_.size() : at;
        skipUntil_.clear();
        continue;
      }
      if (html_[pos_] != '<') return text();
      std::string_view rest = html_.substr(pos_);
      if (rest.substr(0, 4) == "<!--") {
        std::size_t end = html_.find("-->", pos_ + 4);
        pos_ = end == std::string_view::npos ? html_.size() : end + 3;
        continue;
      }
      if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
        std::size_t end = html_.find('>', pos_);
        pos_ = end == std::string_view::npos ? html_.size() : end + 1;
        continue;
      }
      const bool closing = rest.size() > 1 && rest[1] == '/';
      const std::size_t nameAt = closing ? 2 : 1;
      if (rest.size() <= nameAt || !((rest[nameAt] >= 'a' && rest[nameAt] <= 'z') ||
                                     (rest[nameAt] >= 'A' && rest[nameAt] <= 'Z')))
        return text();  // a '<' that opens no tag is text
      return tag(closing, nameAt);
    }
    return std::nullopt;
  }

 private:
  // Text up to the next '<' that is not the first character.
  Token text() {
    std::size_t end = html_.find('<', pos_ + 1);
    if (end == std::string_view::npos) end = html_.size();
    Token t;
    t.kind = Token::Kind::Text;
    t.text = decodeEntities(html_.substr(pos_, end - pos_));
    pos_ = end;
    return t;
  }

  Token tag(bool closing, std::size_t nameAt) {
    Token t;
    t.kind = closing ? Token::Kind::Close : Token::Kind::Open;
    std::size_t i = pos_ + nameAt;
    const std::size_t nameStart = i;
    while (i < html_.size() && isNameChar(html_[i])) ++i;
    t.name = lower(html_.substr(nameStart, i - nameStart));
    // Attributes: name, name=value, name="value" or name='value', in any order.
    while (i < html_.size() && html_[i] != '>') {
      if (isSpace(html_[i]) || html_[i] == '/') {
        ++i;
        continue;
      }
      const std::size_t attrStart = i;
      while (i < html_.size() && !isSpace(html_[i]) && html_[i] != '=' && html_[i] != '>' && html_[i] != '/') ++i;
      std::string attrName = lower(html_.substr(attrStart, i - attrStart));
      if (attrName.empty()) {  // a stray '=' or the like
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < html_.size() && isSpace(html_[j])) ++j;
      std::string value;
      if (j < html_.size() && html_[j] == '=') {
        ++j;
        while (j < html_.size() && isSpace(html_[j])) ++j;
        if (j < html_.size() && (html_[j] == '"' || html_[j] == '\'')) {
          const char quote = html_[j];
          const std::size_t end = html_.find(quote, j + 1);
          const std::size_t stop = end == std::string_view::npos ? html_.size() : end;
          value = decodeEntities(html_.substr(j + 1, stop - j - 1));
          i = end == std::string_view::npos ? html_.size() : end + 1;
        } else {
          const std::size_t valueStart = j;
          while (j < html_.size() && !isSpace(html_[j]) && html_[j] != '>') ++j;
          value = decodeEntities(html_.substr(valueStart, j - valueStart));
          i = j;
        }
      }
      if (!closing) t.attrs.emplace_back(std::move(attrName), std::move(value));
    }
    pos_ = i < html_.size() ? i + 1 : html_.size();
    if (!closing && (t.name == "script" || t.name == "style")) skipUntil_ = t.name;
    return t;
  }

  std::string_view html_;
  std::size_t pos_ = 0;
  std::string skipUntil_;  // the element whose raw contents are being skipped
};

bool isDocumentTable(const Token& t) {
  const std::optional<std::string> cls = t.attr("class");
  if (!cls) return false;
  const std::string classes = lower(*cls);
  std::size_t i = 0;
  while (i < classes.size()) {
    while (i < classes.size() && isSpace(classes[i])) ++i;
    const std::size_t start = i;
    while (i < classes.size() && !isSpace(classes[i])) ++i;
    if (std::string_view(classes).substr(start, i - start) == "tablefile") return true;
  }
  return false;
}

struct TableCell {
  std::string text;
  std::optional<std::string> link;  // the text of its first link
  bool header = false;
};

// Where the columns sit: as the header row names them, else in the archive's usual order.
struct Layout {
  std::size_t description = 1;
  std::size_t document = 2;
  std::size_t type = 3;
};

void readHeader(const std::vector<TableCell>& cells, Layout& layout) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string name = lower(foldedSpaces(cells[i].text));
    if (name == "description") layout.description = i;
    else if (name == "document") layout.document = i;
    else if (name == "type") layout.type = i;
  }
}

std::optional<Exhibit> exhibitOf(const std::vector<TableCell>& cells, const Layout& layout) {
  if (layout.type >= cells.size()) return std::nullopt;
  std::string type = foldedSpaces(cells[layout.type].text);
  if (!startsWithNoCase(type, "EX-")) return std::nullopt;
  Exhibit e;
  e.number = type.substr(3);
  e.type = std::move(type);
  if (layout.description < cells.size()) e.description = foldedSpaces(cells[layout.description].text);
  if (layout.document < cells.size()) {
    const TableCell& doc = cells[layout.document];
    std::string linkText = doc.link ? foldedSpaces(*doc.link) : std::string();
    e.document = linkText.empty() ? foldedSpaces(doc.text) : std::move(linkText);
  }
  return e;
}

}  // namespace

std::vector<Exhibit> parseFilingIndex(std::string_view html) {
  Scanner scanner(html);
  std::vector<Exhibit> exhibits;
  bool sawTable = false;

  // The state inside one document table.
  int depth = 0;  // tables open, the document table counted; rows of nested tables are not ours
  Layout layout;
  std::optional<std::vector<TableCell>> row;
  std::optional<TableCell> cell;
  bool inLink = false;

  auto endCell = [&] {
    if (!cell) return;
    if (!row) row.emplace();
    row->push_back(std::move(*cell));
    cell.reset();
    inLink = false;
  };
  auto endRow = [&] {
    endCell();
    if (!row) return;
    const bool header = !row->empty() && std::all_of(row->begin(), row->end(), [](const TableCell& c) { return c.header; });
    if (header) readHeader(*row, layout);
    else if (std::optional<Exhibit> e = exhibitOf(*row, layout)) exhibits.push_back(std::move(*e));
    row.reset();
  };

  while (std::optional<Token> t = scanner.next()) {
    if (depth == 0) {
      if (t->kind == Token::Kind::Open && t->name == "table" && isDocumentTable(*t)) {
        sawTable = true;
        depth = 1;
        layout = Layout{};
      }
      continue;
    }
    if (t->kind == Token::Kind::Text) {
      if (cell) {
        cell->text += t->text;
        if (inLink) *cell->link += t->text;
      }
      continue;
    }
    const bool open = t->kind == Token::Kind::Open;
    if (t->name == "table") {
      if (open) {
        ++depth;
      } else if (--depth == 0) {
        endRow();
      }
      continue;
    }
    if (depth > 1) {  // a table inside a cell: its text is the cell's, its cells apart
      if (cell && (t->name == "br" || t->name == "tr" || t->name == "td" || t->name == "th")) cell->text += ' ';
      continue;
    }
    if (t->name == "tr") {
      endRow();
      if (open) row.emplace();
    } else if (t->name == "td" || t->name == "th") {
      endCell();
      if (open) {
        cell.emplace();
        cell->header = t->name == "th";
      }
    } else if (t->name == "a" && cell) {
      if (open && !cell->link) {
        cell->link.emplace();
        inLink = true;
      } else if (!open) {
        inLink = false;
      }
    } else if (cell && (t->name == "br" || t->name == "p" || t->name == "div")) {
      cell->text += ' ';
      if (inLink) *cell->link += ' ';
    }
  }
  if (depth > 0) endRow();  // a page cut short: the rows read so far count
  if (!sawTable) throw BadDocument("the filing index page has no document table");
  return exhibits;
}

}  // namespace quorvex::services::edgar
