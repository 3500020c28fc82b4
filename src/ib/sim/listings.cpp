// What is listed: the contracts of drivers and futures, the option classes and the series of
// expirations each lists, strike grids, option chains, and the option contract ids, which encode
// the option so that an id turns back into its contract.
#include "ib/sim/market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

namespace {

// Whole strikes go through an integer so that they print without a decimal point: 5000.0 gives
// "5000", while 182.5 stays "182.5".
std::string strikeText(double k) {
  if (k == std::floor(k)) return fmt::format("{}", static_cast<long long>(k));
  return fmt::format("{}", k);
}

// Futures month letters, indexed by month - 1: June is index 5, 'M', and December index 11, 'Z'.
const char kMonthCodes[] = "FGHJKMNQUVXZ";

// Two leading digits from the first class on give an id a fixed lower bound, which seriesOfConId
// uses to tell option ids from the rest; it subtracts the same base to get the class index back.
constexpr std::int64_t kClassBase = 10;  // option contract ids start with the class index + 10

// Makes one rule per stock driver, then the index classes. A rule holds how many dates of each
// kind makeSeries asks for; a count of 0 adds none of that kind. An underlying may have several
// rules, one per trading class.
std::vector<ClassRule> classRules(const std::vector<Driver>& drivers) {
  std::vector<ClassRule> rules;
  for (const auto& d : drivers) {
    if (d.secType != "STK") continue;
    ClassRule r;
    r.underlying = d.symbol;
    r.tradingClass = d.symbol;
    r.dailyDays = (d.symbol == "SPY" || d.symbol == "QQQ" || d.symbol == "IWM") ? 10 : 0;
    r.weeks = 6;
    r.months = 9;
    rules.push_back(r);
  }
  auto idx = [&](std::string u, std::string cls, int daily, int weeks, int months) {
    ClassRule r;
    r.underlying = std::move(u);
    r.tradingClass = std::move(cls);
    r.dailyDays = daily;
    r.weeks = weeks;
    r.months = months;
    r.indexClass = true;
    rules.push_back(r);
  };
  // SPX lists third Fridays alone, while SPXW lists them as well as its daily and weekly dates. On
  // a third Friday both classes therefore hold the same option, a tie that Market::qualify
  // settles; NDX and RUT follow the same pattern.
  idx("SPX", "SPX", 0, 0, 12);
  idx("SPX", "SPXW", 10, 6, 12);
  idx("NDX", "NDX", 0, 0, 12);
  idx("NDX", "NDXP", 10, 6, 12);
  idx("RUT", "RUT", 0, 0, 12);
  idx("RUT", "RUTW", 10, 6, 12);
  {
    ClassRule r;
    r.underlying = "VIX";
    r.tradingClass = "VIX";
    r.vixMonths = 6;
    r.indexClass = true;
    rules.push_back(r);
    // The same rule object is reused after push_back copied it, so vixMonths has to be zeroed or
    // the weekly class would list the monthly dates too.
    r.tradingClass = "VIXW";
    r.vixMonths = 0;
    r.vixWeeks = 6;
    rules.push_back(r);
  }
  return rules;
}

// The next `n` weekdays from `from` (included).
std::vector<Day> nextWeekdays(const Day& from, int n) {
  std::vector<Day> out;
  for (int s = from.serial(); static_cast<int>(out.size()) < n; ++s) {
    Day d = Day::fromSerial(s);
    if (isWeekday(d)) out.push_back(d);
  }
  return out;
}

// The first date on or after `from` that falls on `weekday`, then every seventh day after it, `n`
// dates in total. `from` itself counts when it fits. Weekdays run from 0 for Sunday to 6, and the
// search for the first date ends only for a value in that range.
std::vector<Day> nextWeekday(const Day& from, unsigned weekday, int n) {
  std::vector<Day> out;
  int s = from.serial();
  while (Day::fromSerial(s).weekday() != weekday) ++s;
  for (int i = 0; i < n; ++i) out.push_back(Day::fromSerial(s + 7 * i));
  return out;
}

// Starts with the month of `from` and drops its third Friday if that has passed. The two spare
// months in the loop bound make up for the dropped one: from 20 April 2024, the 19th is gone, so
// the list begins on 17 May and still reaches `n` dates.
std::vector<Day> thirdFridays(const Day& from, int n) {
  std::vector<Day> out;
  for (int i = 0; static_cast<int>(out.size()) < n && i < n + 2; ++i) {
    Day m = addMonths(from, i);
    Day tf = thirdFriday(m.year, m.month);
    if (tf >= from) out.push_back(tf);
  }
  return out;
}

// Volatility-index monthly options expire on the Wednesday 30 days before the third Friday of
// the following month.
std::vector<Day> vixMonthlies(const Day& from, int n) {
  std::vector<Day> out;
  for (int i = 0; static_cast<int>(out.size()) < n && i < n + 3; ++i) {
    // Counting starts a month ahead because the Wednesday falls in the month before its Friday.
    // For April 2024 the Friday is 17 May, and 30 days earlier (four weeks and two days) is
    // Wednesday 17 April.
    Day m = addMonths(from, i + 1);
    Day tf = thirdFriday(m.year, m.month);
    Day wed = Day::fromSerial(tf.serial() - 30);
    if (wed >= from) out.push_back(wed);
  }
  return out;
}

// Days 1 to 7 are week 1, 8 to 14 week 2, and 29 to 31 week 5, whatever weekday the month starts
// on.
int weekOfMonth(const Day& d) { return static_cast<int>((d.day - 1) / 7 + 1); }

}  // namespace

