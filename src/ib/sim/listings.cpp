#include "ib/sim/market.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <sstream>

#include "ib/broker_client.hpp"
#include "ib/sim/black_scholes.hpp"

namespace ib::sim {

namespace {

// ---------------------------------------------------------------- deterministic randomness

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0,
                  std::uint64_t e = 0) {
  std::uint64_t h = splitmix(a);
  h = splitmix(h ^ b);
  h = splitmix(h ^ c);
  h = splitmix(h ^ d);
  h = splitmix(h ^ e);
  return h;
}

std::uint64_t textHash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a: stable across platforms and runs
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 1099511628211ULL;
  }
  return h;
}

double uniform(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

double normal(std::uint64_t h) {
  double u1 = uniform(splitmix(h ^ 0x51ed270b27f1a3c5ULL));
  double u2 = uniform(splitmix(h ^ 0x2545f4914f6cdd1dULL));
  if (u1 < 1e-300) u1 = 1e-300;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// Salts that keep the random streams apart.
enum Salt : std::uint64_t {
  kStep = 1,
  kClose,
  kOpen,
  kSpread,
  kBidSize,
  kAskSize,
  kLastSide,
  kLastSize,
  kExchanges,
  kOpenInterest,
  kBook,
  kBar,
  kBarHigh,
  kBarLow,
  kBarVolume,
  kFund,
  kBookGap,
  kBookMakers,
};

// ---------------------------------------------------------------- numbers

double roundTo(double x, double tick) {
  double r = std::round(x / tick) * tick;
  return std::round(r * 1e8) / 1e8;
}
double floorTo(double x, double tick) {
  double r = std::floor(x / tick + 1e-9) * tick;
  return std::round(r * 1e8) / 1e8;
}
double ceilTo(double x, double tick) {
  double r = std::ceil(x / tick - 1e-9) * tick;
  return std::round(r * 1e8) / 1e8;
}

std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string normRight(const std::string& r) {
  std::string u = upper(trim(r));
  if (u == "C" || u == "CALL") return "C";
  if (u == "P" || u == "PUT") return "P";
  if (u.empty() || u == "?") return "";
  return "!";  // never matches
}

std::string strikeText(double k) {
  if (k == std::floor(k)) return fmt::format("{}", static_cast<long long>(k));
  return fmt::format("{}", k);
}

const char kMonthCodes[] = "FGHJKMNQUVXZ";

constexpr std::int64_t kClassBase = 10;  // option contract ids start with the class index + 10

constexpr double kRate = 0.045;        // risk-free rate of the option model
constexpr double kIndexCarry = 0.035;  // futures over their index: rate less dividends
constexpr double kTradingSecondsPerYear = 252.0 * 6.5 * 3600.0;

const date::time_zone* eastern() {
  static const date::time_zone* tz = date::locate_zone("America/New_York");
  return tz;
}

// ---------------------------------------------------------------- option classes

struct ClassRule {
  std::string underlying;
  std::string tradingClass;
  int dailyDays = 0;  // the next N weekdays
  int weeks = 0;      // the next N Fridays
  int months = 0;     // the next N third Fridays
  int vixMonths = 0;  // the next N volatility-index monthly Wednesdays
  int vixWeeks = 0;   // the next N Wednesdays that are not monthly ones
  std::string multiplier = "100";
  bool indexClass = false;
};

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
    r.tradingClass = "VIXW";
    r.vixMonths = 0;
    r.vixWeeks = 6;
    rules.push_back(r);
  }
  return rules;
}

const std::vector<ClassRule>& rulesFor(const std::vector<Driver>& drivers) {
  static const std::vector<ClassRule> rules = classRules(drivers);
  return rules;
}

Day thirdFriday(int year, unsigned month) {
  using namespace date;
  auto ymwd = year_month_weekday{date::year{year} / date::month{month} / Friday[3]};
  year_month_day ymd{sys_days{ymwd}};
  return Day{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day())};
}

Day addMonths(Day d, int n) {
  int m = static_cast<int>(d.month) - 1 + n;
  int y = d.year + m / 12;
  m %= 12;
  if (m < 0) {
    m += 12;
    --y;
  }
  return Day{y, static_cast<unsigned>(m + 1), 1};
}

bool isWeekday(const Day& d) {
  unsigned w = d.weekday();
  return w >= 1 && w <= 5;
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

std::vector<Day> nextWeekday(const Day& from, unsigned weekday, int n) {
  std::vector<Day> out;
  int s = from.serial();
  while (Day::fromSerial(s).weekday() != weekday) ++s;
  for (int i = 0; i < n; ++i) out.push_back(Day::fromSerial(s + 7 * i));
  return out;
}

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
    Day m = addMonths(from, i + 1);
    Day tf = thirdFriday(m.year, m.month);
    Day wed = Day::fromSerial(tf.serial() - 30);
    if (wed >= from) out.push_back(wed);
  }
  return out;
}

int weekOfMonth(const Day& d) { return static_cast<int>((d.day - 1) / 7 + 1); }

}  // namespace

// ---------------------------------------------------------------- Day

int Day::serial() const {
  using namespace date;
  return static_cast<int>(
      sys_days{date::year{year} / date::month{month} / date::day{day}}.time_since_epoch().count());
}

Day Day::fromSerial(int serial) {
  using namespace date;
  year_month_day ymd{sys_days{days{serial}}};
  return Day{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day())};
}

unsigned Day::weekday() const {
  using namespace date;
  return date::weekday{sys_days{days{serial()}}}.c_encoding();
}

std::string Day::text() const { return fmt::format("{:04}{:02}{:02}", year, month, day); }

std::optional<Day> Day::parse(std::string_view s) {
  if (s.size() != 8 || !isDigits(s)) return std::nullopt;
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(4, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(6, 2))));
  date::year_month_day ymd{date::year{y} / date::month{m} / date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return Day{y, m, d};
}

// ---------------------------------------------------------------- catalogue

