// The SEC EDGAR client: requests through one rate gate with retries on 429/503, the ticker list,
// submissions and company facts through the daily fetch cache, and a filing folder's documents
// kept on disk (they never change once filed).
#include "quorvex/services/edgar/edgar.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "hobkit/atomic_file.hpp"
#include "hobkit/blocking.hpp"
#include "hobkit/callgate.hpp"
#include "hobkit/daycache.hpp"
#include "hobkit/file_name.hpp"
#include "hobkit/http.hpp"
#include "hobkit/log.hpp"
#include "hobkit/text.hpp"
#include "quorvex/services/edgar/client_readers.hpp"
#include "quorvex/services/edgar/submission_text.hpp"
#include "quorvex/services/edgar/xml_helpers.hpp"

namespace quorvex::services::edgar {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = hobkit::http;
using json = nlohmann::json;

namespace {

std::mutex identityMutex;
std::string& identitySlot() {
  static std::string id(kIdentity);
  return id;
}

std::mutex clockMutex;
std::function<std::chrono::system_clock::time_point()>& clockSlot() {
  static std::function<std::chrono::system_clock::time_point()> clock;
  return clock;
}

std::chrono::system_clock::time_point cacheNow() {
  std::lock_guard lock(clockMutex);
  return clockSlot() ? clockSlot()() : std::chrono::system_clock::now();
}

std::string secUrl() { return http::baseAddressFromEnv("QUORVEX_SEC_URL", kDefaultSecUrl); }
std::string secDataUrl() { return http::baseAddressFromEnv("QUORVEX_SEC_DATA_URL", kDefaultSecDataUrl); }

std::string withoutDashes(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-') out += c;
  return out;
}

// The CIK as a plain number ("0000320193" -> "320193"), as the archive's paths write it.
std::string cikNumber(std::string_view cik) {
  std::size_t first = cik.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(cik.substr(first));
}

// The accession number as EDGAR writes it ("0000320193-25-000057") when it is one, else as
// given: the archive names a filing's index page and complete submission after the dashed form.
std::string dashedAccession(const std::string& accession) {
  return normalAccession(accession).value_or(accession);
}

using hobkit::text::lower;

[[noreturn]] void badDocument(std::string_view source, std::string_view why) {
  throw BadDocument(fmt::format("SEC EDGAR document {} is not as expected: {}", source, why));
}

json parseJson(const std::string& text, std::string_view source) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    throw BadDocument(fmt::format("SEC EDGAR document {} is not valid JSON (error at byte {})", source, e.byte));
  }
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return buf.str();
}

// Why `text` is not what `request` asks for (empty: it is), found off the event loop: a large
// document (company facts, a 13F-HR report) takes a while to read.
asio::awaitable<std::string> faultOf(const std::string& text, const detail::DocumentRequest& request) {
  co_return co_await hobkit::blocking::run_blocking([&] { return detail::documentFault(text, request); });
}

// The one check every document the client keeps passes, fetched or kept: a BadDocument naming
// `url` and why for one that is not what `request` asks for.
asio::awaitable<void> checkDocument(std::string url, const std::string& text, const detail::DocumentRequest& request) {
  if (const std::string why = co_await faultOf(text, request); !why.empty()) badDocument(url, why);
}

// A request that failed with an error status: an Error whose status callers may look at (a 404
// means "no such company" or "no facts" to some of them).
class StatusError : public Error {
 public:
  StatusError(const std::string& message, int status) : Error(message), status(status) {}
  int status;
};

std::string reasonOf(int status) {
  std::string_view reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  return reason == "<unknown-status>" ? std::string() : std::string(reason);
}

}  // namespace

void setIdentity(std::string text) {
  std::lock_guard lock(identityMutex);
  identitySlot() = std::move(text);
}
std::string identity() {
  std::lock_guard lock(identityMutex);
  return identitySlot();
}

std::string Company::text() const { return name + " [" + cik + "]"; }

std::string Filing::folderUrl() const {
  return secUrl() + "/Archives/edgar/data/" + cikNumber(cik) + "/" + withoutDashes(accessionNumber);
}
std::string Filing::primaryDocumentUrl() const { return folderUrl() + "/" + primaryDocument; }
std::string Filing::indexUrl() const { return folderUrl() + "/" + dashedAccession(accessionNumber) + "-index.htm"; }
std::string Filing::submissionUrl() const { return folderUrl() + "/" + dashedAccession(accessionNumber) + ".txt"; }

std::optional<std::string> normalAccession(std::string_view text) {
  while (!text.empty() && hobkit::text::isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && hobkit::text::isAsciiSpace(text.back())) text.remove_suffix(1);
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string d;
  if (text.size() == 18 && digits(text)) {
    d = std::string(text);
  } else if (text.size() == 20 && text[10] == '-' && text[13] == '-' && digits(text.substr(0, 10)) &&
             digits(text.substr(11, 2)) && digits(text.substr(14))) {
    d = withoutDashes(text);
  } else {
    return std::nullopt;
  }
  return d.substr(0, 10) + "-" + d.substr(10, 2) + "-" + d.substr(12);
}

hobkit::frame::Frame filingTable(const std::vector<Filing>& filings) {
  hobkit::frame::Frame table({"form", "filing_date", "reportDate", "accession_number", "isXBRL", "isInlineXBRL", "size",
                              "primaryDocument", "acceptanceDateTime", "primaryDocDescription", "items",
                              "fileNumber"});
  for (const Filing& f : filings) {
    hobkit::Value row = hobkit::Value::object();
    row["form"] = f.form;
    row["filing_date"] = f.filingDate;
    row["reportDate"] = f.reportDate;
    row["accession_number"] = f.accessionNumber;
    row["isXBRL"] = f.isXBRL;
    row["isInlineXBRL"] = f.isInlineXBRL;
    row["size"] = f.size;
    row["primaryDocument"] = f.primaryDocument;
    row["acceptanceDateTime"] = f.acceptanceDateTime;
    row["primaryDocDescription"] = f.primaryDocDescription;
    row["items"] = f.items;
    row["fileNumber"] = f.fileNumber;
    table.addRow(row);
  }
  return table;
}

std::shared_ptr<hobkit::CallGate> sharedGate() {
  static auto gate = std::make_shared<hobkit::CallGate>(kRequestsPerSecond, 1);
  return gate;
}

// ---------------------------------------------------------------------------------------------
// Pure functions

