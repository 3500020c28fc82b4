/*
 * Converts a payload length to the little-endian prefix of a frame and back, and reports an early
 * end of stream as an exception, working only from the values passed in.
 */
#include "hobkit/pipeframe.hpp"

#include <fmt/format.h>

namespace hobkit::pipechan {

std::string encodeFrameHeader(std::uint64_t length, int headerBytes) {
  // A width of 8 skips the test, since shifting a 64-bit value by 64 is undefined; with 2 bytes,
  // 65535 passes and 65536 throws.
  if (headerBytes < 8 && (length >> (8 * headerBytes)) != 0)
    throw std::overflow_error(
        fmt::format("payload of {} bytes does not fit a frame header of {} bytes", length, headerBytes));
  std::string header(static_cast<std::size_t>(headerBytes), '\0');
  for (int i = 0; i < headerBytes; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return header;
}

std::uint64_t decodeFrameHeader(std::string_view header, std::size_t maxPayload) {
  std::uint64_t len = 0;
  // Goes from the last byte to the first, so 02 01 gives 258; the cast stops bytes above 0x7f from
  // sign-extending.
  for (std::size_t i = header.size(); i-- > 0;) len = (len << 8) | static_cast<unsigned char>(header[i]);
  if (len > maxPayload)
    throw FrameTooLarge(fmt::format(
        "frame header announces a payload of {} bytes, more than the largest accepted ({} bytes)", len,
        maxPayload));
  return len;
}

void endInHeader(std::size_t got, int headerBytes) {
  if (got == 0) throw EndOfStream("end of stream: the writing end of the pipe is closed");
  throw TruncatedFrame(fmt::format("end of stream inside a frame header: got {} of {} bytes", got, headerBytes));
}

void endInPayload(std::size_t got, std::uint64_t length) {
  throw TruncatedFrame(fmt::format("end of stream inside a frame: got {} of {} payload bytes", got, length));
}

}  // namespace hobkit::pipechan
