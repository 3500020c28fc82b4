// Placeholder until the client lands.
#include "quorvex/edgar.hpp"

#include <mutex>

#include "hobkit/callgate.hpp"

namespace quorvex::edgar {

namespace {
// Guards the string behind identitySlot(); setIdentity() and identity() both hold it for their
// whole access.
std::mutex identityMutex;
// Hands out a bare reference without locking, so the caller must already hold identityMutex. The
// string is built from kIdentity on the first call.
std::string& identitySlot() {
  static std::string id(kIdentity);
  return id;
}
}  // namespace

void setIdentity(std::string text) {
  std::lock_guard lock(identityMutex);
  identitySlot() = std::move(text);
}
// Returns a copy, made while the lock is held; a reference would let the caller read the string
// while setIdentity() replaces it.
std::string identity() {
  std::lock_guard lock(identityMutex);
  return identitySlot();
}

std::string Company::text() const { return name + " [" + cik + "]"; }
std::string Filing::folderUrl() const { return {}; }
std::string Filing::primaryDocumentUrl() const { return {}; }

struct Client::Impl {
  ClientOptions options;
};
Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(Impl{std::move(options)})) {}
// Defaulted here rather than in the header because unique_ptr can delete Impl only where its
// definition is complete.
Client::~Client() = default;
boost::asio::awaitable<Company> Client::company(std::string) { throw Error("EDGAR client not built"); co_return Company{}; }
boost::asio::awaitable<Company> Client::companyByCik(std::string) { throw Error("EDGAR client not built"); co_return Company{}; }
boost::asio::awaitable<std::vector<Filing>> Client::filings(const Company&, FilingQuery) { throw Error("EDGAR client not built"); co_return std::vector<Filing>{}; }
boost::asio::awaitable<std::shared_ptr<const XbrlData>> Client::xbrl(const Filing&) { throw Error("EDGAR client not built"); co_return nullptr; }
boost::asio::awaitable<std::shared_ptr<const FactsData>> Client::facts(const Company&) { throw Error("EDGAR client not built"); co_return nullptr; }
boost::asio::awaitable<std::string> Client::filingDocument(const Filing&, std::string) { throw Error("EDGAR client not built"); co_return std::string{}; }
std::shared_ptr<hobkit::CallGate> sharedGate() {
  // Built once, on the first call, even when threads race to it. Holders share one allowance: two
  // clients on this gate split the 10 requests a second.
  static auto gate = std::make_shared<hobkit::CallGate>(kRequestsPerSecond, 1);
  return gate;
}

}  // namespace quorvex::edgar
