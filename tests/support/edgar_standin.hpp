#pragma once
// A stand-in EDGAR client for command tests: companies by ticker, filings newest first, XBRL
// data by accession and company facts, hand-made or as the readers made them of real documents;
// failures and cancellations on demand; and a record of what the command asked.
//
//   auto fake = std::make_shared<testsupport::StandInEdgar>();
//   quorvex::cmds::quotes::setEdgarFactory([fake](const quorvex::cmds::IOp&) { return fake; });
//   fake->companies["ACME"] = ...;
//   fake->add("0000000042-24-000001", "10-Q", {{edgar::StatementKind::Income, table}});
//
// And the EDGAR service itself on a loopback server (EdgarService), for tests that run the real
// client under the commands: the ticker list, submissions with overflow pages, filing folders.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "hobkit/callgate.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "support/common.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/client_readers.hpp"

namespace testsupport {

// The company the stand-in tests look up: ACME, CIK 42.
inline quorvex::services::edgar::Company acmeCompany() {
  quorvex::services::edgar::Company c;
  c.cik = "0000000042";
  c.name = "Acme Corp";
  c.tickers = {"ACME"};
  return c;
}

// What a command run straight by a test (its fields set by hand, its run() awaited by `wait`)
// answers, as the dispatcher would give it: the value returned, or the answer of the Failure the
// command failed with, whose report is logged as the dispatcher logs it.
template <typename Wait>
hobkit::Value answerOf(Wait&& wait) {
  try {
    return wait();
  } catch (const hobkit::dispatch::Failure& f) {
    if (!f.report().empty()) hobkit::log::write(f.level(), f.report());
    return f.result();
  }
}

// What a cancelled Asio operation throws.
[[noreturn]] inline void throwCancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// A statement table as the client gives one: the metadata columns `meta` (edgar::kXbrlColumns or
// edgar::kFactsColumns), then the periods. Each row: its metadata cells as a mapping (the columns
// it leaves out are null), then one cell per period (missing ones are null).
struct StatementRow {
  hobkit::Value meta;
  std::vector<hobkit::Value> cells;
};
template <std::size_t N>
hobkit::frame::Frame statementTable(const std::array<std::string_view, N>& meta, const std::vector<std::string>& periods,
                                    const std::vector<StatementRow>& rows) {
  std::vector<std::string> columns(meta.begin(), meta.end());
  columns.insert(columns.end(), periods.begin(), periods.end());
  hobkit::frame::Frame t(columns);
  for (const StatementRow& r : rows) {
    hobkit::Value rec = r.meta.is_object() ? r.meta : hobkit::Value::object();
    for (std::size_t i = 0; i < periods.size(); ++i) rec[periods[i]] = i < r.cells.size() ? r.cells[i] : nullptr;
    t.addRow(rec);
  }
  return t;
}

// A filing's XBRL data: the statements it holds (absent: none of that kind).
struct StandInXbrl : quorvex::services::edgar::XbrlData {
  std::map<quorvex::services::edgar::StatementKind, hobkit::frame::Frame> tables;
  std::set<quorvex::services::edgar::StatementKind> failing, cancelling;  // raise when asked for
  std::optional<hobkit::frame::Frame> statement(quorvex::services::edgar::StatementKind kind) const override {
    if (cancelling.contains(kind)) throwCancelled();
    if (failing.contains(kind)) throw std::runtime_error("statement tree broken");
    auto it = tables.find(kind);
    return it == tables.end() ? std::nullopt : std::optional<hobkit::frame::Frame>(it->second);
  }
};

// A company's facts: the statements built from them, and every (kind, periods, annual) asked.
struct StandInFacts : quorvex::services::edgar::FactsData {
  std::map<quorvex::services::edgar::StatementKind, hobkit::frame::Frame> tables;
  mutable std::vector<std::tuple<quorvex::services::edgar::StatementKind, int, bool>> asked;
  std::optional<hobkit::frame::Frame> statement(quorvex::services::edgar::StatementKind kind, int periods,
                                                bool annual) const override {
    asked.emplace_back(kind, periods, annual);
    auto it = tables.find(kind);
    return it == tables.end() ? std::nullopt : std::optional<hobkit::frame::Frame>(it->second);
  }
};

// An ownership report whose transaction table is the test's own (or a failure).
struct StandInOwnership : quorvex::services::edgar::OwnershipReport {
  hobkit::frame::Frame table;
  bool fail = false;
  hobkit::frame::Frame transactions() const override {
    if (fail) throw std::runtime_error("transaction table broken");
    return table;
  }
};

struct StandInEdgar : quorvex::services::edgar::Edgar {
  std::map<std::string, quorvex::services::edgar::Company> companies;  // by ticker
  std::vector<std::string> looked;                           // tickers asked
  std::map<std::string, quorvex::services::edgar::Company> byCik;      // by the CIK text asked
  std::vector<std::string> lookedByCik;                      // CIKs asked
  // Per accession number: exhibits, ownership reports, 13F reports and the previous quarter's
  // 13F report (absent: none). A failing accession throws an Error; a cancelling one cancels.
  std::map<std::string, std::vector<quorvex::services::edgar::Exhibit>> exhibitLists;
  std::map<std::string, std::shared_ptr<const quorvex::services::edgar::OwnershipReport>> ownerships;
  std::map<std::string, std::shared_ptr<const quorvex::services::edgar::ThirteenF>> thirteenFs;
  std::map<std::string, std::shared_ptr<const quorvex::services::edgar::ThirteenF>> previousOf;
  std::set<std::string> failingDocs, cancellingDocs;
  std::vector<std::string> docsRead;                         // "exhibits:ACC", "ownership:ACC", "13f:ACC", "prev:ACC"
  bool cancelCompany = false;
  std::vector<quorvex::services::edgar::Filing> all;                   // every filing, newest first
  std::vector<quorvex::services::edgar::FilingQuery> queries;          // lists asked
  std::set<std::string> failingLists, cancellingLists;       // by form
  std::map<std::string, std::shared_ptr<const quorvex::services::edgar::XbrlData>> xbrls;  // by accession; absent: none
  std::set<std::string> failingXbrl, cancellingXbrl;         // XBRL reads that fail or cancel, by accession
  std::vector<std::string> xbrlRead;                         // accessions read
  std::shared_ptr<StandInFacts> factsData;                   // null: the service has none
  std::shared_ptr<const quorvex::services::edgar::FactsData> parsedFacts;  // the reader's, of real documents; before factsData
  int factsReads = 0;
  bool failFacts = false, cancelFacts = false;