namespace detail {

// The table is built on the first call and shared from then on, so the drivers passed count only
// that first time and references to its rules stay valid.
const std::vector<ClassRule>& rulesFor(const std::vector<Driver>& drivers) {
  static const std::vector<ClassRule> rules = classRules(drivers);
  return rules;
}

}  // namespace detail

// ---------------------------------------------------------------- contracts and series

Contract Market::driverContract(const Driver& d) const {
  Contract c;
  c.conId = d.conId;
  c.symbol = d.symbol;
  c.secType = d.secType;
  c.currency = "USD";
  c.localSymbol = d.symbol;
  c.tradingClass = d.symbol;
  // Stocks are routed through SMART and keep their listing exchange as the primary one; other
  // drivers trade on their own exchange and leave the primary one unset.
  if (d.secType == "STK") {
    c.exchange = "SMART";
    c.primaryExchange = d.exchange;
  } else {
    c.exchange = d.exchange;
  }
  return c;
}

Contract Market::futureContract(const FuturesRoot& f, const Day& expiry) const {
  Contract c;
  // The id is readable in decimal: root index in the millions, then year and month. Root 1 in June
  // 2024 gives 701202406. byConId undoes this, and its range leaves room for root indexes up to
  // 99.
  c.conId = 700'000'000LL + f.rootIndex * 1'000'000LL + expiry.year * 100 + expiry.month;
  c.symbol = f.symbol;
  c.secType = "FUT";
  c.lastTradeDateOrContractMonth = expiry.text();
  c.multiplier = f.multiplier;
  c.exchange = f.exchange;
  c.currency = "USD";
  // Only the last digit of the year is kept, so June 2024 ends in "M4" and the text repeats after
  // ten years.
  c.localSymbol = fmt::format("{}{}{}", f.symbol, kMonthCodes[expiry.month - 1], expiry.year % 10);
  c.tradingClass = f.symbol;
  return c;
}

std::vector<Contract> Market::listedFutures(const std::string& root) const {
  std::vector<Contract> out;
  const FuturesRoot* f = futureRoot(root);
  if (!f) return out;
  for (const auto& d : futureExpiries(today(), 4)) out.push_back(futureContract(*f, d));
  return out;
}

