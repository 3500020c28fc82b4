// reqsigner ACCESS SECRET URL
// Signs a GET of URL by AWS Signature Version 4 with the given credentials, sends it, prints the
// status and writes the response body, whatever the status, to got.out in the working directory.
// Each stage (signing, requesting, writing) is timed. Only http and https URLs without a query
// string can be signed; an empty path is sent and signed as "/".
//
// A write that fails fails the run (status 1) with one line naming the cause: standard output
// (a full disk, a closed descriptor; a reader that stopped early is no failure) and got.out (it
// cannot be made, the disk is full, the file-size limit is reached). A body cut short keeps what
// was written of it in got.out.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "hobkit/http.hpp"
#include "hobkit/log.hpp"
#include "hobkit/reqsigner.hpp"
#include "hobkit/startup.hpp"
#include "hobkit/text.hpp"
#include "hobkit/timer.hpp"
#include "hobkit/writer.hpp"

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

// A line for standard output, through the writer: the first error of a write there is kept
// (hobkit::writer::outputError); the run goes on, as the body is still wanted in got.out, and
// fails at its end. A reader that went away (EPIPE) is no failure.
void say(const std::string& line) { hobkit::writer::toOutput(line + "\n"); }

// got.out, written chunk by chunk as the body comes; each failure names the system's cause.
class BodyFile {
 public:
  BodyFile() : fd_(::open(kName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw failure("create");
  }
  ~BodyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  void write(std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw failure("write");
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (::close(std::exchange(fd_, -1)) != 0) throw failure("write");
  }

 private:
  static constexpr const char* kName = "got.out";
  static std::runtime_error failure(std::string_view what) {
    return std::runtime_error(fmt::format("cannot {} {}: {}", what, kName, std::strerror(errno)));
  }
  int fd_;
};

// What is wrong with a URL the parser refused, in words.
std::string urlFault(std::string_view url) {
  if (url.empty()) return "it is empty";
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ' ') return fmt::format("it holds a blank at character {} (write a blank in a path as %20)", i + 1);
    if (c < 0x20 || c == 0x7f) return fmt::format("it holds a control character at character {}", i + 1);
    if (c >= 0x80)
      return fmt::format("it holds a character outside ASCII at character {} (write it percent-encoded)", i + 1);
    if (c == '%' && (i + 2 >= url.size() || !hobkit::text::isAsciiXDigit(url[i + 1]) ||
                     !hobkit::text::isAsciiXDigit(url[i + 2])))
      return fmt::format("the '%' at character {} is not followed by two hexadecimal digits", i + 1);
  }
  if (url.find("://") == std::string_view::npos)
    return "it has no scheme and host: write it as http://bucket.service.region.domain/key";
  return "it is not a well-formed URL (scheme://host/path)";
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
    BodyFile out;
    for (;;) {
      std::string chunk = co_await response->read(kChunkedChunkSize);
      if (chunk.empty()) break;
      out.write(chunk);
    }
    out.close();
  }
}

int usage(const char* program) {
  hobkit::log::error("Run as:\n{}: access secret url", program);
  return 1;
}

// The run's exit status once standard output is out: a failed write fails it with one line.
int finished(int status) {
  return hobkit::startup::finish(status, hobkit::writer::outputError(), hobkit::writer::reportOutputFailure);
}

}  // namespace

int main(int argc, char** argv) {
  // As every program here starts: a standard descriptor closed at start stays taken (by /dev/null,
  // opened so that writes through it fail), so that got.out never becomes standard output; a write
  // past the file-size limit fails (EFBIG) and is reported instead of killing the program without
  // a word; a reader of standard output that went away makes writes fail with EPIPE instead of
  // ending the program before got.out is written.
  hobkit::startup::begin();
  // A write to standard output that fails is said at once, once, as an error.
  hobkit::writer::setFailureReport(
      [](const std::string& why) { hobkit::log::error("cannot write to standard output: {}", why); });

  const char* program = argc > 0 ? argv[0] : "reqsigner";
  if (argc != 4) return usage(program);

  Args a{argv[1], argv[2], argv[3], {}, {}};
  auto parsed = boost::urls::parse_uri(a.url);
  if (!parsed) {
    hobkit::log::error("invalid URL '{}': {}", a.url, urlFault(a.url));
    return 1;
  }
  if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) {
    hobkit::log::error("invalid URL '{}': its scheme '{}' is not http or https", a.url,
                       std::string_view(parsed->scheme()));
    return 1;
  }
  // The signature covers no query string, so a URL with one would go out with an invalid
  // signature: refuse it instead.
  if (parsed->has_query()) {
    hobkit::log::error("invalid URL '{}': it holds a query string; only URLs without one can be signed", a.url);
    return 1;
  }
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
    return finished(1);
  }
  return finished(0);
}
