// reqsigner ACCESS SECRET URL
// Signs a GET of URL by AWS Signature Version 4 with the given credentials, sends it, prints the
// status and writes the response body, whatever the status, to got.out in the working directory.
// Each stage (signing, requesting, writing) is timed. Only URLs without a query string can be
// signed; an empty path is sent and signed as "/".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "hobkit/http.hpp"
#include "hobkit/log.hpp"
#include "hobkit/reqsigner.hpp"
#include "hobkit/timer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = hobkit::http;

constexpr std::size_t kChunkedChunkSize = 1048576;
constexpr const char* kPlus = "++++++++++++++++++++++++++++++++++++";

struct Args {
  std::string access;
  std::string secret;
  std::string url;
  std::string host;
  std::string path;
};

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> run(const Args& a) {
  http::Options options;
  options.maxBody = http::kNoBodyLimit;  // the body goes to a file chunk by chunk
  http::Client client(co_await asio::this_coro::executor, options);

  http::Headers headers;
  {
    hobkit::Timer timer("Signing...");
    auto scope = timer.scope();
    hobkit::SignatureV4 sig(a.access, a.secret, a.host);
    headers = sig.getHeaders("GET", a.path);
  }

  say(fmt::format("\nBEGIN REQUEST{}", kPlus));
  say(fmt::format("Request URL = {}", a.url));

  std::unique_ptr<http::ResponseStream> response;
  {
    hobkit::Timer timer("Requesting...");
    auto scope = timer.scope();
    http::Request rq;
    rq.url = a.url;
    rq.headers = headers;
    response = co_await client.open(std::move(rq));
  }

  say(fmt::format("\nRESPONSE{}", kPlus));
  say(fmt::format("Response code: {}\n", response->head().status));

  {
    hobkit::Timer timer("Writing...");
    auto scope = timer.scope();
    std::ofstream out("got.out", std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create got.out");
    for (;;) {
      std::string chunk = co_await response->read(kChunkedChunkSize);
      if (chunk.empty()) break;
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) throw std::runtime_error("cannot write got.out");
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write got.out");
  }
}

int usage(const char* program, const std::string& why = {}) {
  if (why.empty())
    hobkit::log::error("Run as:\n{}: access secret url", program);
  else
    hobkit::log::error("Run as:\n{}: access secret url\n{}", program, why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "reqsigner";
  if (argc != 4) return usage(program);

  Args a{argv[1], argv[2], argv[3], {}, {}};
  auto parsed = boost::urls::parse_uri(a.url);
  if (!parsed) return usage(program, fmt::format("invalid URL '{}': {}", a.url, parsed.error().message()));
  // The signature covers no query string, so a URL with one would go out with an invalid
  // signature: refuse it instead.
  if (parsed->has_query())
    return usage(program, fmt::format("the URL '{}' holds a query string; only URLs without one can be signed", a.url));
  a.host = parsed->has_authority() ? parsed->host_address() : std::string();
  a.path = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  if (std::count(a.host.begin(), a.host.end(), '.') < 2) {
    hobkit::log::error("host '{}' of '{}' needs at least three dot-separated labels (bucket.service.region)", a.host,
                       a.url);
    return 1;
  }

  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, run(a), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      hobkit::log::error("reqsigner failed: {}", e.what());
    }
    return 1;
  }
  return 0;
}
