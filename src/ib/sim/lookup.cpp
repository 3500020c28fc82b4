// Contract lookup: the contracts a partial description matches (by id, symbol, local symbol,
// expiry, strike, right, multiplier, exchange or currency), qualification to exactly one of them
// (spreads by their legs), and the details of a qualified contract.
#include "ib/sim/market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

namespace {

// Reduces the accepted spellings to "C" or "P". An empty result means no filter on the right,
// which differs from "!", where the caller gave something unreadable and must get no match.
std::string normRight(const std::string& r) {
  std::string u = upper(trim(r));
  if (u == "C" || u == "CALL") return "C";
  if (u == "P" || u == "PUT") return "P";
  if (u.empty() || u == "?") return "";
  return "!";  // never matches
}

// An exchange left empty fits anything. Only the given text is upper-cased, so the allowed names
// must already be in capitals.
bool exchangeFits(const std::string& given, std::initializer_list<std::string_view> allowed) {
  if (given.empty()) return true;
  std::string u = upper(given);
  for (auto a : allowed)
    if (u == a) return true;
  return false;
}

// The contracts built here are all in USD, so any other currency can match nothing.
bool currencyFits(const std::string& c) { return c.empty() || upper(c) == "USD"; }

// Reads an option's exchange symbol ("AAPL  240419C00190000") into its parts.
bool parseOptionLocalSymbol(const std::string& local, std::string* root, std::string* date,
                            std::string* right, double* strike) {
  std::string s = local;
  // Blanks go first because the padding after the root varies. The last 15 characters then have
  // fixed places: six for the date, one for the right, eight for the strike in thousandths. In the
  // example, 00190000 becomes 190.0 and what is left in front is the root AAPL.
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  if (s.size() < 16) return false;
  std::string tail = s.substr(s.size() - 15);
  std::string r = s.substr(0, s.size() - 15);
  if (!isDigits(tail.substr(0, 6)) || !isDigits(tail.substr(7)) ||
      (tail[6] != 'C' && tail[6] != 'P'))
    return false;
  *root = r;
  *date = "20" + tail.substr(0, 6);
  *right = std::string(1, tail[6]);
  *strike = std::stod(tail.substr(7)) / 1000.0;
  return true;
}

}  // namespace

