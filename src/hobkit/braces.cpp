#include "hobkit/braces.hpp"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace hobkit::braces {
namespace {

// A brace group found in a word: the positions of its braces and of the commas at its level.
struct Group {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<std::size_t> commas;
};

// Position of the brace that closes the one at `open`, or npos.
std::size_t matchingClose(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// The first brace group (in text order) that has a comma at its own level. A brace pair
// without such a comma is text, but groups inside it still count ("{x{a,b}}").
std::optional<Group> firstGroup(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    std::size_t close = matchingClose(s, i);
    if (close == std::string_view::npos) continue;
    Group g{i, close, {}};
    int depth = 0;
    for (std::size_t j = i + 1; j < close; ++j) {
      if (s[j] == '{') ++depth;
      else if (s[j] == '}') --depth;
      else if (s[j] == ',' && depth == 0) g.commas.push_back(j);
    }
    if (!g.commas.empty()) return g;
  }
  return std::nullopt;
}

std::vector<std::string_view> alternatives(std::string_view s, const Group& g) {
  std::vector<std::string_view> out;
  std::size_t start = g.open + 1;
  for (std::size_t c : g.commas) {
    out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
  out.push_back(s.substr(start, g.close - start));
  return out;
}

[[noreturn]] void tooLarge(std::string_view word) {
  throw std::length_error(fmt::format("brace expansion of '{}' gives more than {} alternatives",
                                      word, kMaxAlternatives));
}

// Number of alternatives `s` expands to, capped just above the limit.
std::size_t countOf(std::string_view s) {
  auto g = firstGroup(s);
  if (!g) return 1;
  std::size_t inner = 0;
  for (std::string_view alt : alternatives(s, *g)) {
    inner += countOf(alt);
    if (inner > kMaxAlternatives) return kMaxAlternatives + 1;
  }
  std::size_t tail = countOf(s.substr(g->close + 1));
  if (tail > kMaxAlternatives || inner * tail > kMaxAlternatives) return kMaxAlternatives + 1;
  return inner * tail;
}

void expandInto(std::string_view s, std::vector<std::string>& out) {
  auto g = firstGroup(s);
  if (!g) {
    out.emplace_back(s);
    return;
  }
  // The prefix holds no group (the first one was taken), so it is copied as it stands.
  std::string_view prefix = s.substr(0, g->open);
  std::vector<std::string> tails;
  expandInto(s.substr(g->close + 1), tails);
  for (std::string_view alt : alternatives(s, *g)) {
    std::vector<std::string> middles;
    expandInto(alt, middles);
    for (const auto& m : middles)
      for (const auto& t : tails) {
        std::string text;
        text.reserve(prefix.size() + m.size() + t.size());
        text.append(prefix).append(m).append(t);
        out.push_back(std::move(text));
      }
  }
}

}  // namespace

std::vector<std::string> expand_string_curly_braces(std::string_view word) {
  if (countOf(word) > kMaxAlternatives) tooLarge(word);
  std::vector<std::string> out;
  expandInto(word, out);
  return out;
}

}  // namespace hobkit::braces