// Builds the grid around the driver's reference price, not a quote, so a price move does not
// change which strikes are listed. Futures take the reference price of their index. An unknown
// underlying gets an empty grid.
std::vector<double> Market::strikes(const std::string& underlying) const {
  double ref = 0.0, step = 1.0, lo = 0.0, hi = 0.0;
  if (const FuturesRoot* f = futureRoot(underlying)) {
    const Driver* idx = driver(f->index);
    ref = idx->refPrice;
    step = ref > 10000 ? 25.0 : 5.0;
    lo = ref * 0.8;
    hi = ref * 1.2;
  } else if (const Driver* d = driver(underlying)) {
    ref = d->refPrice;
    if (d->symbol == "VIX") {
      step = 1.0;
      lo = 8;
      hi = 60;
    } else if (d->secType == "IND") {
      step = ref > 10000 ? 25.0 : 5.0;
      lo = ref * 0.75;
      hi = ref * 1.25;
    } else {
      // The spacing widens with the price, and funds keep 1.0 at any price. A stock with a
      // reference price of 190 gets step 2.5 over 114 to 266, so its strikes run from 115 to 265.
      if (d->etf) step = 1.0;
      else if (ref < 25) step = 0.5;
      else if (ref < 100) step = 1.0;
      else if (ref < 200) step = 2.5;
      else if (ref < 500) step = 5.0;
      else step = 10.0;
      lo = ref * (d->etf ? 0.75 : 0.6);
      hi = ref * (d->etf ? 1.25 : 1.4);
    }
  } else {
    return {};
  }
  std::vector<double> out;
  // Rounding each strike back to the step stops floating-point error from building up along the
  // grid, and the small slack keeps a top strike that equals the upper bound except for such an
  // error.
  for (double k = ceilTo(lo, step); k <= hi + 1e-9; k = roundTo(k + step, step)) out.push_back(k);
  return out;
}

// Keeps the lists already made, keyed by underlying and starting day, because option lookups ask
// for the same ones repeatedly.
Market::SeriesList Market::seriesFor(const std::string& underlying, const Day& from) const {
  const auto key = std::make_pair(underlying, from.serial());
  if (auto found = seriesMade_.find(key); found != seriesMade_.end()) return found->second;
  // At the limit the whole cache is dropped. Callers hold shared pointers, so a list they are
  // still walking outlives the clearing.
  if (seriesMade_.size() >= kSeriesKept) seriesMade_.clear();
  auto made = std::make_shared<const std::vector<Series>>(makeSeries(underlying, from));
  seriesMade_.emplace(key, made);
  return made;
}

