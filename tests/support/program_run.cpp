#include "support/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/common.hpp"
#include "support/running_console.hpp"

namespace testsupport {

void applyEnv(const ProgramEnv& env) {
  for (const auto& [name, value] : env) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void execProgram(const std::filesystem::path& program, std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(program.c_str(), raw.data());
}

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& scratch, const ProgramStart& how) {
  std::filesystem::create_directories(scratch);
  const auto outFile = how.out.value_or(scratch / "stdout"), errFile = scratch / "stderr";
  std::vector<std::string> argv{program.filename().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int pipeFds[2] = {-1, -1};
  if (how.outToClosedPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return {};

  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    applyEnv(how.env);
    if (how.fileSizeLimit) {
      const rlimit limit{*how.fileSizeLimit, *how.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = how.outToClosedPipe ? pipeFds[1] : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (::chdir(scratch.c_str()) != 0) ::_exit(126);  // files a command writes where it runs stay here
    execProgram(program, std::move(argv));
    ::_exit(127);
  }
  if (how.outToClosedPipe) {
    // The reader goes before the program writes: its writes to standard output meet EPIPE.
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }

  ProgramRun run;
  run.status = exitOrKill(pid, how.bound);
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
