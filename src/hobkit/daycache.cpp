#include "hobkit/daycache.hpp"

#include "hobkit/atomic_file.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "hobkit/log.hpp"
#include "hobkit/zonetime.hpp"

namespace hobkit {

namespace fs = std::filesystem;

namespace {

// Text as read back from a cache file: every CRLF pair and every lone CR becomes one LF.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open cache file " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read cache file " + path.string());
  std::string raw = buf.str();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

template <typename Pairs>
std::string namesOnly(const std::optional<Pairs>& pairs) {
  if (!pairs) return "None";
  // Values are left out: headers and parameters often carry access tokens.
  std::string out = "{";
  for (const auto& [name, value] : *pairs) {
    if (out.size() > 1) out += ", ";
    out += quoted(name) + ": '...'";
  }
  return out + "}";
}

}  // namespace

FetchCache::FetchCache(http::Client& session_, std::string url_, std::string filename_,
                       std::optional<long long> refreshMinutes_, std::optional<http::Headers> headers_,
                       std::optional<http::Params> params_, std::optional<fs::path> filepath_, fs::path cacheDir_,
                       Clock clock)
    : session(&session_),
      url(std::move(url_)),
      filename(std::move(filename_)),
      refreshMinutes(refreshMinutes_),
      headers(std::move(headers_)),
      params(std::move(params_)),
      filepath(std::move(filepath_)),
      cacheDir(std::move(cacheDir_)),
      clock_(std::move(clock)) {
  fs::create_directories(cacheDir);
  if (!fs::is_directory(cacheDir))
    throw fs::filesystem_error("cache directory is not a directory", cacheDir,
                               std::make_error_code(std::errc::not_a_directory));
}

std::string FetchCache::fileNameAt(std::chrono::system_clock::time_point when) const {
  return fileNameFor(filename, refreshMinutes, when);
}

std::string FetchCache::fileNameFor(std::string_view filename, std::optional<long long> refreshMinutes,
                                    std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  static const date::time_zone* zone = date::locate_zone("US/Eastern");
  // By the zone's rules in every year: the system's zone table alone ends in 2037.
  auto local = zonetime::localTime(zone, floor<seconds>(when));
  date::year_month_day ymd{date::floor<date::days>(local)};
  std::string name = fmt::format("{}-{:04}-{:02}-{:02}", filename, static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  if (refreshMinutes) {
    if (*refreshMinutes == 0) throw std::domain_error("FetchCache: division by zero: refreshMinutes is 0");
    double seconds = duration<double>(when.time_since_epoch()).count();
    double slot = std::trunc(seconds / (static_cast<double>(*refreshMinutes) * 60.0));
    name += fmt::format("-{}", static_cast<long long>(slot));
  }
  return name;
}

std::string FetchCache::describe() const {
  return fmt::format(
      "FetchCache(session=<http client>, url={}, filename={}, refreshMinutes={}, headers={}, params={}, "
      "filepath={}, cacheDir={})",
      quoted(url), quoted(filename), refreshMinutes ? std::to_string(*refreshMinutes) : std::string("None"),
      namesOnly(headers), namesOnly(params), filepath ? quoted(filepath->string()) : std::string("None"),
      quoted(cacheDir.string()));
}

boost::asio::awaitable<std::string> FetchCache::get() {
  // One clock reading names the file; this call keeps its own path even if another call on the
  // same record sets `filepath` to a newer one while this one awaits the fetch.
  const fs::path path = cacheDir / fileNameAt(clock_());
  filepath = path;
  log::trace("Using cache path: {} {}", path.string(), describe());

  if (fs::is_regular_file(path)) {
    log::info("Returning previously cached path for {} at {}", filename, path.string());
    std::string text = readText(path);
    if (check) {
      std::exception_ptr refused;
      try {
        co_await check(text);
      } catch (...) {
        refused = std::current_exception();
      }
      if (refused) {
        std::error_code ec;
        fs::remove(path, ec);
        std::rethrow_exception(refused);
      }
    }
    co_return text;
  }

  log::info("Fetching {} from {} into {}", filename, url, path.string());
  http::Response got = co_await session->get(url, params.value_or(http::Params{}), headers.value_or(http::Headers{}));
  // An error page is not the document: raise it and keep nothing, so the next call tries again.
  http::raiseForStatus(got);
  if (check) co_await check(got.body);
  writeFileAtomically(path, got.body);
  co_return std::move(got.body);
}

}  // namespace hobkit
