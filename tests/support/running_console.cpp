#include "support/running_console.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string_view>
#include <thread>
#include <utility>

#include "support/common.hpp"
#include "support/http_server.hpp"
#include "support/program_run.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The signals a shell starts a program with at their default action, whatever the test program set.
constexpr int kDefaultSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGALRM};

// The signals of `signals` as a set.
sigset_t signalSet(const std::vector<int>& signals) {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int sig : signals) ::sigaddset(&set, sig);
  return set;
}

// The signals a console is started with ignored: SIGHUP under `nohup`, and those of `ignored`.
std::vector<int> ignoredAtStart(const ConsoleStart& how) {
  std::vector<int> ignored = how.ignored;
  if (how.ignoreHangUp) ignored.push_back(SIGHUP);
  return ignored;
}

// In the child: the signals as a shell starts a program (whatever the test program set; those of
// `blocked` blocked, those of `ignored` ignored), no core file from Ctrl-\ in the scratch
// directory, and the working directory.
void prepareConsoleChild(const fs::path& dir, const std::vector<int>& ignored, const std::vector<int>& blocked) {
  const sigset_t mask = signalSet(blocked);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  for (const int sig : kDefaultSignals) ::signal(sig, SIG_DFL);
  for (const int sig : ignored) ::signal(sig, SIG_IGN);
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
}

// Whether process `pid` has gone (ended, or a zombie nobody reaped yet).
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos || (close + 2 < all.size() && all[close + 2] == 'Z');
}

// What the console's environment changes from the test's: the variables of `how.env`, and before
// them, for a console with no outside service, everything that would lead it out of `dir`.
ProgramEnv consoleEnvironment(const ConsoleStart& how, const fs::path& dir, const fs::path& data) {
  ProgramEnv env;
  if (how.noOutsideService) {
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      if (name.starts_with("QUORVEX_") || name == "HOME" || name == "FINNHUB_KEY" || name == "TRADIER_TOKEN" ||
          name == "HTTPS_PROXY")
        env.emplace_back(name, std::nullopt);
    }
    env.emplace_back("HOME", dir.string());
    env.emplace_back("QUORVEX_DATA_DIR", data.string());
    const std::string closed = "http://127.0.0.1:" + std::to_string(HttpServer::closedPort());
    for (const char* name : {"QUORVEX_CHIMEBOX_URL", "QUORVEX_FINNHUB_URL", "QUORVEX_YAHOO_URL",
                             "QUORVEX_YAHOO_COOKIE_URL", "QUORVEX_TRADIER_URL", "QUORVEX_SEC_URL",
                             "QUORVEX_SEC_DATA_URL"})
      env.emplace_back(name, closed);
    env.emplace_back("FINNHUB_KEY", "test-key");
  }
  env.insert(env.end(), how.env.begin(), how.env.end());
  return env;
}

// Starts `program` on pipes as prepareConsoleChild leaves a child (no core file is set just
// after), with standard input `in` (/dev/null when -1), output `out` and standard error to
// `errFile` (to `out` when empty), the signals of `blocked` blocked, in a process group of its own
// when `ownGroup` (spawnProgram, which copies nothing of the test program's memory).
pid_t spawnOnPipes(const fs::path& program, std::vector<std::string> argv, const ProgramEnv& env,
                   const fs::path& dir, int in, int out, const fs::path& errFile,
                   const std::vector<int>& blocked, bool ownGroup) {
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  if (in >= 0) {
    ::posix_spawn_file_actions_adddup2(&files, in, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&files, out, STDOUT_FILENO);
  if (errFile.empty()) {
    ::posix_spawn_file_actions_adddup2(&files, out, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ::posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  const sigset_t mask = signalSet(blocked);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  for (const int sig : kDefaultSignals) ::sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr, &mask);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    ::posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attr, flags);

  const pid_t pid = spawnProgram(program, std::move(argv), env, &files, &attr);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&files);
  if (pid < 0) return -1;
  const rlimit noCore{0, 0};
  ::prlimit(pid, RLIMIT_CORE, &noCore, nullptr);
  return pid;
}

