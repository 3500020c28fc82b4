#pragma once
// A file cache for the text of one fetched URL. The text is kept for the rest of the day in
// US/Eastern, or for the current refresh slot of `refreshMinutes` minutes when that is set:
// the cache file's name carries the date (and slot), so freshness comes from the name alone.
//
//   hobkit::FetchCache cache(client, "https://host/doc.json", "doc");
//   std::string text = co_await cache.get();   // .cache/doc-2024-03-15
//
// File name: `filename` + "-" + YYYY-MM-DD (US/Eastern) [+ "-" + slot], where the slot is the
// seconds since the epoch divided by refreshMinutes * 60, cut toward zero.
// Only a 2xx answer is stored, and only one that `check` (when set) takes; a file is written under
// a temporary name and renamed into place, so a cache file is always whole.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hobkit/http.hpp"

namespace hobkit {

class FetchCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates cacheDir with its parents (an existing directory is fine; a file in the way is a
  // std::filesystem::filesystem_error). `filepath` is set by every get() and never read from
  // construction.
  FetchCache(http::Client& session, std::string url, std::string filename,
             std::optional<long long> refreshMinutes = std::nullopt,
             std::optional<http::Headers> headers = std::nullopt, std::optional<http::Params> params = std::nullopt,
             std::optional<std::filesystem::path> filepath = std::nullopt,
             std::filesystem::path cacheDir = ".cache", Clock clock = &std::chrono::system_clock::now);

  // The document's text: the cache file's content when the file of this day (and slot) exists,
  // otherwise fetched, stored and returned as received. A non-2xx answer is an http::Error of
  // kind Status and stores nothing; a refreshMinutes of 0 is a std::domain_error. Every text
  // given passes `check` first: what it throws for a fetched text passes on and nothing is
  // stored; what it throws for a stored one passes on and the file is removed (the next call
  // fetches the document again).

  boost::asio::awaitable<std::string> get();

  // The cache file name for a moment (without the directory): fileNameFor with this cache's
  // filename and refreshMinutes.
  std::string fileNameAt(std::chrono::system_clock::time_point when) const;

  // The cache file name that a cache of `filename` and `refreshMinutes` gives a moment, by the
  // rule above, without a cache or a session. A refreshMinutes of 0 is a std::domain_error.
  static std::string fileNameFor(std::string_view filename, std::optional<long long> refreshMinutes,
                                 std::chrono::system_clock::time_point when);

  // "FetchCache(session=..., url='...', ...)" with every field.
  std::string describe() const;

  http::Client* session;
  std::string url;
  std::string filename;
  std::optional<long long> refreshMinutes;
  std::optional<http::Headers> headers;
  std::optional<http::Params> params;
  std::optional<std::filesystem::path> filepath;
  std::filesystem::path cacheDir;
  // What the caller holds a document to (empty: anything): it throws for a text that is not the
  // document asked for. Awaited, so that a check of a large document may run off the event loop.
  std::function<boost::asio::awaitable<void>(const std::string&)> check;

 private:
  Clock clock_;
};

}  // namespace hobkit
