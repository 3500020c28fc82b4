#pragma once
// Locales that the machine need not have, made for the tests with the C library's localedef (from
// the locale sources of the `locales` package, which scripts/setup installs). A process finds them
// with LOCPATH naming their folder.
//
//   const std::filesystem::path& locales = testsupport::madeLocales();
//   testsupport::ScopedEnv locpath{"LOCPATH", locales.string()};
//   ASSERT_NE(std::setlocale(LC_CTYPE, "tr_TR.UTF-8"), nullptr);
//
// Making them costs some CPU-seconds, and a run of the tests starts many test programs (each
// program as several shards): where QUORVEX_TEST_LOCALES names a folder (scripts/test makes one
// for its run and removes it after), they are made there once, by the first program to need them,
// and the others use them. Otherwise each program makes them in a scratch folder of its own that
// lasts as long as it does.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The locales made: Turkish, whose case rules for I and i differ from every other's, in UTF-8 and
// in its single-byte character set (where bytes of UTF-8 text are letters), and German, French
// and Japanese in UTF-8 ("tr_TR.UTF-8", "tr_TR.ISO-8859-9", "de_DE.UTF-8", ...).
const std::vector<std::string>& madeLocaleNames();

// The folder holding them, made at the first call and kept for later ones. Throws
// std::runtime_error saying what localedef said where one cannot be made, so that a test that
// needs them fails instead of passing on a locale that is not there.
const std::filesystem::path& madeLocales();

// Runs `make` on `dir` unless a finished run of it is recorded there, and records it when it
// returns; true when it ran. Processes that call it on one folder at once wait for each other
// (a lock file in the folder), so one of them makes what the folder holds and the others find it
// made. A `make` that throws records nothing: the next call runs it again.
bool makeOnceIn(const std::filesystem::path& dir, const std::function<void(const std::filesystem::path&)>& make);

}  // namespace testsupport