// Settles the filters first, then walks the listed series, strikes and rights and collects what
// passes, stopping at `limit`. A field left empty, or a strike of 0, does not filter. A filter
// that cannot be met ends the search early with an empty result.
std::vector<Contract> Market::matchOptions(const Contract& c, std::size_t limit, bool fop) const {
  std::vector<Contract> out;
  std::string sym = upper(trim(c.symbol));
  std::string cls = upper(trim(c.tradingClass));
  std::string when = trim(c.lastTradeDateOrContractMonth);
  std::string right = normRight(c.right);
  double strike = c.strike;
  if (right == "!") return out;

  // The local symbol is taken apart only when no symbol is given, and its parts fill just the
  // fields left empty. A field that contradicts it is still caught, since the full local symbol is
  // compared again in the loop.
  if (!fop && sym.empty() && !c.localSymbol.empty()) {
    std::string root, date, r;
    double k = 0;
    if (!parseOptionLocalSymbol(upper(c.localSymbol), &root, &date, &r, &k)) return out;
    sym = root;
    if (cls.empty()) cls = root;
    if (when.empty()) when = date;
    if (right.empty()) right = r;
    if (strike == 0.0) strike = k;
  }
  // Futures may be written with a leading slash, which the root table does not use.
  if (fop && !sym.empty() && sym.front() == '/') sym.erase(0, 1);

  std::string underlying;
  if (fop) {
    if (!futureRoot(sym)) return out;
    underlying = sym;
    if (!exchangeFits(c.exchange, {"CME", "GLOBEX"})) return out;
  } else {
    if (driver(sym)) {
      underlying = sym;
    } else {
      // A trading class given as the symbol (SPXW): its underlying, with the class as filter.
      for (const auto& r : rulesFor(drivers_)) {
        if (r.tradingClass == sym) {
          underlying = r.underlying;
          if (cls.empty()) cls = sym;
          break;
        }
      }
      if (underlying.empty()) return out;
    }
    if (!exchangeFits(c.exchange,
                      {"SMART", "CBOE", "CBOE2", "AMEX", "ISE", "PHLX", "BOX", "NASDAQOM", "ARCA"}))
      return out;
  }
  if (!currencyFits(c.currency)) return out;
  // The expiry is either a full date or a year and month, in digits. Anything else is refused
  // here, because the loop below filters only on lengths 8 and 6 and would let other text through.
  if (!when.empty() && !(when.size() == 8 && isDigits(when)) && !(when.size() == 6 && isDigits(when)))
    return out;

  const auto grid = strikes(underlying);
  std::vector<double> ks;
  if (strike != 0.0) {
    // The grid's own value is used instead of the caller's, so a tiny rounding difference does not
    // reach the contract. A strike off the grid matches nothing.
    for (double g : grid)
      if (std::fabs(g - strike) < 1e-6) ks.push_back(g);
    if (ks.empty()) return out;
  } else {
    ks = grid;
  }
  const std::string local = upper(trim(c.localSymbol));
  const SeriesList listed = seriesFor(underlying, today());
  for (const auto& s : *listed) {
    if (!cls.empty() && s.tradingClass != cls) continue;
    const std::string d = s.expiry.text();
    if (when.size() == 8 && d != when) continue;
    // A six-digit month matches as a prefix: "202404" accepts 20240419 and every other April 2024
    // expiry.
    if (when.size() == 6 && d.compare(0, 6, when) != 0) continue;
    const FuturesRoot* f = fop ? futureRoot(underlying) : nullptr;
    // Multipliers are compared as text, so "100" fits and "100.0" does not.
    if (!c.multiplier.empty() && c.multiplier != (f ? f->multiplier : std::string("100"))) continue;
    for (double k : ks) {
      for (const char* r : {"C", "P"}) {
        if (!right.empty() && right != r) continue;
        auto con = optionContract(s, k, r, upper(trim(c.exchange)));
        if (!local.empty() && upper(con->localSymbol) != local) {
          // The comparison is repeated without blanks, so a local symbol written without its
          // padding still matches.
          std::string a = local, b = upper(con->localSymbol);
          a.erase(std::remove(a.begin(), a.end(), ' '), a.end());
          b.erase(std::remove(b.begin(), b.end(), ' '), b.end());
          if (a != b) continue;
        }
        out.push_back(*con);
        // The limit is checked after each addition, which spares building the rest of a large
        // chain for a vague request.
        if (out.size() >= limit) return out;
      }
    }
  }
  return out;
}

