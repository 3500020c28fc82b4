#pragma once
// A stand-in EDGAR client for command tests: companies by ticker, filings newest first, XBRL
// data by accession and company facts, all hand-made; failures and cancellations on demand; and a
// record of what the command asked.
//
//   auto fake = std::make_shared<testsupport::StandInEdgar>();
//   quorvex::cmds::quotes::setEdgarFactory([fake](const quorvex::cmds::IOp&) { return fake; });
//   fake->companies["ACME"] = ...;
//   fake->add("0000000042-24-000001", "10-Q", {{edgar::StatementKind::Income, table}});
#include <array>
#include <cstddef>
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

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"
#include "support/common.hpp"
#include "quorvex/edgar.hpp"

namespace testsupport {

// The company the stand-in tests look up: ACME, CIK 42.
inline quorvex::edgar::Company acmeCompany() {
  quorvex::edgar::Company c;
  c.cik = "0000000042";
  c.name = "Acme Corp";
  c.tickers = {"ACME"};
  return c;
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
struct StandInXbrl : quorvex::edgar::XbrlData {
  std::map<quorvex::edgar::StatementKind, hobkit::frame::Frame> tables;
  std::set<quorvex::edgar::StatementKind> failing, cancelling;  // raise when asked for
  std::optional<hobkit::frame::Frame> statement(quorvex::edgar::StatementKind kind) const override {
    if (cancelling.contains(kind)) throwCancelled();
    if (failing.contains(kind)) throw std::runtime_error("statement tree broken");
    auto it = tables.find(kind);
    return it == tables.end() ? std::nullopt : std::optional<hobkit::frame::Frame>(it->second);
  }
};

// A company's facts: the statements built from them, and every (kind, periods, annual) asked.
struct StandInFacts : quorvex::edgar::FactsData {
  std::map<quorvex::edgar::StatementKind, hobkit::frame::Frame> tables;
  mutable std::vector<std::tuple<quorvex::edgar::StatementKind, int, bool>> asked;
  std::optional<hobkit::frame::Frame> statement(quorvex::edgar::StatementKind kind, int periods,
                                                bool annual) const override {
    asked.emplace_back(kind, periods, annual);
    auto it = tables.find(kind);
    return it == tables.end() ? std::nullopt : std::optional<hobkit::frame::Frame>(it->second);
  }
};

// The base of fakes that read only companies, filings, XBRL data and facts: their filings have
// no exhibits, ownership reports or 13F-HR reports.
struct NoFilingDocuments : quorvex::edgar::Edgar {
  boost::asio::awaitable<std::vector<quorvex::edgar::Exhibit>> exhibits(const quorvex::edgar::Filing&) override {
    co_return std::vector<quorvex::edgar::Exhibit>{};
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::edgar::OwnershipReport>> ownership(
      const quorvex::edgar::Filing&) override {
    co_return nullptr;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::edgar::ThirteenF>> thirteenF(
      const quorvex::edgar::Filing& f) override {
    throw quorvex::edgar::BadDocument("no 13F report in " + f.accessionNumber);
    co_return nullptr;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::edgar::ThirteenF>> previousThirteenF(
      const quorvex::edgar::Company&, const quorvex::edgar::ThirteenF&) override {
    co_return nullptr;
  }
};

// An ownership report whose transaction table is the test's own (or a failure).
struct StandInOwnership : quorvex::edgar::OwnershipReport {
  hobkit::frame::Frame table;
  bool fail = false;
  hobkit::frame::Frame transactions() const override {
    if (fail) throw std::runtime_error("transaction table broken");
    return table;
  }
};

struct StandInEdgar : quorvex::edgar::Edgar {
  std::map<std::string, quorvex::edgar::Company> companies;  // by ticker
  std::vector<std::string> looked;                           // tickers asked
  std::map<std::string, quorvex::edgar::Company> byCik;      // by the CIK text asked
  std::vector<std::string> lookedByCik;                      // CIKs asked
  // Per accession number: exhibits, ownership reports, 13F reports and the previous quarter's
  // 13F report (absent: none). A failing accession throws an Error; a cancelling one cancels.
  std::map<std::string, std::vector<quorvex::edgar::Exhibit>> exhibitLists;
  std::map<std::string, std::shared_ptr<const quorvex::edgar::OwnershipReport>> ownerships;
  std::map<std::string, std::shared_ptr<const quorvex::edgar::ThirteenF>> thirteenFs;
  std::map<std::string, std::shared_ptr<const quorvex::edgar::ThirteenF>> previousOf;
  std::set<std::string> failingDocs, cancellingDocs;
  std::vector<std::string> docsRead;                         // "exhibits:ACC", "ownership:ACC", "13f:ACC", "prev:ACC"
  bool cancelCompany = false;
  std::vector<quorvex::edgar::Filing> all;                   // every filing, newest first
  std::vector<quorvex::edgar::FilingQuery> queries;          // lists asked
  std::set<std::string> failingLists, cancellingLists;       // by form
  std::map<std::string, std::shared_ptr<const quorvex::edgar::XbrlData>> xbrls;  // by accession; absent: none
  std::vector<std::string> xbrlRead;                         // accessions read
  std::shared_ptr<StandInFacts> factsData;                   // null: the service has none
  int factsReads = 0;
  bool failFacts = false, cancelFacts = false;

  boost::asio::awaitable<quorvex::edgar::Company> company(std::string ticker) override {
    looked.push_back(ticker);
    if (cancelCompany) throwCancelled();
    auto it = companies.find(ticker);
    if (it == companies.end()) throw quorvex::edgar::NotFound("No company found for ticker '" + ticker + "'");
    co_return it->second;
  }
  boost::asio::awaitable<quorvex::edgar::Company> companyByCik(std::string cik) override {
    lookedByCik.push_back(cik);
    auto it = byCik.find(cik);
    if (it == byCik.end()) throw quorvex::edgar::NotFound("No company found for CIK '" + cik + "'");
    co_return it->second;
  }
  // The filings of the query's form (its amendments too when the query asks for them).
  boost::asio::awaitable<std::vector<quorvex::edgar::Filing>> filings(const quorvex::edgar::Company&,
                                                                      quorvex::edgar::FilingQuery q) override {
    queries.push_back(q);
    if (cancellingLists.contains(q.form)) throwCancelled();
    if (failingLists.contains(q.form)) throw quorvex::edgar::Error("submissions unreachable");
    std::vector<quorvex::edgar::Filing> out;
    const std::optional<std::string> accession = quorvex::edgar::normalAccession(q.accession);
    for (const auto& f : all) {
      const bool formMatches = q.form.empty() || f.form == q.form || (q.amendments && f.form == q.form + "/A");
      if (!formMatches) continue;
      if (!q.accession.empty() && (!accession || quorvex::edgar::normalAccession(f.accessionNumber) != accession))
        continue;
      out.push_back(f);
    }
    co_return out;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::edgar::XbrlData>> xbrl(
      const quorvex::edgar::Filing& f) override {
    xbrlRead.push_back(f.accessionNumber);
    auto it = xbrls.find(f.accessionNumber);
    co_return it == xbrls.end() ? nullptr : it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::edgar::FactsData>> facts(
      const quorvex::edgar::Company&) override {
    ++factsReads;
    if (cancelFacts) throwCancelled();
    if (failFacts) throw quorvex::edgar::Error("companyfacts: status 500");
    co_return factsData;
  }

  boost::asio::awaitable<std::vector<quorvex::edgar::Exhibit>> exhibits(const quorvex::edgar::Filing& f) override {
    docOf("exhibits", f.accessionNumber);
    auto it = exhibitLists.find(f.accessionNumber);
    co_return it == exhibitLists.end() ? std::vector<quorvex::edgar::Exhibit>{} : it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::edgar::OwnershipReport>> ownership(
      const quorvex::edgar::Filing& f) override {
    docOf("ownership", f.accessionNumber);
    auto it = ownerships.find(f.accessionNumber);
    co_return it == ownerships.end() ? nullptr : it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::edgar::ThirteenF>> thirteenF(
      const quorvex::edgar::Filing& f) override {
    docOf("13f", f.accessionNumber);
    auto it = thirteenFs.find(f.accessionNumber);
    if (it == thirteenFs.end()) throw quorvex::edgar::BadDocument("no 13F report in " + f.accessionNumber);
    co_return it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const quorvex::edgar::ThirteenF>> previousThirteenF(
      const quorvex::edgar::Company&, const quorvex::edgar::ThirteenF& report) override {
    docOf("prev", report.accessionNumber);
    auto it = previousOf.find(report.accessionNumber);
    co_return it == previousOf.end() ? nullptr : it->second;
  }

  // A filing of `form` (appended: add the newest first), with no XBRL data.
  quorvex::edgar::Filing& addFiling(std::string accession, std::string form) {
    quorvex::edgar::Filing f;
    f.accessionNumber = std::move(accession);
    f.form = std::move(form);
    all.push_back(f);
    return all.back();
  }

  // A filing (appended: add the newest first) whose XBRL data holds `tables`.
  std::shared_ptr<StandInXbrl> add(std::string accession, std::string form,
                                   std::map<quorvex::edgar::StatementKind, hobkit::frame::Frame> tables) {
    quorvex::edgar::Filing f;
    f.accessionNumber = std::move(accession);
    f.form = std::move(form);
    all.push_back(f);
    auto x = std::make_shared<StandInXbrl>();
    x->tables = std::move(tables);
    xbrls[f.accessionNumber] = x;
    return x;
  }

 private:
  // Records a document read, then fails or cancels it when the test asked for that.
  void docOf(const std::string& what, const std::string& accession) {
    docsRead.push_back(what + ":" + accession);
    if (cancellingDocs.contains(accession)) throwCancelled();
    if (failingDocs.contains(accession)) throw quorvex::edgar::Error("document of " + accession + " unreachable");
  }
};

}  // namespace testsupport
