#include "quorvex/cmds/quotes/edgar_source.hpp"

#include <mutex>
#include <utility>

#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace {

std::mutex factoryMutex;

EdgarFactory& factorySlot() {
  static EdgarFactory factory;
  return factory;
}

}  // namespace

std::shared_ptr<services::edgar::Edgar> edgarSource(const IOp& op) {
  services::edgar::setIdentity(std::string(services::edgar::kIdentity));
  {
    std::lock_guard lock(factoryMutex);
    if (factorySlot()) return factorySlot()(op);
  }
  services::edgar::ClientOptions options;
  options.dataDir = (op.state && !op.state->dataDir.empty()) ? op.state->dataDir : std::filesystem::path(".");
  return std::make_shared<services::edgar::Client>(std::move(options));
}

void setEdgarFactory(EdgarFactory factory) {
  std::lock_guard lock(factoryMutex);
  factorySlot() = std::move(factory);
}

}  // namespace quorvex::cmds::quotes
