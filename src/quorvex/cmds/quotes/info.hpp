#pragma once
// info: everything the host knows about a contract and its live quote. What is declared here is
// the report's pure work, reachable from tests.
#include <string>
#include <string_view>
#include <vector>

#include "ib/records.hpp"

namespace quorvex::cmds::quotes::info {

// The broker ticker as a record text, field by field in declaration order:
// "Ticker(contract=Contract(...), time='2024-04-10T14:30:00Z', created=None, bid=101.5, ...)".
// Reals in their shortest text (NaN as nan), texts quoted, an absent value (an empty optional,
// a ticker never updated) as None.
std::string tickerText(const ib::BrokerTicker& ticker);

// The dump without its absent fields: `text` cut at every comma, the cuts that hold "=None"
// dropped, the rest joined again with ",".
std::string withoutAbsent(std::string_view text);

// The six cut points that split `values` (in any order) into seven runs of equal rank,
// interpolating between neighbours (the inclusive method), ascending. Throws
// std::invalid_argument for fewer than two values.
std::vector<double> septiles(std::vector<double> values);

}  // namespace quorvex::cmds::quotes::info
