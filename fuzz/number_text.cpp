// Fuzz target: number words read as Python reads them (hobkit::dispatch::detail::parseInteger,
// parseReal, parseBool) and number text written as Python writes it (hobkit::pytext: format,
// repr, round). Input: a format, a line break, then the word; without a line break
// the whole input is the word and the format is empty.
//
// Holds for every word and format: refusals are ArgError (words) or std::invalid_argument (formats);
// a whole number reads back from its decimal text and reads as the real of the same value; a
// real reads back from its repr bit for bit; an empty format formats as str() does; round() of a
// whole number to zero or more digits keeps it.
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/pytext.hpp"

using fuzzcheck::check;
namespace detail = hobkit::dispatch::detail;
namespace pytext = hobkit::pytext;
using hobkit::dispatch::ArgError;

namespace {

bool sameReal(double a, double b) {
  return std::isnan(a) ? std::isnan(b) : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Formats with the format; a format the value refuses is fine, any other failure is not.
template <typename T>
void formatWith(const T& value, std::string_view form) {
  try {
    (void)pytext::format(value, form);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [head, tail] = fuzzcheck::cut(fuzzcheck::text(data, size), '\n');
  const bool hasForm = head.size() < size;
  const std::string_view form = hasForm ? head : std::string_view{};
  const std::string_view word = hasForm ? tail : head;

  try {
    (void)detail::parseBool(word);
  } catch (const ArgError&) {
  }

  try {
    const long long n = detail::parseInteger(word);
    check(detail::parseInteger(std::to_string(n)) == n, "a whole number does not read back from its text");
    // (equal, not the same bits: "-0" is the whole number 0 but the real -0.0)
    check(detail::parseReal(word) == static_cast<double>(n), "a whole word reads as another real");
    check(pytext::format(n, "") == std::to_string(n), "an empty format changed a whole number");
    check(pytext::round(static_cast<double>(n), 0) == static_cast<double>(n), "round() moved a whole number");
    formatWith(n, form);
    formatWith(hobkit::Value(n), form);
  } catch (const ArgError&) {
  }

  try {
    const double x = detail::parseReal(word);
    const std::string text = pytext::repr(x);
    check(sameReal(detail::parseReal(text), x), "a real does not read back from its repr");
    check(pytext::format(x, "") == text, "an empty format does not give the repr");
    check(pytext::str(hobkit::Value(x)) == text, "str() and repr() of a real differ");
    const int digits = static_cast<int>(size % 41) - 20;
    const double r = pytext::round(x, digits);
    check(std::isfinite(x) || sameReal(r, x), "round() changed a value that is not finite");
    (void)pytext::round(x);
    formatWith(x, form);
  } catch (const ArgError&) {
  }

  formatWith(word, form);
  return 0;
}
