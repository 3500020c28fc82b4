// Every command the console answers survives bad argument lines.
//
// The walk asks the built program for its words (the result of `meta`: every command word and
// alias), so a command added later is walked without touching this file. Each word runs in its
// own console process, on its own scratch data directory (a throw-away simulated account), with
// a table of bad argument lines piped in one at a time, each followed by a `meta` line. For
// every (word, bad line) pair:
//   - the line ends within its bound: the console answers the `meta` line after it;
//   - the process neither crashes nor reports a sanitizer error;
// and when input ends the console leaves normally and its cache file still opens and reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/modules.hpp"
#include "quorvex/host/cache.hpp"
#include "support/running_console.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How long one line (a bad line and the `meta` after it) may take, and how long the console
// may take to leave once its input has ended. Generous: they catch hangs, not slowness (the
// sanitizer build on a busy machine is many times slower than a release build).
constexpr auto kLineBound = std::chrono::seconds(30);
constexpr auto kExitBound = std::chrono::seconds(30);

const fs::path& program() {
  static const fs::path p = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  return p;
}

// What a sanitizer writes when it finds a fault (the build aborts on the first one).
bool sanitizerReport(std::string_view text) {
  return text.find("Sanitizer") != std::string_view::npos || text.find("runtime error:") != std::string_view::npos;
}

// The end of a long text, as much as a failure message shows.
std::string tail(const std::string& s) { return s.size() <= 3000 ? s : s.substr(s.size() - 3000); }

// What a process wrote to standard error since the last look.
struct ErrorText {
  bool sanitizer = false;  // it holds a sanitizer report
  std::string end;         // its last few thousand bytes
};

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// One console process on a scratch directory: its data directory, working directory and home
// are in `dir`, its standard input and output are pipes, its standard error goes to a file.
// Outside services point at a closed loopback port, so nothing reaches the network.
class ConsoleProcess {
 public:
  ConsoleProcess(const fs::path& dir, const std::vector<std::string>& extraArgs = {})
      : stderrFile_(dir / "stderr") {
    fs::create_directories(dir / "data");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

    std::vector<std::string> args = {program().string(), "--data-dir", (dir / "data").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("QUORVEX_") && !v.starts_with("FINNHUB_KEY=") &&
          !v.starts_with("TRADIER_TOKEN=") && !v.starts_with("HTTPS_PROXY="))
        env.emplace_back(v);
    }
    env.push_back("HOME=" + dir.string());
    env.push_back("QUORVEX_DATA_DIR=" + (dir / "data").string());
    // Every outside service points at a closed loopback port: the walk never reaches the network.
    for (const char* name : {"QUORVEX_CHIMEBOX_URL", "QUORVEX_FINNHUB_URL", "QUORVEX_YAHOO_URL",
                             "QUORVEX_YAHOO_COOKIE_URL", "QUORVEX_TRADIER_URL", "QUORVEX_SEC_URL",
                             "QUORVEX_SEC_DATA_URL"})
      env.push_back(std::string(name) + "=http://127.0.0.1:9");
    env.push_back("FINNHUB_KEY=walk-key");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // A console that dies while a line is being written to it must fail the test, not end the
    // test program with SIGPIPE; the console itself starts with the signal's default action.
    static const bool ignorePipe = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignorePipe;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipeSignal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      closeInput();
      ::close(out_);
      throw std::runtime_error(fmt::format("cannot start {}: {}", program().string(), std::strerror(rc)));
    }
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }

  ~ConsoleProcess() {
    closeInput();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      testsupport::waitStatusWithin(pid_);
    }
    ::close(out_);
  }

  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  // Writes `text` to the console's input while reading its output, until `marker` shows in the
  // output or the deadline passes or the output ends. True when the marker was seen; the
  // output up to and including it is dropped.
  bool send(std::string text, std::string_view marker, SteadyClock::time_point deadline) {
    pending_ += std::move(text);
    return pump(marker, deadline);
  }

  // Ends the input and waits (until the deadline) for the process to leave; its wait status.
  std::optional<int> finish(SteadyClock::time_point deadline) {
    closeInput();
    pump({}, deadline);
    if (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    return status_;
  }

  // The process's wait status once its output has ended (it left or died).
  std::optional<int> reap() {
    if (!status_ && outputEnded_) status_ = testsupport::waitStatusWithin(pid_, kExitBound);
    return status_;
  }

  bool outputEnded() const { return outputEnded_; }
  // Reads what was written to standard error since the last call, in chunks (a line that goes
  // wrong can log gigabytes).
  ErrorText newErrors() {
    ErrorText out;
    std::ifstream in(stderrFile_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(errorsRead_));
    std::string carry;  // the last bytes of the previous chunk: a report cut in two is still seen
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      std::string text(buf.data(), static_cast<std::size_t>(in.gcount()));
      errorsRead_ += text.size();
      std::string chunk = carry + text;
      out.sanitizer = out.sanitizer || sanitizerReport(chunk);
      carry = chunk.substr(chunk.size() - std::min<std::size_t>(chunk.size(), 64));
      out.end = tail(out.end + text);
    }
    return out;
  }
  const std::string& output() const { return out_text_; }

 private:
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    pending_.clear();
  }

  bool pump(std::string_view marker, SteadyClock::time_point deadline) {
    for (;;) {
      if (!marker.empty()) {
        if (auto at = out_text_.find(marker); at != std::string::npos) {
          out_text_.erase(0, at + marker.size());
          return true;
        }
      }
      if (outputEnded_) {
        reap();
        return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {in_, POLLOUT, 0}};
      nfds_t n = in_ >= 0 && !pending_.empty() ? 2 : 1;
      if (::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t got = ::read(out_, buf, sizeof buf);
        if (got > 0) {
          out_text_.append(buf, static_cast<std::size_t>(got));
          // Only the tail can still hold a marker that is being written.
          if (marker.empty() && out_text_.size() > 65536) out_text_.erase(0, out_text_.size() - 4096);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          outputEnded_ = true;
        }
      }
      if (n == 2 && (fds[1].revents & POLLOUT)) {
        ssize_t put = ::write(in_, pending_.data(), pending_.size());
        if (put > 0) pending_.erase(0, static_cast<std::size_t>(put));
        else if (put < 0 && errno != EAGAIN && errno != EINTR) closeInput();  // the console stopped reading
      } else if (n == 2 && (fds[1].revents & (POLLERR | POLLHUP))) {
        closeInput();
      }
    }
  }

  fs::path stderrFile_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string out_text_;
  std::size_t errorsRead_ = 0;
  bool outputEnded_ = false;
  std::optional<int> status_;
};

