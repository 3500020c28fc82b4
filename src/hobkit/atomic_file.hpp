#pragma once
// Whole-file writes that never leave a half-written file under the target name: the text goes
// to a temporary file in the same directory, is flushed to disk, and is then renamed over the
// target. A reader sees the old file or the new one, also after a crash or a full disk.
#include <filesystem>
#include <string_view>

namespace hobkit {

// Writes `content` as the whole file `path`, replacing any file of that name. The directory
// must exist. A failure (a missing or unwritable directory, a full disk, a directory in the
// way) throws std::system_error naming `path`; the temporary file is removed and any earlier
// file under `path` stays as it was.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace hobkit
