#pragma once
// Runs one of the built programs as a child process with its standard input empty and its output
// caught in files, and a bound on how long it may take.
//
//   auto r = testsupport::runProgram(program, {"--data-dir", dir, "-c", "meta"}, scratch);
//   EXPECT_EQ(r.status, 0) << r.err;
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProgramRun {
  // The exit status; 128 + the signal that ended it; -2 when killed at the bound; -1 when the
  // program could not start (`err` then says why).
  int status = -1;
  std::string out;
  std::string err;
};

// Variables set for the child (a value) or taken out of its environment (no value).
using ProgramEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

// In a child process: sets and takes out the variables of `env`.
void applyEnv(const ProgramEnv& env);

// In a child process: becomes `program` with the words `argv` (argv[0] first). Returns only when
// that fails.
void execProgram(const std::filesystem::path& program, std::vector<std::string> argv);

// This process's environment with the changes of `env`, as NAME=value entries.
std::vector<std::string> environmentWith(const ProgramEnv& env);

// Starts `program` with the words `argv` (argv[0] first) and this process's environment with the
// changes of `env`, its descriptors arranged by `files` and its start by `attr` (either may be
// null). Through posix_spawn: the child shares this process's memory until it becomes the
// program, where a fork copies this process's page tables first and makes every page it then
// writes fault once more, a cost that grows with what the process holds (the sanitizers' test
// programs hold hundreds of megabytes of freed memory). The child's process id; -1 when it could
// not start, with errno saying why.
pid_t spawnProgram(const std::filesystem::path& program, std::vector<std::string> argv, const ProgramEnv& env,
                   const posix_spawn_file_actions_t* files = nullptr, const posix_spawnattr_t* attr = nullptr);

// How runProgram starts a program, beyond its arguments and working directory.
struct ProgramStart {
  // Variables on top of this process's environment.
  ProgramEnv env;
  // A program still running after this long is killed (the run's status is then -2).
  std::chrono::milliseconds bound = std::chrono::seconds(120);
  // Standard output to this file (/dev/full, say) instead of one in the working directory; the
  // run's `out` is then left empty.
  std::optional<std::filesystem::path> out;
  // Standard output a pipe whose reader has gone; `out` is left empty.
  bool outToClosedPipe = false;
  // The largest file the program may write (RLIMIT_FSIZE), in bytes.
  std::optional<rlim_t> fileSizeLimit;
};

// Runs `program` with `args` in the working directory `scratch`, where its output goes to files
// (stdout and stderr), as `how` says.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch, const ProgramStart& how);

// The same with `env` on top of this process's environment, killed after `bound`.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch, const ProgramEnv& env = {},
                      std::chrono::milliseconds bound = std::chrono::seconds(120));

}  // namespace testsupport
