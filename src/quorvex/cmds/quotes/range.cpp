// range: makes the underlying a live quote (`add`), reads its option chain (`chain`), waits a
// bounded time for its price, and lists the put and the call of every strike strictly within
// `width` of that price for the nearest expiration that is not in the past (today counts all
// day). The names are logged and written, one a line, to "strikes-ROOT.txt" in the working
// directory, ROOT being the rename word when given, else the symbol. A width of 0 or less, or a
// word after the rename word, names nothing: the line is refused and no file is written. A width
// that holds no strike of the expiration (or a chain with no expiration left) fails the line
// naming the width and the price, and an earlier file of that root is kept.
//
//   range SPY 10              strikes-SPY.txt
//   range SPX 20 SPXW         names and file under the SPXW root
//   range /ES 20 ES           a future's options: its root must be a plain file name
#include "quorvex/cmds/quotes/range.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/atomic_file.hpp"
#include "hobkit/file_name.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

bool allDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first finite value of last and close, or NaN while neither is.
double currentPriceOf(const host::ITicker& quote) {
  if (std::isfinite(quote.last())) return quote.last();
  if (std::isfinite(quote.close())) return quote.close();
  return ib::NaN;
}

}  // namespace

std::vector<DArg> IOpOptionChainRange::argmap() {
  return {
      DArg("symbol", &IOpOptionChainRange::symbol).convert([](const std::string& w) { return host::upper(w); }),
      // Strikes lie strictly within the width of the price: a width of 0 or less holds none.
      DArg("width", &IOpOptionChainRange::width)
          .verify([](double w) { return w > 0; })
          .errmsg("the width is an amount of price above 0 on each side of the price (range SPY 10)"),
      DArg("*rename", &IOpOptionChainRange::rename)
          .convert([](const std::vector<std::string>& words) -> std::optional<std::string> {
            if (words.empty()) return std::nullopt;
            // One root names the file; a word after it names nothing.
            if (words.size() > 1)
              throw std::invalid_argument(fmt::format("one rename word; '{}' after '{}' names nothing",
                                                      fmt::join(words.begin() + 1, words.end(), " "), words.front()));
            return host::upper(words.front());
          })
          .desc("Optionally rename the generated strike with a different symbol name (e.g. 'range SPX 20 SPXW')"),
  };
}

void IOpOptionChainRange::checkWords() {
  const std::string root = rename && !rename->empty() ? *rename : symbol;
  // Refused before anything runs: no quote is added and no file written. A separator or ".."
  // would put the file elsewhere, a control character would split the names' lines.
  if (const std::string fault = hobkit::fileNameFault(root); !fault.empty())
    throw Failure(fmt::format("[{}] Cannot write strikes-{}.txt: the root of the file name {}; it may not hold '/', "
                              "'\\', '..' or a control character; give a plain root as the rename word (e.g. "
                              "'range /ES 20 ES')",
                              hobkit::shownFileName(symbol), hobkit::shownFileName(root), fault));
}

