// Placeholder until the XBRL reader lands.
#include "quorvex/edgar.hpp"

namespace quorvex::edgar {
std::shared_ptr<const XbrlData> parseXbrl(const XbrlDocuments&) { throw BadDocument("XBRL reader not built"); }
}  // namespace quorvex::edgar