// Works out every series an underlying lists as seen from a given day, ordered by expiry and then
// trading class in both branches. An unknown underlying yields an empty list.
std::vector<Series> Market::makeSeries(const std::string& underlying, const Day& from) const {
  std::vector<Series> out;
  if (const FuturesRoot* f = futureRoot(underlying)) {
    auto quarterlies = futureExpiries(from, 4);
    // A futures option is written on the first quarterly future expiring on or after the option
    // does, so one expiring in May belongs to the June future. A date past the fourth quarterly
    // has its future worked out from that date.
    auto underFor = [&](const Day& d) {
      for (const auto& q : quarterlies)
        if (q >= d) return futureContract(*f, q).conId;
      return futureContract(*f, futureExpiries(d, 1).front()).conId;
    };
    // The key puts the series in order of date and class, and emplace keeps the first entry if the
    // same pair is added again.
    std::map<std::pair<int, std::string>, Series> bySerial;
    auto add = [&](const Day& d, const std::string& cls) {
      Series s;
      s.underlying = f->symbol;
      s.tradingClass = cls;
      s.secType = "FOP";
      s.expiry = d;
      // at() requires the class to be registered in classIndex_ beforehand; its index becomes part
      // of the contract id.
      s.classIndex = classIndex_.at(cls);
      s.underlyingConId = underFor(d);
      bySerial.emplace(std::make_pair(d.serial(), cls), s);
    };
    // Quarterly dates are noted so that a Friday among them is listed once, under the root's own
    // symbol, and not again under a weekly Friday class.
    std::set<int> quarterSerials;
    for (const auto& q : quarterlies) {
      quarterSerials.insert(q.serial());
      add(q, f->symbol);
    }
    for (const auto& d : nextWeekday(from, 5, 6))
      if (!quarterSerials.count(d.serial()))
        add(d, f->fridayPrefix + std::to_string(weekOfMonth(d)));
    for (const auto& d : nextWeekdays(from, 10)) {
      unsigned w = d.weekday();
      // Monday to Thursday become the letters A to D, after the week of the month: Tuesday the 9th
      // ends in "2B". Fridays are left to the loop above.
      if (w >= 1 && w <= 4)
        add(d, f->dailyPrefix + std::to_string(weekOfMonth(d)) + static_cast<char>('A' + w - 1));
    }
    for (auto& [k, s] : bySerial) out.push_back(s);
    return out;
  }
  const Driver* drv = driver(underlying);
  if (!drv) return out;
  for (const auto& r : rulesFor(drivers_)) {
    if (r.underlying != underlying) continue;
    // The set merges dates that several rules of thumb produce, such as a third Friday that is
    // also a weekly and a daily date.
    std::set<int> serials;
    for (const auto& d : nextWeekdays(from, r.dailyDays)) serials.insert(d.serial());
    for (const auto& d : nextWeekday(from, 5, r.weeks)) serials.insert(d.serial());
    for (const auto& d : thirdFridays(from, r.months)) serials.insert(d.serial());
    // A class with only weekly dates needs the monthly ones too, to leave them out below. Three
    // are enough: six Wednesdays reach at most 41 days ahead, while the third monthly is at least
    // 56 days away.
    auto monthlies = vixMonthlies(from, std::max(r.vixMonths, r.vixWeeks > 0 ? 3 : 0));
    if (r.vixMonths > 0)
      for (const auto& d : monthlies) serials.insert(d.serial());
    if (r.vixWeeks > 0) {
      std::set<int> monthly;
      for (const auto& d : monthlies) monthly.insert(d.serial());
      for (const auto& d : nextWeekday(from, 3, r.vixWeeks))
        if (!monthly.count(d.serial())) serials.insert(d.serial());
    }
    for (int s : serials) {
      Series ser;
      ser.underlying = underlying;
      ser.tradingClass = r.tradingClass;
      ser.secType = "OPT";
      ser.expiry = Day::fromSerial(s);
      ser.classIndex = classIndex_.at(r.tradingClass);
      ser.underlyingConId = drv->conId;
      out.push_back(ser);
    }
  }
  // The series were added class by class; sorting interleaves the classes by date.
  std::sort(out.begin(), out.end(), [](const Series& a, const Series& b) {
    return std::tie(a.expiry, a.tradingClass) < std::tie(b.expiry, b.tradingClass);
  });
  return out;
}

std::vector<Series> Market::listedSeries(const std::string& underlying) const {
  return *seriesFor(underlying, today());
}

// Packs the option into one number that seriesOfConId can unpack. Class index 0, expiry 19 April
// 2024 (day 8875), call, strike 190 gives 100887510019000. The strike field has seven digits, so
// strikes must stay below 100,000, and the expiry must not be before 2000.
std::int64_t Market::optionConId(const Series& s, double strike, const std::string& right) const {
  const std::int64_t day = s.expiry.serial() - 10957;  // days since 2000-01-01
  // Rounding, not truncation, keeps a product that lands just under a whole number from losing a
  // cent.
  const std::int64_t cents = static_cast<std::int64_t>(std::llround(strike * 100.0));
  // Decimal fields: class (from 10 up), day, right, strike in cents. Always at least 10^14,
  // below 2^53 so the id survives any plain-data round trip.
  return (((static_cast<std::int64_t>(s.classIndex) + kClassBase) * 100000 + day) * 10 +
          (right == "C" ? 1 : 0)) *
             10'000'000LL +
         cents;
}