namespace detail {

std::optional<std::string> tenDigitCik(std::string_view text) {
  while (!text.empty() && hobkit::text::isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && hobkit::text::isAsciiSpace(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(10 - text.size(), '0') + std::string(text);
}

std::string tickerKey(std::string_view ticker) {
  while (!ticker.empty() && hobkit::text::isAsciiSpace(ticker.front())) ticker.remove_prefix(1);
  while (!ticker.empty() && hobkit::text::isAsciiSpace(ticker.back())) ticker.remove_suffix(1);
  std::string out;
  for (char c : ticker) out += c == '.' ? '-' : hobkit::text::toUpperAscii(c);
  return out;
}

std::unordered_map<std::string, std::string> tickerIndex(const json& tickerList, std::string_view source) {
  if (!tickerList.is_object()) badDocument(source, "the ticker list is not an object");
  std::unordered_map<std::string, std::string> index;
  for (const auto& [key, row] : tickerList.items()) {
    if (!row.is_object()) badDocument(source, "row " + key + " is not an object");
    auto t = row.find("ticker");
    auto c = row.find("cik_str");
    if (t == row.end() || !t->is_string()) badDocument(source, "row " + key + " has no text \"ticker\"");
    std::optional<std::string> cik;
    if (c != row.end() && c->is_number_unsigned()) cik = tenDigitCik(std::to_string(c->get<std::uint64_t>()));
    else if (c != row.end() && c->is_string()) cik = tenDigitCik(c->get_ref<const std::string&>());
    if (!cik) badDocument(source, "row " + key + " has no readable \"cik_str\"");
    index.emplace(tickerKey(t->get_ref<const std::string&>()), *cik);  // a ticker's first row counts
  }
  return index;
}

namespace {

std::string textField(const json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> textList(const json& doc, const char* name) {
  std::vector<std::string> out;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_array()) return out;
  for (const json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

Company parseCompany(const json& submissions, std::string_view source) {
  if (!submissions.is_object()) badDocument(source, "the submissions document is not an object");
  Company company;
  std::optional<std::string> cik;
  if (auto it = submissions.find("cik"); it != submissions.end()) {
    if (it->is_string()) cik = tenDigitCik(it->get_ref<const std::string&>());
    else if (it->is_number_unsigned()) cik = tenDigitCik(std::to_string(it->get<std::uint64_t>()));
  }
  if (!cik) badDocument(source, "it has no readable \"cik\"");
  company.cik = *cik;
  company.name = textField(submissions, "name");
  company.tickers = textList(submissions, "tickers");
  company.exchanges = textList(submissions, "exchanges");
  company.fiscalYearEnd = textField(submissions, "fiscalYearEnd");
  company.sic = textField(submissions, "sic");
  company.sicDescription = textField(submissions, "sicDescription");
  company.stateOfIncorporation = textField(submissions, "stateOfIncorporation");
  if (auto it = submissions.find("addresses"); it != submissions.end() && it->is_object())
    company.addresses = hobkit::Value::parse(it->dump());
  return company;
}

std::vector<Filing> parseFilingColumns(const json& columns, const Company& company, std::string_view source) {
  if (!columns.is_object()) badDocument(source, "the filing columns are not an object");
  if (columns.empty()) return {};  // a filer without filings
  auto column = [&](const char* name, bool required) -> const json* {
    auto it = columns.find(name);
    if (it == columns.end()) {
      if (required) badDocument(source, fmt::format("the filing column \"{}\" is missing", name));
      return nullptr;
    }
    if (!it->is_array()) badDocument(source, fmt::format("the filing column \"{}\" is not a list", name));
    return &*it;
  };
  const json* accession = column("accessionNumber", true);
  const std::size_t rows = accession->size();

  using TextMember = std::string Filing::*;
  const std::vector<std::pair<const char*, TextMember>> texts = {
      {"accessionNumber", &Filing::accessionNumber},
      {"filingDate", &Filing::filingDate},
      {"form", &Filing::form},
      {"reportDate", &Filing::reportDate},
      {"acceptanceDateTime", &Filing::acceptanceDateTime},
      {"primaryDocument", &Filing::primaryDocument},
      {"primaryDocDescription", &Filing::primaryDocDescription},
      {"items", &Filing::items},
      {"fileNumber", &Filing::fileNumber},
      {"filmNumber", &Filing::filmNumber},
  };
  std::vector<Filing> filings(rows);
  for (Filing& f : filings) {
    f.cik = company.cik;
    f.companyName = company.name;
  }
  auto checkLength = [&](const char* name, const json& col) {
    if (col.size() != rows)
      badDocument(source, fmt::format("the filing column \"{}\" has {} rows where \"accessionNumber\" has {}", name,
                                      col.size(), rows));
  };
  auto wrongType = [&](const char* name, std::size_t row, const char* expected) {
    badDocument(source, fmt::format("row {} of the filing column \"{}\" is not {}", row, name, expected));
  };
  for (const auto& [name, member] : texts) {
    const bool required = member == &Filing::accessionNumber || member == &Filing::filingDate || member == &Filing::form;
    const json* col = column(name, required);
    if (!col) continue;
    checkLength(name, *col);
    for (std::size_t i = 0; i < rows; ++i) {
      if (!(*col)[i].is_string()) wrongType(name, i, "a text");
      filings[i].*member = (*col)[i].get<std::string>();
    }
  }
  if (const json* col = column("size", false)) {
    checkLength("size", *col);
    for (std::size_t i = 0; i < rows; ++i) {
      if (!(*col)[i].is_number_integer()) wrongType("size", i, "a whole number");
      filings[i].size = (*col)[i].get<std::int64_t>();
    }
  }
  for (auto [name, member] : {std::pair{"isXBRL", &Filing::isXBRL}, std::pair{"isInlineXBRL", &Filing::isInlineXBRL}}) {
    const json* col = column(name, false);
    if (!col) continue;
    checkLength(name, *col);
    for (std::size_t i = 0; i < rows; ++i) {
      const json& v = (*col)[i];
      if (v.is_boolean()) filings[i].*member = v.get<bool>();
      else if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1))
        filings[i].*member = v.get<std::int64_t>() == 1;
      else wrongType(name, i, "0, 1, true or false");
    }
  }
  for (std::size_t i = 0; i < rows; ++i)
    if (filings[i].accessionNumber.empty()) wrongType("accessionNumber", i, "an accession number");
  return filings;
}

std::vector<OverflowPage> overflowPages(const json& submissions, std::string_view source) {
  std::vector<OverflowPage> pages;
  auto filings = submissions.find("filings");
  if (filings == submissions.end() || !filings->is_object()) return pages;
  auto files = filings->find("files");
  if (files == filings->end() || files->is_null()) return pages;
  if (!files->is_array()) badDocument(source, "\"filings.files\" is not a list");
  for (const json& file : *files) {
    if (!file.is_object() || !file.contains("name") || !file["name"].is_string() ||
        !isDocumentName(file["name"].get_ref<const std::string&>()))
      badDocument(source, "an entry of \"filings.files\" has no usable \"name\"");
    OverflowPage page{file["name"].get<std::string>(), std::nullopt};
    if (auto count = file.find("filingCount"); count != file.end() && !count->is_null()) {
      if (!count->is_number_unsigned())
        badDocument(source, fmt::format("the \"filingCount\" of {} is not a count", page.name));
      page.filingCount = count->get<std::size_t>();
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

std::vector<Filing> selectFilings(const std::vector<Filing>& filings, const FilingQuery& query) {
  const std::string amendment = query.form + "/A";
  std::optional<std::string> accession;
  if (!query.accession.empty()) {
    accession = normalAccession(query.accession);
    if (!accession) return {};  // no filing has such a number
  }
  std::vector<Filing> out;
  std::unordered_map<std::string, bool> seen;
  for (const Filing& f : filings) {
    bool match = query.form.empty() || f.form == query.form || (query.amendments && f.form == amendment);
    if (accession && normalAccession(f.accessionNumber) != accession) match = false;
    if (!query.reportDate.empty() && f.reportDate != query.reportDate) match = false;
    if (!match || !seen.emplace(f.accessionNumber, true).second) continue;
    out.push_back(f);
  }
  std::stable_sort(out.begin(), out.end(), [](const Filing& a, const Filing& b) {
    if (a.filingDate != b.filingDate) return a.filingDate > b.filingDate;
    return a.acceptanceDateTime > b.acceptanceDateTime;
  });
  return out;
}

bool isFinancialReport(std::string_view form) {
  for (std::string_view report : {"10-K", "10-Q", "10-KT", "10-QT", "20-F", "40-F"})
    if (form == report) return true;
  return false;
}

bool carriesStatements(const XbrlData& data) {
  for (StatementKind kind : {StatementKind::Income, StatementKind::Balance, StatementKind::CashFlow})
    if (data.statement(kind)) return true;
  return false;
}

std::vector<std::string> folderIndexNames(const json& index, std::string_view source) {
  if (!index.is_object() || !index.contains("directory") || !index["directory"].is_object())
    badDocument(source, "it has no \"directory\" object");
  const json& directory = index["directory"];
  auto items = directory.find("item");
  if (items == directory.end() || !items->is_array()) badDocument(source, "\"directory.item\" is not a list");
  std::vector<std::string> names;
  for (const json& item : *items) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
      badDocument(source, "an entry of \"directory.item\" has no text \"name\"");
    names.push_back(item["name"].get<std::string>());
  }
  return names;
}

namespace {

// "aapl-20250329_htm.xml" -> "aapl-20250329", "aapl-20250329.xsd" -> "aapl-20250329".
std::string stemOf(std::string_view name) {
  for (std::string_view tail : {"_htm.xml", "_pre.xml", "_lab.xml", "_cal.xml", ".xsd", ".xml"})
    if (lower(name).ends_with(tail)) return std::string(name.substr(0, name.size() - tail.size()));
  return std::string(name);
}

bool isRenderedPage(std::string_view lowered) {
  // R1.xml, R12.xml ...: the pages older filings were rendered to.
  if (lowered.size() < 6 || lowered.front() != 'r' || !lowered.ends_with(".xml")) return false;
  std::string_view digits = lowered.substr(1, lowered.size() - 5);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first of `names` that ends with `tail`, preferring the one whose stem is `stem`.
std::string pick(const std::vector<std::string>& names, std::string_view tail, std::string_view stem) {
  std::string first;
  for (const std::string& n : names) {
    if (!lower(n).ends_with(tail)) continue;
    if (!stem.empty() && stemOf(n) == stem) return n;
    if (first.empty()) first = n;
  }
  return first;
}

}  // namespace

XbrlDocumentNames chooseXbrlDocuments(const std::vector<std::string>& names) {
  XbrlDocumentNames out;
  out.instance = pick(names, "_htm.xml", "");
  if (out.instance.empty()) {
    const std::string schemaStem = stemOf(pick(names, ".xsd", ""));
    std::string first;
    for (const std::string& n : names) {
      const std::string l = lower(n);
      if (!l.ends_with(".xml") || l == "filingsummary.xml" || isRenderedPage(l)) continue;
      if (l.ends_with("_pre.xml") || l.ends_with("_lab.xml") || l.ends_with("_cal.xml") || l.ends_with("_def.xml") ||
          l.ends_with("_ref.xml"))
        continue;
      if (!schemaStem.empty() && stemOf(n) == schemaStem) {
        first = n;
        break;
      }
      if (first.empty()) first = n;
    }
    out.instance = first;
  }
  const std::string stem = out.instance.empty() ? std::string() : stemOf(out.instance);
  out.schema = pick(names, ".xsd", stem);
  out.presentation = pick(names, "_pre.xml", stem);
  out.labels = pick(names, "_lab.xml", stem);
  out.calculation = pick(names, "_cal.xml", stem);
  for (const std::string& n : names)
    if (n == "FilingSummary.xml") out.filingSummary = n;
  return out;
}

std::optional<date::year_month_day> isoDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      parts[p] = parts[p] * 10 + (text[i] - '0');
    }
  }
  const date::year_month_day day{date::year(parts[0]), date::month(static_cast<unsigned>(parts[1])),
                                 date::day(static_cast<unsigned>(parts[2]))};
  if (!day.ok()) return std::nullopt;
  return day;
}

std::optional<std::string> previousQuarterEnd(std::string_view text) {
  const std::optional<date::year_month_day> day = isoDay(text);
  if (!day) return std::nullopt;
  // The quarter end before the first day of the date's quarter.
  const unsigned quarter = (static_cast<unsigned>(day->month()) - 1) / 3;
  if (quarter == 0 && static_cast<int>(day->year()) < 2) return std::nullopt;
  const date::year year = quarter == 0 ? day->year() - date::years(1) : day->year();
  const date::month endMonth = quarter == 0 ? date::December : date::month(3 * quarter);
  const date::year_month_day end{year / endMonth / date::last};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(end.year()), static_cast<unsigned>(end.month()),
                     static_cast<unsigned>(end.day()));
}

namespace {

// The name of an XML text's root element as written ("link:linkbase"), read past a byte-order
// mark, white space, the declaration and processing instructions, comments and a DOCTYPE; empty
// when the text opens with no element.
std::string_view rootElementName(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (;;) {
    while (!text.empty() && hobkit::text::isAsciiSpace(text.front())) text.remove_prefix(1);
    std::string_view close;
    if (text.starts_with("<?")) close = "?>";
    else if (text.starts_with("<!--")) close = "-->";
    else if (text.starts_with("<!")) close = ">";  // a DOCTYPE without an internal subset
    else break;
    const std::size_t end = text.find(close, 2);
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + close.size());
  }
  if (!text.starts_with('<')) return {};
  text.remove_prefix(1);
  std::size_t n = 0;
  while (n < text.size() && !hobkit::text::isAsciiSpace(text[n]) && text[n] != '>' && text[n] != '/') ++n;
  return text.substr(0, n);
}

// The local name of the root element each XML kind must have; empty for the other kinds.
std::string_view rootOfKind(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Instance: return "xbrl";
    case DocumentKind::Schema: return "schema";
    case DocumentKind::Linkbase: return "linkbase";
    case DocumentKind::FilingSummary: return "FilingSummary";
    case DocumentKind::Ownership: return "ownershipDocument";
    default: return {};
  }
}

// `text` without the white space and comments that may follow a document's end.
std::string_view withoutTrailer(std::string_view text) {
  for (;;) {
    while (!text.empty() && hobkit::text::isAsciiSpace(text.back())) text.remove_suffix(1);
    if (!text.ends_with("-->")) return text;
    const std::size_t open = text.rfind("<!--");
    if (open == std::string_view::npos) return text;
    text = text.substr(0, open);
  }
}

// Whether an XML text whose root element is written `root` ends as a whole document does: with
// the root's end tag (or is that element alone, written empty).
bool endsWhole(std::string_view text, std::string_view root) {
  text = withoutTrailer(text);
  // <xbrl/>: a document of the root element alone.
  const std::size_t rootEnd = text.find('>', static_cast<std::size_t>(root.data() - text.data()));
  if (rootEnd != std::string_view::npos && rootEnd + 1 == text.size() && text[rootEnd - 1] == '/') return true;
  if (!text.ends_with('>')) return false;
  text.remove_suffix(1);
  while (!text.empty() && hobkit::text::isAsciiSpace(text.back())) text.remove_suffix(1);
  return text.ends_with("</" + std::string(root));
}

// The local names of the elements a text opens, counted for `name`: a scan of the tags, not a
// parse, so a large report is counted without being read twice.
std::size_t elementsNamed(std::string_view text, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::size_t n = at + 1;
    while (n < text.size() && !hobkit::text::isAsciiSpace(text[n]) && text[n] != '>' && text[n] != '/') ++n;
    if (localName(text.substr(at + 1, n - at - 1)) == name) ++count;
  }
  return count;
}

// The text of the first element of local name `name`, trimmed; absent when there is none.
std::optional<std::string_view> elementText(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::size_t n = at + 1;
    while (n < text.size() && !hobkit::text::isAsciiSpace(text[n]) && text[n] != '>' && text[n] != '/') ++n;
    if (localName(text.substr(at + 1, n - at - 1)) != name) continue;
    const std::size_t open = text.find('>', n);
    if (open == std::string_view::npos || text[open - 1] == '/') return std::nullopt;
    const std::size_t close = text.find('<', open + 1);
    std::string_view inner = text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    while (!inner.empty() && hobkit::text::isAsciiSpace(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && hobkit::text::isAsciiSpace(inner.back())) inner.remove_suffix(1);
    return inner;
  }
  return std::nullopt;
}

// Whether a company-facts document is whole JSON holding a fact: an object in a unit's list of
// "facts".<taxonomy>.<concept>."units".<unit>. Read as events, without building the document.
class FirstFact : public json::json_sax_t {
 public:
  bool found = false;
  std::string error;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    // The path to a fact: root{facts} > taxonomy > concept{units} > units > unit[ {fact} ].
    if (!found && levels_.size() == 6 && !levels_[5].object && levels_[0].key == "facts" && levels_[3].key == "units")
      found = true;
    levels_.push_back({true, {}});
    return true;
  }
  bool key(string_t& k) override {
    levels_.back().key = k;
    return true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override {
    levels_.push_back({false, {}});
    return true;
  }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t at, const std::string&, const json::exception&) override {
    error = fmt::format("it does not parse as JSON (error at byte {})", at);
    return false;
  }

