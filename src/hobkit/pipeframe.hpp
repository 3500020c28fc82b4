#pragma once
// The frame format of hobkit::pipechan, apart from any I/O: a payload behind a length prefix of
// `headerBytes` bytes (1 to 8, unsigned, little-endian). AsyncPIPE builds and reads its headers
// and names its stream errors through these functions.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hobkit::pipechan {

// Errors of framed reads. EndOfStream: the writing end closed at a frame boundary.
// TruncatedFrame: the writing end closed inside a frame. FrameTooLarge: a header announced a
// payload above the endpoint's maxPayload (nothing is allocated for it).
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EndOfStream : public FrameError {
 public:
  using FrameError::FrameError;
};
class TruncatedFrame : public FrameError {
 public:
  using FrameError::FrameError;
};
class FrameTooLarge : public FrameError {
 public:
  using FrameError::FrameError;
};

// The header of a frame of `length` payload bytes. std::overflow_error when the length does
// not fit in `headerBytes` bytes.
std::string encodeFrameHeader(std::uint64_t length, int headerBytes);

// The payload length that a whole header (all `headerBytes` of it) announces. FrameTooLarge
// when it is above `maxPayload`.
std::uint64_t decodeFrameHeader(std::string_view header, std::size_t maxPayload);

// The stream ended after `got` of the `headerBytes` header bytes of a frame: EndOfStream when
// no byte of it had come, TruncatedFrame otherwise.
[[noreturn]] void endInHeader(std::size_t got, int headerBytes);

// The stream ended after `got` of the `length` payload bytes of a frame: TruncatedFrame.
[[noreturn]] void endInPayload(std::size_t got, std::uint64_t length);

}  // namespace hobkit::pipechan
