#pragma once
// `fast` on a test host, with stand-ins for the host commands it runs: `chain` answers what the
// test staged, `add` makes the staged quote records live (quote key -> record of the test's own
// making, so asks and multipliers are exact), `buy` records its lines and answers them. How a
// refused order ends the line is tested through the host's own `buy` (test_fast_plan.cpp).
// A test may keep the real `add` (quotes from the simulated market).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {

struct FastStage {
  Value chain;                                     // what `chain` answers
  std::vector<std::string> chainCalls;             // the words `chain` was given
  std::vector<std::string> addCalls;               // each `add` line's words, joined by blanks
  std::map<std::string, host::ITickerPtr> quotes;  // what `add` makes live, by quote key
  std::vector<std::string> buyLines;               // each `buy` line, in the order they ran
};
inline FastStage* g_fast = nullptr;

struct IOpChainStandIn : cmds::IOp {
  std::string symbol;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("symbol", &IOpChainStandIn::symbol)}; }
  boost::asio::awaitable<Value> run() override {
    g_fast->chainCalls.push_back(symbol);
    co_return g_fast->chain;
  }
};

struct IOpAddStandIn : cmds::IOp {
  std::vector<std::string> words;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("*words", &IOpAddStandIn::words)}; }
  boost::asio::awaitable<Value> run() override {
    g_fast->addCalls.push_back(fmt::format("{}", fmt::join(words, " ")));
    for (const auto& w : words)
      if (auto it = g_fast->quotes.find(w); it != g_fast->quotes.end()) state->quoteState.insert(w, it->second);
    co_return Value();
  }
};

struct IOpBuyStandIn : cmds::IOp {
  std::vector<std::string> words;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("*words", &IOpBuyStandIn::words)}; }
  boost::asio::awaitable<Value> run() override {
    std::string line = fmt::format("{}", fmt::join(words, " "));
    g_fast->buyLines.push_back(line);
    Value out = Value::object();
    out["ordered"] = line;
    co_return out;
  }
};

class FastTest : public QuotesTest {
 protected:
  explicit FastTest(bool realAdd = false) {
    g_fast = &stage;
    chainCls_ = cmds::makeOpClass<IOpChainStandIn>({"chain"}, "");
    addCls_ = cmds::makeOpClass<IOpAddStandIn>({"add"}, "");
    buyCls_ = cmds::makeOpClass<IOpBuyStandIn>({"buy"}, "");
    hobkit::dispatch::CmdTable table;
    for (const auto& [category, words] : cmds::CMD_TABLE())
      for (const auto& [word, cls] : words)
        if (word != "chain" && word != "buy" && (realAdd || word != "add")) table[category][word] = cls;
    table["trading"]["chain"] = chainCls_.get();
    table["trading"]["buy"] = buyCls_.get();
    if (!realAdd) table["quotes"]["add"] = addCls_.get();
    d_ = th.dispatcherOver(std::move(table));
  }
  ~FastTest() override { g_fast = nullptr; }

  Value fast(const std::string& args) { return th->wait(d_->runop("fast " + args)); }

  // Runs a `fast` line, calling `onTurn` after every handler the loop runs until the line ends
  // (the test acts on what the run has logged so far). `stop`, when given, can cancel the line
  // as Ctrl-C at the console does.
  struct Outcome {
    Value result;
    std::exception_ptr error;
  };
  Outcome fastDriven(const std::string& args, const std::function<void()>& onTurn,
                     boost::asio::cancellation_signal* stop = nullptr) {
    Outcome out;
    bool done = false;
    auto finish = [&](std::exception_ptr e, Value v) {
      out.error = e;
      out.result = std::move(v);
      done = true;
    };
    auto& io = th->io();
    if (stop)
      boost::asio::co_spawn(io, d_->runop("fast " + args), boost::asio::bind_cancellation_slot(stop->slot(), finish));
    else
      boost::asio::co_spawn(io, d_->runop("fast " + args), finish);
    io.restart();
    while (!done) {
      if (io.run_one_for(std::chrono::seconds(10)) == 0) {
        ADD_FAILURE() << "the line stopped making progress";
        break;
      }
      if (!done) onTurn();
    }
    return out;
  }

  // Between cases of one test: no live quotes, nothing staged or recorded, an empty log.
  void resetStage() {
    state().quoteState.clear();
    stage = FastStage{};
    log.clear();
  }

  // ---- staged quote records

  static host::ITickerPtr record(ib::Contract contract, double bid, double ask, double last = ib::NaN,
                                 double close = ib::NaN) {
    auto t = std::make_shared<ib::BrokerTicker>();
    t->contract = std::move(contract);
    t->bid = bid;
    t->ask = ask;
    t->last = last;
    t->close = close;
    return std::make_shared<host::ITicker>(t, host::Clock::time_point{});
  }
  // The underlying's record under `key`, live once `add` runs for it.
  host::ITickerPtr stageUnderlying(const std::string& key, double last, double close = ib::NaN) {
    auto r = record(ib::Stock(key), ib::NaN, ib::NaN, last, close);
    stage.quotes[key] = r;
    return r;
  }
  // An option's record under its compact symbol.
  host::ITickerPtr stageOption(const std::string& key, double bid, double ask, const std::string& multiplier = "100") {
    ib::Contract c;
    c.secType = "OPT";
    c.localSymbol = key;
    c.multiplier = multiplier;
    auto r = record(c, bid, ask);
    stage.quotes[key] = r;
    return r;
  }

  // {symbol: {expiration: strikes}}.
  static Value chainOf(const std::string& symbol, const std::map<std::string, std::vector<double>>& expirations) {
    Value entry = Value::object();
    for (const auto& [exp, strikes] : expirations) entry[exp] = strikes;
    Value out = Value::object();
    out[symbol] = entry;
    return out;
  }
  static std::vector<double> strikesFrom(double low, double high, double step = 1.0) {
    std::vector<double> out;
    for (double k = low; k <= high + 1e-9; k += step) out.push_back(k);
    return out;
  }

  // The messages of one level that begin with `prefix`.
  std::vector<std::string> messagesStarting(Level level, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : log.messages(level))
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
  }

  FastStage stage;
  std::shared_ptr<const hobkit::dispatch::OpClass> chainCls_, addCls_, buyCls_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_;
};

}  // namespace quorvex::test
