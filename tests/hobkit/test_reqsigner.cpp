#include "hobkit/reqsigner.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/common.hpp"
#include "support/http_server.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/utc.hpp"

namespace {

using hobkit::SignatureV4;
using testsupport::HttpServer;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// Expected values below were computed independently (Python's hmac and hashlib, urllib quoting).
const std::string kAccess = "AKIDEXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const std::string kHost = "examplebucket.s3.us-east-1.amazonaws.com";

using testsupport::utc;

SignatureV4::Clock fixed(Clock::time_point t) {
  return [t] { return t; };
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(SignatureV4, HmacAndSigningKeyMatchKnownValues) {
  EXPECT_EQ(hex(SignatureV4::sign("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(hex(SignatureV4::sign(std::string(100, 'k'), "msg")),  // a key longer than a block is hashed first
            "bd56a1782c2830e8abc6ed866a57a1230661e650b84c62f7ee3accc5fa5af491");
  EXPECT_EQ(hex(SignatureV4::getSignatureKey(kSecret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SignatureV4, HeadersMatchIndependentlyComputedSignatures) {
  struct Case {
    std::string method;
    std::string uri;
    Clock::time_point when;
    std::string amzdate;
    std::string signature;
  };
  const auto noon = utc(2024, 1, 2, 3, 4, 5);
  const std::vector<Case> cases{
      {"GET", "/", noon, "20240102T030405Z", "e00ddd58ea20564aa47b62001233c79dcb0794272c77f89a9561ffa78ab89aa3"},
      {"GET", "/photos/2024/x.jpg", noon, "20240102T030405Z",
       "63b47f4a80edba6b968b41dcea5113bc096fcd5ef71dc28c1f2c4362774ab758"},
      {"GET", "/a b", noon, "20240102T030405Z", "9cce7c96f54500d12e4cc4e8e393c6b9f7ba3431408d743ce3bedb86ea81d80a"},
      {"GET", "/a%20b", noon, "20240102T030405Z", "9cce7c96f54500d12e4cc4e8e393c6b9f7ba3431408d743ce3bedb86ea81d80a"},
      {"GET", "", noon, "20240102T030405Z", "f39660814d9ea7255eb375432a690a7cb5a7cc33c739fe939a86175eca5c3f62"},
      {"PUT", "/photos/2024/x.jpg", noon, "20240102T030405Z",
       "4cb116f057198b13a9d17b94248c04fbc60c31a7f8b72bd1ed408770b6ada617"},
      // Either side of UTC midnight: the date changes in the scope and in the signing key.
      {"GET", "/photos/2024/x.jpg", utc(2023, 12, 31, 23, 59, 59), "20231231T235959Z",
       "174e43077a9832f3da32ddc9b3773a0d6be218b49338f4e10a5e148653c189de"},
      {"GET", "/photos/2024/x.jpg", utc(2024, 1, 1, 0, 0, 0), "20240101T000000Z",
       "255ed1b7d0fa332ea068bef929a76f850b1504f8bba15ac3cc42b06842651d1d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " '" + c.uri + "' " + c.amzdate);
    SignatureV4 sig(kAccess, kSecret, kHost, fixed(c.when));
    auto headers = sig.getHeaders(c.method, c.uri);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-amz-date", c.amzdate}));
    EXPECT_EQ(headers[1].first, "Authorization");
    EXPECT_EQ(headers[1].second, fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/us-east-1/s3/aws4_request, "
                                             "SignedHeaders=host;x-amz-date, Signature={}",
                                             kAccess, c.amzdate.substr(0, 8), c.signature));
    EXPECT_EQ(headers, sig.getHeaders(c.method, c.uri));  // same second, same answer
    EXPECT_THAT(headers[1].second, ::testing::Not(HasSubstr(kSecret)));
  }
}

TEST(SignatureV4, CanonicalUriDecodesThenEncodes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a b", "/a%20b"},
      {"/a%20b", "/a%20b"},
      {"/~x/%7e/%3a", "/~x/~/%3A"},
      {"/%7E", "/~"},
      {"/%C3%A9t%C3%A9", "/%C3%A9t%C3%A9"},
      {"/\xC3\xBC", "/%C3%BC"},
      {"/%C3x", "/%EF%BF%BDx"},                      // a lead byte without its continuation
      {"/%E2%82", "/%EF%BF%BD"},                     // a sequence cut short: one replacement
      {"/%ED%A0%80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate is not UTF-8
      {"/%F0%9F%98%80", "/%F0%9F%98%80"},
      {"/%ff%fe", "/%EF%BF%BD%EF%BF%BD"},
      {"/100%", "/100%25"},
      {"/%zz", "/%25zz"},
      {"/%2", "/%252"},
      {"/a+b", "/a%2Bb"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SignatureV4::canonicalUri(in), out) << in;
}

TEST(SignatureV4, HostLabels) {
  SignatureV4 three("a", "s", "bkt.svc.reg");
  EXPECT_EQ(three.bucket, "bkt");
  EXPECT_EQ(three.service, "svc");
  EXPECT_EQ(three.region, "reg");
  EXPECT_EQ(three.endpoint, "svc.reg");
  SignatureV4 five("a", "s", "B.S.R.D1.D2");
  EXPECT_EQ(five.endpoint, "S.R.D1.D2");
  EXPECT_EQ(five.empty_payload, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (const char* bad : {"a.b", "a", ""}) EXPECT_THROW(SignatureV4("a", "s", bad), std::out_of_range) << bad;
}

// ---------------------------------------------------------------------------------------------
// The reqsigner program, run as a child process against the loopback server.

using testsupport::ProgramRun;
using testsupport::ProgramStart;
using testsupport::slurp;

class ReqsignerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    program = std::filesystem::path(QUORVEX_BIN_DIR) / "reqsigner";
    ASSERT_TRUE(std::filesystem::exists(program)) << "build the reqsigner program first: " << program;
  }

  // The program run in the scratch directory, where it writes got.out, through the shared runner:
  // standard output and error in files there unless `how` sends the output elsewhere, and killed
  // at the run's bound.
  ProgramRun run(const std::vector<std::string>& args, const ProgramStart& how = {}) {
    return testsupport::runProgram(program, args, dir.path(), how);
  }

  // The signature the server should have received, recomputed for the time the program used.
  static std::string expectedAuthorization(const HttpServer::Request& req, const std::string& path) {
    std::tm tm{};
    std::istringstream in(req.header("x-amz-date").value_or(""));
    in >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
    SignatureV4 sig("AK", "SK/secret", "127.0.0.1", fixed(Clock::from_time_t(timegm(&tm))));
    return sig.getHeaders("GET", path)[1].second;
  }

  std::filesystem::path program;
  testsupport::ScratchDir dir;
  HttpServer server;
};

const std::string kPlus = "++++++++++++++++++++++++++++++++++++";

TEST_F(ReqsignerProgram, SignsFetchesAndWritesTheBody) {
  std::string body(2 * 1048576 + 123, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
  server.on("/folder/the%20key", HttpServer::Reply::text(body, 200, "application/octet-stream"));
  std::string url = server.url("/folder/the%20key");
  ProgramRun r = run({"AK", "SK/secret", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "got.out"), body);
  EXPECT_EQ(r.out, fmt::format("\nBEGIN REQUEST{}\nRequest URL = {}\n\nRESPONSE{}\nResponse code: 200\n\n", kPlus, url,
                               kPlus));
  // Timer lines in stage order; nothing secret is printed or logged.
  std::regex stages(R"(\[Signing\.\.\.\] Duration: [\d,]+\.\d{4}[\s\S]*\[Requesting\.\.\.\] Duration: [\d,]+\.\d{4}[\s\S]*\[Writing\.\.\.\] Duration: [\d,]+\.\d{4})");
  EXPECT_TRUE(std::regex_search(r.err, stages)) << r.err;
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("SK/secret")));
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("Signature=")));

  ASSERT_EQ(server.requestCount(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.target, "/folder/the%20key");
  EXPECT_EQ(req.header("authorization"), expectedAuthorization(req, "/folder/the key"));
  EXPECT_THAT(*req.header("authorization"), HasSubstr("Credential=AK/"));
  EXPECT_THAT(*req.header("authorization"), HasSubstr("/0/0/aws4_request"));
}

TEST_F(ReqsignerProgram, EmptyPathIsSentAndSignedAsSlash) {
  server.on("/", HttpServer::Reply::text("root"));
  ProgramRun r = run({"AK", "SK/secret", server.base()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/");
  EXPECT_EQ(req.header("authorization"), expectedAuthorization(req, "/"));
  EXPECT_EQ(slurp(dir / "got.out"), "root");
}

TEST_F(ReqsignerProgram, ErrorStatusAndEmptyBodyAreWrittenAsTheyCame) {
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{404, "<Error>NoSuchKey</Error>"}, {403, "denied"}, {200, ""}}) {
    SCOPED_TRACE(c.status);
    server.on("/k", HttpServer::Reply::text(c.body, c.status));
    ProgramRun r = run({"AK", "SK/secret", server.url("/k")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(fmt::format("Response code: {}\n\n", c.status)));
    EXPECT_TRUE(std::filesystem::exists(dir / "got.out"));
    EXPECT_EQ(slurp(dir / "got.out"), c.body);
  }
}

TEST_F(ReqsignerProgram, RefusesBadCommandLinesWithoutTouchingGotOut) {
  std::string withQuery = server.url("/k?versionId=3");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"AK", "SK"}, ": access secret url"},
      {{"AK", "SK", server.url("/k"), "extra"}, ": access secret url"},
      {{"AK", "SK", withQuery}, "invalid URL '" + withQuery + "': it holds a query string"},
      {{"AK", "SK", fmt::format("http://localhost:{}/k", server.port())}, "three dot-separated labels"},
      // What is wrong with the URL, in words.
      {{"AK", "SK", "not a url"}, "invalid URL 'not a url': it holds a blank at character 4"},
      {{"AK", "SK", "bucket.s3.region.example/k"}, "it has no scheme and host: write it as http://"},
      {{"AK", "SK", ""}, "invalid URL '': it is empty"},
      {{"AK", "SK", server.url("/k%zz")}, "is not followed by two hexadecimal digits"},
      {{"AK", "SK", server.url("/k\x01")}, "it holds a control character at character"},
      {{"AK", "SK", server.url("/é")}, "it holds a character outside ASCII at character"},
      {{"AK", "SK", "ftp://bucket.s3.region.example/k"}, "its scheme 'ftp' is not http or https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 3 ? c.args[2] : std::to_string(c.args.size()) + " arguments");
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("mismatch")));
    EXPECT_FALSE(std::filesystem::exists(dir / "got.out"));
  }
  ProgramRun usage = run({"AK", "SK"});
  EXPECT_THAT(usage.err, HasSubstr("Run as:\nreqsigner: access secret url"));  // its argv[0]
  EXPECT_EQ(server.requestCount(), 0u);
}

// A write that fails fails the run with one line naming the system's cause, and the program is
// never ended by a signal: standard output on a full disk (the body is still saved whole), a
// file-size limit reached in got.out (what was written of the body stays, as for any body cut
// short), got.out that cannot be made. A reader of standard output that went away is no failure.
TEST_F(ReqsignerProgram, AWriteThatFailsFailsTheRunAndSaysWhy) {
  std::string body(5000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  server.on("/k", HttpServer::Reply::text(body, 200, "application/octet-stream"));
  ProgramStart fullDisk, sizeLimit, closedPipe;
  fullDisk.out = "/dev/full";
  sizeLimit.fileSizeLimit = 1000;
  closedPipe.outToClosedPipe = true;
  struct Case {
    std::string name;
    ProgramStart how;
    bool gotOutIsAFolder;
    int status;
    std::string says;      // on standard error, "" for nothing at error level
    std::string gotOut;    // what got.out holds after the run
  };
  const std::vector<Case> cases{
      {"standard output on a full disk", fullDisk, false, 1, "cannot write to standard output: No space left on device",
       body},
      {"the file-size limit", sizeLimit, false, 1, "reqsigner failed: cannot write got.out: File too large",
       body.substr(0, 1000)},
      {"got.out is a folder", {}, true, 1, "reqsigner failed: cannot create got.out: Is a directory", ""},
      {"a reader that went away", closedPipe, false, 0, "", body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "got.out");
    if (c.gotOutIsAFolder) std::filesystem::create_directory(dir / "got.out");
    ProgramRun r = run({"AK", "SK/secret", server.url("/k")}, c.how);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> errors;
    std::istringstream lines(r.err);
    for (std::string l; std::getline(lines, l);)
      if (l.find(" error ") != std::string::npos) errors.push_back(l);
    if (c.says.empty()) {
      EXPECT_TRUE(errors.empty()) << r.err;
    } else {
      ASSERT_EQ(errors.size(), 1u) << r.err;
      EXPECT_THAT(errors[0], HasSubstr(c.says));
    }
    if (c.gotOutIsAFolder)
      EXPECT_TRUE(std::filesystem::is_directory(dir / "got.out"));
    else
      EXPECT_EQ(slurp(dir / "got.out"), c.gotOut);
  }
}

// A run that does not end is stopped at its bound: the test fails then instead of waiting. A
// server that reads the request and never answers holds the program for its read time-out.
TEST_F(ReqsignerProgram, ARunThatDoesNotEndIsStoppedAtItsBound) {
  server.on("/k", [](const HttpServer::Request&) {
    HttpServer::Reply r;
    r.stall = true;
    return r;
  });
  ProgramStart bounded;
  bounded.bound = std::chrono::milliseconds(500);
  ProgramRun r = run({"AK", "SK", server.url("/k")}, bounded);
  EXPECT_EQ(r.status, -2) << r.err;
}

TEST_F(ReqsignerProgram, UnreachableServerFails) {
  ProgramRun r = run({"AK", "SK", fmt::format("http://127.0.0.1:{}/k", HttpServer::closedPort())});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("cannot connect to 127.0.0.1"));
  EXPECT_THAT(r.err, HasSubstr("[Requesting...] Duration:"));  // the scope still ends with its line
}

}  // namespace
