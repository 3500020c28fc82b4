#pragma once
// Small helpers the test programs share: the missing and infinite numbers, a mapping's keys, a
// table's labels, a command's error answer, the occurrences of a text, the content of a file or
// fixture, and a loop run until nothing more is ready.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"

namespace testsupport {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The keys of a mapping, in order.
inline std::vector<std::string> keysOf(const hobkit::Value& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m.items()) out.push_back(k);
  return out;
}

// The "label" column of a table, row by row.
inline std::vector<std::string> labels(const hobkit::frame::Frame& table) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < table.size(); ++r) out.push_back(table.at(r, "label").get<std::string>());
  return out;
}

// The data a command answers with when it fails.
inline hobkit::Value err(const std::string& text) { return hobkit::Value{{"error", text}}; }

// Runs whatever is ready on the loop now, without waiting.
inline void settle(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// How many times `what` occurs in `text` (occurrences that do not overlap).
inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A file's whole content; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file under the tests' fixtures folder ("edgar/documents/10k-index.htm"), whole.
inline std::string fixtureText(const std::filesystem::path& relative) {
  return slurp(std::filesystem::path(QUORVEX_FIXTURES_DIR) / relative);
}

// The shared reference documents (real filings and service answers), which sit beside the
// checkout in ../shared/reference-data; the tests that read them skip themselves when they are
// absent, with referenceAbsent's message, which the test report counts as one reason.
inline std::filesystem::path referenceData(const std::filesystem::path& relative = {}) {
  return std::filesystem::path(QUORVEX_SOURCE_DIR).parent_path() / "shared" / "reference-data" / relative;
}
inline std::string referenceAbsent(const std::filesystem::path& what) {
  return "reference documents absent (they sit beside the checkout): " + what.string();
}

// The names of the entries of a directory, sorted.
inline std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// In a child process run as root: becomes nobody, for whom permission bits stop writes (they stop
// none of root's). False when that fails; true at once when the process is not root.
inline bool dropRoot() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

}  // namespace testsupport