// Fills in a contract without checking the strike against the grid; matchOptions and byConId pass
// strikes that already lie on it. An empty exchange means the default one for the kind of option.
std::optional<Contract> Market::optionContract(const Series& s, double strike,
                                               const std::string& right,
                                               const std::string& exchange) const {
  Contract c;
  c.conId = optionConId(s, strike, right);
  c.symbol = s.underlying;
  c.secType = s.secType;
  c.lastTradeDateOrContractMonth = s.expiry.text();
  c.strike = strike;
  c.right = right;
  c.currency = "USD";
  c.tradingClass = s.tradingClass;
  if (s.secType == "FOP") {
    const FuturesRoot* f = futureRoot(s.underlying);
    c.multiplier = f->multiplier;
    c.exchange = exchange.empty() ? f->exchange : exchange;
    c.localSymbol = fmt::format("{}{}{} {}{}", s.tradingClass, kMonthCodes[s.expiry.month - 1],
                                s.expiry.year % 10, right, strikeText(strike));
  } else {
    c.multiplier = "100";
    c.exchange = exchange.empty() ? "SMART" : exchange;
    // Class padded to six characters, two-digit year, month and day, the right, then the strike in
    // thousandths over eight digits: 182.5 becomes 00182500.
    c.localSymbol = fmt::format("{:<6}{:02}{:02}{:02}{}{:08}", s.tradingClass, s.expiry.year % 100,
                                s.expiry.month, s.expiry.day, right,
                                static_cast<long long>(std::llround(strike * 1000.0)));
  }
  return c;
}

// Reverses optionConId and accepts only an id whose class, date and strike are listed. `strike`
// and `right` must point to real storage and are written only on success.
std::optional<Series> Market::seriesOfConId(std::int64_t conId, double* strike,
                                            std::string* right) const {
  if (conId < 100'000'000'000'000LL) return std::nullopt;
  // Fields come off from the right: 100887510019000 gives 19000 cents, then right digit 1, day
  // 8875 and class 10 - 10 = 0.
  const std::int64_t cents = conId % 10'000'000LL;
  std::int64_t rest = conId / 10'000'000LL;
  const int rightBit = static_cast<int>(rest % 10);
  rest /= 10;
  const int day = static_cast<int>(rest % 100000);
  const std::int64_t cls = rest / 100000 - kClassBase;
  // The right takes a whole decimal digit but only 0 and 1 are ever encoded, so 2 to 9 mark an id
  // that optionConId did not make.
  if (cls < 0 || cls >= static_cast<std::int64_t>(classNames_.size()) || rightBit > 1)
    return std::nullopt;
  const std::string& name = classNames_[static_cast<std::size_t>(cls)];
  const Day expiry = Day::fromSerial(day + 10957);
  // Find the underlying that lists this class, and check the date is one it lists.
  std::vector<std::string> candidates;
  for (const auto& r : rulesFor(drivers_))
    if (r.tradingClass == name) candidates.push_back(r.underlying);
  // Prefixes only narrow the futures roots down; the exact comparison of class and date below
  // decides.
  for (const auto& f : futures_) {
    if (name == f.symbol || name.rfind(f.fridayPrefix, 0) == 0 ||
        (name.size() == 3 && name.rfind(f.dailyPrefix, 0) == 0))
      candidates.push_back(f.symbol);
  }
  for (const auto& u : candidates) {
    // Series are listed from a day; listing from the expiry itself reproduces the date's class.
    const SeriesList listed = seriesFor(u, expiry);
    for (const auto& s : *listed) {
      if (s.expiry == expiry && s.tradingClass == name) {
        const double k = static_cast<double>(cents) / 100.0;
        const auto grid = strikes(u);
        bool onGrid = std::any_of(grid.begin(), grid.end(),
                                  [k](double g) { return std::fabs(g - k) < 1e-6; });
        if (!onGrid) return std::nullopt;
        *strike = k;
        *right = rightBit ? "C" : "P";
        return s;
      }
    }
  }
  return std::nullopt;
}