// The command words the program answers, read from the table `meta` returns: each row's
// primary word and its aliases. Empty when the program is not built.
std::vector<std::string> askProgramForWords() {
  if (!fs::exists(program())) return {};
  testsupport::ScratchDir dir;
  ConsoleProcess c(dir.path(), {"-c", "meta"});
  auto status = c.finish(SteadyClock::now() + kLineBound);
  if (!status) return {};
  std::vector<std::string> words;
  static const std::regex row(R"('Command': '([^']*)', 'Aliases': '([^']*)')");
  const std::string& out = c.output();
  for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it) {
    words.push_back((*it)[1]);
    std::string aliases = (*it)[2];
    for (std::size_t start = 0; start < aliases.size();) {
      std::size_t comma = aliases.find(", ", start);
      words.push_back(aliases.substr(start, comma - start));
      start = comma == std::string::npos ? aliases.size() : comma + 2;
    }
  }
  return words;
}

const std::vector<std::string>& programWords() {
  static const std::vector<std::string> words = askProgramForWords();
  return words;
}

// The walk's parameters. Asking the program costs a start of it, so a run of this test program
// whose filter names other tests only (as ctest runs each test alone) does not ask.
std::vector<std::string> walkWords() {
  const std::string filter = GTEST_FLAG_GET(filter);
  bool mayRun = GTEST_FLAG_GET(list_tests) || filter.find_first_of("*?") != std::string::npos ||
                filter.find("CommandWalk") != std::string::npos;
  return mayRun ? programWords() : std::vector<std::string>{};
}

// gtest names take letters, digits and '_' only; each word's name stays unique.
std::string paramName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  if (name.empty() || name != info.param) name += fmt::format("_{}", info.index);
  return name;
}

struct BadLine {
  std::string name;
  std::string text;  // the words after the command word
};

