#include "support/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/common.hpp"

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
                      const std::filesystem::path& scratch, const ProgramEnv& env, std::chrono::milliseconds bound) {
  std::filesystem::create_directories(scratch);
  const auto outFile = scratch / "stdout", errFile = scratch / "stderr";
  std::vector<std::string> argv{program.filename().string()};
  argv.insert(argv.end(), args.begin(), args.end());

  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    applyEnv(env);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (::chdir(scratch.c_str()) != 0) ::_exit(126);  // files a command writes where it runs stay here
    execProgram(program, std::move(argv));
    ::_exit(127);
  }

  ProgramRun run;
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.status = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.out = slurp(outFile);
  run.err = slurp(errFile);
  return run;
}

}  // namespace testsupport
