// delx: the delta exposure of one option expiration of one underlying.
//
//   delx SPY 04-17          live model deltas of every listed option
//   delx SPY 04-17 money    deltas estimated where the quote table has none
//
// Per strike: call delta x call open interest x 100 x S plus put delta x put open interest
// x 100 x S (S the underlying's spot price); the total, the sums by side and the 20 strikes of
// largest absolute exposure. The command itself is IOpExposure (exposure.hpp).
#include "quorvex/cmds/indicators/exposure.hpp"

namespace quorvex::cmds::indicators {

namespace {

// Estimates by moneyness against the spot price: the in-the-money side takes the larger
// magnitude. A strike below the spot: call 0.5, put -0.3; above it: call 0.3, put -0.5; at it:
// 0.5 and -0.5. Without a spot price (0) nothing tells the strikes apart and every one counts
// as at the money; its exposure is then 0 anyway.
bool noSpot(double spot) { return !(spot > 0); }
double estimateCall(double strike, double spot) { return noSpot(spot) || strike <= spot ? 0.5 : 0.3; }
double estimatePut(double strike, double spot) { return noSpot(spot) || strike >= spot ? -0.5 : -0.3; }
double deltaExposure(double delta, long long oi, double spot) { return delta * static_cast<double>(oi) * 100 * spot; }

}  // namespace

const Twin kDelx{"delx", "DELX", "delta", &ib::OptionGreeks::delta, 4, estimateCall, estimatePut, deltaExposure, false};

class IOpDelx : public IOpExposure {
 protected:
  const Twin& twin() const override { return kDelx; }
};

namespace delx {
void load() { command<IOpDelx>({"delx"}, ""); }
}  // namespace delx

}  // namespace quorvex::cmds::indicators
