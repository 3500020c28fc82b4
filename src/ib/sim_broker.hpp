#pragma once
// SimBroker: the broker client of the console when no live broker is attached, and of the
// tests. A deterministic market (seeded) of stocks, indices, futures and option chains with
// model greeks; quotes tick on the event loop; orders rest, fill and cancel; portfolio, fills
// with commissions, per-position profit, depth, history and report documents.
//
// Stocks and options (futures options too) are paid for in cash: a purchase takes its price times
// the multiplier out of cash, a sale brings it in. Futures are settled by margin: an opening fill
// costs only its commission, profit reaches cash as it is realized, and the initial margin (a
// fixed share of the notional, sim::Market::initialMargin) counts against the available funds.
// Net liquidation is cash, plus the market value of stocks and options, plus the futures'
// unrealized profit (with their opening fees, already paid from cash).
//
// An order is judged by the figures the account reports (accountValues), at the price it can fill
// at: what it takes from AvailableFunds once filled must fit in what the account's working orders
// leave of them (each holds what it takes, as judged for a new order, until it fills, is cancelled
// or is changed). That is the initial margin
// its opening part adds (sim::Market::initialMargin), with the margin its closing part frees
// counted in as if that part had filled first, and what the fill costs the net liquidation: the
// commission, and what a purchase pays above the mark (a sale gets below it); a resting order
// counts the mark as far past its price as the quote can stand when the market comes to it. So
// orders taken on a flat account never leave AvailableFunds below zero when they fill at their
// prices. An order
// that only reduces a position is never refused; stocks, options and futures are judged alike.
// whatIfOrder gives the same judgement without sending anything. An order past that is held with the status
// "Inactive" and the message "Insufficient buying power": it stays among the open trades, never
// fills, and can be cancelled, or changed to a size the account can pay for, which submits it
// again. A change of a working order past that size is refused as a broker refuses a change:
// an error for the order id, a line with the code (201) in its log, and the order working on
// at the terms it had.
//
// The market itself (catalogue, prices, option model, books, bars) lives in sim_market.hpp;
// this class keeps the subscriptions, the orders and the account and stays thin.
//
// Per-position daily profit counts from the start of the trading day: a position held when the
// day began gains position x (mark - the mark it ended the day before at) x multiplier, and what
// was traded today gains from its fill prices, less its commissions (so a position opened today
// shows its unrealized profit and what it realized today).
//
// Average costs include commissions the way a broker reports them: a long position's cost per
// unit is its price plus its share of the buying fees, a short position's (positive) cost is its
// price less its share of the selling fees. Realized profit is net of every fee, so over a round
// trip it equals the change in cash.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ib/broker_client.hpp"

namespace ib {

namespace sim {
class Market;
}

struct SimOptions {
  std::uint64_t seed = 1;
  NowFn now;  // empty: the system clock
  // Interval of the market's tick timer. The timer runs only while something needs it (a quote
  // or depth subscription, a resting order, a profit subscription) and autoTick is on.
  std::chrono::milliseconds tickInterval{500};
  // Off: the market moves only when step() is called (tests step it by hand).
  bool autoTick = true;
  int clientId = 0;
  std::string account = "SIM00001";
  double startingCash = 1'000'000.0;
  // Trading time that one market step stands for (sets how far prices move a step).
  double secondsPerStep = 5.0;
  // On: the account opens with a book of positions, each made by fills booked at construction
  // (listed by fills() and trades(), with commissions): a long stock partly sold again (so one
  // fill carries realized profit), a short stock, a long and a short call of one SPY expiration
  // (bought together as one spread order), a futures option and a future. The orders come from
  // client ids 0, 7 and `clientId`. Off: the account starts flat with its cash.
  bool startingBook = false;
};

class SimBroker : public BrokerClient {
 public:
  SimBroker(boost::asio::any_io_executor ex, std::uint64_t seed, NowFn now = {});
  SimBroker(boost::asio::any_io_executor ex, SimOptions options);
  ~SimBroker() override;
  SimBroker(const SimBroker&) = delete;
  SimBroker& operator=(const SimBroker&) = delete;

