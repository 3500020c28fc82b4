#pragma once
// Request signing by AWS Signature Version 4 ("AWS4-HMAC-SHA256") for one shape of request:
// any method, a path, no query string, an empty body, signed headers host and x-amz-date.
//
//   hobkit::SignatureV4 sig(access, secret, "bucket.s3.us-east-1.amazonaws.com");
//   auto headers = sig.getHeaders("GET", "/key/name");  // {"x-amz-date", ...}, {"Authorization", ...}
//
// The host is read as labels bucket.service.region[.more]; the signing key is derived anew for
// every call. The secret key and everything derived from it never leave the record.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hobkit {

class SignatureV4 {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A host of fewer than three dot-separated labels is a std::out_of_range.
  SignatureV4(std::string access_key, std::string secret_key, std::string host,
              Clock clock = &std::chrono::system_clock::now);

  // HMAC-SHA256 of msg under key: the raw 32-byte digest.
  static std::string sign(std::string_view key, std::string_view msg);
  // The signing key: "AWS4" + key, then the date, region, service and "aws4_request".
  static std::string getSignatureKey(std::string_view key, std::string_view dateStamp, std::string_view regionName,
                                     std::string_view serviceName);
  // Exactly two headers, in this order: "x-amz-date", then "Authorization". The clock is read once.
  Headers getHeaders(std::string_view method, std::string_view uri) const;

  // The path as it is signed: percent-decoded (invalid UTF-8 becomes U+FFFD), then encoded
  // again with only A-Z a-z 0-9 - . _ ~ / left as they are.
  static std::string canonicalUri(std::string_view uri);
  // Lower-case hex SHA-256 of the bytes.
  static std::string sha256Hex(std::string_view bytes);

  std::string access_key;
  std::string secret_key;
  std::string host;

  std::string bucket;
  std::string service;
  std::string region;
  std::string endpoint;
  std::string empty_payload;

 private:
  Clock clock_;
};

}  // namespace hobkit
