#include "quorvex/host/calc.hpp"

namespace quorvex::host {

double Calculator::calc(std::string_view) const { throw CalcError("not ready"); }

}  // namespace quorvex::host