Market::Market(std::uint64_t seed, NowFn now, double secondsPerStep)
    : seed_(seed), now_(std::move(now)), secondsPerStep_(secondsPerStep) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  auto stock = [&](std::string sym, std::string exch, double price, double vol, std::string name,
                   std::string industry, std::string category, double avgVol, bool etf = false) {
    Driver d;
    d.symbol = std::move(sym);
    d.secType = "STK";
    d.exchange = std::move(exch);
    d.longName = std::move(name);
    d.industry = std::move(industry);
    d.category = std::move(category);
    d.conId = 1001 + static_cast<std::int64_t>(drivers_.size());
    d.refPrice = price;
    d.vol = vol;
    d.avgVolume = avgVol;
    d.etf = etf;
    drivers_.push_back(std::move(d));
  };
  // clang-format off
  stock("AAPL", "NASDAQ", 190, 0.25, "APPLE INC", "Technology", "Computers", 55e6);
  stock("MSFT", "NASDAQ", 420, 0.22, "MICROSOFT CORP", "Technology", "Software", 20e6);
  stock("AMZN", "NASDAQ", 180, 0.30, "AMAZON.COM INC", "Communications", "Internet", 40e6);
  stock("GOOGL", "NASDAQ", 165, 0.28, "ALPHABET INC-CL A", "Communications", "Internet", 25e6);
  stock("META", "NASDAQ", 480, 0.35, "META PLATFORMS INC-CLASS A", "Communications", "Internet", 15e6);
  stock("NVDA", "NASDAQ", 120, 0.50, "NVIDIA CORP", "Technology", "Semiconductors", 250e6);
  stock("TSLA", "NASDAQ", 175, 0.55, "TESLA INC", "Consumer, Cyclical", "Auto Manufacturers", 90e6);
  stock("AMD", "NASDAQ", 160, 0.45, "ADVANCED MICRO DEVICES", "Technology", "Semiconductors", 50e6);
  stock("NFLX", "NASDAQ", 620, 0.35, "NETFLIX INC", "Communications", "Internet", 4e6);
  stock("INTC", "NASDAQ", 33, 0.35, "INTEL CORP", "Technology", "Semiconductors", 40e6);
  stock("JPM", "NYSE", 195, 0.20, "JPMORGAN CHASE & CO", "Financial", "Banks", 9e6);
  stock("BAC", "NYSE", 37, 0.25, "BANK OF AMERICA CORP", "Financial", "Banks", 35e6);
  stock("XOM", "NYSE", 115, 0.22, "EXXON MOBIL CORP", "Energy", "Oil&Gas", 16e6);
  stock("KO", "NYSE", 62, 0.14, "COCA-COLA CO/THE", "Consumer, Non-cyclical", "Beverages", 13e6);
  stock("DIS", "NYSE", 110, 0.25, "WALT DISNEY CO/THE", "Communications", "Media", 10e6);
  stock("WMT", "NYSE", 60, 0.16, "WALMART INC", "Consumer, Non-cyclical", "Retail", 18e6);
  stock("SPY", "ARCA", 520, 0.15, "SPDR S&P 500 ETF TRUST", "Funds", "Equity Fund", 70e6, true);
  stock("QQQ", "NASDAQ", 440, 0.19, "INVESCO QQQ TRUST SERIES 1", "Funds", "Equity Fund", 40e6, true);
  stock("IWM", "ARCA", 205, 0.22, "ISHARES RUSSELL 2000 ETF", "Funds", "Equity Fund", 30e6, true);
  stock("DIA", "ARCA", 390, 0.14, "SPDR DJ INDUSTRIAL AVERAGE", "Funds", "Equity Fund", 3e6, true);
  stock("GLD", "ARCA", 215, 0.14, "SPDR GOLD SHARES", "Funds", "Commodity Fund", 8e6, true);
  stock("TLT", "NASDAQ", 92, 0.16, "ISHARES 20+ YEAR TREASURY BD", "Funds", "Debt Fund", 35e6, true);
  // clang-format on
  auto index = [&](std::string sym, std::string exch, double price, double vol, std::string name,
                   std::int64_t conId) {
    Driver d;
    d.symbol = std::move(sym);
    d.secType = "IND";
    d.exchange = std::move(exch);
    d.longName = std::move(name);
    d.industry = "Indices";
    d.category = "Broad Range Equity Index";
    d.conId = conId;
    d.refPrice = price;
    d.vol = vol;
    drivers_.push_back(std::move(d));
  };
  index("SPX", "CBOE", 5200, 0.15, "S&P 500 Stock Index", 2001);
  index("NDX", "NASDAQ", 18200, 0.19, "NASDAQ 100 Stock Index", 2002);
  index("RUT", "RUSSELL", 2050, 0.22, "Russell 2000 Stock Index", 2003);
  index("VIX", "CBOE", 14, 0.90, "CBOE Volatility Index", 2004);

  auto future = [&](std::string sym, std::string idx, std::string mult, std::string name,
                    double tick, std::string fri, std::string daily) {
    FuturesRoot f;
    f.symbol = std::move(sym);
    f.index = std::move(idx);
    f.exchange = "CME";
    f.multiplier = std::move(mult);
    f.longName = std::move(name);
    f.minTick = tick;
    f.rootIndex = static_cast<int>(futures_.size());
    f.fridayPrefix = std::move(fri);
    f.dailyPrefix = std::move(daily);
    futures_.push_back(std::move(f));
  };
  future("ES", "SPX", "50", "E-mini S&P 500", 0.25, "EW", "E");
  future("NQ", "NDX", "20", "E-mini Nasdaq-100", 0.25, "QN", "Q");
  future("RTY", "RUT", "50", "E-mini Russell 2000 Index", 0.10, "RW", "R");

  // Every trading class gets a fixed index; it is part of the option contract ids.
  auto addClass = [&](const std::string& name) {
    if (classIndex_.count(name)) return;
    classIndex_[name] = static_cast<int>(classNames_.size());
    classNames_.push_back(name);
  };
  for (const auto& r : rulesFor(drivers_)) addClass(r.tradingClass);
  for (const auto& f : futures_) {
    addClass(f.symbol);
    for (int n = 1; n <= 5; ++n) addClass(f.fridayPrefix + std::to_string(n));
    for (int n = 1; n <= 5; ++n)
      for (char l = 'A'; l <= 'D'; ++l) addClass(f.dailyPrefix + std::to_string(n) + l);
  }

  // The session: yesterday's close, today's open, and the walk from the open.
  states_.resize(drivers_.size());
  for (std::size_t i = 0; i < drivers_.size(); ++i) {
    const auto& d = drivers_[i];
    auto& s = states_[i];
    const std::uint64_t sh = textHash(d.symbol);
    const double tick = 0.01;
    s.close = roundTo(d.refPrice * std::exp(0.02 * normal(mix(seed_, sh, kClose))), tick);
    s.open = roundTo(s.close * std::exp(0.005 * normal(mix(seed_, sh, kOpen))), tick);
    s.price = s.open;
    s.high = s.low = s.open;
    s.vwapSum = s.open;
    s.vwapCount = 1;
  }
}

Time Market::now() const { return now_(); }

Day Market::today() const {
  auto zt = date::make_zoned(eastern(), std::chrono::floor<std::chrono::seconds>(now()));
  auto local = zt.get_local_time();
  auto ld = date::floor<date::days>(local);
  date::year_month_day ymd{ld};
  return Day{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day())};
}

Day Market::listingDay() const {
  auto zt = date::make_zoned(eastern(), std::chrono::floor<std::chrono::seconds>(now()));
  auto local = zt.get_local_time();
  auto ld = date::floor<date::days>(local);
  auto tod = local - ld;
  Day d = today();
  if (tod >= std::chrono::hours(16) + std::chrono::minutes(15)) d = Day::fromSerial(d.serial() + 1);
  return d;
}

void Market::step() {
  ++step_;
  const double dt = secondsPerStep_ / kTradingSecondsPerYear;
  for (std::size_t i = 0; i < drivers_.size(); ++i) {
    const auto& d = drivers_[i];
    auto& s = states_[i];
    const double z = normal(mix(seed_, textHash(d.symbol), kStep, step_));
    s.price *= std::exp(d.vol * std::sqrt(dt) * z - 0.5 * d.vol * d.vol * dt);
    s.high = std::max(s.high, s.price);
    s.low = std::min(s.low, s.price);
    s.vwapSum += s.price;
    ++s.vwapCount;
  }
}

const Driver* Market::driver(std::string_view symbol) const {
  for (const auto& d : drivers_)
    if (d.symbol == symbol) return &d;
  return nullptr;
}

Contract Market::listStock(const std::string& symbol, double price, double vol) {
  if (const Driver* d = driver(symbol)) return driverContract(*d);
  // Contract ids of their own, apart from the catalogue's stocks (1001...) and indices (2001...).
  constexpr std::int64_t kListedBase = 5'000'001;
  Driver d;
  d.symbol = symbol;
  d.secType = "STK";
  d.exchange = "NYSE";
  d.longName = symbol + " LISTED STOCK";
  d.industry = "Industrial";
  d.category = "Miscellaneous";
  d.conId = kListedBase + static_cast<std::int64_t>(drivers_.size());
  d.refPrice = price;
  d.vol = vol;
  d.avgVolume = 1e6;
  // The session as the constructor opens it for the catalogue.
  DriverState s;
  const std::uint64_t sh = textHash(d.symbol);
  s.close = roundTo(d.refPrice * std::exp(0.02 * normal(mix(seed_, sh, kClose))), 0.01);
  s.open = roundTo(s.close * std::exp(0.005 * normal(mix(seed_, sh, kOpen))), 0.01);
  s.price = s.open;
  s.high = s.low = s.open;
  s.vwapSum = s.open;
  s.vwapCount = 1;
  drivers_.push_back(std::move(d));
  states_.push_back(s);
  return driverContract(drivers_.back());
}