  boost::asio::awaitable<quorvex::services::edgar::Company> company(std::string ticker) override {
    looked.push_back(ticker);
    if (cancelCompany) throwCancelled();
    auto it = companies.find(ticker);
    if (it == companies.end()) throw quorvex::services::edgar::NotFound("No company found for ticker '" + ticker + "'");
    co_return it->second;
  }
  boost::asio::awaitable<quorvex::services::edgar::Company> companyByCik(std::string cik) override {
    lookedByCik.push_back(cik);
    auto it = byCik.find(cik);
    if (it == byCik.end()) throw quorvex::services::edgar::NotFound("No company found for CIK '" + cik + "'");
    co_return it->second;
  }
  // The filings of the query's form (its amendments too when the query asks for them), as the
  // client lists them: the amendment of a financial report only when its XBRL data holds a
  // statement, unless the query asks for every amendment.
  boost::asio::awaitable<std::vector<quorvex::services::edgar::Filing>> filings(const quorvex::services::edgar::Company&,
                                                                      quorvex::services::edgar::FilingQuery q) override {
    queries.push_back(q);
    if (cancellingLists.contains(q.form)) throwCancelled();
    if (failingLists.contains(q.form)) throw quorvex::services::edgar::Error("submissions unreachable");
    std::vector<quorvex::services::edgar::Filing> out;
    const std::optional<std::string> accession = quorvex::services::edgar::normalAccession(q.accession);
    const bool checkAmendments = !q.everyAmendment && quorvex::services::edgar::detail::isFinancialReport(q.form);
    for (const auto& f : all) {
      const bool amendment = q.amendments && f.form == q.form + "/A";
      const bool formMatches = q.form.empty() || f.form == q.form || amendment;
      if (!formMatches) continue;
      if (amendment && checkAmendments && !holdsStatements(f.accessionNumber)) continue;
      if (!q.reportDate.empty() && f.reportDate != q.reportDate) continue;
      if (!q.accession.empty() && (!accession || quorvex::services::edgar::normalAccession(f.accessionNumber) != accession))
        continue;
      out.push_back(f);
    }
    co_return out;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::services::edgar::XbrlData>> xbrl(
      const quorvex::services::edgar::Filing& f) override {
    xbrlRead.push_back(f.accessionNumber);
    if (cancellingXbrl.contains(f.accessionNumber)) throwCancelled();
    if (failingXbrl.contains(f.accessionNumber))
      throw quorvex::services::edgar::BadDocument("XBRL instance of " + f.accessionNumber + " unreadable");
    auto it = xbrls.find(f.accessionNumber);
    co_return it == xbrls.end() ? nullptr : it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::services::edgar::FactsData>> facts(
      const quorvex::services::edgar::Company&) override {
    ++factsReads;
    if (cancelFacts) throwCancelled();
    if (failFacts) throw quorvex::services::edgar::Error("companyfacts: status 500");
    if (parsedFacts) co_return parsedFacts;
    co_return factsData;
  }

  boost::asio::awaitable<std::vector<quorvex::services::edgar::Exhibit>> exhibits(const quorvex::services::edgar::Filing& f) override {
    docOf("exhibits", f.accessionNumber);
    auto it = exhibitLists.find(f.accessionNumber);
    co_return it == exhibitLists.end() ? std::vector<quorvex::services::edgar::Exhibit>{} : it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::services::edgar::OwnershipReport>> ownership(
      const quorvex::services::edgar::Filing& f) override {
    docOf("ownership", f.accessionNumber);
    auto it = ownerships.find(f.accessionNumber);
    co_return it == ownerships.end() ? nullptr : it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::services::edgar::ThirteenF>> thirteenF(
      const quorvex::services::edgar::Filing& f) override {
    docOf("13f", f.accessionNumber);
    auto it = thirteenFs.find(f.accessionNumber);
    if (it == thirteenFs.end()) throw quorvex::services::edgar::BadDocument("no 13F report in " + f.accessionNumber);
    co_return it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::services::edgar::ThirteenF>> previousThirteenF(
      const quorvex::services::edgar::Company&, const quorvex::services::edgar::ThirteenF& report) override {
    docOf("prev", report.accessionNumber);
    auto it = previousOf.find(report.accessionNumber);
    co_return it == previousOf.end() ? nullptr : it->second;
  }

  // A filing of `form` (appended: add the newest first) whose XBRL data is `xbrl` when given (a
  // StandInXbrl, or what the reader made of real documents).
  quorvex::services::edgar::Filing& addFiling(std::string accession, std::string form,
                                              std::shared_ptr<const quorvex::services::edgar::XbrlData> xbrl = nullptr) {
    quorvex::services::edgar::Filing f;
    f.accessionNumber = std::move(accession);
    f.form = std::move(form);
    if (xbrl) xbrls[f.accessionNumber] = std::move(xbrl);
    all.push_back(std::move(f));
    return all.back();
  }

  // A filing (appended: add the newest first) whose XBRL data holds `tables`.
  std::shared_ptr<StandInXbrl> add(std::string accession, std::string form,
                                   std::map<quorvex::services::edgar::StatementKind, hobkit::frame::Frame> tables) {
    auto x = std::make_shared<StandInXbrl>();
    x->tables = std::move(tables);
    addFiling(std::move(accession), std::move(form), x);
    return x;
  }

 private:
  // An amendment whose XBRL data cannot be read is left out, as the client does.
  bool holdsStatements(const std::string& accession) const {
    if (cancellingXbrl.contains(accession)) throwCancelled();
    if (failingXbrl.contains(accession)) return false;
    auto it = xbrls.find(accession);
    return it != xbrls.end() && it->second && quorvex::services::edgar::detail::carriesStatements(*it->second);
  }

  // Records a document read, then fails or cancels it when the test asked for that.
  void docOf(const std::string& what, const std::string& accession) {
    docsRead.push_back(what + ":" + accession);
    if (cancellingDocs.contains(accession)) throwCancelled();
    if (failingDocs.contains(accession)) throw quorvex::services::edgar::Error("document of " + accession + " unreachable");
  }
};

// ---------------------------------------------------------------------------------------------
// The EDGAR service on a loopback server, for tests that run the real client (edgar::Client)
// under the commands. It serves the ticker list, companies' submissions with their overflow
// pages, and filing folders (their index.json and documents); the server records every request.
// While it lives, QUORVEX_SEC_URL and QUORVEX_SEC_DATA_URL name it and the client's daily cache
// files are named by a fixed day.
//
//   testsupport::EdgarService sec;
//   sec.company(testsupport::acmeCompany(), {{"0000000042-25-000002", "10-Q", "2025-08-01", "2025-06-30", true}});
//   sec.folder("0000000042", "0000000042-25-000002", testsupport::xbrlFixture("tiny10q"));
//   setEdgarFactory([&](const IOp&) { return sec.client(dataDir); });

// One filing as the submissions list it.
struct SubmissionRow {
  std::string accession;
  std::string form;
  std::string filingDate;
  std::string reportDate;
  bool xbrl = false;  // isXBRL and isInlineXBRL
  std::string primaryDocument = "doc.htm";
};

// The documents of a fixture folder under edgar/xbrl ("tiny10q"), by file name.
inline std::map<std::string, std::string> xbrlFixture(const std::string& name) {
  std::map<std::string, std::string> out;
  const auto dir = std::filesystem::path(QUORVEX_FIXTURES_DIR) / "edgar" / "xbrl" / name;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

class EdgarService {
 public:
  using Page = std::pair<std::string, std::vector<SubmissionRow>>;  // overflow page name, its rows

  EdgarService() {
    quorvex::services::edgar::detail::setCacheClock(
        [] { return date::sys_days(date::year{2026} / 3 / 5) + std::chrono::hours(15); });
    server.on("/files/company_tickers.json", HttpServer::Reply::json("{}"));
  }
  ~EdgarService() { quorvex::services::edgar::detail::setCacheClock({}); }
  EdgarService(const EdgarService&) = delete;
  EdgarService& operator=(const EdgarService&) = delete;

  // The filings' column arrays, as the submissions' "filings.recent" and an overflow page hold them.
  static std::string filingColumns(const std::vector<SubmissionRow>& rows) {
    std::string acc, form, filed, report, flag, doc;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const char* sep = i ? ", " : "";
      acc += fmt::format("{}\"{}\"", sep, rows[i].accession);
      form += fmt::format("{}\"{}\"", sep, rows[i].form);
      filed += fmt::format("{}\"{}\"", sep, rows[i].filingDate);
      report += fmt::format("{}\"{}\"", sep, rows[i].reportDate);
      flag += fmt::format("{}{}", sep, rows[i].xbrl ? 1 : 0);
      doc += fmt::format("{}\"{}\"", sep, rows[i].primaryDocument);
    }
    return fmt::format(R"({{"accessionNumber": [{}], "filingDate": [{}], "reportDate": [{}], "form": [{}],
        "isXBRL": [{}], "isInlineXBRL": [{}], "primaryDocument": [{}]}})",
                       acc, filed, report, form, flag, flag, doc);
  }

  // The company under its first ticker: the ticker list names it, its submissions list `recent`
  // and name the overflow `pages`, which are served each under its name.
  void company(const quorvex::services::edgar::Company& c, const std::vector<SubmissionRow>& recent,
               const std::vector<Page>& pages = {}) {
    tickers_[c.tickers.at(0)] = c;
    for (const SubmissionRow& r : recent) primaries_[r.accession] = r.primaryDocument;
    for (const auto& [name, rows] : pages)
      for (const SubmissionRow& r : rows) primaries_[r.accession] = r.primaryDocument;
    std::string list = "{";
    int row = 0;
    for (const auto& [ticker, listed] : tickers_) {
      list += fmt::format(R"({}"{}": {{"cik_str": {}, "ticker": "{}", "title": "{}"}})", row ? ", " : "", row,
                          std::stoull(listed.cik), ticker, listed.name);
      ++row;
    }
    server.on("/files/company_tickers.json", HttpServer::Reply::json(list + "}"));
    std::string files;
    for (const auto& [name, rows] : pages) {
      files += fmt::format(R"({}{{"name": "{}", "filingCount": {}}})", files.empty() ? "" : ", ", name, rows.size());
      server.on("/submissions/" + name, HttpServer::Reply::json(filingColumns(rows)));
    }
    server.on(submissionsPath(c.cik),
              HttpServer::Reply::json(fmt::format(
                  R"({{"cik": "{}", "name": "{}", "tickers": ["{}"], "fiscalYearEnd": "{}",
                      "filings": {{"recent": {}, "files": [{}]}}}})",
                  c.cik, c.name, c.tickers.at(0), c.fiscalYearEnd, filingColumns(recent), files)));
  }