 private:
  struct Level {
    bool object;
    std::string key;
  };
  bool scalar() { return true; }
  bool end() {
    levels_.pop_back();
    return true;
  }
  std::vector<Level> levels_;
};

// Why a JSON document of `kind` does not hold what `request` says; empty when it does.
std::string jsonFault(std::string_view text, const DocumentRequest& request, const std::string& what) {
  if (request.kind == DocumentKind::CompanyFacts) {
    FirstFact reader;
    json::sax_parse(text.begin(), text.end(), &reader);
    if (!reader.error.empty()) return fmt::format("{} ({})", what, reader.error);
    return reader.found ? std::string() : "it holds no facts";
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return fmt::format("{} (it does not parse as JSON: error at byte {})", what, e.byte);
  }
  if (!doc.is_object()) return what + " (it is JSON but no object)";
  switch (request.kind) {
    case DocumentKind::TickerList:
      return doc.empty() ? "it holds no rows" : std::string();
    case DocumentKind::Submissions:
      return doc.contains("cik") ? std::string() : what + " (it names no \"cik\")";
    case DocumentKind::OverflowPage: {
      auto accessions = doc.find("accessionNumber");
      const std::size_t held = accessions != doc.end() && accessions->is_array() ? accessions->size() : 0;
      if (request.rows && held != *request.rows)
        return fmt::format("it holds {} filings where its listing counts {}", held, *request.rows);
      if (!request.rows && held == 0) return "it holds no filings";
      return {};
    }
    case DocumentKind::FolderIndex: {
      auto directory = doc.find("directory");
      const json* items = nullptr;
      if (directory != doc.end() && directory->is_object())
        if (auto it = directory->find("item"); it != directory->end() && it->is_array()) items = &*it;
      if (!items) return what + " (it has no \"directory.item\" list)";
      if (items->empty()) return "it lists no documents";
      if (request.primaryDocument.empty()) return {};
      const std::string_view primary = request.primaryDocument;
      const std::string listed = lower(primary.substr(0, primary.find('/')));
      for (const json& item : *items)
        if (item.is_object())
          if (auto name = item.find("name"); name != item.end() && name->is_string() &&
                                            lower(name->get_ref<const std::string&>()) == listed)
            return {};
      return fmt::format("it does not list the primary document {} that the submissions name",
                         hobkit::shownFileName(primary.substr(0, primary.find('/'))));
    }
    default:
      return {};
  }
}

}  // namespace