const FuturesRoot* Market::futureRoot(std::string_view symbol) const {
  if (!symbol.empty() && symbol.front() == '/') symbol.remove_prefix(1);
  for (const auto& f : futures_)
    if (f.symbol == symbol) return &f;
  return nullptr;
}

const Market::DriverState& Market::state(const Driver& d) const {
  return states_[static_cast<std::size_t>(&d - drivers_.data())];
}

double Market::driverPrice(const Driver& d) const { return state(d).price; }

Time Market::expiryTime(const Day& expiry) const {
  auto local = date::local_days{date::year{expiry.year} / date::month{expiry.month} /
                                date::day{expiry.day}} +
               std::chrono::hours(16);
  return date::make_zoned(eastern(), local, date::choose::earliest).get_sys_time();
}

double Market::yearsTo(const Day& expiry) const {
  auto dt = std::chrono::duration<double>(expiryTime(expiry) - now()).count();
  return std::max(dt, 60.0) / (365.0 * 86400.0);
}

double Market::futurePrice(const FuturesRoot& f, const Day& expiry, double indexPrice) const {
  return indexPrice * std::exp(kIndexCarry * yearsTo(expiry));
}

std::vector<Day> Market::futureExpiries(const Day& from, int count) const {
  std::vector<Day> out;
  for (int i = 0; static_cast<int>(out.size()) < count && i < 3 * count + 6; ++i) {
    Day m = addMonths(from, i);
    if (m.month % 3 != 0) continue;
    Day tf = thirdFriday(m.year, m.month);
    if (tf >= from) out.push_back(tf);
  }
  return out;
}

Contract Market::driverContract(const Driver& d) const {
  Contract c;
  c.conId = d.conId;
  c.symbol = d.symbol;
  c.secType = d.secType;
  c.currency = "USD";
  c.localSymbol = d.symbol;
  c.tradingClass = d.symbol;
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
  c.conId = 700'000'000LL + f.rootIndex * 1'000'000LL + expiry.year * 100 + expiry.month;
  c.symbol = f.symbol;
  c.secType = "FUT";
  c.lastTradeDateOrContractMonth = expiry.text();
  c.multiplier = f.multiplier;
  c.exchange = f.exchange;
  c.currency = "USD";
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
  for (double k = ceilTo(lo, step); k <= hi + 1e-9; k = roundTo(k + step, step)) out.push_back(k);
  return out;
}

std::vector<Series> Market::seriesFor(const std::string& underlying, const Day& from) const {
  std::vector<Series> out;
  if (const FuturesRoot* f = futureRoot(underlying)) {
    auto quarterlies = futureExpiries(from, 4);
    auto underFor = [&](const Day& d) {
      for (const auto& q : quarterlies)
        if (q >= d) return futureContract(*f, q).conId;
      return futureContract(*f, futureExpiries(d, 1).front()).conId;
    };
    std::map<std::pair<int, std::string>, Series> bySerial;
    auto add = [&](const Day& d, const std::string& cls) {
      Series s;
      s.underlying = f->symbol;
      s.tradingClass = cls;
      s.secType = "FOP";
      s.expiry = d;
      s.classIndex = classIndex_.at(cls);
      s.underlyingConId = underFor(d);
      bySerial.emplace(std::make_pair(d.serial(), cls), s);
    };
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
    std::set<int> serials;
    for (const auto& d : nextWeekdays(from, r.dailyDays)) serials.insert(d.serial());
    for (const auto& d : nextWeekday(from, 5, r.weeks)) serials.insert(d.serial());
    for (const auto& d : thirdFridays(from, r.months)) serials.insert(d.serial());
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
  std::sort(out.begin(), out.end(), [](const Series& a, const Series& b) {
    return std::tie(a.expiry, a.tradingClass) < std::tie(b.expiry, b.tradingClass);
  });
  return out;
}

std::vector<Series> Market::listedSeries(const std::string& underlying) const {
  return seriesFor(underlying, today());
}

std::int64_t Market::optionConId(const Series& s, double strike, const std::string& right) const {
  const std::int64_t day = s.expiry.serial() - 10957;  // days since 2000-01-01
  const std::int64_t cents = static_cast<std::int64_t>(std::llround(strike * 100.0));
  // Decimal fields: class (from 10 up), day, right, strike in cents. Always at least 10^14,
  // below 2^53 so the id survives any plain-data round trip.
  return (((static_cast<std::int64_t>(s.classIndex) + kClassBase) * 100000 + day) * 10 +
          (right == "C" ? 1 : 0)) *
             10'000'000LL +
         cents;
}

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
    c.localSymbol = fmt::format("{:<6}{:02}{:02}{:02}{}{:08}", s.tradingClass, s.expiry.year % 100,
                                s.expiry.month, s.expiry.day, right,
                                static_cast<long long>(std::llround(strike * 1000.0)));
  }
  return c;
}

