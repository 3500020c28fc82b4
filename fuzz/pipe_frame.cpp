// Fuzz target: the frame format of the pipes (hobkit::pipechan: encodeFrameHeader,
// decodeFrameHeader, endInHeader, endInPayload). Input: one byte choosing the header width
// (1 to 8 bytes), one byte choosing the largest payload accepted, then the byte stream that a
// reader would get from the pipe, read frame after frame as AsyncPIPE reads it.
//
// Holds for every stream: each whole frame re-encodes to exactly the bytes it was read from; no
// payload above the largest accepted is announced without FrameTooLarge; the stream ends with
// EndOfStream at a frame boundary and TruncatedFrame inside a header or a payload; a length
// encodes when it fits the header width, and decodes back to itself.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz_check.hpp"
#include "hobkit/pipeframe.hpp"

using fuzzcheck::check;
namespace pc = hobkit::pipechan;

namespace {

// Calls `end`, which must throw E.
template <typename E, typename F>
void mustThrow(F end, const char* what) {
  try {
    end();
  } catch (const E&) {
    return;
  } catch (...) {
  }
  check(false, what);
}

// A length encodes exactly when it fits the header width, and decodes back to itself.
void lengthRoundTrip(std::uint64_t length, int headerBytes) {
  const bool fits = headerBytes == 8 || (length >> (8 * headerBytes)) == 0;
  try {
    const std::string header = pc::encodeFrameHeader(length, headerBytes);
    check(fits, "a length too large for the header was encoded");
    check(header.size() == static_cast<std::size_t>(headerBytes), "a header of the wrong width");
    check(pc::decodeFrameHeader(header, std::numeric_limits<std::size_t>::max()) == length,
          "a header does not decode to its length");
  } catch (const std::overflow_error&) {
    check(!fits, "a length that fits was refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int headerBytes = 1 + (data[0] & 7);
  // 0..254 bytes, or no limit below the header's own range.
  const std::size_t maxPayload = data[1] == 255 ? std::numeric_limits<std::size_t>::max() : data[1];
  const std::string_view stream = fuzzcheck::text(data + 2, size - 2);

  const auto hb = static_cast<std::size_t>(headerBytes);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t left = stream.size() - pos;
    if (left < hb) {
      if (left == 0)
        mustThrow<pc::EndOfStream>([&] { pc::endInHeader(0, headerBytes); }, "no EndOfStream at a boundary");
      else
        mustThrow<pc::TruncatedFrame>([&] { pc::endInHeader(left, headerBytes); }, "no TruncatedFrame in a header");
      break;
    }
    const std::string_view header = stream.substr(pos, hb);
    std::uint64_t length = 0;
    try {
      length = pc::decodeFrameHeader(header, maxPayload);
    } catch (const pc::FrameTooLarge&) {
      // Only a header above the limit may be refused: read it with no limit to see.
      check(pc::decodeFrameHeader(header, std::numeric_limits<std::size_t>::max()) > maxPayload,
            "a payload within the limit was refused");
      break;
    }
    check(length <= maxPayload, "a payload above the limit was accepted");
    check(pc::encodeFrameHeader(length, headerBytes) == header, "a header does not re-encode to its bytes");
    lengthRoundTrip(length, headerBytes);
    if (left - hb < length) {
      mustThrow<pc::TruncatedFrame>([&] { pc::endInPayload(left - hb, length); }, "no TruncatedFrame in a payload");
      break;
    }
    pos += hb + static_cast<std::size_t>(length);
  }

  // Lengths around the top of each header width, taken from the stream's first bytes.
  std::uint64_t raw = 0;
  std::memcpy(&raw, stream.data(), std::min<std::size_t>(stream.size(), sizeof raw));
  lengthRoundTrip(raw, headerBytes);
  lengthRoundTrip(headerBytes == 8 ? raw : raw & ((std::uint64_t{1} << (8 * headerBytes)) - 1), headerBytes);
  return 0;
}
