/*
 * Checks a cache that keeps each fetched document in a file named after the US Eastern date and,
 * if asked, a refresh slot. Most tests use a local HTTP server, a scratch directory and a hand-set
 * `now`, which the cache reads through a callback, so moving the time alone leads it to another
 * file. get() serves an existing file and otherwise fetches; the server's request count tells
 * which happened. The failure tests share one rule: no partial or refused text stays in the cache
 * directory, so a later call can fetch again.
 */
#include "hobkit/daycache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "hobkit/log.hpp"
#include "support/await.hpp"
#include "support/http_server.hpp"
#include "support/utc.hpp"
#include "support/scratch_dir.hpp"
#include "support/common.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = hobkit::http;
using hobkit::FetchCache;
using testsupport::HttpServer;
using testsupport::runAwait;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

using testsupport::utc;

using testsupport::slurp;

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}


class FetchCacheTest : public ::testing::Test {
 protected:
  // The three empty arguments are the headers, the params and a preset file path. The clock lambda
  // reads `now` at each call, so moving `now` also affects caches made earlier, and a cache must
  // not outlive the fixture.
  FetchCache make(std::string filename, std::optional<long long> refresh = std::nullopt,
                  std::string path = "/doc") {
    return FetchCache(client, server.url(path), std::move(filename), refresh, std::nullopt, std::nullopt,
                      std::nullopt, cacheDir, [this] { return now; });
  }
  std::string get(FetchCache& cache) { return runAwait(ioc, cache.get()); }

  // Order matters here: the client is built on this context's executor, and `cacheDir` is derived
  // from `scratch`.
  asio::io_context ioc;
  HttpServer server;
  http::Client client{ioc.get_executor()};
  testsupport::ScratchDir scratch;
  fs::path cacheDir = scratch / "nested/cache";
  Clock::time_point now = utc(2024, 3, 15, 10, 53, 20);  // 06:53:20 US/Eastern
};

