#pragma once
// Locales that the machine need not have, made for the tests with the C library's localedef (from
// the locale sources of the `locales` package, which scripts/setup installs) into a scratch folder
// that lasts as long as the test program. A process finds them with LOCPATH naming the folder.
//
//   const std::filesystem::path& locales = testsupport::madeLocales();
//   testsupport::ScopedEnv locpath{"LOCPATH", locales.string()};
//   ASSERT_NE(std::setlocale(LC_CTYPE, "tr_TR.UTF-8"), nullptr);
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The locales made: Turkish, whose case rules for I and i differ from every other's, in UTF-8 and
// in its single-byte character set (where bytes of UTF-8 text are letters), and German, French
// and Japanese in UTF-8 ("tr_TR.UTF-8", "tr_TR.ISO-8859-9", "de_DE.UTF-8", ...).
const std::vector<std::string>& madeLocaleNames();

// The folder holding them, made at the first call (some seconds) and kept for later ones. Throws
// std::runtime_error saying what localedef said where one cannot be made, so that a test that
// needs them fails instead of passing on a locale that is not there.
const std::filesystem::path& madeLocales();

}  // namespace testsupport
