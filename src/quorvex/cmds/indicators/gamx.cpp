// gamx: the gamma exposure of one option expiration of one underlying.
//
//   gamx SPY 04-17          live model gammas of every listed option
//   gamx SPY 04-17 money    gamma 0.01 where the quote table has none
//
// Per strike: call gamma x call open interest x 100 x S x S x 0.01 minus the same of the put
// (S the underlying's spot price); the total, the sums by side and the 20 strikes of largest
// absolute exposure. The command itself is IOpExposure (exposure.hpp).
#include "quorvex/cmds/indicators/exposure.hpp"

namespace quorvex::cmds::indicators {

namespace {

double gammaEstimate(double, double) { return 0.01; }
double gammaExposure(double gamma, long long oi, double spot) {
  return gamma * static_cast<double>(oi) * 100 * spot * spot * 0.01;
}

}  // namespace

const Twin kGamx{"gamx", "GAMX", "gamma", &ib::OptionGreeks::gamma, 6, gammaEstimate, gammaEstimate, gammaExposure, true};

class IOpGamx : public IOpExposure {
 protected:
  const Twin& twin() const override { return kGamx; }
};

namespace gamx {
void load() { command<IOpGamx>({"gamx"}, ""); }
}  // namespace gamx

}  // namespace quorvex::cmds::indicators