// The name rule needs no cache and no session.
TEST(FetchCacheName, CarriesEasternDateAndSlot) {
  struct Case {
    Clock::time_point when;
    std::optional<long long> refresh;
    std::string name;
  };
  // The slot is the whole number of refresh periods since the Unix epoch. 10:53:20 is second
  // 1,710,500,000, or minute 28,508,333, which divided by 20 gives 1425416; the next slot starts
  // at 11:00:00 sharp. A negative period rounds towards zero, and its minus sign after the
  // separator makes the double dash.
  const std::vector<Case> cases{
      {utc(2024, 3, 15, 10, 53, 20), std::nullopt, "spx-2024-03-15"},
      {utc(2024, 3, 15, 10, 53, 20), 20, "spx-2024-03-15-1425416"},
      {utc(2024, 3, 15, 10, 59, 59) + std::chrono::milliseconds(999), 20, "spx-2024-03-15-1425416"},
      {utc(2024, 3, 15, 11, 0, 0), 20, "spx-2024-03-15-1425417"},
      {utc(2024, 3, 15, 10, 53, 20), 7, "spx-2024-03-15-4072619"},
      {utc(2024, 3, 15, 10, 53, 20), -20, "spx-2024-03-15--1425416"},
      {utc(2024, 3, 15, 3, 30, 0), std::nullopt, "spx-2024-03-14"},  // 23:30 EDT the day before
      {utc(2024, 1, 15, 4, 59, 59), std::nullopt, "spx-2024-01-14"},  // 23:59:59 EST
      {utc(2024, 1, 15, 5, 0, 0), std::nullopt, "spx-2024-01-15"},
      // Summer time after 2037, where the system's zone table ends: 00:30 EDT, not 23:30 EST.
      {utc(2040, 7, 1, 4, 30, 0), std::nullopt, "spx-2040-07-01"},
      {utc(2040, 3, 11, 4, 30, 0), std::nullopt, "spx-2040-03-10"},  // EST, the night before it starts
      {utc(2040, 3, 12, 4, 30, 0), std::nullopt, "spx-2040-03-12"},
      {utc(2040, 11, 4, 4, 30, 0), std::nullopt, "spx-2040-11-04"},  // EDT, the night it ends
      {utc(2040, 11, 5, 4, 30, 0), std::nullopt, "spx-2040-11-04"},
      {utc(2100, 7, 1, 4, 30, 0), std::nullopt, "spx-2100-07-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(FetchCache::fileNameFor("spx", c.refresh, c.when), c.name);
  // A period of zero minutes has no slot number, so it is refused instead of being divided by.
  EXPECT_THROW(FetchCache::fileNameFor("spx", 0, utc(2024, 3, 15, 10, 53, 20)), std::domain_error);
}

TEST_F(FetchCacheTest, FetchesOnceThenServesTheFile) {
  server.on("/doc", HttpServer::Reply::text("body of the day"));
  hobkit::log::Capture capture;
  auto cache = make("spx");
  const fs::path path = cacheDir / "spx-2024-03-15";

  EXPECT_EQ(get(cache), "body of the day");
  EXPECT_EQ(cache.filepath, path);
  EXPECT_EQ(slurp(path), "body of the day");
  EXPECT_TRUE(capture.contains(fmt::format("Fetching spx from {} into {}", server.url("/doc"), path.string())));

  now += std::chrono::hours(10);  // 16:53 the same Eastern day
  EXPECT_EQ(get(cache), "body of the day");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(capture.contains(fmt::format("Returning previously cached path for spx at {}", path.string())));
  EXPECT_TRUE(capture.contains("Using cache path: " + path.string() + " FetchCache(session="));

  // Eighteen hours after the start it is 04:53 UTC on the 16th, which is 00:53 Eastern.
  now += std::chrono::hours(8);  // past midnight Eastern: a new file, the old one stays
  server.on("/doc", HttpServer::Reply::text("next day"));
  EXPECT_EQ(get(cache), "next day");
  EXPECT_EQ(testsupport::filesIn(cacheDir), (std::vector<std::string>{"spx-2024-03-15", "spx-2024-03-16"}));
}

TEST_F(FetchCacheTest, RefreshSlotsGiveFilesOfTheirOwn) {
  int n = 0;
  // Each request gets a new body, so a repeated "v1" can only come from the file.
  server.on("/doc", [&](const HttpServer::Request&) { return HttpServer::Reply::text("v" + std::to_string(++n)); });
  auto cache = make("q", 20);
  // 10:40:00 is the first second of a 20-minute slot and 10:59:59 its last, so these two calls
  // share a file.
  now = utc(2024, 3, 15, 10, 40, 0);
  EXPECT_EQ(get(cache), "v1");
  now = utc(2024, 3, 15, 10, 59, 59);
  EXPECT_EQ(get(cache), "v1");
  now = utc(2024, 3, 15, 11, 0, 0);
  EXPECT_EQ(get(cache), "v2");
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(FetchCacheTest, StoredTextIsReadBackWithLineFeeds) {
  // The body mixes all three line endings. The file keeps the text, but reading it back turns both
  // the pair and the lone carriage return into a line feed, so the first and later calls may
  // return different strings.
  server.on("/doc", HttpServer::Reply::text("a\r\nb\rc\n"));
  auto cache = make("crlf");
  EXPECT_EQ(get(cache), "a\r\nb\rc\n");  // as received
  EXPECT_EQ(get(cache), "a\nb\nc\n");    // read back from the file
}

TEST_F(FetchCacheTest, EmptyOrForeignFilesAreServed) {
  server.on("/doc", HttpServer::Reply::text(""));
  // Whether the file exists decides, not its size: an empty body counts as a cached copy and is
  // not fetched again.
  auto cache = make("empty");
  EXPECT_EQ(get(cache), "");
  EXPECT_EQ(get(cache), "");
  EXPECT_EQ(server.requestCount(), 1u);

  // The directory is already there because making the first cache created it. The name must match
  // today's Eastern date to be found.
  put(cacheDir / "placed-2024-03-15", "put there by hand");
  auto placed = make("placed");
  EXPECT_EQ(get(placed), "put there by hand");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(FetchCacheTest, ErrorStatusIsRaisedAndNothingStored) {
  // 301 is in the list because a redirect status must also end as an error here, with its page not
  // stored.
  for (int status : {404, 500, 301}) {
    SCOPED_TRACE(status);
    server.on("/doc", HttpServer::Reply::text("<html>error page</html>", status));
    auto cache = make("spx");
    try {
      get(cache);
      ADD_FAILURE() << "no error";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::Status);
      EXPECT_THAT(e.what(), HasSubstr(std::to_string(status)));
    }
    EXPECT_TRUE(testsupport::filesIn(cacheDir).empty());
  }
  server.on("/doc", HttpServer::Reply::text("good"));
  auto cache = make("spx");
  EXPECT_EQ(get(cache), "good");  // the next call fetches again and stores the real document
  EXPECT_EQ(slurp(cacheDir / "spx-2024-03-15"), "good");
}

// A text the caller's check refuses is not the document: fetched, nothing is stored; stored (by
// an older run), the file is removed; either way the check's error passes on, and the next call
// fetches again and stores the document the check takes.
TEST_F(FetchCacheTest, ATextTheCheckRefusesIsNotStoredAndAStoredOneIsRemoved) {
  // A check refuses by throwing and accepts by finishing. The co_return makes the lambda a
  // coroutine although it awaits nothing.
  const auto check = [](const std::string& text) -> boost::asio::awaitable<void> {
    if (text.find("rows") == std::string::npos) throw std::runtime_error("holds no rows: " + text);
    co_return;
  };
  server.on("/doc", HttpServer::Reply::text("{}"));
  auto cache = make("spx");
  cache.check = check;
  EXPECT_THROW(get(cache), std::runtime_error);
  EXPECT_TRUE(testsupport::filesIn(cacheDir).empty());

  // The refused fetch stored nothing, so a file is placed by hand to reach the check of a stored
  // text.
  put(cacheDir / "spx-2024-03-15", "{} left by an older run");
  EXPECT_THROW(get(cache), std::runtime_error);
  EXPECT_TRUE(testsupport::filesIn(cacheDir).empty());
  EXPECT_EQ(server.requestCount(), 1u);  // the stored text was refused, not fetched over

  server.on("/doc", HttpServer::Reply::text("rows"));
  EXPECT_EQ(get(cache), "rows");
  EXPECT_EQ(get(cache), "rows");
  // One request brought the refused body and one the accepted body; neither stored text caused
  // another.
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(slurp(cacheDir / "spx-2024-03-15"), "rows");
}

TEST_F(FetchCacheTest, FailedFetchOrWriteLeavesNoFile) {
  HttpServer::Reply cut = HttpServer::Reply::text(std::string(5000, 'x'));
  // The reply is cut short of its 5,000 bytes; a truncated body must raise an error, not pass for
  // the whole document.
  cut.cutAfter = 1000;
  server.on("/cut", cut);
  auto truncated = make("cut", std::nullopt, "/cut");
  EXPECT_THROW(get(truncated), http::Error);
  EXPECT_TRUE(testsupport::filesIn(cacheDir).empty());

  server.on("/doc", HttpServer::Reply::text("text"));
  // This is exactly the path that make("dir") will use today, so the document cannot be put in
  // place.
  fs::create_directory(cacheDir / "dir-2024-03-15");  // a directory is not a cached copy
  auto blocked = make("dir");
  EXPECT_THROW(get(blocked), std::exception);
  // The listing includes the directory itself, so an exact match also shows that no temporary file
  // was left beside it.
  EXPECT_EQ(testsupport::filesIn(cacheDir), (std::vector<std::string>{"dir-2024-03-15"}));
  EXPECT_TRUE(fs::is_directory(cacheDir / "dir-2024-03-15"));

  auto sub = make("sub/name");  // a separator names a folder nothing creates
  EXPECT_THROW(get(sub), std::system_error);
  EXPECT_EQ(testsupport::filesIn(cacheDir), (std::vector<std::string>{"dir-2024-03-15"}));

  auto gone = make("gone");
  // The directory is made at construction only: get() does not bring it back, and the write fails.
  fs::remove_all(cacheDir);
  EXPECT_THROW(get(gone), std::system_error);
  EXPECT_FALSE(fs::exists(cacheDir));
}

TEST_F(FetchCacheTest, ZeroRefreshMinutesFailsBeforeAnything) {
  hobkit::log::Capture capture;
  auto cache = make("z", 0);
  // Construction accepts the zero; the error comes from get() while it works out the name, before
  // it sets the path, logs or sends a request.
  EXPECT_THROW(get(cache), std::domain_error);
  EXPECT_EQ(cache.filepath, std::nullopt);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(FetchCacheTest, HandsHeadersAndParamsToTheGet) {
  server.on("/doc", HttpServer::Reply::text("ok"));
  // The params are given as b, then a, so the comparison below also shows that their order is
  // kept.
  FetchCache cache(client, server.url("/doc"), "hp", std::nullopt, http::Headers{{"X-Token", "t"}},
                   http::Params{{"b", "2"}, {"a", "1"}}, fs::path("ignored"), cacheDir, [this] { return now; });
  // A preset path lasts only until get() replaces it with the computed one.
  EXPECT_EQ(cache.filepath, fs::path("ignored"));
  get(cache);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.query, (HttpServer::Fields{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(req.header("x-token"), "t");
  EXPECT_EQ(cache.filepath, cacheDir / "hp-2024-03-15");
  EXPECT_THAT(cache.describe(), ::testing::Not(HasSubstr("'t'")));  // token values stay out of logs
}

TEST_F(FetchCacheTest, ConstructionMakesTheDirectory) {
  const fs::path deep = scratch / "a/b/c";
  // Nothing is fetched here, so the URL need not lead anywhere.
  auto build = [&](const fs::path& dir) {
    return FetchCache(client, "http://h/", "k", std::nullopt, std::nullopt, std::nullopt, std::nullopt, dir);
  };
  build(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_NO_THROW(build(deep));  // an existing directory is fine
  put(scratch / "afile", "");
  EXPECT_THROW(build(scratch / "afile"), fs::filesystem_error);
}

TEST_F(FetchCacheTest, WriteFailingMidwayLeavesNoPartFile) {
  // Files may grow to 4 KiB only, as on a full disk: the write of a 64 KiB text fails midway.
  server.on("/doc", HttpServer::Reply::text(std::string(64 * 1024, 'd')));
  // Made before the limit is lowered, so that only the fetch and the write run under it.
  auto cache = make("big");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which by default kills the process. With the signal
  // ignored, the write fails with an error that the cache can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
  // limit again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The error is kept and judged later, so that the limit and the signal handler, which hold for
  // the whole process, are restored before any assertion can leave the test.
  std::exception_ptr error;
  try {
    get(cache);
  } catch (...) {
    error = std::current_exception();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::system_error);
  EXPECT_TRUE(testsupport::filesIn(cacheDir).empty());  // neither a part file nor a temporary one

  EXPECT_EQ(get(cache), std::string(64 * 1024, 'd'));  // the next call fetches and stores it whole
  // The first fetch succeeded and only its write failed, so the retry makes the second request.
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(slurp(cacheDir / "big-2024-03-15").size(), 64u * 1024);
}

}  // namespace
