/*
 * Builds an argument list and an environment, starts a child process with its streams redirected,
 * waits for it within a bound and returns its status with the text it left in files. A start
 * normally goes through posix_spawn with a prepared environment; a file size limit takes the fork
 * path, where the child changes itself before it execs. Both paths open the output files before
 * they change directory, and the files are read back only after the wait has returned.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/common.hpp"
#include "support/running_console.hpp"

extern char** environ;

namespace testsupport {

void applyEnv(const ProgramEnv& env) {
  for (const auto& [name, value] : env) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// execv passes on the current environ, so applyEnv has to run before this for its changes to reach
// the program.
void execProgram(const std::filesystem::path& program, std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(program.c_str(), raw.data());
}

// Each change first erases the variable's entry and then appends the new one, so a name given
// twice keeps its last value: A=1 then A=2 leaves only A=2.
std::vector<std::string> environmentWith(const ProgramEnv& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  for (const auto& [name, value] : env) {
    // The '=' must stand right after the name, so HOME does not take out HOMEDIR=/x; the size test
    // comes first and keeps that index inside the entry.
    std::erase_if(all, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) all.push_back(name + "=" + *value);
  }
  return all;
}

pid_t spawnProgram(const std::filesystem::path& program, std::vector<std::string> argv, const ProgramEnv& env,
                   const posix_spawn_file_actions_t* files, const posix_spawnattr_t* attr) {
  // Owns the strings that rawEnv points into, so it must live until posix_spawn has returned.
  std::vector<std::string> vars = environmentWith(env);
  std::vector<char*> rawArgv, rawEnv;
  for (auto& a : argv) rawArgv.push_back(a.data());
  rawArgv.push_back(nullptr);
  for (auto& v : vars) rawEnv.push_back(v.data());
  rawEnv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), files, attr, rawArgv.data(), rawEnv.data());
  if (failed != 0) {
    // posix_spawn returns its error instead of setting errno, while callers look in errno.
    errno = failed;
    return -1;
  }
  return pid;
}

namespace {

// Starts the program as runProgram runs it, with its output to `outFile` (or `pipeOut`, when not
// -1), its errors to `errFile`, in `scratch`.
pid_t startProgram(const std::filesystem::path& program, std::vector<std::string> argv,
                   const std::filesystem::path& scratch, const ProgramStart& how, const std::filesystem::path& outFile,
                   int pipeOut, const std::filesystem::path& errFile) {
  if (!how.fileSizeLimit) {
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (pipeOut >= 0) {
      ::posix_spawn_file_actions_adddup2(&files, pipeOut, STDOUT_FILENO);
    } else {
      ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    ::posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Files a command writes where it runs stay here.
    ::posix_spawn_file_actions_addchdir_np(&files, scratch.c_str());
    const pid_t pid = spawnProgram(program, std::move(argv), how.env, &files);
    ::posix_spawn_file_actions_destroy(&files);
    return pid;
  }
  // A limit on the files the program writes is set by the child itself, before it becomes the
  // program: posix_spawn sets none.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Changes only the forked child's copy of the environment; the test process keeps its own.
    applyEnv(how.env);
    // Soft and hard limit are equal, so an unprivileged program cannot raise it again.
    const rlimit limit{*how.fileSizeLimit, *how.fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = pipeOut >= 0 ? pipeOut : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    // Comes after the opens, so a relative scratch "s" still has its output in "s/stdout" and not
    // "s/s/stdout". A relative program path, however, is looked up from scratch.
    if (::chdir(scratch.c_str()) != 0) ::_exit(126);
    execProgram(program, std::move(argv));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch, const ProgramStart& how) {
  std::filesystem::create_directories(scratch);
  const auto outFile = how.out.value_or(scratch / "stdout"), errFile = scratch / "stderr";
  std::vector<std::string> argv{program.filename().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int pipeFds[2] = {-1, -1};
  if (how.outToClosedPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ProgramRun run;
    run.err = std::string("could not make the pipe for ") + program.string() + ": " + std::strerror(errno);
    return run;
  }

  const pid_t pid = startProgram(program, std::move(argv), scratch, how, outFile,
                                 how.outToClosedPipe ? pipeFds[1] : -1, errFile);
  // Saved at once, because the closes below may overwrite errno.
  const int startError = errno;
  if (how.outToClosedPipe) {
    // The reader goes before the program writes: its writes to standard output meet EPIPE.
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }

  ProgramRun run;
  if (pid < 0) {
    run.err = "could not start " + program.string() + ": " + std::strerror(startError);
    return run;
  }
  run.status = exitOrKill(pid, how.bound);
  // Output sent to a file of the caller's choice or to the pipe is not read back.
  if (!how.out && !how.outToClosedPipe) run.out = slurp(outFile);
  run.err = slurp(errFile);
  return run;
}

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch, const ProgramEnv& env, std::chrono::milliseconds bound) {
  ProgramStart how;
  how.env = env;
  how.bound = bound;
  return runProgram(program, args, scratch, how);
}

}  // namespace testsupport
