/*
 * Stands in for a broker connection in memory. A test fills the catalogue, hands the object to the
 * code under test and then reads back the recorded requests. Qualification resolves contracts
 * against the catalogue after a trip through the io_context, so that context has to be run for an
 * answer to arrive. Market data requests create tickers that stay shared between the caller, the
 * broker's list and later lookups, so a price written to one is seen through the others. The
 * remaining requests give fixed or empty answers, and a test can derive from the class to override
 * those it needs.
 */
#pragma once
// A scripted broker for the host-state tests: a fixed catalogue of contracts that it qualifies
// by exact description, tickers it hands out on request, and counters of what was asked.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ib/broker_client.hpp"

namespace hosttest {

class FakeBroker : public ib::BrokerClient {
 public:
  // Keeps a reference only, so the io_context must outlive the broker.
  explicit FakeBroker(boost::asio::io_context& ioc) : ioc_(ioc) {}

  // Known contracts; qualification matches the fields a request sets.
  std::vector<ib::Contract> catalogue;
  // Every batch handed to qualifyContractsAsync.
  std::vector<std::vector<ib::Contract>> qualifyCalls;
  std::vector<ib::Contract> mktDataRequests;
  std::vector<ib::Contract> cancelled;
  // Read when the pending answer resumes, not when the call starts, so setting it in between still
  // makes that call fail.
  bool failQualify = false;

  boost::asio::any_io_executor get_executor() const override { return ioc_.get_executor(); }
  // Fixed: disconnect() does not change it.
  bool isConnected() const override { return true; }
  boost::asio::awaitable<void> connectAsync(int) override { co_return; }
  std::string disconnect() override { return "Disconnected"; }
  int clientId() const override { return 7; }
  std::vector<std::string> managedAccounts() const override { return {"TEST1"}; }

  static bool matches(const ib::Contract& want, const ib::Contract& have) {
    // A contract id decides alone; the other fields are then ignored, even if they disagree.
    if (want.conId != 0) return want.conId == have.conId;
    // An empty wanted text matches anything, but a wanted text never matches an empty one in the
    // catalogue.
    auto same = [](const std::string& w, const std::string& h) { return w.empty() || w == h; };
    return want.secType == have.secType && want.symbol == have.symbol &&
           same(want.lastTradeDateOrContractMonth, have.lastTradeDateOrContractMonth) &&
           (want.strike == 0 || want.strike == have.strike) && same(want.right, have.right) &&
           same(want.tradingClass, have.tradingClass) && same(want.localSymbol, have.localSymbol);
  }

  boost::asio::awaitable<std::vector<ib::Contract>> qualifyContractsAsync(
      std::vector<ib::Contract> contracts) override {
    // Recorded before the suspension and the throw, so failed calls are counted too.
    qualifyCalls.push_back(contracts);
    // Answer later, like a broker would.
    co_await boost::asio::post(ioc_, boost::asio::use_awaitable);
    if (failQualify) throw ib::NotConnectedError();
    std::vector<ib::Contract> out;
    for (const auto& want : contracts) {
      const ib::Contract* found = nullptr;
      int n = 0;
      // Runs through the whole catalogue rather than stopping at the first hit, because a second
      // match makes the request ambiguous.
      for (const auto& have : catalogue)
        if (matches(want, have)) {
          found = &have;
          ++n;
        }
      // One result per request, in the same order. An option request without a strike that fits
      // both a 500 and a 510 call has n == 2 and comes back as it was sent, just as with n == 0.
      out.push_back(n == 1 ? *found : want);
    }
    co_return out;
  }
  boost::asio::awaitable<std::vector<ib::ContractDetails>> reqContractDetailsAsync(ib::Contract) override {
    co_return std::vector<ib::ContractDetails>{};
  }
  boost::asio::awaitable<std::vector<ib::OptionChain>> reqSecDefOptParamsAsync(std::string, std::string,
                                                                              std::string, std::int64_t) override {
    co_return std::vector<ib::OptionChain>{};
  }

  ib::TickerPtr reqMktData(const ib::Contract& c, const std::string& = "", bool = false, bool = false) override {
    mktDataRequests.push_back(c);
    // A repeated request for the same contract adds another ticker; ticker() keeps finding the
    // first.
    auto t = std::make_shared<ib::BrokerTicker>();
    t->contract = c;
    tickers_.push_back(t);
    return t;
  }
  bool cancelMktData(const ib::Contract& c) override {
    // Only records the request: the ticker stays listed, and the answer is true even for a
    // contract never requested.
    cancelled.push_back(c);
    return true;
  }
  ib::TickerPtr ticker(const ib::Contract& c) const override {
    for (const auto& t : tickers_)
      if (t->contract == c) return t;
    return nullptr;
  }
  std::vector<ib::TickerPtr> tickers() const override { return tickers_; }
  ib::TickerPtr reqMktDepth(const ib::Contract& c, int, bool) override { return nullptr; }
  bool cancelMktDepth(const ib::Contract&, bool) override { return false; }
  boost::asio::awaitable<std::vector<ib::BarData>> reqHistoricalDataAsync(ib::Contract,
                                                                         ib::HistoricalRequest) override {
    co_return std::vector<ib::BarData>{};
  }
  boost::asio::awaitable<std::string> reqFundamentalDataAsync(ib::Contract, std::string) override {
    co_return std::string();
  }
  // Orders are neither kept nor filled, so callers get a null trade and trades() stays empty.
  ib::TradePtr sendOrder(const ib::Contract&, const ib::Order&) override { return nullptr; }
  ib::TradePtr cancelOrder(const ib::Order&) override { return nullptr; }
  std::vector<ib::TradePtr> openTrades() const override { return {}; }
  std::vector<ib::TradePtr> trades() const override { return {}; }
  std::vector<ib::PortfolioEntry> portfolio() const override { return {}; }
  std::vector<ib::Position> positions() const override { return {}; }
  std::vector<ib::AccountValue> accountValues() const override { return {}; }
  std::vector<ib::FillRecord> fills() const override { return {}; }
  boost::asio::awaitable<std::vector<ib::FillRecord>> reqExecutionsAsync() override {
    co_return std::vector<ib::FillRecord>{};
  }
  ib::PnlPtr reqPnLSingle(const std::string&, const std::string&, std::int64_t) override { return nullptr; }
  void cancelPnLSingle(const std::string&, const std::string&, std::int64_t) override {}

 private:
  boost::asio::io_context& ioc_;
  std::vector<ib::TickerPtr> tickers_;
};

// A catalogue contract: the broker's own record (id, local symbol) of a kind.
inline ib::Contract known(ib::Contract c, std::int64_t conId, std::string localSymbol = "") {
  // Works on its own copy. Without a local symbol the plain symbol is used, so AAPL with id 101
  // gets local symbol AAPL; options pass theirs explicitly.
  c.conId = conId;
  c.localSymbol = localSymbol.empty() ? c.symbol : std::move(localSymbol);
  return c;
}

}  // namespace hosttest