// The bad argument lines for `word`.
std::vector<BadLine> badLines(const std::string& word) {
  static const std::vector<BadLine> common = [] {
    std::string group = "{";
    for (int i = 0; i < 10'000; ++i) group += fmt::format("{}S{}", i ? "," : "", i);
    group += "}";
    // Broken UTF-8 (a stray continuation, a cut sequence, an encoded surrogate), control
    // characters, an escape sequence and a NUL inside a word. The console refuses a line that is
    // not UTF-8 before any command sees it, so the control characters come once more in a line of
    // their own, and broken UTF-8 once more as a single word (which a one-word command would store).
    static constexpr char kOddBytes[] = "\xff\xfe \xc3( \xed\xa0\x80 \x01\x1b[31m \x7f a\0b";
    static constexpr char kControls[] = "\x01\x1b[31m \x7f a\0b \x1b]0;title\x07 \x08\x0b\x0c \xc2\x9b" "2J";
    static const char* const kMix[] = {"AAPL", ":0", "-1", "SPY", "*", "x", ":1", "1e3", "nan", "QQQ"};
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += fmt::format("{}{}", i ? " " : "", kMix[i % 10]);
    return std::vector<BadLine>{
        {"no words", ""},
        {"punctuation", R"(!@#$%^&*()_+-=[]{};:'\,./<>?|~` "" ,,, ... --- {} {,})"},
        {"one 10,000-character word", std::string(10'000, 'A')},
        {"non-ASCII text and emoji", "Ünïcödé 日本語 Ωμέγα e\u0301 \u00a0 🚀💥 👍🏽 👨‍👩‍👧"},
        {"odd bytes", std::string(kOddBytes, sizeof kOddBytes - 1)},
        {"control characters", std::string(kControls, sizeof kControls - 1)},
        {"row past the list", ":999"},
        {"odd numbers", "-1 nan inf -inf 1e309"},
        {"unterminated quote", "\"AAPL MSFT"},
        {"brace group of 10,000 words", group},
        {"100 words", hundred},
        // Last of the one-word lines, so that what a one-word command stores stays to the end.
        {"odd bytes in one word", "\xff\xfe\xc3(\xed\xa0\x80"},
    };
  }();
  std::vector<BadLine> lines = common;
  // A command that runs the rest of its line as a command line of its own (expand) meets
  // itself 10,000 times over.
  std::string own;
  for (int i = 0; i < 10'000; ++i) own += (i ? " " : "") + word;
  lines.push_back({"its own word 10,000 times", own});
  return lines;
}

}  // namespace

// The word list really is the program's: every word of the command table is in it.
TEST(CommandWalkWords, TheProgramListsEveryWordOfItsCommandTable) {
  if (!fs::exists(program())) GTEST_SKIP() << "the quorvex program is not built: " << program();
  const auto& words = programWords();
  ASSERT_FALSE(words.empty()) << "no command words in the output of `quorvex -c meta`";
  std::set<std::string> listed(words.begin(), words.end());
  EXPECT_EQ(listed.size(), words.size()) << "a word is listed twice";
  quorvex::cmds::loadModule("quorvex.cmds._cmdtable");
  for (const auto& [category, table] : quorvex::cmds::CMD_TABLE())
    for (const auto& [word, cls] : table) EXPECT_TRUE(listed.contains(word)) << word << " (" << cls->name << ")";
}

class CommandWalk : public ::testing::TestWithParam<std::string> {};

TEST_P(CommandWalk, EveryBadLineEndsAndTheConsoleStillAnswers) {
  const std::string& word = GetParam();
  testsupport::ScratchDir dir;
  ConsoleProcess console(dir.path());

  // A little state for the bad lines to meet: two live quotes.
  ASSERT_TRUE(console.send("add AAPL SPY\nmeta walk-ready\n", "'mode': 'walk-ready'", SteadyClock::now() + kLineBound))
      << "the console did not start: " << console.newErrors().end;
  console.newErrors();

  const std::vector<BadLine> lines = badLines(word);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const BadLine& bad = lines[i];
    std::string line = bad.text.empty() ? word : word + " " + bad.text;
    std::string marker = fmt::format("'mode': 'walk-{}'", i);
    auto started = SteadyClock::now();
    bool answered = console.send(line + "\nmeta walk-" + std::to_string(i) + "\n", marker, started + kLineBound);
    ErrorText errors = console.newErrors();
    std::string pair = fmt::format("`{}` with {}", word, bad.name);
    if (!answered) {
      if (console.outputEnded()) {
        auto status = console.reap();
        FAIL() << pair << ": the console ended before its input (" << (status ? describeStatus(*status) : "unknown status")
               << ")\n" << errors.end;
      }
      FAIL() << pair << ": no answer to the next line within " << kLineBound.count() << " s\n" << errors.end;
    }
    EXPECT_FALSE(errors.sanitizer) << pair << ": sanitizer report\n" << errors.end;
  }

  auto status = console.finish(SteadyClock::now() + kExitBound);
  ASSERT_TRUE(status) << "`" << word << "`: the console did not leave within " << kExitBound.count()
                      << " s of its input's end";
  ErrorText last = console.newErrors();  // a leak is reported as the process leaves
  EXPECT_TRUE(WIFEXITED(*status) && (WEXITSTATUS(*status) == 0 || WEXITSTATUS(*status) == 1))
      << "`" << word << "`: " << describeStatus(*status) << "\n" << last.end;
  EXPECT_FALSE(last.sanitizer) << "`" << word << "`: sanitizer report as the console left\n" << last.end;

  // The cache file opens, and every value in it reads back, its texts all UTF-8 (which writing
  // the value out as JSON checks).
  quorvex::host::Cache cache(quorvex::host::Cache::fileIn(dir.path() / "data"));
  for (const auto& key : cache.keys()) EXPECT_NO_THROW(cache.get(key).dump()) << key.first << "/" << key.second;
}

INSTANTIATE_TEST_SUITE_P(EveryWord, CommandWalk, ::testing::ValuesIn(walkWords()), paramName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CommandWalk);
