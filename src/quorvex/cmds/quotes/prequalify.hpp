#pragma once
// prequalify: qualifies ahead of time the puts and calls of every listed strike of the
// expirations that fall between today and a number of days ahead, so that the host's
// qualification cache holds them on their expiration day (when the broker refuses to qualify a
// futures option). The class is declared here so that tests can stand in for the qualification.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <date/date.h>

#include "ib/records.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::quotes {

class IOpPreQualify : public IOp {
 public:
  std::string symbol;
  int days = 15;
  bool overwrite = false;
  bool verbose = false;
  std::string tradingClass;

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;

 protected:
  // Qualifies one expiration's contracts in one call to the host (`overwrite`: again those the
  // host holds already); one entry per contract, absent where the broker found none. The broker
  // logs nothing for those: run() reports them in one line for the expiration.
  virtual boost::asio::awaitable<std::vector<std::optional<ib::Contract>>> qualifyAll(
      std::vector<ib::Contract> contracts, bool overwrite);
};

// The calendar date of a date text: eight digits "YYYYMMDD", or an ISO date with an optional
// time of day ("2025-06-20", "2025-06-20T16:00:00"). Absent for anything else, and for a date
// that does not exist.
std::optional<date::year_month_day> readDateText(std::string_view text);

namespace prequalify {
void load();
}

}  // namespace quorvex::cmds::quotes
