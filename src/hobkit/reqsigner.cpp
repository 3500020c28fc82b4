/*
 * Builds the two headers that authenticate a bodiless request under AWS Signature Version 4. The
 * constructor splits the host into the fields that scope a signature; getHeaders then turns method
 * and path into a canonical request, hashes it into a string to sign, and signs that with a key
 * derived by chained HMACs. Hashing runs through one OpenSSL context per thread, so the helpers
 * need no lock. The public fields are read at each signing: a changed region alters the next
 * signature, but a changed host does not recompute the parts split from it.
 */
#include "hobkit/reqsigner.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace hobkit {

namespace {

using Digest = std::array<unsigned char, 32>;

// The fetch runs once per process: C++ lets one thread initialise the static while others wait. If
// it throws, the static stays uninitialised and the next call tries again. The fetched object is
// kept until the process ends.
const EVP_MD* sha256Md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) throw std::runtime_error("SHA-256 is not available from OpenSSL");
    return m;
  }();
  return md;
}

// One digest context per thread, reused: fetching and allocating per call would cost more than
// the hashing itself.
class DigestContext {
 public:
  DigestContext() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx_); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  // Hashes a followed by b as one message, which spares hmac a joined copy of pad and message. The
  // init call resets the context, so a digest that failed halfway leaves nothing behind for the
  // next one.
  Digest digest(std::string_view a, std::string_view b = {}) {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx_, sha256Md(), nullptr) != 1 || EVP_DigestUpdate(ctx_, a.data(), a.size()) != 1 ||
        (!b.empty() && EVP_DigestUpdate(ctx_, b.data(), b.size()) != 1) ||
        EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
      throw std::runtime_error("SHA-256 failed");
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Built at a thread's first digest and freed when that thread ends, so the reference must not be
// handed to another thread.
DigestContext& context() {
  thread_local DigestContext ctx;
  return ctx;
}

