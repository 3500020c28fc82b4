// A filing's index page: the exhibits its document tables list.
#include "quorvex/edgar.hpp"

namespace quorvex::edgar {

std::vector<Exhibit> parseFilingIndex(std::string_view) { throw BadDocument("filing index reader not built yet"); }

}  // namespace quorvex::edgar
