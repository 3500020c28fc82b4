#pragma once
// What the Yahoo Finance research commands (earnings, flow-meter) share: the "source" text of
// their results, the working symbol, the proxy setting taken from HTTPS_PROXY, Python's float()
// of a cell, and the "as_of" date.
#include <string>
#include <string_view>

#include "hobkit/value.hpp"
#include "quorvex/host/clock.hpp"

namespace quorvex::cmds::quotes::yahoo_research {

// The "source" of every result of these commands.
inline constexpr std::string_view kSource = "yahoo_finance";

// The symbol as typed, upper-cased and then stripped of blanks at both ends ("" for blanks only).
std::string workingSymbol(std::string_view typed);

// When HTTPS_PROXY is set and not empty, sets the client's process-wide proxy to that address
// for "https" and "http"; otherwise leaves whatever was set before. Runs in the worker thread.
void applyProxyFromEnv();

// Python's float() of a cell: numbers as they are, booleans 1 and 0, texts read as number text
// ("1.5", " 2 ", "nan"). std::invalid_argument for null and anything else.
double toFloat(const hobkit::Value& v);

// Today on the machine's local clock, "%Y-%m-%d".
std::string asOf(const host::Clock& clock);

}  // namespace quorvex::cmds::quotes::yahoo_research
