// Order Lang parser (stand-in until written).
#include "quorvex/host/orderlang.hpp"

namespace quorvex::host {
std::string describe(const OrderRequest& r) { return r.text; }
OrderRequest OrderLang::parse(std::string_view) const { throw OrderLangError("Order Lang not built yet"); }
}  // namespace quorvex::host
