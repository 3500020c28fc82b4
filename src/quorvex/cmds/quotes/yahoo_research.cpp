/*
 * Small stateless helpers that turn typed symbols, the environment's proxy setting, table cells
 * and the host clock into the forms the Yahoo commands work with.
 */
#include "quorvex/cmds/quotes/yahoo_research.hpp"

#include <stdexcept>

#include <date/date.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/settings.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/services/yahoo.hpp"

namespace quorvex::cmds::quotes::yahoo_research {

std::string workingSymbol(std::string_view typed) {
  return std::string(hobkit::pytext::strip(host::upper(typed)));
}

void applyProxyFromEnv() {
  const std::string v = hobkit::settings::text("HTTPS_PROXY");
  // Leaving here keeps an earlier proxy in force, so emptying the variable later does not clear
  // it.
  if (v.empty()) return;
  services::yahoo::setProxy({{"https", v}, {"http", v}});
}

double toFloat(const hobkit::Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    try {
      return hobkit::dispatch::detail::parseReal(hobkit::pytext::strip(v.get_ref<const std::string&>()));
    } catch (const std::exception&) {
      // Whatever the parser threw, callers see one exception type; the message quotes the text
      // unstripped, so " x " is reported as ' x '.
      throw std::invalid_argument("could not convert string to float: '" + v.get<std::string>() + "'");
    }
  }
  throw std::invalid_argument(std::string("float() argument must be a number, not ") + v.type_name());
}

std::string asOf(const host::Clock& clock) { return date::format("%F", clock.localToday()); }

}  // namespace quorvex::cmds::quotes::yahoo_research