std::string_view documentKindName(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::TickerList: return "a ticker list (JSON)";
    case DocumentKind::Submissions: return "a company's submissions (JSON)";
    case DocumentKind::OverflowPage: return "a page of a company's submissions (JSON)";
    case DocumentKind::CompanyFacts: return "a company's facts (JSON)";
    case DocumentKind::FolderIndex: return "a folder index (JSON)";
    case DocumentKind::Instance: return "an XBRL instance";
    case DocumentKind::Schema: return "an XML schema";
    case DocumentKind::Linkbase: return "an XBRL linkbase";
    case DocumentKind::FilingSummary: return "a filing summary";
    case DocumentKind::IndexPage: return "a filing index page";
    case DocumentKind::Ownership: return "an ownership document";
    case DocumentKind::Submission: return "a complete submission text";
    case DocumentKind::HoldingsReport: return "a 13F-HR report";
  }
  return "a document";
}

std::string documentFault(std::string_view text, const DocumentRequest& request) {
  const DocumentKind kind = request.kind;
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) { return hobkit::text::isAsciiSpace(c); });
  if (blank) return text.empty() ? "it is empty" : "it holds only white space";
  const std::string what = fmt::format("it is not {}", documentKindName(kind));
  switch (kind) {
    case DocumentKind::TickerList:
    case DocumentKind::Submissions:
    case DocumentKind::OverflowPage:
    case DocumentKind::CompanyFacts:
    case DocumentKind::FolderIndex:
      return jsonFault(text, request, what);
    case DocumentKind::IndexPage: {
      try {
        if (parseFilingIndex(text).empty()) return "it lists no documents";
      } catch (const BadDocument& e) {
        return fmt::format("{} ({})", what, e.what());
      }
      const std::string_view end = withoutTrailer(text);
      if (end.size() < 7 || lower(end.substr(end.size() - 7)) != "</html>") return "it is cut short (it does not end with </html>)";
      return {};
    }
    case DocumentKind::Submission:
    case DocumentKind::HoldingsReport: {
      std::string_view trimmed = text;
      while (!trimmed.empty() && hobkit::text::isAsciiSpace(trimmed.front())) trimmed.remove_prefix(1);
      if (text.find("<DOCUMENT>") != std::string_view::npos) {
        // A submission text ends with its closing tag: without it, documents may be missing.
        if (trimmed.starts_with("<SEC-DOCUMENT>") && !withoutTrailer(text).ends_with("</SEC-DOCUMENT>"))
          return "it is cut short (it does not end with </SEC-DOCUMENT>)";
        if (text.rfind("</DOCUMENT>") < text.rfind("<DOCUMENT>")) return "it is cut short (its last <DOCUMENT> is not closed)";
      } else {
        // A 13F-HR report may stand there as its bare XML: an information table or a cover page.
        const std::string_view root = rootElementName(text);
        const std::string_view local = localName(root);
        if (kind != DocumentKind::HoldingsReport || (local != "informationTable" && local != "edgarSubmission"))
          return what + " (it holds no <DOCUMENT> block)";
        if (!endsWhole(text, root)) return fmt::format("it is cut short (it does not end with </{}>)", hobkit::shownFileName(root));
      }
      if (kind == DocumentKind::HoldingsReport) {
        const std::optional<std::string_view> stated = elementText(text, "tableEntryTotal");
        std::size_t total = 0;
        if (stated && !stated->empty() &&
            std::from_chars(stated->data(), stated->data() + stated->size(), total).ptr == stated->data() + stated->size()) {
          const std::size_t held = elementsNamed(text, "infoTable");
          if (held != total)
            return fmt::format("it holds {} information table entries where its cover states {}", held, total);
        }
      }
      return {};
    }
    default: {
      const std::string_view root = rootElementName(text);
      if (localName(root) != rootOfKind(kind)) {
        if (root.empty()) return what + " (it opens with no XML element)";
        return fmt::format("{} (its root element is <{}>)", what, hobkit::shownFileName(root));
      }
      if (!endsWhole(text, root)) return fmt::format("it is cut short (it does not end with </{}>)", hobkit::shownFileName(root));
      return {};
    }
  }
}

