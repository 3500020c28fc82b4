#include "support/made_locales.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace testsupport {

namespace fs = std::filesystem;

const std::vector<std::string>& madeLocaleNames() {
  static const std::vector<std::string> names = {"tr_TR.UTF-8", "tr_TR.ISO-8859-9", "de_DE.UTF-8",
                                                 "fr_FR.UTF-8", "ja_JP.UTF-8"};
  return names;
}

namespace {

// Makes each locale in `dir`, all at once (localedef takes some seconds for each).
void make(const fs::path& dir) {
  std::string script = "pids=; ";
  for (const std::string& name : madeLocaleNames()) {
    const std::size_t dot = name.find('.');
    script += "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " \"$0/" + name +
              "\" & pids=\"$pids $!\"; ";
  }
  script += "s=0; for p in $pids; do wait $p || s=1; done; exit $s";
  ScratchDir scratch;
  const ProgramRun run = runProgram("/bin/sh", {"-c", script, dir.string()}, scratch.path(), {},
                                    std::chrono::minutes(3));
  std::string missing;
  for (const std::string& name : madeLocaleNames())
    if (!fs::exists(dir / name / "LC_CTYPE")) missing += " " + name;
  if (run.status != 0 || !missing.empty())
    throw std::runtime_error("localedef could not make" + (missing.empty() ? std::string(" the locales") : missing) +
                             " (exit status " + std::to_string(run.status) +
                             "; its locale sources come with the locales package, which scripts/setup installs): " +
                             run.err);
}

// An exclusive lock on a file, held while the object lives.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("cannot open the lock file " + file.string());
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        ::close(fd_);
        throw std::runtime_error("cannot lock " + file.string());
      }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The locales' folder and, when the program made its own, the scratch folder that holds it.
struct LocaleFolder {
  std::unique_ptr<ScratchDir> own;
  fs::path path;
};

}  // namespace

bool makeOnceIn(const fs::path& dir, const std::function<void(const fs::path&)>& make) {
  fs::create_directories(dir);
  const FileLock lock(dir / ".lock");
  const fs::path done = dir / ".made";
  if (fs::exists(done)) return false;
  make(dir);
  std::ofstream(done).put('\n');
  if (!fs::exists(done)) throw std::runtime_error("cannot record the locales made in " + dir.string());
  return true;
}

const fs::path& madeLocales() {
  static const LocaleFolder folder = [] {
    LocaleFolder f;
    if (const char* shared = std::getenv("QUORVEX_TEST_LOCALES"); shared && *shared) {
      f.path = shared;
    } else {
      f.own = std::make_unique<ScratchDir>();
      f.path = f.own->path();
    }
    makeOnceIn(f.path, make);
    return f;
  }();
  return folder.path;
}

}  // namespace testsupport
