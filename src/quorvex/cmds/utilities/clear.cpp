// clear: tidies the live state in one of six modes, chosen by the first word:
//
//   highlow          the high and low of every spread quote become unknown again
//   pnl              the account-status entries whose name holds "pnl" (any case) go
//   noquote          option, futures-option and spread quotes missing a bid or an ask go
//   opt, options     every option, futures-option and spread quote goes
//   exp, expired     options that expired, and spreads with a leg that did, go
//   unused           single options that no spread on the list uses go
//
// The removing modes never remove a quote themselves: they collect the rows (":N", numbered as
// the displayed quote list numbers them) or contract ids and run `rm` once with all of them.
// Any other first word does nothing and fails the line with one error line naming the modes;
// "opt" with an extra word warns and fails the line. Nothing to remove is no failure.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;

namespace {

std::string lowerWord(const std::string& s) { return host::lower(s); }

bool isOptionRow(const ib::Contract& c) { return c.isOption() || c.isFuturesOption(); }

}  // namespace

class IOpClearDetails : public IOp {
 public:
  std::string what;
  std::string extra;

  std::vector<DArg> argmap() override {
    return {DArg("what", &IOpClearDetails::what).convert(lowerWord),
            DArg("extra", &IOpClearDetails::extra).convert(lowerWord).defaultValue("")};
  }

  // A word that names no mode, and an extra word after opt, fail the line and nothing is done.
  void checkWords() override {
    if (what == "opt" || what == "options") {
      if (!extra.empty())
        throw Failure(fmt::format("[{}] takes no extra word ('{}'): for expired options use: clear exp {}", what,
                                  extra, extra),
                      nullptr, log::Level::warning);
    } else if (what != "highlow" && what != "pnl" && what != "noquote" && what != "exp" && what != "expired" &&
               what != "unused") {
      throw Failure(fmt::format("[clear] '{}' is no mode: use highlow, pnl, noquote, opt (options), exp (expired) "
                                "[today|tomorrow] or unused",
                                what));
    }
  }

  boost::asio::awaitable<Value> run() override {
    if (what == "highlow") {
      clearHighLow();
    } else if (what == "pnl") {
      clearPnl();
    } else if (what == "noquote") {
      log::info("Clearing quotes without bids...");
      std::vector<std::string> removals;
      const auto& rows = state->quotesPositional();
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].record) continue;
        const host::ITicker& q = *rows[i].record;
        if ((isOptionRow(q.contract()) || q.contract().isBag()) && (std::isnan(q.bid()) || std::isnan(q.ask())))
          removals.push_back(fmt::format(":{}", i));
      }
      co_await removeRows(removals);
    } else if (what == "opt" || what == "options") {
      log::info("Removing ALL option quotes...");
      std::vector<std::string> removals;
      const auto& rows = state->quotesPositional();
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].record && (isOptionRow(rows[i].record->contract()) || rows[i].record->contract().isBag()))
          removals.push_back(fmt::format(":{}", i));
      co_await removeRows(removals);
    } else if (what == "exp" || what == "expired") {
      co_await removeExpired();
    } else if (what == "unused") {
      co_await removeUnused();
    }
    co_return nullptr;
  }

 private:
  void clearHighLow() {
    log::info("Clearing all High/Low values for spreads...");
    for (const auto& row : state->quotesPositional()) {
      if (!row.record || !row.record->contract().isBag()) continue;
      row.record->ticker->high = ib::NaN;
      row.record->ticker->low = ib::NaN;
    }
  }

  void clearPnl() {
    log::info("Clearing PnL account status fields...");
    Value& status = state->accountStatus;
    if (!status.is_object()) return;
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys)
      if (lowerWord(key).find("pnl") != std::string::npos) status.erase(key);
  }

  // The first day that does not count as expired, as YYYYMMDD: today in US/Eastern, a day on
  // once the day's trading is over (16:00) or when asked with "today", and a day further with
  // "tomorrow".
  std::string cutoffDate() const {
    const auto now = state->clock.easternNow();
    const auto day = date::floor<date::days>(now);
    int boost = (now - day >= std::chrono::hours(16) || extra == "today") ? 1 : 0;
    if (extra == "tomorrow") ++boost;
    return host::Clock::ymdText(date::year_month_day{day + date::days(boost)});
  }

  boost::asio::awaitable<void> removeExpired() {
    const std::string today = cutoffDate();
    std::vector<std::string> removals;
    log::info("Removing EXPIRED option quotes OLDER than {}...", today);
    // A copy: the list may grow while a spread's legs are qualified; the rows counted are the
    // ones seen here.
    const std::vector<host::QuoteRow> rows = state->quotesPositional();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].record) continue;
      const ib::Contract contract = rows[i].record->contract();
      if (isOptionRow(contract)) {
        if (contract.lastTradeDateOrContractMonth < today) removals.push_back(fmt::format(":{}", i));
      } else if (contract.isBag()) {
        std::vector<ib::Contract> legs;
        for (const auto& leg : contract.comboLegs) legs.push_back(ib::ContractById(leg.conId));
        const auto qualified = co_await state->qualify(std::move(legs));
        const bool expired = std::any_of(qualified.begin(), qualified.end(), [&](const auto& q) {
          return q && !q->lastTradeDateOrContractMonth.empty() && q->lastTradeDateOrContractMonth < today;
        });
        if (expired) removals.push_back(fmt::format(":{}", i));
      }
    }
    co_await removeRows(removals);
  }

  boost::asio::awaitable<void> removeUnused() {
    log::info("[{}] Removing option quotes not used by spreads...", what);
    std::set<std::int64_t> allSingleLegIds, allBagLegIds;
    for (const auto& row : state->quotesPositional()) {
      if (!row.record) continue;
      const ib::Contract& c = row.record->contract();
      if (isOptionRow(c))
        allSingleLegIds.insert(c.conId);
      else if (c.isBag())
        for (const auto& leg : c.comboLegs) allBagLegIds.insert(leg.conId);
    }
    std::vector<std::int64_t> setremove;
    std::set_difference(allSingleLegIds.begin(), allSingleLegIds.end(), allBagLegIds.begin(), allBagLegIds.end(),
                        std::back_inserter(setremove));
    if (setremove.empty()) co_return;
    const std::string text = fmt::format("{}", fmt::join(setremove, " "));
    log::info("Found single contracts not used by spreads: {}", text);
    co_await runoplive("rm", text);
  }

  // Runs `rm` once with every reference, or says there is nothing to remove.
  boost::asio::awaitable<void> removeRows(const std::vector<std::string>& removals) {
    if (removals.empty()) {
      log::info("No quotes found to remove!");
      co_return;
    }
    const std::string text = fmt::format("{}", fmt::join(removals, " "));
    log::info("Found for removal: {}", text);
    co_await runoplive("rm", text);
  }
};

namespace clear {
void load() {
  command<IOpClearDetails>({"clear"}, R"(Clear toolbar or account status details.

  clear highlow          forget the high and low of every spread quote
  clear pnl              drop the profit-and-loss fields of the account status
  clear noquote          remove option and spread quotes without a bid or an ask
  clear opt              remove every option and spread quote (also: options)
  clear exp [today|tomorrow]
                         remove options that expired, and spreads with a leg that did (also:
                         expired); from 16:00 US/Eastern, or with "today", today's count as
                         expired too, and "tomorrow" moves the cut-off one day further
  clear unused           remove single options that no spread on the list uses)");
}
}  // namespace clear

}  // namespace quorvex::cmds::utilities
