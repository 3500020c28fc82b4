// 13F-HR holdings reports read from the complete submission, and two quarters compared.
#include "quorvex/edgar.hpp"
#include "quorvex/edgar_submission_detail.hpp"

namespace quorvex::edgar {

namespace detail {
std::vector<SubmissionDocument> splitSubmission(std::string_view) { return {}; }
}  // namespace detail

ThirteenF parseThirteenF(std::string_view) { throw BadDocument("13F reader not built yet"); }
HoldingsComparison compareHoldings(const ThirteenF&, std::shared_ptr<const ThirteenF> previous) {
  HoldingsComparison out;
  out.table = hobkit::frame::Frame(std::vector<std::string>(kComparisonColumns.begin(), kComparisonColumns.end()));
  out.previous = std::move(previous);
  return out;
}

}  // namespace quorvex::edgar