// Writes what `fd` takes of `data` now. A reader that has gone gives EPIPE, not the SIGPIPE that
// would end the test program: the signal is held for the write and taken if it came.
ssize_t writeWithoutPipeSignal(int fd, std::string_view data) {
  sigset_t pipeSignal, before;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  const ssize_t n = ::write(fd, data.data(), data.size());
  const int error = errno;
  if (n < 0 && error == EPIPE && !::sigismember(&before, SIGPIPE)) {
    const timespec now{};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return n;
}

}  // namespace

std::optional<int> waitStatusWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) return raw;
    if (got < 0 && errno != EINTR) return std::nullopt;  // no such child
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> exitWithin(pid_t pid, std::chrono::milliseconds bound) {
  if (const auto raw = waitStatusWithin(pid, bound)) return statusOf(*raw);
  return std::nullopt;
}

int exitOrKill(pid_t pid, std::chrono::milliseconds bound) {
  if (const auto status = exitWithin(pid, bound)) return *status;
  ::kill(pid, SIGKILL);
  exitWithin(pid, kConsoleBound);  // SIGKILL ends it
  return -2;
}

bool catchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
  return false;
}

RunningConsole::RunningConsole(const ConsoleStart& how, const fs::path& dir)
    : terminal_(how.input == ConsoleInput::terminal || how.input == ConsoleInput::shell),
      shell_(how.input == ConsoleInput::shell),
      shellBetween_(!how.shellBetween.empty() && how.input != ConsoleInput::terminal && how.input != ConsoleInput::shell),
      bound_(how.bound),
      errFile_(dir / "stderr") {
  const fs::path program = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  const std::vector<int> ignored = ignoredAtStart(how);  // made before a fork: the child allocates nothing
  const fs::path data = how.data.empty() ? dir / "data" : how.data;
  std::vector<std::string> argv = {"quorvex", "--data-dir", data.string()};
  argv.insert(argv.end(), how.args.begin(), how.args.end());
  const ProgramEnv env = consoleEnvironment(how, dir, data);
  const bool errorsToFile = how.errorsToFile;
  const auto errorsAside = [&] {
    if (!errorsToFile) return;
    const int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    ::close(err);
  };

  if (terminal_) {
    if (shell_) {
      commandLine_ = shellQuoted(program.string());
      for (std::size_t i = 1; i < argv.size(); ++i) commandLine_ += " " + shellQuoted(argv[i]);
      if (errorsToFile) commandLine_ += " 2>" + shellQuoted(errFile_.string());
    }
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      prepareConsoleChild(dir, ignored, how.blocked);
      applyEnv(env);
      ::setenv("TERM", "dumb", 1);
      ::unsetenv("NO_COLOR");
      if (how.nonBlocking) ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
      if (shell_) {
        applyEnv({{"PS1", "$ "}, {"PROMPT_COMMAND", std::nullopt}, {"HISTFILE", "/dev/null"},
                  {"HOME", dir.string()}, {"INPUTRC", "/dev/null"}});
        execProgram("/bin/bash", {"bash", "--norc", "--noprofile", "-i"});
      } else {
        errorsAside();
        execProgram(program, std::move(argv));
      }
      ::_exit(127);
    }
    if (!shell_) consolePid_ = pid_;
    return;
  }

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  if (how.nonBlocking) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  if (how.outputPipeBytes > 0 && ::fcntl(out[0], F_SETPIPE_SZ, how.outputPipeBytes) < 0)
    ADD_FAILURE() << "cannot make the output pipe hold " << how.outputPipeBytes << " bytes";
  if (shellBetween_) {
    std::string line;
    for (const std::string& word : argv) line += (line.empty() ? shellQuoted(program.string()) : " " + shellQuoted(word));
    argv = {how.shellBetween.filename().string(), "-c", line + "; exit $?"};
  }
  if (ignored.empty()) {
    // SIG_IGN is the one thing posix_spawn cannot give the child: on pipes only a start with
    // signals ignored forks.
    pid_ = spawnOnPipes(shellBetween_ ? how.shellBetween : program, std::move(argv), env, dir,
                        how.input == ConsoleInput::piped ? in[0] : -1, out[1], errorsToFile ? errFile_ : fs::path(),
                        how.blocked, shellBetween_);
  } else {
    pid_ = ::fork();
  }
  if (pid_ == 0) {
    prepareConsoleChild(dir, ignored, how.blocked);
    applyEnv(env);
    if (how.input == ConsoleInput::piped) {
      ::dup2(in[0], STDIN_FILENO);
    } else {
      const int none = ::open("/dev/null", O_RDONLY);
      ::dup2(none, STDIN_FILENO);
      ::close(none);
    }
    ::dup2(out[1], STDOUT_FILENO);
    if (errorsToFile) {
      errorsAside();
    } else {
      ::dup2(out[1], STDERR_FILENO);
    }
    execProgram(program, std::move(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  fd_ = out[0];
  if (!shellBetween_) consolePid_ = pid_;
}

RunningConsole::~RunningConsole() {
  if (consolePid_ > 0 && consolePid_ != pid_ && !processGone(consolePid_)) ::kill(consolePid_, SIGKILL);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    exitWithin(pid_);
  }
  if (in_ >= 0) ::close(in_);
  if (fd_ >= 0) ::close(fd_);
}

bool RunningConsole::consoleStarted() {
  if (shellBetween_) {
    // The shell's child named quorvex.
    const auto until = std::chrono::steady_clock::now() + bound_;
    while (consolePid_ <= 0 && started() && std::chrono::steady_clock::now() < until) {
      std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
      for (pid_t child = 0; children >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "quorvex") consolePid_ = child;
      }
      if (consolePid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return consolePid_ > 0;
  }
  if (!shell_) return started();
  if (!waitForOutput("$ ")) return false;
  send(commandLine_ + "\r");
  const auto until = std::chrono::steady_clock::now() + bound_;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t front = ::tcgetpgrp(fd_);
    if (front > 0 && front != pid_) {
      std::ifstream comm("/proc/" + std::to_string(front) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "quorvex") {
        consolePid_ = front;  // the job's leader: the console itself
        return true;
      }
    }
    readSome(20);
  }
  return false;
}

void RunningConsole::send(const std::string& text) {
  const int to = terminal_ ? fd_ : in_;
  const ssize_t n = writeWithoutPipeSignal(to, text);
  if (n != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "cannot send " << text;
}

bool RunningConsole::sendUntil(const std::string& text, const std::string& marker) {
  const int to = terminal_ ? fd_ : in_;
  if (to < 0) return false;
  const auto until = std::chrono::steady_clock::now() + bound_;
  // Non-blocking while this sends, so that a full pipe or terminal waits in poll with the reading.
  const int flags = ::fcntl(to, F_GETFL);
  ::fcntl(to, F_SETFL, flags | O_NONBLOCK);
  std::string_view rest = text;
  std::size_t searched = outOnlyFrom_;  // where the marker has not been looked for yet
  bool seen = false, refused = false;
  while (!seen || (!rest.empty() && !refused)) {
    if (!seen) {
      if (const auto at = out_.find(marker, searched); at != std::string::npos) {
        seen = true;
        outOnlyFrom_ = at + marker.size();
        outFrom_ = std::max(outFrom_, outOnlyFrom_);
        continue;
      }
      searched = std::max(searched, out_.size() - std::min(out_.size(), marker.size()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outEnded_) break;
    const bool writing = !rest.empty() && !refused;
    pollfd p[2] = {{fd_, POLLIN, 0}, {to, POLLOUT, 0}};
    const nfds_t n = writing && to != fd_ ? 2 : 1;
    if (writing && to == fd_) p[0].events |= POLLOUT;
    if (::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) readSome(0);
    const short writable = to == fd_ ? p[0].revents : p[1].revents;
    if (writing && (writable & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = writeWithoutPipeSignal(to, rest);
      if (put > 0) {
        rest.remove_prefix(static_cast<std::size_t>(put));
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        refused = true;  // the console no longer reads: what it wrote is still read to its end
      }
    }
  }
  ::fcntl(to, F_SETFL, flags);
  return seen && rest.empty();
}

void RunningConsole::signal(int sig) {
  if (::kill(consolePid_, sig) != 0) ADD_FAILURE() << "cannot signal process " << consolePid_;
}

void RunningConsole::signalGroup(int sig) {
  if (::kill(-pid_, sig) != 0) ADD_FAILURE() << "cannot signal process group " << pid_;
}

void RunningConsole::closeInput() {
  int& fd = terminal_ ? fd_ : in_;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool RunningConsole::waitFor(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + bound_;
  const auto take = [&text](const std::string& in, std::size_t& from) {
    const auto at = in.find(text, from);
    if (at == std::string::npos) return false;
    from = at + text.size();
    return true;
  };
  for (;;) {
    if (take(out_, outFrom_)) return true;
    if (take(errors(), errFrom_)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    readSome(100);
  }
}

bool RunningConsole::waitForOutput(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + bound_;
  for (;;) {
    if (const auto at = out_.find(text, outOnlyFrom_); at != std::string::npos) {
      outOnlyFrom_ = at + text.size();
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    readSome(100);
  }
}

int RunningConsole::finish() { return ended(true); }

int RunningConsole::finishSlowly(std::size_t bytes, std::chrono::milliseconds pause,
                                 std::chrono::milliseconds during) {
  readBytes_ = std::max<std::size_t>(bytes, 1);
  readPause_ = pause;
  slowUntil_ = std::chrono::steady_clock::now() + during;
  const int status = ended(true);
  slowUntil_ = {};
  return status;
}

bool RunningConsole::endedBy(int sig) const {
  return waitStatus_ && WIFSIGNALED(*waitStatus_) && WTERMSIG(*waitStatus_) == sig;
}
int RunningConsole::endedUnread() { return ended(false); }

int RunningConsole::ended(bool reading) {
  const auto until = std::chrono::steady_clock::now() + bound_;
  const auto wait = [&] {
    if (reading) {
      readSome(50);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (shell_ && fd_ >= 0) {
    // Back at the shell's prompt: the shell says how the console ended.
    while (std::chrono::steady_clock::now() < until && ::tcgetpgrp(fd_) != pid_) wait();
    send("echo \"st\"\"atus=$?\"\r");
    static const std::regex said(R"(status=(\d+))");
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      if (std::regex_search(out_, m, said)) return std::stoi(m[1]);
      wait();
    }
    return -2;
  }
  if (shell_) {
    // The terminal is gone: the shell has gone with it, and the console is no child of the test's.
    while (std::chrono::steady_clock::now() < until) {
      if (processGone(consolePid_)) {
        exitWithin(pid_);
        pid_ = -1;
        return -1;
      }
      wait();
    }
    return -2;
  }
  // With a shell between, the console may outlive the shell (a signal to the group ends the
  // shell at once): its status is the shell's once the console has gone too.
  const auto consoleGone = [&](int status) {
    if (!shellBetween_) return status;
    while (!processGone(consolePid_)) {
      if (std::chrono::steady_clock::now() >= until) return -2;
      wait();
    }
    while (readSome(0)) {
    }
    return status;
  };
  while (std::chrono::steady_clock::now() < until) {
    if (reading && outEnded_) {
      // All it wrote is read: only its exit is left to wait for.
      const auto raw = waitStatusWithin(
          pid_, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!raw) return -2;
      pid_ = -1;
      waitStatus_ = *raw;
      return consoleGone(statusOf(*raw));
    }
    wait();
    if (const auto raw = waitStatusWithin(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      waitStatus_ = *raw;
      while (readSome(0)) {
      }
      return consoleGone(statusOf(*raw));
    }
  }
  return -2;
}

std::string RunningConsole::errors() const { return slurp(errFile_); }

std::string RunningConsole::output() const { return out_ + "\n--- standard error\n" + errors(); }

// Reads what is there within `waitMs`; false when nothing came.
bool RunningConsole::readSome(int waitMs) {
  if (fd_ < 0 || outEnded_) {
    if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  const bool slowly = std::chrono::steady_clock::now() < slowUntil_;
  char buf[65536];
  const ssize_t n = ::read(fd_, buf, slowly ? std::min(sizeof buf, readBytes_) : sizeof buf);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    outEnded_ = true;  // at a terminal EIO: the last of its other side is closed
    return false;
  }
  if (n < 0) {
    if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return false;
  }
  out_.append(buf, static_cast<std::size_t>(n));
  if (slowly) std::this_thread::sleep_for(readPause_);
  return true;
}

}  // namespace testsupport
