#pragma once
// A contract's price grid: the prices its quotes, fills and orders may have. The broker gives it
// per contract in the contract's details (a market rule: bands of price, each with its own
// increment), as exchanges set it: a stock option moves by 0.01 below 3.00 and by 0.05 from
// there, a futures option on an E-mini by 0.05 below 5.00 and by 0.25 from there.
#include <vector>

#include "hobkit/pytext.hpp"

namespace ib {

// One band of a market rule: from `lowEdge` up to the next band's edge, prices move by
// `increment`.
struct PriceIncrement {
  double lowEdge = 0.0;
  double increment = 0.0;
  bool operator==(const PriceIncrement&) const = default;
};

class PriceGrid {
 public:
  using Decimal = hobkit::pytext::Decimal;

  // One increment for every price: 0.01.
  PriceGrid();
  // The bands of a market rule, in any order. Bands whose edge is negative or not finite, or
  // whose increment is not above 0, are left out; a rule without a band from 0 starts with its
  // lowest band's increment. An empty rule is the grid of 0.01.
  explicit PriceGrid(std::vector<PriceIncrement> rule);
  static PriceGrid uniform(double increment) { return PriceGrid({{0.0, increment}}); }

  // The bands, lowest edge first; the first edge is 0.
  const std::vector<PriceIncrement>& bands() const { return bands_; }
  // The smallest increment: less than one of it is no price.
  double minTick() const;
  // The increment of the band `price` lies in. A credit (a spread's price below 0) is held to
  // the band of its size.
  double increment(double price) const;
  // Whether `price`, as an order carries it (a double), is a whole number of its band's
  // increments, within the error of a decimal read into a double.
  bool holds(double price) const;

  // The greatest price of the grid at or below `price` and the least one at or above it, exact:
  // a price on the grid stays as it is (600.29 is 600.29), one between two grid prices goes to
  // one of them whatever its binary form would be. A price of 0 stays 0. Throws
  // std::out_of_range for a price with more than 36 digits before the grid's last decimal.
  Decimal below(const Decimal& price) const;
  Decimal above(const Decimal& price) const;
  // The same for a price the console computed (a double): read as the decimal it stands for, at
  // fifteen significant digits (0.1 + 0.2 is 0.3), and given as the nearest double.
  double below(double price) const;
  double above(double price) const;

  bool operator==(const PriceGrid&) const = default;

 private:
  std::vector<PriceIncrement> bands_;
};

// The decimal a computed price stands for: its fifteen significant digits (0.30000000000000004
// is 0.3). Throws std::invalid_argument for NaN and infinities.
hobkit::pytext::Decimal computedPrice(double price);

}  // namespace ib