// Borrows the digest's bytes, so the digest must outlive the view. A temporary lasts to the end of
// the full expression, long enough for the copy that sign makes.
std::string_view view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// HMAC-SHA256 (RFC 2104) over two digests with the padded key.
Digest hmac(std::string_view key, std::string_view msg) {
  constexpr std::size_t block = 64;
  std::array<unsigned char, block> k{};
  // A key of exactly 64 bytes is used as it is; one of 65 or more shrinks to its 32-byte hash. The
  // rest of k stays zero, which is the padding HMAC asks for.
  if (key.size() > block) {
    Digest hk = context().digest(key);
    std::memcpy(k.data(), hk.data(), hk.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<char, block> ipad, opad;
  for (std::size_t i = 0; i < block; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Digest inner = context().digest({ipad.data(), block}, msg);
  return context().digest({opad.data(), block}, view(inner));
}

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const Digest& d) {
  std::string out(d.size() * 2, '\0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    // High nibble first: 0xAF gives 'a' (10), then 'f' (15).
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps valid UTF-8 and replaces each maximal invalid subpart with U+FFFD.
std::string sanitizeUtf8(const std::string& s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    // Bounds of the next continuation byte. Only the second byte of a sequence can have narrower
    // ones: E0 and F0 raise lo to refuse overlong forms, ED lowers hi to refuse surrogates, and F4
    // lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      // No sequence starts with these: a stray continuation byte (80 to BF), C0, C1, or F5 and
      // above.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need)
      out.append(s, i, j - i);
    else
      out += kReplacement;
    // Resumes at the byte that broke the sequence, not after it: E2 82 41 gives one U+FFFD, then
    // 41 is read afresh as 'A'.
    i = j;
  }
  return out;
}

// Characters a canonical path keeps as they are: the unreserved ones and the separator.
constexpr boost::urls::grammar::lut_chars kKeptInPath = boost::urls::unreserved_chars + '/';

}  // namespace

SignatureV4::SignatureV4(std::string access_key_, std::string secret_key_, std::string host_, Clock clock)
    : access_key(std::move(access_key_)), secret_key(std::move(secret_key_)), host(std::move(host_)),
      clock_(std::move(clock)) {
  std::vector<std::string> labels;
  std::size_t from = 0;
  for (;;) {
    auto dot = host.find('.', from);
    // Empty labels count too: "a..b" yields three, the middle one empty.
    labels.push_back(host.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (labels.size() < 3)
    throw std::out_of_range("SignatureV4: host '" + host +
                            "' needs at least three dot-separated labels (bucket.service.region)");
  bucket = labels[0];
  service = labels[1];
  region = labels[2];
  // Everything after the first dot: bucket.s3.us-east-1.amazonaws.com gives
  // s3.us-east-1.amazonaws.com.
  endpoint = host.substr(labels[0].size() + 1);
  empty_payload = sha256Hex("");
}

std::string SignatureV4::sign(std::string_view key, std::string_view msg) {
  return std::string(view(hmac(key, msg)));
}

std::string SignatureV4::getSignatureKey(std::string_view key, std::string_view dateStamp,
                                         std::string_view regionName, std::string_view serviceName) {
  std::string first = "AWS4";
  first += key;
  // Each raw digest is the key of the next HMAC, so the order is part of the result. Date, region
  // and service must equal those in the credential scope, or the service derives a different key.
  Digest kDate = hmac(first, dateStamp);
  Digest kRegion = hmac(view(kDate), regionName);
  Digest kService = hmac(view(kRegion), serviceName);
  return std::string(view(hmac(view(kService), "aws4_request")));
}

std::string SignatureV4::sha256Hex(std::string_view bytes) { return hex(context().digest(bytes)); }

std::string SignatureV4::canonicalUri(std::string_view uri) {
  // A plain path (the usual case) is its own canonical form.
  if (std::all_of(uri.begin(), uri.end(), [](char c) { return kKeptInPath(c); }))
    return std::string(uri);
  std::string decoded;
  decoded.reserve(uri.size());
  bool ascii = true;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    // A '%' without two hex digits after it stays a literal percent sign and is encoded as %25
    // below.
    if (c == '%' && i + 2 < uri.size() && hexValue(uri[i + 1]) >= 0 && hexValue(uri[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(uri[i + 1]) * 16 + hexValue(uri[i + 2]));
      i += 2;
    }
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    decoded += c;
  }
  if (!ascii) decoded = sanitizeUtf8(decoded);  // ASCII is valid UTF-8 as it stands
  // Decoding first keeps an encoded path from being escaped twice: /a%20b becomes "/a b", then
  // /a%20b again, not /a%2520b.
  return boost::urls::encode(decoded, kKeptInPath);
}

SignatureV4::Headers SignatureV4::getHeaders(std::string_view method, std::string_view uri) const {
  // One clock reading for both texts, so they never straddle midnight.
  std::time_t t = std::chrono::system_clock::to_time_t(clock_());
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) throw std::runtime_error("SignatureV4: the clock's time cannot be read as UTC");
  char amzdate[32];
  char datestamp[16];
  std::strftime(amzdate, sizeof amzdate, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(datestamp, sizeof datestamp, "%Y%m%d", &tm);

  const std::string canonical_uri = canonicalUri(uri);
  const std::string signed_headers = "host;x-amz-date";

  std::string canonical_request;
  canonical_request.reserve(200 + canonical_uri.size() + host.size());
  canonical_request.append(method).append("\n");
  canonical_request.append(canonical_uri).append("\n");
  canonical_request.append("\n");  // the canonical query string: always empty
  canonical_request.append("host:").append(host).append("\n");
  canonical_request.append("x-amz-date:").append(amzdate).append("\n");
  // The empty line closes the header block. The names above it must be in lower case, sorted, and
  // the same as in signed_headers.
  canonical_request.append("\n");
  canonical_request.append(signed_headers).append("\n");
  canonical_request.append(empty_payload);

  const std::string algorithm = "AWS4-HMAC-SHA256";
  std::string credential_scope;
  credential_scope.append(datestamp).append("/").append(region).append("/").append(service).append("/aws4_request");

  std::string string_to_sign;
  string_to_sign.append(algorithm).append("\n");
  string_to_sign.append(amzdate).append("\n");
  string_to_sign.append(credential_scope).append("\n");
  string_to_sign.append(sha256Hex(canonical_request));

  const std::string signing_key = getSignatureKey(secret_key, datestamp, region, service);
  const std::string signature = hex(hmac(signing_key, string_to_sign));

  std::string authorization;
  // 120 is exactly the rest: 12 + 1 + 16 + 15 + 12 characters of fixed text and 64 of hex
  // signature.
  authorization.reserve(algorithm.size() + access_key.size() + credential_scope.size() + 120);
  authorization.append(algorithm)
      .append(" Credential=")
      .append(access_key)
      .append("/")
      .append(credential_scope)
      .append(", SignedHeaders=")
      .append(signed_headers)
      .append(", Signature=")
      .append(signature);

  Headers headers;
  headers.reserve(2);
  // The request must carry this very timestamp, since both the canonical request and the string to
  // sign contain it.
  headers.emplace_back("x-amz-date", amzdate);
  headers.emplace_back("Authorization", std::move(authorization));
  return headers;
}

}  // namespace hobkit
