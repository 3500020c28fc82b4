// Fuzz target: the double-brace template engine (dealwire::tmpl): parse, compile and render
// with a small fixed set of variables. Input: one byte of settings (bit 0 trim_blocks, bit 1
// lstrip_blocks), then the template source.
//
// Holds for every source: a refusal is a TemplateError; a source without braces renders as
// itself (line breaks normalised, one final line break dropped); rendering is repeatable; the
// names a template reads are found without failing.
#include <string>

#include "dealwire/tmpl.hpp"
#include "fuzz_check.hpp"

using fuzzcheck::check;
namespace tmpl = dealwire::tmpl;

namespace {

const hobkit::Value& variables() {
  static const hobkit::Value vars = hobkit::Value::parse(R"({
    "name": "MNQ", "n": 3, "r": 2.5, "neg": -1, "flag": true, "off": false, "none": null,
    "items": [1, "a", 2.5, null, [true]],
    "m": {"k": "v", "inner": {"x": 1}, "list": []},
    "empty": ""
  })");
  return vars;
}

// What a template without tags renders as: its line breaks made "\n" and one final line
// break dropped.
std::string asPlainText(std::string_view source) {
  std::string out;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\r') {
      out += source[i];
    } else {
      out += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const tmpl::Settings settings{.trim_blocks = (data[0] & 1) != 0, .lstrip_blocks = (data[0] & 2) != 0};
  const std::string_view source = fuzzcheck::text(data + 1, size - 1);
  tmpl::Template t;
  try {
    t = tmpl::Environment(settings).compile(source);
  } catch (const tmpl::TemplateError& e) {
    check(e.line() >= 0 && e.column() >= 0, "an error with a negative position");
    return 0;
  }
  (void)tmpl::undeclared_variables(t.ast());
  std::string out;
  try {
    out = t.render(variables());
  } catch (const tmpl::TemplateError&) {
    return 0;
  }
  if (source.find_first_of("{}") == std::string_view::npos) check(out == asPlainText(source), "plain text was changed");
  check(t.render(variables()) == out, "a second rendering differs");
  return 0;
}