std::optional<Series> Market::seriesOfConId(std::int64_t conId, double* strike,
                                            std::string* right) const {
  if (conId < 100'000'000'000'000LL) return std::nullopt;
  const std::int64_t cents = conId % 10'000'000LL;
  std::int64_t rest = conId / 10'000'000LL;
  const int rightBit = static_cast<int>(rest % 10);
  rest /= 10;
  const int day = static_cast<int>(rest % 100000);
  const std::int64_t cls = rest / 100000 - kClassBase;
  if (cls < 0 || cls >= static_cast<std::int64_t>(classNames_.size()) || rightBit > 1)
    return std::nullopt;
  const std::string& name = classNames_[static_cast<std::size_t>(cls)];
  const Day expiry = Day::fromSerial(day + 10957);
  // Find the underlying that lists this class, and check the date is one it lists.
  std::vector<std::string> candidates;
  for (const auto& r : rulesFor(drivers_))
    if (r.tradingClass == name) candidates.push_back(r.underlying);
  for (const auto& f : futures_) {
    if (name == f.symbol || name.rfind(f.fridayPrefix, 0) == 0 ||
        (name.size() == 3 && name.rfind(f.dailyPrefix, 0) == 0))
      candidates.push_back(f.symbol);
  }
  for (const auto& u : candidates) {
    // Series are listed from a day; listing from the expiry itself reproduces the date's class.
    for (const auto& s : seriesFor(u, expiry)) {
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

std::optional<Contract> Market::byConId(std::int64_t conId) const {
  if (conId <= 0) return std::nullopt;
  for (const auto& d : drivers_)
    if (d.conId == conId) return driverContract(d);
  if (conId >= 700'000'000LL && conId < 800'000'000LL) {
    const std::int64_t root = (conId - 700'000'000LL) / 1'000'000LL;
    const std::int64_t ym = conId % 1'000'000LL;
    if (root >= static_cast<std::int64_t>(futures_.size())) return std::nullopt;
    const int year = static_cast<int>(ym / 100);
    const unsigned month = static_cast<unsigned>(ym % 100);
    if (month < 3 || month > 12 || month % 3 != 0 || year < 2000) return std::nullopt;
    return futureContract(futures_[static_cast<std::size_t>(root)], thirdFriday(year, month));
  }
  double strike = 0;
  std::string right;
  if (auto s = seriesOfConId(conId, &strike, &right)) return optionContract(*s, strike, right, "");
  return std::nullopt;
}

// ---------------------------------------------------------------- matching

namespace {

bool exchangeFits(const std::string& given, std::initializer_list<std::string_view> allowed) {
  if (given.empty()) return true;
  std::string u = upper(given);
  for (auto a : allowed)
    if (u == a) return true;
  return false;
}

bool currencyFits(const std::string& c) { return c.empty() || upper(c) == "USD"; }

// Reads an option's exchange symbol ("AAPL  240419C00190000") into its parts.
bool parseOptionLocalSymbol(const std::string& local, std::string* root, std::string* date,
                            std::string* right, double* strike) {
  std::string s = local;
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

std::vector<Contract> Market::matchOptions(const Contract& c, std::size_t limit, bool fop) const {
  std::vector<Contract> out;
  std::string sym = upper(trim(c.symbol));
  std::string cls = upper(trim(c.tradingClass));
  std::string when = trim(c.lastTradeDateOrContractMonth);
  std::string right = normRight(c.right);
  double strike = c.strike;
  if (right == "!") return out;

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
  if (!when.empty() && !(when.size() == 8 && isDigits(when)) && !(when.size() == 6 && isDigits(when)))
    return out;

  const auto grid = strikes(underlying);
  std::vector<double> ks;
  if (strike != 0.0) {
    for (double g : grid)
      if (std::fabs(g - strike) < 1e-6) ks.push_back(g);
    if (ks.empty()) return out;
  } else {
    ks = grid;
  }
  const std::string local = upper(trim(c.localSymbol));
  for (const auto& s : seriesFor(underlying, today())) {
    if (!cls.empty() && s.tradingClass != cls) continue;
    const std::string d = s.expiry.text();
    if (when.size() == 8 && d != when) continue;
    if (when.size() == 6 && d.compare(0, 6, when) != 0) continue;
    const FuturesRoot* f = fop ? futureRoot(underlying) : nullptr;
    if (!c.multiplier.empty() && c.multiplier != (f ? f->multiplier : std::string("100"))) continue;
    for (double k : ks) {
      for (const char* r : {"C", "P"}) {
        if (!right.empty() && right != r) continue;
        auto con = optionContract(s, k, r, upper(trim(c.exchange)));
        if (!local.empty() && upper(con->localSymbol) != local) {
          std::string a = local, b = upper(con->localSymbol);
          a.erase(std::remove(a.begin(), a.end(), ' '), a.end());
          b.erase(std::remove(b.begin(), b.end(), ' '), b.end());
          if (a != b) continue;
        }
        out.push_back(*con);
        if (out.size() >= limit) return out;
      }
    }
  }
  return out;
}

std::vector<Contract> Market::matches(const Contract& c, std::size_t limit) const {
  std::vector<Contract> out;
  if (c.conId != 0) {
    if (auto found = byConId(c.conId)) {
      if (!c.exchange.empty() && !found->isIndex() && !found->isFuture()) found->exchange = upper(c.exchange);
      out.push_back(*found);
    }
    return out;
  }
  const std::string type = upper(trim(c.secType));
  std::string sym = upper(trim(c.symbol));
  if (type == "STK") {
    const Driver* d = driver(sym);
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
    if (!f || !currencyFits(c.currency) || !exchangeFits(c.exchange, {"CME", "GLOBEX"})) return out;
    if (!c.multiplier.empty() && c.multiplier != f->multiplier) return out;
    const std::string when = trim(c.lastTradeDateOrContractMonth);
    const std::string local = upper(trim(c.localSymbol));
    for (const auto& fc : listedFutures(f->symbol)) {
      if (type == "FUT") {
        if (when.size() == 8 && fc.lastTradeDateOrContractMonth != when) continue;
        if (when.size() == 6 && fc.lastTradeDateOrContractMonth.compare(0, 6, when) != 0) continue;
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
  auto found = matches(c, 50);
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

ContractDetails Market::details(const Contract& q) const {
  ContractDetails d;
  d.contract = q;
  d.timeZoneId = "US/Eastern";
  d.minTick = minTick(q);
  d.marketName = q.tradingClass;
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
    d.tradingHours = "1800-1700";
    d.liquidHours = "0930-1600";
  } else if (q.isAnyOption()) {
    d.underSymbol = q.symbol;
    d.realExpirationDate = q.lastTradeDateOrContractMonth;
    d.liquidHours = "0930-1600";
    d.tradingHours = "0930-1615";
    if (q.isFuturesOption()) {
      d.underSecType = "FUT";
      for (const auto& s : listedSeries(q.symbol))
        if (s.tradingClass == q.tradingClass && s.expiry.text() == q.lastTradeDateOrContractMonth)
          d.underConId = s.underlyingConId;
      d.longName = futureRoot(q.symbol)->longName;
    } else {
      const Driver* drv2 = driver(q.symbol);
      d.underSecType = drv2->secType;
      d.underConId = drv2->conId;
      d.longName = drv2->longName;
    }
  }
  return d;
}

std::vector<OptionChain> Market::optionChains(const std::string& underlyingSymbol,
                                              const std::string& futFopExchange,
                                              const std::string& underlyingSecType,
                                              std::int64_t underlyingConId) const {
  std::vector<OptionChain> out;
  std::string sym = upper(trim(underlyingSymbol));
  if (!sym.empty() && sym.front() == '/') sym.erase(0, 1);
  const std::string type = upper(underlyingSecType);
  const bool fop = futureRoot(sym) != nullptr && (type == "FUT" || type.empty() || !futFopExchange.empty());
  if (!fop && !driver(sym)) return out;
  if (underlyingConId != 0) {
    auto u = byConId(underlyingConId);
    if (!u || u->symbol != sym) return out;
  }
  const auto grid = strikes(sym);
  std::map<std::string, OptionChain> byClass;
  std::vector<std::string> order;
  for (const auto& s : listedSeries(sym)) {
    auto [it, inserted] = byClass.try_emplace(s.tradingClass);
    OptionChain& ch = it->second;
    if (inserted) {
      order.push_back(s.tradingClass);
      ch.tradingClass = s.tradingClass;
      ch.exchange = fop ? futureRoot(sym)->exchange : "SMART";
      ch.multiplier = fop ? futureRoot(sym)->multiplier : "100";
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

// ---------------------------------------------------------------- prices

double Market::multiplier(const Contract& q) const {
  if (q.multiplier.empty()) return 1.0;
  try {
    double m = std::stod(q.multiplier);
    return m > 0 ? m : 1.0;
  } catch (...) {
    return 1.0;
  }
}

double Market::minTick(const Contract& q) const {
  if (q.isFuture()) {
    const FuturesRoot* f = futureRoot(q.symbol);
    return f ? f->minTick : 0.25;
  }
  if (q.isFuturesOption()) return 0.05;
  if (q.isOption()) {
    const Driver* d = driver(q.symbol);
    return (d && d->secType == "IND") ? 0.05 : 0.01;
  }
  return 0.01;
}

double Market::smileVol(double baseVol, double underlying, double strike, double years) const {
  const double m = std::log(strike / underlying) / std::sqrt(std::max(years, 1.0 / 365.0));
  // Puts richer than calls (skew), both wings up (smile).
  double v = baseVol * (1.0 - 0.35 * m + 0.6 * m * m);
  return std::clamp(v, 0.05, 3.0);
}

namespace {

std::string exchangeLetters(std::uint64_t h) {
  static const char letters[] = "ZQNPJKTVWXYHI";
  int n = 1 + static_cast<int>(h % 5);
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(letters[(h >> (8 + 4 * i)) % 13]);
  return out;
}

}  // namespace

Quote Market::optionQuote(const Contract& c) const {
  Quote q;
  const bool fop = c.isFuturesOption();
  const Driver* drv = nullptr;
  const FuturesRoot* fut = nullptr;
  Day expiry = Day::parse(c.lastTradeDateOrContractMonth).value_or(today());
  Day underExpiry{};
  if (fop) {
    fut = futureRoot(c.symbol);
    if (!fut) return q;
    drv = driver(fut->index);
    for (const auto& d : futureExpiries(expiry, 1)) underExpiry = d;
  } else {
    drv = driver(c.symbol);
  }
  if (!drv) return q;
  const std::uint64_t id = static_cast<std::uint64_t>(c.conId);
  const double years = yearsTo(expiry);
  auto underAt = [&](double level) { return fop ? futurePrice(*fut, underExpiry, level) : level; };
  auto model = [&](double underlying, double yrs) {
    bs::Inputs in;
    in.underlying = underlying;
    in.strike = c.strike;
    in.years = yrs;
    in.rate = kRate;
    in.carry = fop ? 0.0 : kRate;
    in.vol = smileVol(drv->vol, underlying, c.strike, yrs);
    in.call = c.right == "C";
    return std::make_pair(in, bs::value(in));
  };
  const DriverState& st = state(*drv);
  const double S = underAt(st.price);
  auto [in, m] = model(S, years);

  double tick = minTick(c);
  if (!fop && drv->secType == "IND")
    tick = m.price < 3.0 ? 0.05 : 0.10;
  else if (!fop && !drv->etf)
    tick = m.price < 3.0 ? 0.01 : 0.05;
  else if (fop)
    tick = m.price < 5.0 ? 0.05 : fut->minTick;
  const double half = std::max(tick, m.price * 0.015);
  q.bid = std::max(0.0, floorTo(m.price - half, tick));
  q.ask = std::max(tick, ceilTo(m.price + half, tick));
  q.bidSize = q.bid > 0 ? static_cast<double>(1 + mix(seed_, id, kBidSize, step_) % 150) : 0.0;
  q.askSize = static_cast<double>(1 + mix(seed_, id, kAskSize, step_) % 150);
  const bool atAsk = (mix(seed_, id, kLastSide, step_) & 1) || q.bid <= 0;
  q.last = atAsk ? q.ask : q.bid;
  q.lastSize = static_cast<double>(1 + mix(seed_, id, kLastSize, step_) % 20);
  q.mark = m.price;

  const double moneyness = std::log(c.strike / drv->refPrice);
  q.openInterest = std::floor(20000.0 * std::exp(-std::pow(moneyness / 0.08, 2.0)) *
                              (0.3 + uniform(mix(seed_, id, kOpenInterest))));
  q.volume = std::floor(q.openInterest * 0.2 + static_cast<double>(step_) * 0.5 *
                                                   std::exp(-std::pow(moneyness / 0.05, 2.0)));
  // Session values follow the underlying's session through the model (monotone in the price).
  const double fHigh = model(underAt(st.high), years).second.price;
  const double fLow = model(underAt(st.low), years).second.price;
  q.high = roundTo(std::max(fHigh, fLow), 0.01);
  q.low = roundTo(std::min(fHigh, fLow), 0.01);
  q.open = roundTo(model(underAt(st.open), years).second.price, 0.01);
  q.close = roundTo(model(underAt(st.close), years + 1.0 / 365.0).second.price, 0.01);

  auto greeksAt = [&, in = in](double price) {
    OptionGreeks g;
    g.optPrice = price;
    g.undPrice = S;
    g.pvDividend = 0.0;
    double iv = bs::impliedVol(in, price);
    g.impliedVol = iv;
    bs::Inputs at = in;
    if (!std::isnan(iv)) at.vol = iv;
    auto r = bs::value(at);
    g.delta = r.delta;
    g.gamma = r.gamma;
    g.vega = r.vega;
    g.theta = r.theta;
    return g;
  };
  OptionGreeks mg;
  mg.impliedVol = in.vol;
  mg.delta = m.delta;
  mg.optPrice = m.price;
  mg.pvDividend = 0.0;
  mg.gamma = m.gamma;
  mg.vega = m.vega;
  mg.theta = m.theta;
  mg.undPrice = S;
  q.modelGreeks = mg;
  if (q.bid > 0) q.bidGreeks = greeksAt(q.bid);
  q.askGreeks = greeksAt(q.ask);
  q.lastGreeks = greeksAt(q.last);
  // Options are quoted on several exchanges too.
  if (q.bid > 0) q.bidExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 1));
  q.askExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 2));
  q.lastExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 3)).substr(0, 1);
  return q;
}

Quote Market::bagQuote(const Contract& c) const {
  Quote q;
  double bid = 0, ask = 0, mark = 0, bidSize = NaN, askSize = NaN;
  for (const auto& leg : c.comboLegs) {
    auto lc = byConId(leg.conId);
    if (!lc) return Quote{};
    Quote lq = quote(*lc);
    const double r = leg.ratio;
    const bool buy = upper(leg.action) != "SELL";
    if (std::isnan(lq.bid) || std::isnan(lq.ask)) return Quote{};
    bid += buy ? r * lq.bid : -r * lq.ask;
    ask += buy ? r * lq.ask : -r * lq.bid;
    mark += (buy ? r : -r) * lq.mark;
    double bs = std::floor((buy ? lq.bidSize : lq.askSize) / r);
    double as = std::floor((buy ? lq.askSize : lq.bidSize) / r);
    bidSize = std::isnan(bidSize) ? bs : std::min(bidSize, bs);
    askSize = std::isnan(askSize) ? as : std::min(askSize, as);
  }
  q.bid = roundTo(bid, 0.01);
  q.ask = roundTo(ask, 0.01);
  q.bidSize = bidSize;
  q.askSize = askSize;
  q.mark = mark;
  return q;
}

Quote Market::quote(const Contract& c) const {
  if (c.isBag()) return bagQuote(c);
  if (c.isAnyOption()) return optionQuote(c);
  Quote q;
  const std::uint64_t id = static_cast<std::uint64_t>(c.conId);
  if (c.isFuture()) {
    const FuturesRoot* f = futureRoot(c.symbol);
    if (!f) return q;
    const Driver* idx = driver(f->index);
    const DriverState& st = state(*idx);
    Day expiry = Day::parse(c.lastTradeDateOrContractMonth).value_or(today());
    const double tick = f->minTick;
    const double mid = futurePrice(*f, expiry, st.price);
    q.mark = mid;
    q.bid = floorTo(mid, tick);
    q.ask = roundTo(q.bid + tick, tick);
    q.bidSize = static_cast<double>(1 + mix(seed_, id, kBidSize, step_) % 60);
    q.askSize = static_cast<double>(1 + mix(seed_, id, kAskSize, step_) % 60);
    q.last = (mix(seed_, id, kLastSide, step_) & 1) ? q.ask : q.bid;
    q.lastSize = static_cast<double>(1 + mix(seed_, id, kLastSize, step_) % 10);
    q.open = roundTo(futurePrice(*f, expiry, st.open), tick);
    q.high = roundTo(futurePrice(*f, expiry, st.high), tick);
    q.low = roundTo(futurePrice(*f, expiry, st.low), tick);
    q.close = roundTo(futurePrice(*f, expiry, st.close), tick);
    q.volume = std::floor(400000.0 * 0.1 + static_cast<double>(step_) * 25.0);
    q.vwap = roundTo(futurePrice(*f, expiry, st.vwapSum / static_cast<double>(st.vwapCount)), 0.01);
    return q;
  }
  const Driver* d = driver(c.symbol);
  if (!d || (c.secType != d->secType)) return q;
  const DriverState& st = state(*d);
  q.mark = st.price;
  q.open = st.open;
  q.high = roundTo(st.high, 0.01);
  q.low = roundTo(st.low, 0.01);
  q.close = st.close;
  q.vwap = roundTo(st.vwapSum / static_cast<double>(st.vwapCount), 0.0001);
  q.histVolatility = d->vol * 0.9;
  q.impliedVolatility = d->vol;
  q.low13week = roundTo(d->refPrice * 0.85, 0.01);
  q.high13week = roundTo(d->refPrice * 1.1, 0.01);
  q.low52week = roundTo(d->refPrice * 0.7, 0.01);
  q.high52week = roundTo(d->refPrice * 1.2, 0.01);
  if (d->secType == "IND") {
    // Indices are computed values: a last price, no bid or ask.
    q.last = roundTo(st.price, 0.01);
    return q;
  }
  const double tick = 0.01;
  const int spreadTicks = d->etf ? 1 : 1 + static_cast<int>(mix(seed_, id, kSpread, step_) % 3);
  q.bid = floorTo(st.price - spreadTicks * tick / 2.0, tick);
  q.ask = roundTo(q.bid + spreadTicks * tick, tick);
  q.bidSize = 100.0 * static_cast<double>(1 + mix(seed_, id, kBidSize, step_) % 30);
  q.askSize = 100.0 * static_cast<double>(1 + mix(seed_, id, kAskSize, step_) % 30);
  const bool atAsk = mix(seed_, id, kLastSide, step_) & 1;
  q.last = atAsk ? q.ask : q.bid;
  q.lastSize = 100.0 * static_cast<double>(1 + mix(seed_, id, kLastSize, step_) % 5);
  q.volume = std::floor(d->avgVolume * 0.1 + static_cast<double>(step_) * d->avgVolume / 4680.0);
  q.bidExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 1));
  q.askExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 2));
  q.lastExchange = exchangeLetters(mix(seed_, id, kExchanges, step_, 3)).substr(0, 1);
  return q;
}

double Market::mark(const Contract& q) const { return quote(q).mark; }

std::vector<DepthLevel> Market::book(const Contract& c, bool bids, int rows, bool smart, std::uint64_t stepsOpen) const {
  std::vector<DepthLevel> out;
  if (rows <= 0 || c.isBag() || c.isIndex()) return out;
  const std::uint64_t id = static_cast<std::uint64_t>(c.conId);
  // Now and then the whole book is gone for a step (never on the subscription's first one).
  if (stepsOpen > 0 && mix(seed_, id, kBookGap, step_) % kBookGapOdds == 0) return out;
  Quote q = quote(c);
  const double top = bids ? q.bid : q.ask;
  if (std::isnan(top)) return out;
  double tick = minTick(c);
  if (c.isAnyOption()) tick = top < 3.0 ? 0.01 : 0.05;
  static const char* makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "DRCTEDGE"};
  static const char* optMakers[] = {"CBOE", "ISE", "PHLX", "AMEX", "BOX", "MIAX"};
  const char* const* names = c.isStock() ? makers : c.isFuture() ? nullptr : optMakers;
  const std::uint64_t nameCount = c.isStock() ? 8 : 6;
  const double lotSize = c.isStock() ? 100.0 : 1.0;
  // A new book fills over its first steps: one or two price levels, then five, then fifteen,
  // then as many as the rows asked for.
  std::uint64_t levels = static_cast<std::uint64_t>(rows);
  if (stepsOpen == 0) levels = 1 + mix(seed_, id, kBook, step_, 1000 + bids) % 2;
  else if (stepsOpen == 1) levels = 5;
  else if (stepsOpen == 2) levels = 15;
  for (std::uint64_t i = 0; i < levels && out.size() < static_cast<std::size_t>(rows); ++i) {
    const double price = roundTo(top + (bids ? -static_cast<double>(i) : static_cast<double>(i)) * tick, tick);
    if (price <= 0) break;
    const std::uint64_t h = mix(seed_, id, kBook, step_, i * 2 + bids);
    const double levelSize = i == 0 ? (bids ? q.bidSize : q.askSize) : lotSize * static_cast<double>(1 + h % 40);
    // With smart depth a level is quoted by one to three market makers, each a row of its own
    // at the same price, the level's size split between them in whole lots.
    const double lots = std::max(1.0, std::floor(levelSize / lotSize));
    std::uint64_t quoting = 1;
    if (smart && names) quoting = std::min<std::uint64_t>(1 + mix(seed_, id, kBookMakers, step_, i * 2 + bids) % 3,
                                                          static_cast<std::uint64_t>(lots));
    const double share = std::floor(lots / static_cast<double>(quoting));
    for (std::uint64_t m = 0; m < quoting && out.size() < static_cast<std::size_t>(rows); ++m) {
      DepthLevel lv;
      lv.price = price;
      lv.position = static_cast<int>(out.size());
      // The first maker takes what the split leaves over, so the level's rows add up to it.
      lv.size = quoting == 1 ? levelSize : lotSize * (m == 0 ? lots - share * static_cast<double>(quoting - 1) : share);
      if (smart) lv.marketMaker = names ? names[(h + m) % nameCount] : "";
      out.push_back(std::move(lv));
    }
  }
  return out;
}