// Finds contracts for a partial description, with a separate path per security type. A type it
// does not know gives an empty result.
std::vector<Contract> Market::matches(const Contract& c, std::size_t limit) const {
  std::vector<Contract> out;
  // A contract id decides alone: the other fields are not compared with the contract found, and an
  // unknown id does not fall back to a search by symbol.
  if (c.conId != 0) {
    if (auto found = byConId(c.conId)) {
      // Stocks and options take on the exchange asked for; indexes and futures keep their own.
      if (!c.exchange.empty() && !found->isIndex() && !found->isFuture()) found->exchange = upper(c.exchange);
      out.push_back(*found);
    }
    return out;
  }
  const std::string type = upper(trim(c.secType));
  std::string sym = upper(trim(c.symbol));
  if (type == "STK") {
    const Driver* d = driver(sym);
    // The local symbol stands in only when the symbol is empty; a wrong symbol is not rescued by
    // it.
    if (!d && sym.empty() && !c.localSymbol.empty()) d = driver(upper(trim(c.localSymbol)));
    if (!d || d->secType != "STK" || !currencyFits(c.currency)) return out;
    if (!exchangeFits(c.exchange, {"SMART", d->exchange})) return out;
    if (!c.primaryExchange.empty() && upper(c.primaryExchange) != d->exchange) return out;
    Contract con = driverContract(*d);
    if (!c.exchange.empty()) con.exchange = upper(c.exchange);
    out.push_back(con);
  } else if (type == "IND") {
    const Driver* d = driver(sym);
    if (!d || d->secType != "IND" || !currencyFits(c.currency)) return out;
    if (!exchangeFits(c.exchange, {d->exchange, "SMART"})) return out;
    out.push_back(driverContract(*d));
  } else if (type == "FUT" || type == "CONTFUT") {
    if (!sym.empty() && sym.front() == '/') sym.erase(0, 1);
    const FuturesRoot* f = futureRoot(sym);
    if (!f && sym.empty() && !c.localSymbol.empty()) {
      // "ESM4": the root is what precedes the month code and year digit.
      std::string local = upper(trim(c.localSymbol));
      if (local.size() > 2) f = futureRoot(local.substr(0, local.size() - 2));
    }
    // Either exchange name is accepted, but the contract returned carries the exchange of its
    // root.
    if (!f || !currencyFits(c.currency) || !exchangeFits(c.exchange, {"CME", "GLOBEX"})) return out;
    if (!c.multiplier.empty() && c.multiplier != f->multiplier) return out;
    const std::string when = trim(c.lastTradeDateOrContractMonth);
    const std::string local = upper(trim(c.localSymbol));
    for (const auto& fc : listedFutures(f->symbol)) {
      // These filters apply to dated futures only; a continuous future ignores expiry and local
      // symbol and takes the first listed one.
      if (type == "FUT") {
        if (when.size() == 8 && fc.lastTradeDateOrContractMonth != when) continue;
        if (when.size() == 6 && fc.lastTradeDateOrContractMonth.compare(0, 6, when) != 0) continue;
        // An expiry of another length passes both tests above, so it has to be refused here.
        if (!when.empty() && when.size() != 6 && when.size() != 8) continue;
        if (!local.empty() && fc.localSymbol != local) continue;
      }
      Contract con = fc;
      if (type == "CONTFUT") con.secType = "CONTFUT";
      out.push_back(con);
      // A future without a month, and a continuous future, mean the front month.
      if (type == "CONTFUT" || (when.empty() && local.empty())) break;
    }
  } else if (type == "OPT") {
    return matchOptions(c, limit, false);
  } else if (type == "FOP") {
    return matchOptions(c, limit, true);
  }
  return out;
}

// Narrows a description to exactly one contract. On failure the error and its code are set and the
// contract stays as the caller gave it; on success it is replaced by the complete one. Spreads are
// checked leg by leg instead of being looked up.
QualifyResult Market::qualify(const Contract& c) const {
  QualifyResult res;
  res.contract = c;
  const std::string type = upper(trim(c.secType));
  if (type == "BAG" && c.conId == 0) {
    if (c.comboLegs.empty()) {
      res.error = "A spread needs at least one leg";
      res.errorCode = 321;
      return res;
    }
    std::string symbol;
    // All legs are checked before any field of the result is filled in, so a refused spread comes
    // back unchanged. The first leg supplies the symbol used if the spread has none.
    for (const auto& leg : c.comboLegs) {
      auto found = byConId(leg.conId);
      if (!found) {
        res.error = fmt::format("Unknown spread leg: {}", leg.conId);
        res.errorCode = 200;
        return res;
      }
      if (leg.ratio <= 0) {
        res.error = fmt::format("Invalid ratio {} of spread leg {}", leg.ratio, leg.conId);
        res.errorCode = 321;
        return res;
      }
      const std::string act = upper(leg.action);
      if (act != "BUY" && act != "SELL") {
        res.error = fmt::format("Invalid action '{}' of spread leg {}", leg.action, leg.conId);
        res.errorCode = 321;
        return res;
      }
      if (symbol.empty()) symbol = found->symbol;
    }
    res.contract.secType = "BAG";
    if (res.contract.symbol.empty()) res.contract.symbol = symbol;
    if (res.contract.exchange.empty()) res.contract.exchange = "SMART";
    if (res.contract.currency.empty()) res.contract.currency = "USD";
    // This follows the spread's own default exchange, because legs without an exchange inherit it.
    for (auto& leg : res.contract.comboLegs) {
      leg.action = upper(leg.action);
      if (leg.exchange.empty()) leg.exchange = res.contract.exchange;
    }
    return res;
  }
  if (c.conId == 0 && type.empty()) {
    res.error = "No security definition has been found for the request (no security type)";
    res.errorCode = 321;
    return res;
  }
  // Fifty matches are enough to tell that a request is ambiguous; once that cap is reached, the
  // message says "at least", as the true count may be higher.
  auto found = matches(c, 50);
  // True when several matches agree on expiry, strike and right and so differ only in other terms,
  // such as the trading class.
  const bool sameTerms =
      found.size() > 1 &&
      std::all_of(found.begin(), found.end(), [&](const Contract& f) {
        return f.lastTradeDateOrContractMonth == found[0].lastTradeDateOrContractMonth &&
               f.strike == found[0].strike && f.right == found[0].right;
      });
  if (sameTerms && trim(c.tradingClass).empty()) {
    // Several classes list the same option (SPX and SPXW on a third Friday): the class named
    // like the symbol is the one meant.
    std::vector<Contract> same;
    for (const auto& f : found)
      if (f.tradingClass == f.symbol) same.push_back(f);
    // The preference applies only if it leaves a single contract; otherwise all matches stay and
    // the request is reported as ambiguous.
    if (same.size() == 1) found = same;
  }
  if (found.empty()) {
    res.error = "No security definition has been found for the request";
    res.errorCode = 200;
    return res;
  }
  if (found.size() > 1) {
    res.error = fmt::format("Ambiguous contract, possibles are {}{}", found.size() >= 50 ? "at least " : "",
                            found.size());
    res.errorCode = 200;
    return res;
  }
  Contract q = found.front();
  // The option search lists series from today on, but a contract found by id can carry a past
  // date, so expiry is checked after the lookup. A date that does not parse skips both checks.
  if (q.isAnyOption() || q.isFuture()) {
    auto d = Day::parse(q.lastTradeDateOrContractMonth);
    const Day t = today();
    if (d && *d < t) {
      res.error = "The contract has expired";
      res.errorCode = 200;
      return res;
    }
    // Futures options are not qualified on the day they expire.
    if (d && q.isFuturesOption() && *d == t) {
      res.error = "No security definition has been found for the request (expires today)";
      res.errorCode = 200;
      return res;
    }
  }
  res.contract = q;
  return res;
}