// Tries the id ranges in turn: drivers, then futures, then options. Contracts are rebuilt from the
// id without regard to today, so an expired one can still be found; qualify checks the date.
std::optional<Contract> Market::byConId(std::int64_t conId) const {
  if (conId <= 0) return std::nullopt;
  if (auto it = driverByConId_.find(conId); it != driverByConId_.end()) return driverContract(drivers_[it->second]);
  if (conId >= 700'000'000LL && conId < 800'000'000LL) {
    const std::int64_t root = (conId - 700'000'000LL) / 1'000'000LL;
    // The base and the root part are multiples of a million, so the remainder is year and month:
    // 701202406 leaves 202406, with root 1.
    const std::int64_t ym = conId % 1'000'000LL;
    if (root >= static_cast<std::int64_t>(futures_.size())) return std::nullopt;
    const int year = static_cast<int>(ym / 100);
    const unsigned month = static_cast<unsigned>(ym % 100);
    // Futures exist only for March, June, September and December; any other month is not an id
    // made here.
    if (month < 3 || month > 12 || month % 3 != 0 || year < 2000) return std::nullopt;
    return futureContract(futures_[static_cast<std::size_t>(root)], thirdFriday(year, month));
  }
  double strike = 0;
  std::string right;
  if (auto s = seriesOfConId(conId, &strike, &right)) return optionContract(*s, strike, right, "");
  return std::nullopt;
}

// ---------------------------------------------------------------- option chains

std::vector<OptionChain> Market::optionChains(const std::string& underlyingSymbol,
                                              const std::string& futFopExchange,
                                              const std::string& underlyingSecType,
                                              std::int64_t underlyingConId) const {
  std::vector<OptionChain> out;
  std::string sym = upper(trim(underlyingSymbol));
  if (!sym.empty() && sym.front() == '/') sym.erase(0, 1);
  const std::string type = upper(underlyingSecType);
  // A futures root yields futures options if the caller names the type FUT, names no type, or
  // gives an exchange.
  const bool fop = futureRoot(sym) != nullptr && (type == "FUT" || type.empty() || !futFopExchange.empty());
  if (!fop && !driver(sym)) return out;
  // An id of 0 skips this check; any other must resolve to a contract with the same symbol, or the
  // answer is empty.
  if (underlyingConId != 0) {
    auto u = byConId(underlyingConId);
    if (!u || u->symbol != sym) return out;
  }
  const auto grid = strikes(sym);
  std::map<std::string, OptionChain> byClass;
  // The map sorts by class name, so this list remembers the order in which classes first appear,
  // which is by earliest expiry.
  std::vector<std::string> order;
  for (const auto& s : listedSeries(sym)) {
    auto [it, inserted] = byClass.try_emplace(s.tradingClass);
    OptionChain& ch = it->second;
    if (inserted) {
      order.push_back(s.tradingClass);
      ch.tradingClass = s.tradingClass;
      ch.exchange = fop ? futureRoot(sym)->exchange : "SMART";
      ch.multiplier = fop ? futureRoot(sym)->multiplier : "100";
      // Set once, from the first series of the class, which for futures options is the one that
      // expires soonest.
      ch.underlyingConId = fop ? s.underlyingConId : driver(sym)->conId;
      ch.strikes = grid;
    }
    ch.expirations.push_back(s.expiry.text());
  }
  for (const auto& cls : order) {
    auto& ch = byClass[cls];
    std::sort(ch.expirations.begin(), ch.expirations.end());
    out.push_back(ch);
  }
  return out;
}

}  // namespace ib::sim
