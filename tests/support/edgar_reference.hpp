#pragma once
// The real filing kept in the shared reference data (Apple's 10-Q for the quarter ended
// 2025-03-29), for tests that check the XBRL reader and its callers against it. Tests skip when
// the folder is absent.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorvex/edgar.hpp"

namespace testsupport {

inline std::filesystem::path appleXbrlFolder() {
  return std::filesystem::path(QUORVEX_SOURCE_DIR) / ".." / "shared" / "reference-data" / "sec-xbrl" /
         "aapl-10q-2025-03-29";
}

// The whole text of a file; empty when it cannot be read.
inline std::string referenceText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool haveAppleXbrl() { return std::filesystem::exists(appleXbrlFolder() / "aapl-20250329_htm.xml"); }

// The filing's documents as the EDGAR client hands them to the reader.
inline quorvex::edgar::XbrlDocuments appleXbrlDocuments() {
  const auto dir = appleXbrlFolder();
  quorvex::edgar::XbrlDocuments docs;
  docs.instance = referenceText(dir / "aapl-20250329_htm.xml");
  docs.schema = referenceText(dir / "aapl-20250329.xsd");
  docs.presentation = referenceText(dir / "aapl-20250329_pre.xml");
  docs.labels = referenceText(dir / "aapl-20250329_lab.xml");
  docs.calculation = referenceText(dir / "aapl-20250329_cal.xml");
  docs.filingSummary = referenceText(dir / "FilingSummary.xml");
  return docs;
}

}  // namespace testsupport
