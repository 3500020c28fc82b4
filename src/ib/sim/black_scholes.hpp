#pragma once
// Option values and greeks under Black-Scholes with a cost of carry: carry = rate for options
// on a spot price (stocks, indices), carry = 0 for options on a future (Black's model).
namespace ib::sim::bs {

struct Inputs {
  double underlying = 0.0;  // spot or futures price
  double strike = 0.0;
  double years = 0.0;  // time to expiry; values below a minute are treated as a minute
  double rate = 0.0;   // continuously compounded
  double carry = 0.0;  // cost of carry
  double vol = 0.0;    // annualised
  bool call = true;
};

struct Result {
  double price = 0.0;
  double delta = 0.0;
  double gamma = 0.0;
  double vega = 0.0;   // per vol point (0.01)
  double theta = 0.0;  // per calendar day
};

double normCdf(double x);
double normPdf(double x);

Result value(const Inputs& in);

// The volatility at which the model price equals `price`; NaN when no volatility between
// 0.1% and 500% gives it (a price below intrinsic value, or above the underlying).
double impliedVol(Inputs in, double price);

}  // namespace ib::sim::bs