  // A filing's folder: index.json lists `documents`, each served under its name, and the primary
  // document the submissions name for it (a plain page, unless `documents` hold it).
  void folder(const std::string& cik, const std::string& accession, std::map<std::string, std::string> documents) {
    if (auto primary = primaries_.find(accession);
        primary != primaries_.end() && !primary->second.empty() && primary->second.find('/') == std::string::npos)
      documents.emplace(primary->second, "<html><body>" + primary->second + "</body></html>");
    std::string items;
    for (const auto& [name, text] : documents) {
      items += fmt::format(R"({}{{"name": "{}"}})", items.empty() ? "" : ", ", name);
      server.on(folderPath(cik, accession) + "/" + name, HttpServer::Reply::text(text));
    }
    server.on(folderPath(cik, accession) + "/index.json",
              HttpServer::Reply::json(R"({"directory": {"item": [)" + items + "]}}"));
  }

  static std::string submissionsPath(const std::string& cik) { return "/submissions/CIK" + cik + ".json"; }
  static std::string folderPath(const std::string& cik, const std::string& accession) {
    std::string digits;
    for (char ch : accession)
      if (ch != '-') digits += ch;
    return "/Archives/edgar/data/" + std::to_string(std::stoull(cik)) + "/" + digits;
  }

  // How many requests asked for `path`; how many asked for anything under `prefix`.
  std::size_t requestsFor(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  std::size_t requestsUnder(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with(prefix);
    return n;
  }

  // A client of the service keeping its caches under `dataDir`, with a rate gate that never
  // waits and short time-outs.
  std::shared_ptr<quorvex::services::edgar::Client> client(const std::filesystem::path& dataDir) const {
    quorvex::services::edgar::ClientOptions o;
    o.dataDir = dataDir;
    o.gate = std::make_shared<hobkit::CallGate>(
        1000, 1, 0.0, [] { return 0.0; }, [](double) -> boost::asio::awaitable<void> { co_return; });
    o.connectTimeout = 5;
    o.ioTimeout = 5;
    o.totalTimeout = 10;
    o.retries = 0;
    return std::make_shared<quorvex::services::edgar::Client>(std::move(o));
  }

  HttpServer server;

 private:
  ScopedEnv secUrl_{"QUORVEX_SEC_URL", server.base()};
  ScopedEnv dataUrl_{"QUORVEX_SEC_DATA_URL", server.base()};
  std::map<std::string, quorvex::services::edgar::Company> tickers_;
  std::map<std::string, std::string> primaries_;  // the primary document of each filing listed, by accession
};

}  // namespace testsupport
