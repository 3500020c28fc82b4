// Placeholder until the company-facts reader lands.
#include "quorvex/edgar.hpp"

namespace quorvex::edgar {
std::shared_ptr<const FactsData> parseCompanyFacts(std::string_view, std::string_view) {
  throw BadDocument("company-facts reader not built");
}
}  // namespace quorvex::edgar
