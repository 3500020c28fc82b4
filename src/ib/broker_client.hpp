#pragma once
// The broker client: what the console host and the commands call on the broker.
//
// Everything runs on the host's one event loop. Calls that the broker answers later are
// coroutines (boost::asio::awaitable); the rest return at once. Live records (tickers, trades,
// per-position profit) are handed out as shared_ptr and kept current by the client between
// the caller's awaits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hobkit/service_error.hpp"
#include "ib/events.hpp"
#include "ib/records.hpp"

namespace ib {

// A request the broker refused or could not answer: what() holds the broker's message;
// code() its error number (0 when none applies).
class BrokerError : public hobkit::ServiceError {
 public:
  explicit BrokerError(const std::string& message, int code = 0)
      : hobkit::ServiceError(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Raised by calls that need the connection while the client is disconnected.
class NotConnectedError : public BrokerError {
 public:
  NotConnectedError() : BrokerError("Not connected", 504) {}
};

using TickerPtr = std::shared_ptr<BrokerTicker>;
using TradePtr = std::shared_ptr<TradeRecord>;
using PnlPtr = std::shared_ptr<PositionPnl>;

class BrokerClient {
 public:
  virtual ~BrokerClient();

  virtual boost::asio::any_io_executor get_executor() const = 0;

  // ---- connection
  virtual bool isConnected() const = 0;
  // Connects (again) as the given client id; a no-op when already connected with that id,
  // a new session (disconnect, connect) when connected with another.
  virtual boost::asio::awaitable<void> connectAsync(int clientId) = 0;
  // Drops the connection: live subscriptions end, open orders stay with the broker. Gives a
  // short text of what happened ("Disconnected", or "Not connected" when there was nothing to
  // drop) for the caller to show.
  virtual std::string disconnect() = 0;
  virtual int clientId() const = 0;
  virtual std::vector<std::string> managedAccounts() const = 0;

  // ---- contracts
  // One result per given contract, in order: the filled-in contract (nonzero conId) when the
  // broker knows exactly one match, else the contract as given with conId 0 (also when it was
  // given by an id the broker does not know). A spread (BAG) has no id of its own: when all its
  // legs are known it comes back with its symbol filled and its legs, otherwise without legs.
  // Failures are logged and reported through errorEvent.
  virtual boost::asio::awaitable<std::vector<Contract>> qualifyContractsAsync(
      std::vector<Contract> contracts) = 0;
  // The same without a log line for each contract that fails, for a caller that qualifies many
  // at once and reports its failures together; errorEvent still reports each one. A broker that
  // does not tell the two apart logs as qualifyContractsAsync does.
  virtual boost::asio::awaitable<std::vector<Contract>> qualifyContractsQuietAsync(
      std::vector<Contract> contracts) {
    return qualifyContractsAsync(std::move(contracts));
  }
  // Every contract matching the (partial) description; empty when none.
  virtual boost::asio::awaitable<std::vector<ContractDetails>> reqContractDetailsAsync(
      Contract contract) = 0;
  // Option-chain parameters of an underlying (one entry per trading class and exchange).
  // futFopExchange is empty for stock and index options.
  virtual boost::asio::awaitable<std::vector<OptionChain>> reqSecDefOptParamsAsync(
      std::string underlyingSymbol, std::string futFopExchange, std::string underlyingSecType,
      std::int64_t underlyingConId) = 0;

  // The open interest of the options of `symbol` (a stock, an index or a futures root) that
  // expire on `expiration` (YYYYMMDD), from a table the broker keeps itself: strikes ascending,
  // the call before the put, an option of an unknown open interest at 0. Empty when the broker
  // lists no such options (also for an expiration that is no YYYYMMDD). Absent from a broker
  // that keeps no such table, as a real one does not: its open interest comes with each
  // option's quote.
  virtual std::optional<std::vector<OptionOpenInterest>> optionOpenInterest(const std::string& /*symbol*/,
                                                                           const std::string& /*expiration*/) const {
    return std::nullopt;
  }

  // ---- market data
  // Starts (or joins) the contract's quote stream and returns its live ticker at once; the same
  // ticker comes back for the same contract while the subscription lives.
  virtual TickerPtr reqMktData(const Contract& contract, const std::string& genericTickList = "",
                               bool snapshot = false, bool regulatorySnapshot = false) = 0;
  // Ends the contract's quote stream; false when there was none.
  virtual bool cancelMktData(const Contract& contract) = 0;
  // The live ticker of a subscribed contract, or nullptr.
  virtual TickerPtr ticker(const Contract& contract) const = 0;
  virtual std::vector<TickerPtr> tickers() const = 0;

  // Starts the order-book subscription and returns at once the live record whose domBids and
  // domAsks the client keeps current.
  virtual TickerPtr reqMktDepth(const Contract& contract, int numRows = 5,
                                bool isSmartDepth = false) = 0;
  virtual bool cancelMktDepth(const Contract& contract, bool isSmartDepth = false) = 0;

  // Price history; throws BrokerError for a request the broker refuses.
  virtual boost::asio::awaitable<std::vector<BarData>> reqHistoricalDataAsync(
      Contract contract, HistoricalRequest request) = 0;

  // A fundamental report as XML text; throws BrokerError when none is available.
  virtual boost::asio::awaitable<std::string> reqFundamentalDataAsync(Contract contract,
                                                                       std::string reportType) = 0;

  // ---- orders
  // Sends a new order, or changes the open order with the same nonzero orderId. Returns the
  // live trade record; a refused order comes back with a done status and the reason in its log.
  // A refused change is answered before this returns: an errorEvent for the order id and a line
  // with the error code in the trade's log, the order keeping the terms it had.
  // The door every order and every change of an order goes through to the broker: the gate, when
  // one is set, is asked first and may hold the order back by throwing (nothing is sent then).
  TradePtr placeOrder(const Contract& contract, const Order& order);
  // What placeOrder asks before anything is sent (the host's: no order once the console is asked
  // to leave); empty for none. It throws to hold the order back.
  using OrderGate = std::function<void(const Contract&, const Order&)>;
  void setOrderGate(OrderGate gate) { orderGate_ = std::move(gate); }
  // What the broker would make of `order` (its margin and the fill's cost against the funds) if
  // it were sent now, without sending it: for an order id the broker knows, as a change of that
  // order (the same judgement placeOrder makes). Absent when the broker gives no such judgement
  // (this default) or cannot resolve the contract.
  virtual std::optional<MarginJudgement> whatIfOrder(const Contract& contract, const Order& order) const;
  // Requests cancellation; returns the trade, or nullptr when the order id is unknown.
  virtual TradePtr cancelOrder(const Order& order) = 0;
  // Open orders of every client id, in placement order.
  virtual std::vector<TradePtr> openTrades() const = 0;
  // Every order of the session, in placement order.
  virtual std::vector<TradePtr> trades() const = 0;

  // ---- account
  virtual std::vector<PortfolioEntry> portfolio() const = 0;
  virtual std::vector<Position> positions() const = 0;
  virtual std::vector<AccountValue> accountValues() const = 0;
  // The day's fills, oldest first.
  virtual std::vector<FillRecord> fills() const = 0;
  // Reloads the day's executions from the broker and returns the fills.
  virtual boost::asio::awaitable<std::vector<FillRecord>> reqExecutionsAsync() = 0;
  // Live profit of one position; the same record for the same (account, modelCode, conId).
  virtual PnlPtr reqPnLSingle(const std::string& account, const std::string& modelCode,
                              std::int64_t conId) = 0;
  virtual void cancelPnLSingle(const std::string& account, const std::string& modelCode,
                               std::int64_t conId) = 0;

  // ---- events (emitted on the event loop)
  Event<> connectedEvent;
  Event<> disconnectedEvent;
  // Tickers updated in one market step.
  Event<const std::vector<TickerPtr>&> pendingTickersEvent;
  Event<TradePtr> newOrderEvent;
  Event<TradePtr> orderModifyEvent;
  Event<TradePtr> orderStatusEvent;
  Event<TradePtr> cancelOrderEvent;
  // A fill with its commission report.
  Event<TradePtr, const FillRecord&> execDetailsEvent;
  Event<PnlPtr> pnlSingleEvent;
  // (request or order id, error code, message, contract concerned or an empty one)
  Event<std::int64_t, int, const std::string&, const Contract&> errorEvent;

 protected:
  // Sends what placeOrder let through: the client's own sending.
  virtual TradePtr sendOrder(const Contract& contract, const Order& order) = 0;

 private:
  OrderGate orderGate_;
};

}  // namespace ib