  // ---- BrokerClient
  boost::asio::any_io_executor get_executor() const override;

  bool isConnected() const override;
  boost::asio::awaitable<void> connectAsync(int clientId) override;
  std::string disconnect() override;
  int clientId() const override;
  std::vector<std::string> managedAccounts() const override;

  boost::asio::awaitable<std::vector<Contract>> qualifyContractsAsync(
      std::vector<Contract> contracts) override;
  boost::asio::awaitable<std::vector<Contract>> qualifyContractsQuietAsync(
      std::vector<Contract> contracts) override;
  boost::asio::awaitable<std::vector<ContractDetails>> reqContractDetailsAsync(
      Contract contract) override;
  boost::asio::awaitable<std::vector<OptionChain>> reqSecDefOptParamsAsync(
      std::string underlyingSymbol, std::string futFopExchange, std::string underlyingSecType,
      std::int64_t underlyingConId) override;
  // The simulated market's open interest of the expiration's options, every trading class.
  std::optional<std::vector<OptionOpenInterest>> optionOpenInterest(const std::string& symbol,
                                                                   const std::string& expiration) const override;

  TickerPtr reqMktData(const Contract& contract, const std::string& genericTickList = "",
                       bool snapshot = false, bool regulatorySnapshot = false) override;
  bool cancelMktData(const Contract& contract) override;
  TickerPtr ticker(const Contract& contract) const override;
  std::vector<TickerPtr> tickers() const override;
  TickerPtr reqMktDepth(const Contract& contract, int numRows = 5,
                        bool isSmartDepth = false) override;
  bool cancelMktDepth(const Contract& contract, bool isSmartDepth = false) override;
  boost::asio::awaitable<std::vector<BarData>> reqHistoricalDataAsync(
      Contract contract, HistoricalRequest request) override;
  boost::asio::awaitable<std::string> reqFundamentalDataAsync(Contract contract,
                                                               std::string reportType) override;

  std::optional<MarginJudgement> whatIfOrder(const Contract& contract, const Order& order) const override;
  TradePtr cancelOrder(const Order& order) override;
  std::vector<TradePtr> openTrades() const override;
  std::vector<TradePtr> trades() const override;

  std::vector<PortfolioEntry> portfolio() const override;
  std::vector<Position> positions() const override;
  std::vector<AccountValue> accountValues() const override;
  std::vector<FillRecord> fills() const override;
  boost::asio::awaitable<std::vector<FillRecord>> reqExecutionsAsync() override;
  PnlPtr reqPnLSingle(const std::string& account, const std::string& modelCode,
                      std::int64_t conId) override;
  void cancelPnLSingle(const std::string& account, const std::string& modelCode,
                       std::int64_t conId) override;

  // ---- simulation controls
  // Moves the market `n` steps at once: prices, tickers, books, resting orders and profit
  // records are brought up to date after each step, and the events fire.
  void step(int n = 1);
  std::uint64_t stepCount() const;
  Time now() const;
  const SimOptions& options() const;
  // Changes the tick interval; a running timer picks it up at its next tick.
  void setTickInterval(std::chrono::milliseconds interval);
  void setAutoTick(bool on);
  // Qualifies synchronously (the market's own lookup); conId 0 when unknown or ambiguous.
  Contract qualifyNow(const Contract& contract) const;
  // Places an order as if another console, connected as `clientId`, had sent it (a change
  // when its orderId is that of an open order, as placeOrder). openTrades() lists it with the
  // others; the order keeps that client id.
  TradePtr placeOrderAs(int clientId, const Contract& contract, const Order& order);
  // Lists a further stock in the market (see sim::Market::listStock) and gives its contract.
  Contract listStock(const std::string& symbol, double price);
  const sim::Market& market() const;

 protected:
  TradePtr sendOrder(const Contract& contract, const Order& order) override;

 private:
  boost::asio::awaitable<std::vector<Contract>> qualifyContracts(std::vector<Contract> contracts,
                                                                 bool logFailures);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ib