bool isDocumentName(std::string_view name) { return name != "." && hobkit::fileNameFault(name).empty(); }

void setCacheClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(clockMutex);
  clockSlot() = std::move(clock);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The client

namespace {

// A company's submissions as read once for the client's lifetime.
struct Submissions {
  Company company;
  std::vector<Filing> recent;
  std::vector<detail::OverflowPage> pages;
  std::optional<std::vector<Filing>> older;  // the overflow pages' filings, read on first need
  // Why the overflow pages could not be read (a page missing, unreadable or unreachable): the
  // client answers every later need with it instead of asking for the pages again.
  std::exception_ptr olderFailure;
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<hobkit::CallGate> gate;
  std::optional<std::unordered_map<std::string, std::string>> tickers;  // tickerKey -> ten-digit CIK
  std::map<std::string, std::shared_ptr<Submissions>> submissions;      // by ten-digit CIK
  std::map<std::string, std::shared_ptr<const XbrlData>> xbrl;          // by accession
  // Whether an amendment of a financial report carries statements of its own, by accession; and
  // why an amendment's data could not be fetched or read, which every later listing that needs
  // it answers with, as with the overflow pages (it is asked for once in a command line).
  std::map<std::string, bool> amendmentVerdicts;
  std::map<std::string, std::exception_ptr> amendmentFailures;
  std::map<std::string, std::shared_ptr<const OwnershipReport>> ownership;  // by dashed accession
  std::map<std::string, std::shared_ptr<const ThirteenF>> thirteenF;        // by dashed accession

  explicit Impl(ClientOptions o) : options(std::move(o)), gate(options.gate ? options.gate : sharedGate()) {}

  http::Options httpOptions() const {
    http::Options o;
    o.userAgent = identity();
    o.timeouts.connect = http::Seconds(options.connectTimeout);
    o.timeouts.write = http::Seconds(options.ioTimeout);
    o.timeouts.read = http::Seconds(options.ioTimeout);
    o.timeouts.total = http::Seconds(options.totalTimeout);
    o.maxBody = 1ull << 30;  // company facts run to tens of MB; only a runaway answer is refused
    return o;
  }

  // One network exchange for `url`, as `attempt` makes it with a client of this request's
  // identity: through the gate, retried on 429 and 503, every failure an Error naming `url`.
  // `network` false: the attempt is answered from a cache, passes no gate and is not retried.
  template <typename Attempt>
  asio::awaitable<std::string> exchange(const std::string& url, Attempt attempt, bool network = true) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    for (int tried = 0;; ++tried) {
      if (network) co_await gate->guard();
      std::optional<http::Error> failure;
      try {
        http::Client client(executor, httpOptions());
        co_return co_await attempt(client);
      } catch (const http::Error& e) {
        failure = e;
      } catch (const std::system_error& e) {
        throw Error(fmt::format("SEC EDGAR cache failed for {}: {}", url, e.what()));
      }
      const int status = failure->kind() == http::Error::Kind::Status ? failure->status() : 0;
      if ((status == 429 || status == 503) && tried < options.retries) {
        double wait = failure->retryAfter() ? failure->retryAfter()->count() : std::ldexp(1.0, tried);
        wait = std::max(0.0, std::min(wait, options.maxRetryWait));
        hobkit::log::warning("SEC EDGAR answered {} for {}; retrying in {:g} s", status, url, wait);
        asio::steady_timer timer(executor, std::chrono::duration_cast<asio::steady_timer::duration>(
                                               std::chrono::duration<double>(wait)));
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      if (status != 0) {
        const std::string reason = reasonOf(status);
        throw StatusError(fmt::format("SEC EDGAR request failed: {}{}{} for {}", status, reason.empty() ? "" : " ",
                                      reason, url),
                          status);
      }
      // The transport's own text names the address already when the failure is of a request to
      // it (a time-out waiting for the answer, a body cut short); it is not named twice.
      const std::string_view what = failure->what();
      if (what.find(url) != std::string_view::npos) throw Error(fmt::format("SEC EDGAR request failed: {}", what));
      throw Error(fmt::format("SEC EDGAR request failed: {} for {}", what, url));
    }
  }

