#pragma once
// XML helpers shared by the EDGAR readers (XBRL, ownership, 13F-HR): elements and attributes are
// matched by their local name, whatever prefix or namespace the filer chose; and the reading of a
// number cell, which the ownership and 13F-HR readers share.
#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

#include "hobkit/pytext.hpp"

namespace quorvex::services::edgar::detail {

inline std::string_view localName(std::string_view qname) {
  auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

inline bool isNamed(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && localName(node.name()) == local;
}

// The first child element of that local name, or a null node.
inline pugi::xml_node childNamed(const pugi::xml_node& node, std::string_view local) {
  for (auto c : node.children()) {
    if (isNamed(c, local)) return c;
  }
  return {};
}

// The value of the attribute of that local name, or empty.
inline std::string_view attr(const pugi::xml_node& node, std::string_view local) {
  for (auto a : node.attributes()) {
    if (localName(a.name()) == local) return a.value();
  }
  return {};
}

// Every node under `root` (not `root` itself) in document order. Iterative, so that a deeply
// nested document cannot exhaust the worker's stack.
template <typename F>
void eachNodeUnder(const pugi::xml_node& root, F&& f) {
  pugi::xml_node node = root.first_child();
  while (node) {
    f(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    if (!node || node == root) break;
    node = node.next_sibling();
  }
}

// Every element under `root` with that local name, in document order.
template <typename F>
void eachDescendant(const pugi::xml_node& root, std::string_view local, F&& f) {
  eachNodeUnder(root, [&](const pugi::xml_node& node) {
    if (isNamed(node, local)) f(node);
  });
}

// 2^63: the first magnitude past what a 64-bit whole number holds.
inline constexpr double kBeyond64Bits = 9223372036854775808.0;

// The characters of a number cell written with thousands commas or blanks anywhere in it
// ("1,234,567", "12 345"), those left out, and without a leading "+"; empty when they do not fit
// `buf` (no number a filing holds comes near 64 characters).
inline std::string_view groupedNumberChars(std::string_view text, std::array<char, 64>& buf) {
  std::size_t n = 0;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (n == buf.size()) return {};
    buf[n++] = c;
  }
  std::string_view out(buf.data(), n);
  if (!out.empty() && out.front() == '+') out.remove_prefix(1);
  return out;
}

// A number cell as filers write it: decimal, with an optional sign, point and exponent ("73170",
// " 8.88 ", "-1.5", "+2", "1e3"), blanks around it allowed; with `grouped`, blanks and thousands
// commas anywhere in it too ("1,234,567", "12 345"). Absent for anything else — a word, a
// footnote only, infinities and NaN — and for a magnitude of 2^63 or more: no share count, price
// or amount of a filing comes near it, and the whole numbers the commands make of such cells could
// not hold it, so a cell like "1e20" is as unreadable as one that holds no number. The rest of its
// line or row is read all the same.
inline std::optional<double> filedNumber(std::string_view text, bool grouped) {
  std::array<char, 64> buf;
  if (grouped) {
    text = groupedNumberChars(text, buf);
  } else {
    text = hobkit::pytext::strip(text);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const char first = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
  if (!(first == '.' || (first >= '0' && first <= '9'))) return std::nullopt;
  double x = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(x) || std::fabs(x) >= kBeyond64Bits) return std::nullopt;
  return x;
}

}  // namespace quorvex::services::edgar::detail