// ---------------------------------------------------------------- history

namespace {

struct BarSize {
  long long seconds = 0;  // intraday size; 0 for day, week and month bars
  int days = 0;           // 1 day, 7 week, 30 month
};

// "YYYYMMDD HH:MM:SS" in US/Eastern or in the zone named after it, or "YYYYMMDD-HH:MM:SS" in UTC.
std::optional<Time> parseEndDateTime(const std::string& text) {
  if (text.size() < 17 || (text[8] != ' ' && text[8] != '-')) return std::nullopt;
  auto day = Day::parse(text.substr(0, 8));
  const std::string clock = text.substr(9, 8);
  if (!day || clock[2] != ':' || clock[5] != ':' || !isDigits(clock.substr(0, 2)) ||
      !isDigits(clock.substr(3, 2)) || !isDigits(clock.substr(6, 2)))
    return std::nullopt;
  const int h = std::stoi(clock.substr(0, 2)), m = std::stoi(clock.substr(3, 2)),
            sec = std::stoi(clock.substr(6, 2));
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  const auto secs = std::chrono::seconds(h * 3600 + m * 60 + sec);
  if (text[8] == '-') {
    if (text.size() != 17) return std::nullopt;
    return date::sys_days{date::days{day->serial()}} + secs;
  }
  const std::string zone = trim(text.substr(17));
  try {
    const date::time_zone* tz = zone.empty() ? eastern() : date::locate_zone(zone);
    auto local = date::local_days{date::days{day->serial()}} + secs;
    return date::make_zoned(tz, local, date::choose::earliest).get_sys_time();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BarSize> parseBarSize(const std::string& text) {
  std::istringstream in(text);
  long long n = 0;
  std::string unit, extra;
  if (!(in >> n >> unit) || (in >> extra) || n <= 0) return std::nullopt;
  unit = upper(unit);
  if (unit == "SEC" || unit == "SECS") return BarSize{n, 0};
  if (unit == "MIN" || unit == "MINS") return BarSize{n * 60, 0};
  if (unit == "HOUR" || unit == "HOURS") return BarSize{n * 3600, 0};
  if ((unit == "DAY" || unit == "DAYS") && n == 1) return BarSize{0, 1};
  if ((unit == "WEEK" || unit == "WEEKS" || unit == "W") && n == 1) return BarSize{0, 7};
  if ((unit == "MONTH" || unit == "MONTHS" || unit == "M") && n == 1) return BarSize{0, 30};
  return std::nullopt;
}

}  // namespace

std::vector<BarData> Market::bars(const Contract& c, const HistoricalRequest& req) const {
  using namespace std::chrono;
  if (c.isBag()) throw BrokerError("Historical data is not available for spreads", 321);
  if (req.keepUpToDate)
    throw BrokerError("Historical data with live updates (keepUpToDate) is not offered", 321);
  const std::string what = upper(req.whatToShow);
  if (what != "TRADES" && what != "MIDPOINT" && what != "BID" && what != "ASK" &&
      what != "ADJUSTED_LAST" && what != "BID_ASK")
    throw BrokerError(fmt::format("Invalid whatToShow: {}", req.whatToShow), 321);
  auto size = parseBarSize(req.barSizeSetting);
  if (!size) throw BrokerError(fmt::format("Invalid bar size: {}", req.barSizeSetting), 321);

  std::istringstream din(req.durationStr);
  long long n = 0;
  std::string unit, extra;
  if (!(din >> n >> unit) || (din >> extra) || n <= 0 || unit.size() != 1)
    throw BrokerError(fmt::format("Invalid duration: {}", req.durationStr), 321);
  unit = upper(unit);
  // No span reaches further back than kMaxHistoryDays (a duration in days counts weekdays, so
  // its bound is looser still): the walks below stay short and their counts cannot overflow.
  const long long spanLimit = unit == "S"   ? kMaxHistoryDays * 86400
                              : unit == "D" ? kMaxHistoryDays
                              : unit == "W" ? kMaxHistoryDays / 7
                              : unit == "M" ? kMaxHistoryDays / 30
                                            : kMaxHistoryDays / 365;
  if (n > spanLimit) throw BrokerError(fmt::format("Invalid duration: {}", req.durationStr), 321);

  Time end = now();
  if (!trim(req.endDateTime).empty()) {
    auto parsed = parseEndDateTime(trim(req.endDateTime));
    if (!parsed) throw BrokerError(fmt::format("Invalid end date/time: {}", req.endDateTime), 321);
    end = *parsed;
  }

  // Trading sessions (US/Eastern local minutes) of the contract.
  int openMin = 570, closeMin = 960;  // 09:30–16:00
  if (!req.useRTH) {
    if (c.isStock()) {
      openMin = 240;
      closeMin = 1200;
    } else if (c.isFuture() || c.isFuturesOption()) {
      openMin = 0;
      closeMin = 1440;
    }
  }

  auto endLocal = date::make_zoned(eastern(), floor<seconds>(end)).get_local_time();
  const int endSerial = static_cast<int>(floor<date::days>(endLocal).time_since_epoch().count());
  // A US/Eastern wall-clock time (day serial, seconds into the day) as an instant.
  auto localSecToSys = [&](int serial, long long secs) {
    auto lt = date::local_seconds{date::days{serial}} + seconds(secs);
    return date::make_zoned(eastern(), lt, date::choose::earliest).get_sys_time();
  };
  auto localToSys = [&](int serial, long long minute) { return localSecToSys(serial, minute * 60); };

  // First day of the span.
  int startSerial = endSerial;
  Time startTime = end;
  if (unit == "S") {
    startTime = end - seconds(n);
    startSerial = static_cast<int>(
        floor<date::days>(date::make_zoned(eastern(), floor<seconds>(startTime)).get_local_time())
            .time_since_epoch()
            .count());
  } else if (unit == "D") {
    int count = 0;
    for (int s = endSerial; ; --s) {
      if (isWeekday(Day::fromSerial(s))) ++count;
      startSerial = s;
      if (count >= n) break;
    }
    startTime = localToSys(startSerial, 0);
  } else if (unit == "W" || unit == "M" || unit == "Y") {
    const long long days = unit == "W" ? 7 * n : unit == "M" ? 30 * n : 365 * n;
    startSerial = endSerial - static_cast<int>(days) + 1;
    startTime = localToSys(startSerial, 0);
  } else {
    throw BrokerError(fmt::format("Invalid duration: {}", req.durationStr), 321);
  }

  // Bar start times, refused past kMaxHistoryBars before anything more is made.
  std::vector<std::pair<Time, long long>> starts;  // start, length in seconds
  if (size->seconds > 0) {
    for (int s = startSerial; s <= endSerial; ++s) {
      if (!isWeekday(Day::fromSerial(s))) continue;
      for (long long m = openMin * 60LL; m < closeMin * 60LL; m += size->seconds) {
        Time t = localSecToSys(s, m);
        if (t < startTime - seconds(size->seconds) + seconds(1) && unit == "S") continue;
        if (t >= end) break;
        starts.emplace_back(t, std::min<long long>(size->seconds, closeMin * 60LL - m));
        if (starts.size() > kMaxHistoryBars)
          throw BrokerError("Historical data request would return too many bars", 162);
      }
    }
  } else {
    for (int s = startSerial; s <= endSerial; ++s) {
      if (!isWeekday(Day::fromSerial(s))) continue;
      // Today's bar exists once its session has opened.
      if (s == endSerial && end < localToSys(s, openMin)) continue;
      starts.emplace_back(localToSys(s, 0), 86400);
    }
  }

  const Quote q = quote(c);
  double lastPrice = !std::isnan(q.last) ? q.last : q.mark;
  if (std::isnan(lastPrice) || lastPrice <= 0)
    throw BrokerError("HMDS query returned no data", 162);
  double vol = 0.8;
  if (c.isStock() || c.isIndex()) {
    if (const Driver* d = driver(c.symbol)) vol = d->vol;
  } else if (c.isFuture()) {
    vol = driver(futureRoot(c.symbol)->index)->vol;
  }
  const double tick = minTick(c);
  const std::uint64_t id = static_cast<std::uint64_t>(c.conId);
  double avgVolume = 1000.0;
  if (const Driver* d = driver(c.symbol); d && c.isStock()) avgVolume = d->avgVolume;
  if (c.isFuture()) avgVolume = 1.5e6;

  // Walk back from the current price: each bar's return is drawn from its own start time, so
  // the same bar comes out the same in every request.
  std::vector<BarData> out(starts.size());
  double close = lastPrice;
  for (std::size_t i = starts.size(); i-- > 0;) {
    const auto [t, len] = starts[i];
    const std::uint64_t key = static_cast<std::uint64_t>(
        duration_cast<seconds>(t.time_since_epoch()).count());
    const double years = (len >= 86400 ? 1.0 / 252.0 : static_cast<double>(len) / kTradingSecondsPerYear);
    const double sd = vol * std::sqrt(years);
    const double ret = sd * normal(mix(seed_, id, kBar, key, static_cast<std::uint64_t>(len)));
    const double open = close * std::exp(-ret);
    BarData b;
    b.date = t;
    b.close = roundTo(close, tick);
    b.open = roundTo(open, tick);
    const double up = std::fabs(normal(mix(seed_, id, kBarHigh, key))) * sd * 0.5;
    const double dn = std::fabs(normal(mix(seed_, id, kBarLow, key))) * sd * 0.5;
    b.high = roundTo(std::max(b.open, b.close) * std::exp(up), tick);
    b.low = roundTo(std::min(b.open, b.close) * std::exp(-dn), tick);
    b.average = std::round((b.high + b.low + b.close) / 3.0 * 10000.0) / 10000.0;
    const double share = std::min(1.0, static_cast<double>(len) / 23400.0);
    b.volume = c.isIndex() ? 0.0
                           : std::floor(avgVolume * share *
                                        (0.5 + uniform(mix(seed_, id, kBarVolume, key))));
    b.barCount = static_cast<int>(b.volume / (c.isStock() ? 100.0 : 3.0));
    out[i] = b;
    close = open;
  }

  if (size->days > 1 && !out.empty()) {
    // Week and month bars gather the day bars of their week (Monday first) or month.
    std::vector<BarData> grouped;
    int currentKey = -1;
    for (const auto& b : out) {
      auto local = date::make_zoned(eastern(), floor<seconds>(b.date)).get_local_time();
      Day d = Day::fromSerial(static_cast<int>(floor<date::days>(local).time_since_epoch().count()));
      int key = size->days == 7 ? (d.serial() - static_cast<int>((d.weekday() + 6) % 7))
                                : d.year * 12 + static_cast<int>(d.month);
      if (key != currentKey) {
        grouped.push_back(b);
        currentKey = key;
      } else {
        auto& g = grouped.back();
        g.high = std::max(g.high, b.high);
        g.low = std::min(g.low, b.low);
        g.close = b.close;
        g.volume += b.volume;
        g.barCount += b.barCount;
        g.average = std::round((g.high + g.low + g.close) / 3.0 * 10000.0) / 10000.0;
      }
    }
    out = std::move(grouped);
  }
  return out;
}

// ---------------------------------------------------------------- reports

namespace {

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

std::string Market::fundamental(const Contract& c, const std::string& reportType) const {
  static const std::vector<std::string> kTypes = {"ReportsFinSummary",    "ReportsOwnership",
                                                  "ReportSnapshot",       "ReportsFinStatements",
                                                  "RESC",                 "CalendarReport",
                                                  "ReportRatios"};
  if (std::find(kTypes.begin(), kTypes.end(), reportType) == kTypes.end())
    throw BrokerError(fmt::format("Invalid report type: {}", reportType), 430);
  const Driver* d = driver(c.symbol);
  if (!c.isStock() || !d || d->secType != "STK")
    throw BrokerError(
        "We are sorry, but fundamentals data for the security specified is not available.", 430);
  const std::uint64_t h = mix(seed_, textHash(d->symbol), kFund);
  const double price = driverPrice(*d);
  const double shares = std::floor((1e9 + uniform(h) * 15e9) / 1e6) * 1e6;
  const double eps = std::round(price / (15.0 + 25.0 * uniform(splitmix(h))) * 100.0) / 100.0;
  const Day t = today();
  const std::string name = xmlEscape(d->longName);
  std::string body;
  if (reportType == "ReportSnapshot") {
    body = fmt::format(
        "<CoIDs><CoID Type=\"CompanyName\">{}</CoID></CoIDs>"
        "<Issues><Issue ID=\"1\" Type=\"C\" Desc=\"Common Stock\"><IssueID Type=\"Ticker\">{}</IssueID>"
        "<Exchange Code=\"{}\">{}</Exchange></Issue></Issues>"
        "<peerInfo><IndustryInfo><Industry type=\"TRBC\">{}</Industry></IndustryInfo></peerInfo>"
        "<Ratios PriceCurrency=\"USD\" ReportingCurrency=\"USD\">"
        "<Group ID=\"Price and Volume\"><Ratio FieldName=\"NPRICE\" Type=\"N\">{:.2f}</Ratio>"
        "<Ratio FieldName=\"NHIG\" Type=\"N\">{:.2f}</Ratio><Ratio FieldName=\"NLOW\" Type=\"N\">{:.2f}</Ratio></Group>"
        "<Group ID=\"Income Statement\"><Ratio FieldName=\"TTMEPSXCLX\" Type=\"N\">{:.2f}</Ratio></Group>"
        "<Group ID=\"Valuation\"><Ratio FieldName=\"PEEXCLXOR\" Type=\"N\">{:.2f}</Ratio>"
        "<Ratio FieldName=\"MKTCAP\" Type=\"N\">{:.1f}</Ratio></Group></Ratios>"
        "<SharesOut Date=\"{}\">{:.0f}</SharesOut>",
        name, xmlEscape(d->symbol), xmlEscape(d->exchange), xmlEscape(d->exchange),
        xmlEscape(d->industry), price, d->refPrice * 1.2, d->refPrice * 0.7, eps, price / eps,
        price * shares / 1e6, t.text(), shares);
  } else if (reportType == "ReportsFinSummary") {
    body = "<EPSs>";
    for (int i = 0; i < 4; ++i) {
      Day qd = addMonths(t, -3 * (i + 1));
      body += fmt::format("<EPS asofDate=\"{}\" reportType=\"A\" period=\"3M\">{:.2f}</EPS>",
                          qd.text(), eps / 4.0 * (1.0 - 0.03 * i));
    }
    body += "</EPSs><TotalRevenues>";
    for (int i = 0; i < 4; ++i) {
      Day qd = addMonths(t, -3 * (i + 1));
      body += fmt::format(
          "<TotalRevenue asofDate=\"{}\" reportType=\"A\" period=\"3M\">{:.0f}</TotalRevenue>",
          qd.text(), shares * eps * 1.5 * (1.0 - 0.02 * i));
    }
    body += "</TotalRevenues>";
  } else if (reportType == "ReportsOwnership") {
    body = fmt::format("<Owner ownerId=\"1\"><name>Institutional holders</name><quantity>{:.0f}</quantity></Owner>"
                       "<Owner ownerId=\"2\"><name>Insiders</name><quantity>{:.0f}</quantity></Owner>",
                       shares * 0.6, shares * 0.01);
  } else if (reportType == "ReportsFinStatements") {
    body = fmt::format(
        "<FinancialStatements><AnnualPeriods><FiscalPeriod Type=\"Annual\" EndDate=\"{}\">"
        "<Statement Type=\"INC\"><lineItem coaCode=\"RTLR\">{:.0f}</lineItem>"
        "<lineItem coaCode=\"NINC\">{:.0f}</lineItem></Statement></FiscalPeriod></AnnualPeriods>"
        "</FinancialStatements>",
        addMonths(t, -3).text(), shares * eps * 6.0, shares * eps);
  } else if (reportType == "RESC") {
    body = fmt::format("<ConsEstimates><FYEstimates><FYEstimate type=\"EPS\"><ConsEstimate type=\"Mean\">"
                       "<ConsValue dateType=\"CURR\">{:.2f}</ConsValue></ConsEstimate></FYEstimate>"
                       "</FYEstimates></ConsEstimates>",
                       eps * 1.08);
  } else if (reportType == "CalendarReport") {
    body = fmt::format("<EarningsCalendar><Earnings><Date>{}</Date></Earnings></EarningsCalendar>",
                       Day::fromSerial(t.serial() + 20 + static_cast<int>(h % 60)).text());
  } else {
    body = fmt::format("<Ratios><Group ID=\"Valuation\"><Ratio FieldName=\"PEEXCLXOR\">{:.2f}</Ratio></Group></Ratios>",
                       price / eps);
  }
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0} Major=\"1\" Minor=\"0\">{1}</{0}>\n",
                     reportType, body);
}

double Market::commission(const Contract& c, double quantity, double price) const {
  const double qty = std::fabs(quantity);
  if (qty == 0) return 0.0;
  if (c.isStock()) {
    double fee = std::max(1.0, 0.005 * qty);
    return std::min(fee, std::max(0.01 * qty * std::fabs(price), 0.35));
  }
  if (c.isOption()) return std::max(1.0, 0.65 * qty);
  if (c.isFuture() || c.isFuturesOption()) return 2.25 * qty;
  return std::max(1.0, 0.005 * qty);
}

}  // namespace ib::sim