  struct CachedText {
    std::string text;
    fs::path path;  // the cache file holding it
  };

  // A document of the day through the daily fetch cache; a cached one passes no gate. Fetched or
  // cached, it must be what `request` asks for: one that is not fails naming its address and why
  // and is not kept; a cached one that is not (left by an older run) is dropped and fetched again.
  asio::awaitable<CachedText> cached(const std::string& url, const std::string& filename, const detail::DocumentRequest& request) {
    const fs::path cacheDir = options.dataDir / ".cache";
    const std::optional<long long> refreshMinutes;  // none: a document is fresh for its day
    auto makeCache = [&](http::Client& client) {
      hobkit::FetchCache cache(client, url, filename, refreshMinutes, std::nullopt, std::nullopt, std::nullopt,
                               cacheDir, &cacheNow);
      cache.check = [&url, &request](const std::string& text) { return checkDocument(url, text, request); };
      return cache;
    };
    CachedText out;
    for (bool refused = false;;) {
      bool fresh = false;
      try {
        // The cache's folder is made here, so a folder that cannot be made fails as the cache's.
        fs::create_directories(cacheDir);
        out.path = cacheDir / hobkit::FetchCache::fileNameFor(filename, refreshMinutes, cacheNow());
        fresh = fs::is_regular_file(out.path);
      } catch (const std::system_error& e) {
        throw Error(fmt::format("SEC EDGAR cache failed for {}: {}", url, e.what()));
      }
      try {
        out.text = co_await exchange(
            url,
            [&](http::Client& client) -> asio::awaitable<std::string> {
              hobkit::FetchCache cache = makeCache(client);
              std::string text = co_await cache.get();
              if (cache.filepath) out.path = *cache.filepath;
              co_return text;
            },
            !fresh);
      } catch (const BadDocument& e) {
        // The cached copy was refused and dropped: it is asked for again, through the gate.
        if (!fresh || refused) throw;
        hobkit::log::warning("Dropped the cached copy of {}: {}", url, e.what());
        refused = true;
        continue;
      }
      co_return out;
    }
  }

  // <dataDir>/edgar/<ten-digit CIK>/<accession digits>; Error for a filing whose CIK or accession
  // number is not digits (it would name no folder of the archive, nor one of ours).
  fs::path folderPath(const Filing& filing) const {
    const std::optional<std::string> cik = detail::tenDigitCik(filing.cik);
    const std::string accession = withoutDashes(filing.accessionNumber);
    const bool digits = !accession.empty() && std::all_of(accession.begin(), accession.end(),
                                                           [](char c) { return c >= '0' && c <= '9'; });
    if (!cik || !digits)
      throw Error(fmt::format("Not a filing of the archive: CIK '{}', accession '{}'", filing.cik,
                              filing.accessionNumber));
    return options.dataDir / "edgar" / *cik / accession;
  }

  // A document of a filing's folder, from disk when kept there, else fetched and kept. Either way
  // it must be what `request` asks for: one fetched that is not (an error page answered 200, an
  // empty body, a page cut short, a listing that holds less than the submissions say) fails
  // naming its address and why and is not kept; a kept one that is not is dropped and fetched
  // again.
  asio::awaitable<std::string> folderDocument(const Filing& filing, const std::string& name,
                                              const detail::DocumentRequest& request) {
    if (!detail::isDocumentName(name))
      throw Error(fmt::format("Not a document name: '{}'", hobkit::shownFileName(name)));
    const fs::path path = folderPath(filing) / name;
    const std::string url = filing.folderUrl() + "/" + name;
    try {
      if (fs::is_regular_file(path)) {
        std::string kept = readFile(path);
        if ((co_await faultOf(kept, request)).empty()) co_return kept;
        forget(path);
      }
    } catch (const std::system_error& e) {
      throw Error(fmt::format("SEC EDGAR cache failed for {}: {}", url, e.what()));
    }
    co_return co_await exchange(url, [&](http::Client& client) -> asio::awaitable<std::string> {
      http::Response response = co_await client.get(url);
      http::raiseForStatus(response);
      co_await checkDocument(url, response.body, request);
      fs::create_directories(path.parent_path());
      hobkit::writeFileAtomically(path, response.body);
      co_return std::move(response.body);
    });
  }

  // The submissions of a ten-digit CIK, read once. `cikUnknownOn404`: a 404 answer means that the
  // service knows no such CIK (NotFound); else it is a failed request naming its address (the
  // ticker list named the CIK, so the company is known and its submissions are what failed).
  asio::awaitable<std::shared_ptr<Submissions>> submissionsOf(const std::string& cik, bool cikUnknownOn404 = true) {
    if (auto it = submissions.find(cik); it != submissions.end()) co_return it->second;
    const std::string url = secDataUrl() + "/submissions/CIK" + cik + ".json";
    CachedText got;
    try {
      // Named, not a braced temporary of the call: GCC 12 destroys those twice across a co_await.
      const detail::DocumentRequest request{detail::DocumentKind::Submissions};
      got = co_await cached(url, "edgar-submissions-CIK" + cik, request);
    } catch (const StatusError& e) {
      if (e.status == 404 && cikUnknownOn404) throw NotFound(fmt::format("No company found for CIK '{}'", cik));
      throw;
    }
    auto read = std::make_shared<Submissions>();
    try {
      json doc = parseJson(got.text, url);
      read->company = detail::parseCompany(doc, url);
      if (auto f = doc.find("filings"); f != doc.end() && f->is_object()) {
        if (auto r = f->find("recent"); r != f->end()) read->recent = detail::parseFilingColumns(*r, read->company, url);
      }
      read->pages = detail::overflowPages(doc, url);
    } catch (const BadDocument&) {
      forget(got.path);
      throw;
    }
    submissions[cik] = read;
    co_return read;
  }

  // The filings of the submissions' overflow pages, read once. A failure to read them is
  // read once too: it holds for the client's life (a command line), so a page that is missing
  // is asked for once however often the line needs the older filings. A cancellation is no
  // failure of the pages and is not kept.
  asio::awaitable<const std::vector<Filing>*> olderFilings(Submissions& subs) {
    if (subs.older) co_return &*subs.older;
    if (subs.olderFailure) std::rethrow_exception(subs.olderFailure);
    std::vector<Filing> older;
    try {
      for (const detail::OverflowPage& page : subs.pages) {
        const std::string url = secDataUrl() + "/submissions/" + page.name;
        std::string base = page.name;
        if (base.ends_with(".json")) base.resize(base.size() - 5);
        const detail::DocumentRequest request{detail::DocumentKind::OverflowPage, {}, page.filingCount};
        CachedText got = co_await cached(url, "edgar-submissions-" + base, request);
        try {
          std::vector<Filing> rows = detail::parseFilingColumns(parseJson(got.text, url), subs.company, url);
          older.insert(older.end(), rows.begin(), rows.end());
        } catch (const BadDocument&) {
          forget(got.path);
          throw;
        }
      }
    } catch (const Error&) {
      subs.olderFailure = std::current_exception();
      throw;
    }
    subs.older = std::move(older);
    co_return &*subs.older;
  }

