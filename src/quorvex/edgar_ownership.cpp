// Ownership reports (Forms 3, 4 and 5) read from their XML document.
#include "quorvex/edgar.hpp"

namespace quorvex::edgar {

std::string ReportingOwner::position() const { return officerTitle; }
bool OwnershipReport::isForm4() const { return documentType == "4" || documentType == "4/A"; }
hobkit::frame::Frame OwnershipReport::transactions() const {
  return hobkit::frame::Frame(std::vector<std::string>(kTransactionColumns.begin(), kTransactionColumns.end()));
}
OwnershipReport parseOwnership(std::string_view) { throw BadDocument("ownership reader not built yet"); }

}  // namespace quorvex::edgar
