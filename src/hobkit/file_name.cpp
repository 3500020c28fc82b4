#include "hobkit/file_name.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "hobkit/pytext.hpp"

namespace hobkit {

namespace {

// The control character at `i` (C0, DEL, or C1 written as two bytes), or none; `length` is set
// to the bytes it takes.
std::optional<char32_t> controlAt(std::string_view s, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  length = 1;
  if (c < 0x20 || c == 0x7f) return c;
  if (c < 0x80) return std::nullopt;
  const pytext::Utf8Char ch = pytext::decodeUtf8At(s, i);
  if (ch.length == 0) return std::nullopt;  // a stray byte: no character at all
  length = ch.length;
  if (ch.cp >= 0x80 && ch.cp <= 0x9f) return ch.cp;
  return std::nullopt;
}

}  // namespace

std::string fileNameFault(std::string_view word) {
  if (word.empty()) return "is empty";
  for (std::size_t i = 0, length = 1; i < word.size(); i += length) {
    if (auto cp = controlAt(word, i, length))
      return fmt::format("holds the control character U+{:04X}", static_cast<std::uint32_t>(*cp));
  }
  if (word.find('/') != std::string_view::npos) return "holds '/'";
  if (word.find('\\') != std::string_view::npos) return "holds '\\'";
  if (word.find("..") != std::string_view::npos) return "holds '..'";
  return {};
}

std::string shownFileName(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0, length = 1; i < word.size(); i += length) {
    if (auto cp = controlAt(word, i, length))
      out += *cp < 0x80 ? fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*cp))
                        : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(*cp));
    else
      out.append(word, i, length);
  }
  return out;
}

}  // namespace hobkit
