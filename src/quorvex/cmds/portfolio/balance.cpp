// Command: balance
//
// Category: Portfolio
//
// The account summary as the host holds it, logged as one line: whole, or only the tags that
// begin with one of the words given (case ignored; "balance avail" shows AvailableFunds and
// every other tag beginning so). What is logged is returned: the whole summary, or the tags
// selected. A word that begins no tag fails the line, naming it and the tags there are.
#include "quorvex/cmds/portfolio/balance.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::portfolio {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

std::vector<DArg> IOpBalance::argmap() { return {DArg("*fields", &IOpBalance::fields)}; }

boost::asio::awaitable<Value> IOpBalance::run() {
  const Value summary = state->summary;
  if (fields.empty()) {
    log::info("{}", pytext::str(summary));
    co_return summary;
  }
  if (!summary.is_object())
    throw std::invalid_argument("the account summary is not known yet as a mapping of tags, so no tag can be selected");

  std::vector<std::string> prefixes;
  for (const auto& f : fields) prefixes.push_back(host::upper(f));
  // A tag selected by several words is held once, at its place in summary order.
  Value send = Value::object();
  std::vector<bool> selects(prefixes.size(), false);
  for (const auto& [tag, value] : summary.items()) {
    const std::string folded = host::upper(tag);
    for (std::size_t i = 0; i < prefixes.size(); ++i)
      if (folded.starts_with(prefixes[i])) {
        send[tag] = value;
        selects[i] = true;
      }
  }
  // A word that begins no tag names nothing: the line fails naming it and the tags there are,
  // rather than answering fewer tags (or none) as if they were all that was asked.
  std::vector<std::string> none;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!selects[i]) none.push_back("'" + fields[i] + "'");
  if (!none.empty()) {
    std::vector<std::string> tags;
    for (const auto& item : summary.items()) tags.push_back(item.key());
    const std::string there = tags.empty() ? std::string("none yet") : fmt::format("{}", fmt::join(tags, ", "));
    throw Failure(fmt::format("[balance] {} begin{} no tag of the account summary; the tags: {}",
                              fmt::join(none, ", "), none.size() == 1 ? "s" : "", there));
  }
  log::info("{}", pytext::str(send));
  co_return send;
}

namespace balance {
void load() { command<IOpBalance>({"balance"}, "Display account balance summary with available funds and buying power."); }
}  // namespace balance

}  // namespace quorvex::cmds::portfolio
