// raiseForStatus keeps the answer's Retry-After, so that a caller that only sees the error (the
// daily fetch cache raises it) can still wait as the service asked.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hobkit/http.hpp"

namespace http = hobkit::http;

namespace {

http::Error statusError(int status, http::Headers headers) {
  http::Response response;
  response.status = status;
  response.url = "http://127.0.0.1:1/doc?k=v";
  response.headers = std::move(headers);
  try {
    http::raiseForStatus(response);
  } catch (const http::Error& e) {
    return e;
  }
  throw std::logic_error("no error raised");
}

}  // namespace

TEST(HttpRetryAfter, DeltaSecondsAreKeptAndOtherFormsAreAbsent) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {{{"Retry-After", "7"}}, 7.0},
      {{{"retry-after", " 0 "}}, 0.0},  // the name is case-insensitive; blanks around are fine
      {{{"Retry-After", "120"}, {"Retry-After", "5"}}, 120.0},  // the first one counts
      {{}, std::nullopt},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"Retry-After", "-3"}}, std::nullopt},
      {{{"Retry-After", "1.5"}}, std::nullopt},
      {{{"Retry-After", ""}}, std::nullopt},
      {{{"Retry-After", "99999999999999999999"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers.front().second);
    http::Error e = statusError(429, c.headers);
    EXPECT_EQ(e.kind(), http::Error::Kind::Status);
    EXPECT_EQ(e.status(), 429);
    ASSERT_EQ(e.retryAfter().has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_DOUBLE_EQ(e.retryAfter()->count(), *c.expected);
    }
  }
}

TEST(HttpRetryAfter, OtherErrorsCarryNone) {
  http::Error e(http::Error::Kind::Timeout, "read timed out");
  EXPECT_FALSE(e.retryAfter().has_value());
}
