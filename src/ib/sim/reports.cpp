// Report documents: the fundamental data reports of a stock (snapshot, financial summary,
// ownership, statements, estimates, calendar and ratios), derived from its price and seed.
#include "ib/sim/market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ib/broker_client.hpp"
#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

namespace {

// Works in one pass over the source, so the ampersands it writes are not escaped again: R&D
// becomes R&amp;D. Text from a driver goes through here before it enters a report body.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

// Checks the type, then the security, derives the shares and earnings the reports share, builds
// one body by type and wraps it in a root element. Both refusals throw BrokerError with code 430,
// which reqFundamentalDataAsync lets through to its caller.
std::string Market::fundamental(const Contract& c, const std::string& reportType) const {
  static const std::vector<std::string> kTypes = {"ReportsFinSummary",    "ReportsOwnership",
                                                  "ReportSnapshot",       "ReportsFinStatements",
                                                  "RESC",                 "CalendarReport",
                                                  "ReportRatios"};
  // The match is exact, case included. Later code relies on it: the final else takes ReportRatios
  // for granted, and the type is written unescaped as an element name.
  if (std::find(kTypes.begin(), kTypes.end(), reportType) == kTypes.end())
    throw BrokerError(fmt::format("Invalid report type: {}", reportType), 430);
  const Driver* d = driver(c.symbol);
  // The null test must come before the secType test, which dereferences the driver.
  if (!c.isStock() || !d || d->secType != "STK")
    throw BrokerError(
        "We are sorry, but fundamentals data for the security specified is not available.", 430);
  // Depends on the seed and symbol alone, so the share count agrees between report types and
  // between calls.
  const std::uint64_t h = mix(seed_, textHash(d->symbol), kFund);
  const double price = driverPrice(*d);
  // Rounded down to whole millions: a draw of 0.12345 gives 2,851,750,000, kept as 2,851,000,000.
  const double shares = std::floor((1e9 + uniform(h) * 15e9) / 1e6) * 1e6;
  // Hashing h again gives a draw separate from the one for shares. At price 100 and a draw of 0.5
  // the divisor is 27.5, so earnings are 3.64; ratios computed from that rounded figure show
  // 27.47.
  const double eps = std::round(price / (15.0 + 25.0 * uniform(splitmix(h))) * 100.0) / 100.0;
  const Day t = today();
  const std::string name = xmlEscape(d->longName);
  std::string body;
  if (reportType == "ReportSnapshot") {
    // Market capitalization is in millions, while SharesOut is a plain count. The high and low are
    // fixed multiples of refPrice, not of the current price.
    body = fmt::format(
        "<CoIDs><CoID Type=\"CompanyName\">{}</CoID></CoIDs>"
        "<Issues><Issue ID=\"1\" Type=\"C\" Desc=\"Common Stock\"><IssueID Type=\"Ticker\">{}</IssueID>"
        "<Exchange Code=\"{}\">{}</Exchange></Issue></Issues>"
        "<peerInfo><IndustryInfo><Industry type=\"TRBC\">{}</Industry></IndustryInfo></peerInfo>"
        "<Ratios PriceCurrency=\"USD\" ReportingCurrency=\"USD\">"
        "<Group ID=\"Price and Volume\"><Ratio FieldName=\"NPRICE\" Type=\"N\">{:.2f}</Ratio>"
        "<Ratio FieldName=\"NHIG\" Type=\"N\">{:.2f}</Ratio><Ratio FieldName=\"NLOW\" Type=\"N\">{:.2f}</Ratio></Group>"
        "<Group ID=\"Income Statement\"><Ratio FieldName=\"TTMEPSXCLX\" Type=\"N\">{:.2f}</Ratio></Group>"
        "<Group ID=\"Valuation\"><Ratio FieldName=\"PEEXCLXOR\" Type=\"N\">{:.2f}</Ratio>"
        "<Ratio FieldName=\"MKTCAP\" Type=\"N\">{:.1f}</Ratio></Group></Ratios>"
        "<SharesOut Date=\"{}\">{:.0f}</SharesOut>",
        name, xmlEscape(d->symbol), xmlEscape(d->exchange), xmlEscape(d->exchange),
        xmlEscape(d->industry), price, d->refPrice * 1.2, d->refPrice * 0.7, eps, price / eps,
        price * shares / 1e6, t.text(), shares);
  } else if (reportType == "ReportsFinSummary") {
    body = "<EPSs>";
    for (int i = 0; i < 4; ++i) {
      // Newest first: 3, 6, 9 and 12 months before today.
      Day qd = addMonths(t, -3 * (i + 1));
      // Each step back loses 3% of a quarter's share: earnings of 4.00 give 1.00, 0.97, 0.94 and
      // 0.91, which add up to 3.82, not 4.00.
      body += fmt::format("<EPS asofDate=\"{}\" reportType=\"A\" period=\"3M\">{:.2f}</EPS>",
                          qd.text(), eps / 4.0 * (1.0 - 0.03 * i));
    }
    body += "</EPSs><TotalRevenues>";
    for (int i = 0; i < 4; ++i) {
      Day qd = addMonths(t, -3 * (i + 1));
      // The newest quarter is 1.5 times annual net income, a quarter of the 6.0 used in the annual
      // statement; older ones shrink by 2% steps.
      body += fmt::format(
          "<TotalRevenue asofDate=\"{}\" reportType=\"A\" period=\"3M\">{:.0f}</TotalRevenue>",
          qd.text(), shares * eps * 1.5 * (1.0 - 0.02 * i));
    }
    body += "</TotalRevenues>";
  } else if (reportType == "ReportsOwnership") {
    body = fmt::format("<Owner ownerId=\"1\"><name>Institutional holders</name><quantity>{:.0f}</quantity></Owner>"
                       "<Owner ownerId=\"2\"><name>Insiders</name><quantity>{:.0f}</quantity></Owner>",
                       shares * 0.6, shares * 0.01);
  } else if (reportType == "ReportsFinStatements") {
    // Net income is shares times earnings per share, one sixth of revenue.
    body = fmt::format(
        "<FinancialStatements><AnnualPeriods><FiscalPeriod Type=\"Annual\" EndDate=\"{}\">"
        "<Statement Type=\"INC\"><lineItem coaCode=\"RTLR\">{:.0f}</lineItem>"
        "<lineItem coaCode=\"NINC\">{:.0f}</lineItem></Statement></FiscalPeriod></AnnualPeriods>"
        "</FinancialStatements>",
        addMonths(t, -3).text(), shares * eps * 6.0, shares * eps);
  } else if (reportType == "RESC") {
    // The estimate sits 8% above current earnings: 4.00 gives 4.32.
    body = fmt::format("<ConsEstimates><FYEstimates><FYEstimate type=\"EPS\"><ConsEstimate type=\"Mean\">"
                       "<ConsValue dateType=\"CURR\">{:.2f}</ConsValue></ConsEstimate></FYEstimate>"
                       "</FYEstimates></ConsEstimates>",
                       eps * 1.08);
  } else if (reportType == "CalendarReport") {
    // The remainder is 0 to 59, so the serial lands 20 to 79 past today's. The offset is fixed per
    // seed and symbol, so the date moves along with today.
    body = fmt::format("<EarningsCalendar><Earnings><Date>{}</Date></Earnings></EarningsCalendar>",
                       Day::fromSerial(t.serial() + 20 + static_cast<int>(h % 60)).text());
  } else {
    body = fmt::format("<Ratios><Group ID=\"Valuation\"><Ratio FieldName=\"PEEXCLXOR\">{:.2f}</Ratio></Group></Ratios>",
                       price / eps);
  }
  // Argument 0 fills both the opening and closing tag, so they cannot differ. The body goes in as
  // an argument, so braces in it are not read as format fields.
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0} Major=\"1\" Minor=\"0\">{1}</{0}>\n",
                     reportType, body);
}

}  // namespace ib::sim
