// gclean: finds the option symbols of a quote group whose expiration has passed (by the date
// inside the compact option symbol, SPY240412C00500000) and has `gremove` take them out of
// that same group.
//
// An option counts as expired when its date is on or before the comparison date: yesterday
// before 16:15 US/Eastern, today from 16:15 on (options trade until the afternoon close of
// their expiration day).
//
// The line fails when there is no group of that name, when an expired entry could not be passed
// on to `gremove`, and when `gremove` failed.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

namespace log = hobkit::log;

namespace {

// Character (code point) boundaries of UTF-8 text.
std::vector<std::size_t> charStarts(const std::string& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  return out;
}

// "YYMMDD" (the year less 2000, without leading zeros) of the comparison date at `now`.
std::string expiryCutoff(const host::Clock& clock) {
  using namespace std::chrono;
  auto local = clock.easternNow();
  auto day = date::floor<date::days>(local);
  auto time = date::make_time(local - day);
  if (std::pair{time.hours().count(), time.minutes().count()} < std::pair{16L, 15L}) day -= date::days{1};
  date::year_month_day ymd{day};
  return fmt::format("{}{:02}{:02}", static_cast<int>(ymd.year()) - 2000, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Whether a group entry is an option symbol that expired by `cutoff`: its six characters
// ending nine before the end (the date of a compact option symbol), compared as text.
bool expiredBy(const std::string& entry, const std::string& cutoff) {
  auto starts = charStarts(entry);
  const std::size_t n = starts.size();
  if (n <= 10) return false;
  const std::size_t from = n >= 15 ? n - 15 : 0;
  const std::size_t to = n - 9;  // exclusive
  std::string slice = entry.substr(starts[from], (to < n ? starts[to] : entry.size()) - starts[from]);
  return slice <= cutoff;
}

}  // namespace

class IOpQuoteClean : public IOp {
 public:
  std::string group;

  std::vector<DArg> argmap() override { return {groupWord(&IOpQuoteClean::group)}; }

  boost::asio::awaitable<Value> run() override {
    Value value = storedGroup(*cache, group);
    if (!storedTruthy(value)) throw Failure(fmt::format("No quote group found for name: {}", group));

    std::vector<std::string> entries;
    if (host::isSet(value)) {
      for (const auto& m : *value.begin())
        if (m.is_string()) entries.push_back(m.get<std::string>());
    } else if (value.is_array()) {
      entries = listTexts(value);
    }
    // (a snapshot holds contracts, not option symbols: nothing in it is judged here)

    const std::string cutoff = expiryCutoff(state->clock);
    std::string text = inQuotes(group);
    std::size_t leftInPlace = 0;
    for (const auto& entry : entries) {
      if (!expiredBy(entry, cutoff)) continue;
      if (!quotable(entry)) {
        log::warning("[{}] Expired entry cannot be passed on as one word, left in place: {}", group, entry);
        ++leftInPlace;
        continue;
      }
      log::info("Removing expired quote: {}", entry);
      text += ' ';
      text += inQuotes(entry);
    }
    co_await runoplive("gremove", text);
    // The warnings above named the expired entries left in place; the failure counts them.
    if (leftInPlace > 0)
      throw Failure(fmt::format("[{}] {} expired entr{} left in place", group, leftInPlace, leftInPlace == 1 ? "y" : "ies"),
                    nullptr, log::Level::warning);
    co_return nullptr;
  }
};

namespace gclean {
void load() {
  command<IOpQuoteClean>({"gclean"}, R"(Remove expired/spread quotes from a group.

  gclean tech

Option symbols of the group whose expiration date has passed (by US/Eastern time; an option
expiring today counts from 16:15) are taken out of the group by gremove.)");
}
}  // namespace gclean

}  // namespace quorvex::cmds::quote_mgmt