  asio::awaitable<const std::unordered_map<std::string, std::string>*> tickerMap() {
    if (tickers) co_return &*tickers;
    const std::string url = secUrl() + "/files/company_tickers.json";
    const detail::DocumentRequest request{detail::DocumentKind::TickerList};
    CachedText got = co_await cached(url, "edgar-company_tickers", request);
    try {
      tickers = detail::tickerIndex(parseJson(got.text, url), url);
    } catch (const BadDocument&) {
      forget(got.path);
      throw;
    }
    co_return &*tickers;
  }

  // Drops a cached document that cannot be read, so that the next run fetches it again.
  static void forget(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
  }

  // The same for a document kept under a filing's folder: `name` that could not be read is
  // dropped, and a BadDocument naming its address is thrown with `why`.
  [[noreturn]] void rejectDocument(const Filing& filing, const std::string& name, std::string_view why) const {
    forget(folderPath(filing) / name);
    badDocument(filing.folderUrl() + "/" + name, why);
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

asio::awaitable<Company> Client::company(std::string ticker) {
  auto* map = co_await impl_->tickerMap();
  auto it = map->find(detail::tickerKey(ticker));
  if (it == map->end()) throw NotFound(fmt::format("No company found for ticker '{}'", ticker));
  const std::shared_ptr<Submissions> got = co_await impl_->submissionsOf(it->second, /*cikUnknownOn404=*/false);
  co_return got->company;
}

asio::awaitable<Company> Client::companyByCik(std::string cik) {
  std::optional<std::string> ten = detail::tenDigitCik(cik);
  // No company has the CIK of zeros only: it is not asked for.
  if (!ten || *ten == "0000000000") throw NotFound(fmt::format("No company found for CIK '{}'", cik));
  auto got = co_await impl_->submissionsOf(*ten);
  co_return got->company;
}

namespace {

// Whether an amendment carries financial statements of its own: XBRL data holding an income
// statement, a balance sheet or a cash-flow statement. Data that cannot be fetched or read throws
// the Error naming its address: whether the amendment restates the report is not known, so it
// neither stands in for the report nor is passed over. Client::filings remembers the verdict.
asio::awaitable<bool> amendmentCarriesStatements(Client& client, const Filing& amendment) {
  if (!amendment.isXBRL && !amendment.isInlineXBRL) co_return false;
  const std::shared_ptr<const XbrlData> data = co_await client.xbrl(amendment);
  co_return data && detail::carriesStatements(*data);
}

}  // namespace

asio::awaitable<std::vector<Filing>> Client::filings(const Company& company, FilingQuery query) {
  std::optional<std::string> cik = detail::tenDigitCik(company.cik);
  if (!cik) throw NotFound(fmt::format("No company found for CIK '{}'", company.cik));
  std::shared_ptr<Submissions> got = co_await impl_->submissionsOf(*cik);

  // The query's filings among `listed`, the amendments of a financial report without statements
  // of their own left out. Each amendment is looked at once per client (listings repeat: a
  // quarter's statements list the 10-Qs several times), its verdict remembered by accession.
  const bool checkAmendments = query.amendments && !query.everyAmendment && detail::isFinancialReport(query.form);
  const std::string amendment = query.form + "/A";
  auto choose = [&](const std::vector<Filing>& listed) -> asio::awaitable<std::vector<Filing>> {
    std::vector<Filing> chosen = detail::selectFilings(listed, query);
    if (!checkAmendments) co_return chosen;
    std::vector<Filing> kept;
    for (Filing& f : chosen) {
      bool keep = f.form != amendment;
      if (!keep) {
        std::map<std::string, bool>& verdicts = impl_->amendmentVerdicts;
        if (auto failed = impl_->amendmentFailures.find(f.accessionNumber); failed != impl_->amendmentFailures.end())
          std::rethrow_exception(failed->second);
        if (auto known = verdicts.find(f.accessionNumber); known != verdicts.end()) {
          keep = known->second;
        } else {
          try {
            keep = co_await amendmentCarriesStatements(*this, f);
          } catch (const Error&) {
            impl_->amendmentFailures[f.accessionNumber] = std::current_exception();
            throw;
          }
          verdicts[f.accessionNumber] = keep;
        }
      }
      if (keep) kept.push_back(std::move(f));
    }
    co_return kept;
  };

  if (!query.fullHistory || got->pages.empty()) co_return co_await choose(got->recent);
  if (query.recentSuffices) {
    std::vector<Filing> recent = co_await choose(got->recent);
    if (!recent.empty()) co_return recent;
  }
  const std::vector<Filing>* older = co_await impl_->olderFilings(*got);
  std::vector<Filing> all = got->recent;
  all.insert(all.end(), older->begin(), older->end());
  co_return co_await choose(all);
}

asio::awaitable<std::shared_ptr<const XbrlData>> Client::xbrl(const Filing& filing) {
  if (!filing.isXBRL && !filing.isInlineXBRL) co_return nullptr;
  if (auto it = impl_->xbrl.find(filing.accessionNumber); it != impl_->xbrl.end()) co_return it->second;
  const std::string indexUrl = filing.folderUrl() + "/index.json";
  const detail::DocumentRequest indexRequest{detail::DocumentKind::FolderIndex, filing.primaryDocument};
  std::string indexText = co_await impl_->folderDocument(filing, "index.json", indexRequest);
  std::vector<std::string> names;
  try {
    names = detail::folderIndexNames(parseJson(indexText, indexUrl), indexUrl);
  } catch (const BadDocument&) {
    std::error_code ec;
    fs::remove(impl_->folderPath(filing) / "index.json", ec);
    throw;
  }
  const detail::XbrlDocumentNames chosen = detail::chooseXbrlDocuments(names);
  std::shared_ptr<const XbrlData> data;
  if (!chosen.instance.empty()) {
    XbrlDocuments docs;
    using Kind = detail::DocumentKind;
    const std::vector<std::tuple<const std::string*, std::string*, Kind>> wanted = {
        {&chosen.instance, &docs.instance, Kind::Instance},
        {&chosen.schema, &docs.schema, Kind::Schema},
        {&chosen.presentation, &docs.presentation, Kind::Linkbase},
        {&chosen.labels, &docs.labels, Kind::Linkbase},
        {&chosen.calculation, &docs.calculation, Kind::Linkbase},
        {&chosen.filingSummary, &docs.filingSummary, Kind::FilingSummary},
    };
    for (const auto& [name, text, kind] : wanted) {
      if (name->empty()) continue;
      const detail::DocumentRequest request{kind};
      *text = co_await impl_->folderDocument(filing, *name, request);
    }
    try {
      data = co_await hobkit::blocking::run_blocking([&docs] { return parseXbrl(docs); });
    } catch (const BadDocument& e) {
      // A document that cannot be read is not kept: the next run fetches the filing again. The
      // failure names the filing's folder, whose documents were read.
      for (const auto& [name, text, kind] : wanted) {
        std::error_code ec;
        if (!name->empty()) fs::remove(impl_->folderPath(filing) / *name, ec);
      }
      badDocument(filing.folderUrl(), e.what());
    }
  }
  impl_->xbrl[filing.accessionNumber] = data;
  co_return data;
}

asio::awaitable<std::shared_ptr<const FactsData>> Client::facts(const Company& company) {
  std::optional<std::string> cik = detail::tenDigitCik(company.cik);
  if (!cik) throw NotFound(fmt::format("No company found for CIK '{}'", company.cik));
  const std::string url = secDataUrl() + "/api/xbrl/companyfacts/CIK" + *cik + ".json";
  Impl::CachedText got;
  try {
    const detail::DocumentRequest request{detail::DocumentKind::CompanyFacts};
    got = co_await impl_->cached(url, "edgar-companyfacts-CIK" + *cik, request);
  } catch (const StatusError& e) {
    if (e.status == 404) co_return nullptr;
    throw;
  }
  const std::string fiscalYearEnd = company.fiscalYearEnd;
  std::shared_ptr<const FactsData> facts;
  try {
    facts = co_await hobkit::blocking::run_blocking(
        [&got, &fiscalYearEnd] { return parseCompanyFacts(got.text, fiscalYearEnd); });
  } catch (const BadDocument& e) {
    // Named by its address, as every other document's failure is.
    Impl::forget(got.path);
    badDocument(url, e.what());
  }
  co_return facts;
}

// ---------------------------------------------------------------------------------------------
// Filing documents: exhibits from the index page, ownership and 13F-HR reports

asio::awaitable<std::vector<Exhibit>> Client::exhibits(const Filing& filing) {
  const std::string name = dashedAccession(filing.accessionNumber) + "-index.htm";
  const detail::DocumentRequest request{detail::DocumentKind::IndexPage};
  const std::string html = co_await impl_->folderDocument(filing, name, request);
  std::vector<Exhibit> exhibits;
  try {
    exhibits = parseFilingIndex(html);
  } catch (const BadDocument& e) {
    impl_->rejectDocument(filing, name, e.what());
  }
  co_return exhibits;
}

asio::awaitable<std::shared_ptr<const OwnershipReport>> Client::ownership(const Filing& filing) {
  const std::string accession = dashedAccession(filing.accessionNumber);
  if (auto it = impl_->ownership.find(accession); it != impl_->ownership.end()) co_return it->second;

  // The submissions often name the rendered copy in a subfolder ("xslF345X05/form4.xml"): the
  // XML itself has the same name at the folder's root.
  const std::string& primary = filing.primaryDocument;
  const std::size_t slash = primary.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? primary : primary.substr(slash + 1);

  std::shared_ptr<const OwnershipReport> report;
  if (lower(base).ends_with(".xml")) {
    const detail::DocumentRequest request{detail::DocumentKind::Ownership};
    const std::string text = co_await impl_->folderDocument(filing, base, request);
    try {
      report = co_await hobkit::blocking::run_blocking(
          [&text] { return std::make_shared<const OwnershipReport>(parseOwnership(text)); });
    } catch (const BadDocument& e) {
      impl_->rejectDocument(filing, base, e.what());
    }
  } else {
    // Older filings name a text or HTML document: the XML, when there is one, is a document of
    // the complete submission.
    const std::string name = accession + ".txt";
    const detail::DocumentRequest request{detail::DocumentKind::Submission};
    const std::string text = co_await impl_->folderDocument(filing, name, request);
    try {
      report = co_await hobkit::blocking::run_blocking([&text]() -> std::shared_ptr<const OwnershipReport> {
        for (const detail::SubmissionDocument& doc : detail::splitSubmission(text))
          if (doc.text.find("<ownershipDocument") != std::string_view::npos)
            return std::make_shared<const OwnershipReport>(parseOwnership(doc.text));
        return nullptr;
      });
    } catch (const BadDocument& e) {
      impl_->rejectDocument(filing, name, e.what());
    }
  }
  impl_->ownership[accession] = report;
  co_return report;
}

asio::awaitable<std::shared_ptr<const ThirteenF>> Client::thirteenF(const Filing& filing) {
  const std::string accession = dashedAccession(filing.accessionNumber);
  if (auto it = impl_->thirteenF.find(accession); it != impl_->thirteenF.end()) co_return it->second;
  const std::string name = accession + ".txt";
  const detail::DocumentRequest request{detail::DocumentKind::HoldingsReport};
  const std::string text = co_await impl_->folderDocument(filing, name, request);
  std::shared_ptr<ThirteenF> report;
  try {
    report = co_await hobkit::blocking::run_blocking([&text] { return std::make_shared<ThirteenF>(parseThirteenF(text)); });
  } catch (const BadDocument& e) {
    impl_->rejectDocument(filing, name, e.what());
  }
  // What the submissions list says of the filing is what the commands show; the document's own
  // period stands unless it gives none.
  report->accessionNumber = accession;
  if (!filing.form.empty()) report->form = filing.form;
  if (!filing.filingDate.empty()) report->filingDate = filing.filingDate;
  if (report->reportPeriod.empty()) report->reportPeriod = filing.reportDate;
  impl_->thirteenF[accession] = report;
  co_return report;
}

asio::awaitable<std::shared_ptr<const ThirteenF>> Client::previousThirteenF(const Company& company,
                                                                             const ThirteenF& report) {
  const std::optional<std::string> quarter = detail::previousQuarterEnd(report.reportPeriod);
  if (!quarter) co_return nullptr;
  const std::optional<std::string> own = normalAccession(report.accessionNumber);
  // The newest original report of that quarter (the list is newest first), not `report` itself.
  auto choose = [&](const std::vector<Filing>& listed) -> std::optional<Filing> {
    for (const Filing& f : listed) {
      if (f.reportDate != *quarter) continue;
      if (own && normalAccession(f.accessionNumber) == own) continue;
      return f;
    }
    return std::nullopt;
  };
  FilingQuery recent;
  recent.form = "13F-HR";
  recent.amendments = false;
  recent.fullHistory = false;
  const std::vector<Filing> listed = co_await filings(company, recent);
  std::optional<Filing> chosen = choose(listed);
  if (!chosen) {
    // The overflow pages are read only when the recent filings do not reach back that far.
    const std::optional<std::string> cik = detail::tenDigitCik(company.cik);
    const std::shared_ptr<Submissions> subs = co_await impl_->submissionsOf(*cik);
    if (!subs->pages.empty()) {
      FilingQuery all = recent;
      all.fullHistory = true;
      const std::vector<Filing> everything = co_await filings(company, all);
      chosen = choose(everything);
    }
  }
  if (!chosen) co_return nullptr;
  co_return co_await thirteenF(*chosen);
}

}  // namespace quorvex::services::edgar
