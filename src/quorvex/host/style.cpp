#include "quorvex/host/style.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/text.hpp"

namespace quorvex::host {

namespace {

// The SGR code of a colour word for the foreground (`background` adds 10, the background's
// code), "" for a word that names no colour: the terminal's named colours ("ansiblue",
// "ansibrightred", "red", ...) and "#rrggbb" or "#rgb" as a 24-bit colour.
std::string colourCode(std::string_view word, bool background) {
  static const std::pair<std::string_view, int> named[] = {
      {"default", 39},     {"black", 30},         {"red", 31},         {"green", 32},
      {"yellow", 33},      {"blue", 34},          {"magenta", 35},     {"cyan", 36},
      {"gray", 37},        {"grey", 37},          {"white", 97},       {"brightblack", 90},
      {"brightred", 91},   {"brightgreen", 92},   {"brightyellow", 93}, {"brightblue", 94},
      {"brightmagenta", 95}, {"brightcyan", 96},
  };
  const int shift = background ? 10 : 0;
  if (word.starts_with('#')) {
    std::string hex(word.substr(1));
    if (hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
    const unsigned long rgb = std::stoul(hex, nullptr, 16);
    return fmt::format("{};2;{};{};{}", 38 + shift, (rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  }
  if (word.starts_with("ansi")) word.remove_prefix(4);
  for (const auto& [name, code] : named)
    if (word == name) return std::to_string(code + shift);
  return "";
}

// The SGR code of one style word, "" for a word that names nothing.
std::string wordCode(std::string_view word) {
  static const std::pair<std::string_view, int> attributes[] = {
      {"bold", 1}, {"italic", 3}, {"underline", 4}, {"blink", 5}, {"reverse", 7}, {"hidden", 8},
  };
  if (word.starts_with("bg:")) return colourCode(word.substr(3), true);
  if (word.starts_with("fg:")) return colourCode(word.substr(3), false);
  for (const auto& [name, sgr] : attributes)
    if (word == name) return std::to_string(sgr);
  return colourCode(word, false);
}

// The words of a style, split at blanks and tabs.
std::vector<std::string_view> styleWords(std::string_view rest) {
  std::vector<std::string_view> out;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    out.push_back(word);
  }
  return out;
}

}  // namespace

std::string styleCodes(const std::string& style) {
  std::vector<std::string> codes;
  const std::string lowered = hobkit::text::lower(style);
  for (std::string_view word : styleWords(lowered))
    if (std::string code = wordCode(word); !code.empty()) codes.push_back(std::move(code));
  return fmt::format("{}", fmt::join(codes, ";"));
}

std::vector<std::string> unknownStyleWords(const std::string& style) {
  std::vector<std::string> out;
  for (std::string_view word : styleWords(style))
    if (wordCode(hobkit::text::lower(word)).empty()) out.emplace_back(word);
  return out;
}

}  // namespace quorvex::host
