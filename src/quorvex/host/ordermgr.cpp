#include "quorvex/host/ordermgr.hpp"

#include <stdexcept>

#include "quorvex/host/cache.hpp"

namespace quorvex::host {

namespace {
[[noreturn]] void notYet(const char* what) { throw std::logic_error(std::string(what) + ": not built yet"); }
}  // namespace

Value PositionGroup::summary(double, const PriceFetcher&) const { notYet("PositionGroup::summary"); }
std::string PositionGroup::open(const std::string&) const { notYet("PositionGroup::open"); }
std::string PositionGroup::close(const std::string&) const { notYet("PositionGroup::close"); }
std::string PositionGroup::start(double, const std::string&) const { notYet("PositionGroup::start"); }
std::string PositionGroup::stop(double, const std::string&) const { notYet("PositionGroup::stop"); }
Value PositionGroup::toValue() const { notYet("PositionGroup::toValue"); }
PositionGroup PositionGroup::fromValue(const Value&) { notYet("PositionGroup::fromValue"); }

struct OrderMgr::Impl {};

OrderMgr::OrderMgr(ib::BrokerClient&, Cache&, int, std::function<double(const ib::Contract&)>)
    : impl_(std::make_unique<Impl>()) {}
OrderMgr::~OrderMgr() = default;
std::vector<std::pair<std::int64_t, PositionGroupPtr>> OrderMgr::position_groups() const { return {}; }
void OrderMgr::onFill(const ib::TradeRecord&, const ib::FillRecord&) {}
void OrderMgr::clear() {}
void OrderMgr::ingest(const std::vector<ib::FillRecord>&) {}

}  // namespace quorvex::host
