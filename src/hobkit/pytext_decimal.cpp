// Decimal: exact decimal numbers (stand-in until written).
#include <stdexcept>

#include "hobkit/pytext.hpp"

namespace hobkit::pytext {
Decimal Decimal::fromDouble(double) { throw std::logic_error("Decimal not built yet"); }
Decimal Decimal::parse(std::string_view) { throw std::logic_error("Decimal not built yet"); }
std::string Decimal::str() const { throw std::logic_error("Decimal not built yet"); }
double Decimal::toDouble() const { throw std::logic_error("Decimal not built yet"); }
bool Decimal::isZero() const { return digits_ == "0"; }
int compare(const Decimal&, const Decimal&) { throw std::logic_error("Decimal not built yet"); }
}  // namespace hobkit::pytext