asio::awaitable<Value> IOpOptionChainRange::run() {
  const std::string root = rename && !rename->empty() ? *rename : symbol;

  const Value added = co_await runoplive("add", "\"" + symbol + "\"");
  // Quoted for `chain` too, so that a symbol holding a blank ("BRK B") stays one word.
  const Value datestrikes = co_await runoplive("chain", "\"" + symbol + "\"");
  if (!datestrikes.is_object() || !datestrikes.contains(symbol))
    throw std::out_of_range(fmt::format("[{}] The option chain holds no entry for {}; no strikes written", symbol,
                                        symbol));
  const Value& expirations = datestrikes[symbol];
  if (!expirations.is_object())
    throw std::invalid_argument(
        fmt::format("[{}] The option chain's entry is not a mapping of expirations; no strikes written", symbol));

  // Held for the whole wait: the host updates this record in place between polls.
  host::ITickerPtr quote = state->quoteState.get(symbol);
  // A future typed in its continuous form ("/ES") is quoted under its month's key ("/ESM4"),
  // the first word of the one name `add` reports.
  if (!quote && added.is_object() && added.contains("added") && added["added"].is_array() &&
      added["added"].size() == 1 && added["added"][0].is_string()) {
    const std::string name = added["added"][0].get<std::string>();
    quote = state->quoteState.get(name.substr(0, name.find(' ')));
  }
  if (!quote) throw std::out_of_range(fmt::format("[{}] No live quote under {}; no strikes written", symbol, symbol));

  // The price: last as soon as it is known, close while last is not. Bounded, so a quote the
  // broker never prices ends the run instead of holding the console.
  double currentPrice = currentPriceOf(*quote);
  for (int poll = 0; std::isnan(currentPrice); ++poll) {
    if (poll == kPricePolls)
      throw Failure(fmt::format(
          "[{}] No price after waiting 10 seconds (last and close still unknown); no strikes written", symbol));
    log::info("[{}] Waiting for price to populate...", symbol);
    asio::steady_timer timer(co_await asio::this_coro::executor, pricePollPause);
    co_await timer.async_wait(asio::use_awaitable);
    currentPrice = currentPriceOf(*quote);
  }

  const double low = currentPrice - width;
  const double high = currentPrice + width;
  log::info("[{} :: {}] Providing option chain range between [{}, {}] using current price {}", symbol,
            pytext::repr(width), pytext::repr(low), pytext::repr(high), pytext::format(currentPrice, ",.2f"));

  const std::string today = state->clock.todayText();
  std::vector<std::pair<std::string, const Value*>> dated;
  for (const auto& item : expirations.items()) dated.emplace_back(item.key(), &item.value());
  std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> generated;
  std::string basis;  // the expiration the strikes are of; empty when every one is past
  for (const auto& [date, strikes] : dated) {
    if (date < today) {
      log::warning("[{}] Skipping date because it's in the past...", date);
      continue;
    }
    if (date.size() != 8 || !allDigits(date))
      throw std::invalid_argument(
          fmt::format("[{}] The option chain's expiration '{}' is not a date of eight digits (YYYYMMDD)", symbol, date));
    log::info("[{}] Using date as basis for strike generation...", date);
    basis = date;
    if (!strikes->is_array())
      throw std::invalid_argument(fmt::format("[{}] The option chain's entry for {} is not a list of strikes", symbol,
                                              date));
    for (const auto& s : *strikes) {
      if (!s.is_number())
        throw std::invalid_argument(fmt::format("[{}] The option chain lists a strike that is not a number for {}: {}",
                                                symbol, date, pytext::str(s)));
      const double strike = s.get<double>();
      if (low < strike && strike < high) {
        generated.push_back(host::compactOptionSymbol(root, date, "P", strike));
        generated.push_back(host::compactOptionSymbol(root, date, "C", strike));
      }
    }
    break;
  }

  for (const auto& name : generated) log::info("Got: {}", name);

  const std::string out = "strikes-" + root + ".txt";
  // A range that selects no strike answers nothing: it fails, and a file an earlier run wrote
  // stays as it was rather than being emptied.
  if (generated.empty()) {
    if (basis.empty())
      throw Failure(fmt::format("[{}] The option chain lists no expiration from {} on; no strikes written, {} kept as "
                                "it was",
                                symbol, today, out));
    throw Failure(fmt::format("[{}] No strike of the {} expiration lies within {} of the price {}; no strikes "
                              "written, {} kept as it was",
                              symbol, basis, pytext::repr(width), pytext::format(currentPrice, ",.2f"), out));
  }

  std::string text;
  for (std::size_t i = 0; i < generated.size(); ++i) {
    if (i) text += '\n';
    text += generated[i];
  }
  text += '\n';

  // Whole or not at all: a failed write (a full disk, a folder of that name) leaves the old
  // file as it was and says why.
  try {
    hobkit::writeFileAtomically(out, text);
  } catch (const std::system_error& e) {
    throw Failure(fmt::format("[{}] Cannot write strikes to {}: {}", symbol, out, e.code().message()));
  }
  log::info("[{} :: {}] Saved strikes to: {}", symbol, pytext::repr(width), out);
  co_return Value();
}

namespace range {
void load() {
  command<IOpOptionChainRange>({"range"},
                               R"(Print OCC option symbols for an underlying with specified strike width range.

  range SPY 10          puts and calls of the nearest expiration with strikes within $10 of SPY's price
  range SPX 20 SPXW     the names (and the file) under the SPXW root

Logs each name and writes them, one a line, to strikes-ROOT.txt in the working directory.)");
}
}  // namespace range

}  // namespace quorvex::cmds::quotes