// Expects a contract that qualify has completed: the futures and option branches use the root or
// driver of its symbol without testing that it exists.
ContractDetails Market::details(const Contract& q) const {
  ContractDetails d;
  d.contract = q;
  d.timeZoneId = "US/Eastern";
  d.minTick = minTick(q);
  d.marketRule = marketRule(q);
  d.marketName = q.tradingClass;
  // The type is tested along with the driver because an option carries its underlying's symbol and
  // would otherwise be described as the stock or index itself.
  if (const Driver* drv = driver(q.symbol); drv && (q.isStock() || q.isIndex())) {
    d.longName = drv->longName;
    d.industry = drv->industry;
    d.category = drv->category;
    d.tradingHours = q.isStock() ? "0400-2000" : "0930-1615";
    d.liquidHours = "0930-1600";
  } else if (q.isFuture()) {
    const FuturesRoot* f = futureRoot(q.symbol);
    d.longName = f->longName;
    d.underSymbol = f->index;
    d.underSecType = "IND";
    d.underConId = driver(f->index)->conId;
    d.realExpirationDate = q.lastTradeDateOrContractMonth;
    // The start is later than the end because the session opens in the evening and runs into the
    // next afternoon.
    d.tradingHours = "1800-1700";
    d.liquidHours = "0930-1600";
  } else if (q.isAnyOption()) {
    d.underSymbol = q.symbol;
    d.realExpirationDate = q.lastTradeDateOrContractMonth;
    d.liquidHours = "0930-1600";
    d.tradingHours = "0930-1615";
    if (q.isFuturesOption()) {
      d.underSecType = "FUT";
      // The contract does not store its future, so the series with the same class and expiry is
      // looked up among today's listings. If none matches, underConId keeps its default.
      for (const auto& s : listedSeries(q.symbol))
        if (s.tradingClass == q.tradingClass && s.expiry.text() == q.lastTradeDateOrContractMonth)
          d.underConId = s.underlyingConId;
      d.longName = futureRoot(q.symbol)->longName;
    } else {
      const Driver* drv2 = driver(q.symbol);
      // The underlying's type comes from its driver, so an option on SPX reports IND and one on a
      // stock reports STK.
      d.underSecType = drv2->secType;
      d.underConId = drv2->conId;
      d.longName = drv2->longName;
    }
  }
  return d;
}

}  // namespace ib::sim
