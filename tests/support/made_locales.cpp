#include "support/made_locales.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace testsupport {

const std::vector<std::string>& madeLocaleNames() {
  static const std::vector<std::string> names = {"tr_TR.UTF-8", "tr_TR.ISO-8859-9", "de_DE.UTF-8",
                                                 "fr_FR.UTF-8", "ja_JP.UTF-8"};
  return names;
}

namespace {

// Makes each locale in `dir`, all at once (localedef takes some seconds for each).
void make(const std::filesystem::path& dir) {
  std::string script = "pids=; ";
  for (const std::string& name : madeLocaleNames()) {
    const std::size_t dot = name.find('.');
    script += "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " \"$0/" + name +
              "\" & pids=\"$pids $!\"; ";
  }
  script += "s=0; for p in $pids; do wait $p || s=1; done; exit $s";
  const ProgramRun run = runProgram("/bin/sh", {"-c", script, dir.string()}, dir / "run", {},
                                    std::chrono::minutes(3));
  std::string missing;
  for (const std::string& name : madeLocaleNames())
    if (!std::filesystem::exists(dir / name / "LC_CTYPE")) missing += " " + name;
  if (run.status != 0 || !missing.empty())
    throw std::runtime_error("localedef could not make" + (missing.empty() ? std::string(" the locales") : missing) +
                             " (exit status " + std::to_string(run.status) +
                             "; its locale sources come with the locales package, which scripts/setup installs): " +
                             run.err);
}

}  // namespace

const std::filesystem::path& madeLocales() {
  static const std::unique_ptr<ScratchDir> dir = [] {
    auto d = std::make_unique<ScratchDir>();
    make(d->path());
    return d;
  }();
  return dir->path();
}

}  // namespace testsupport
