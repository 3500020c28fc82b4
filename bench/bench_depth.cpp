// One depth snapshot: a book of 55 rows a side (about 20 prices a side, one to three market
// makers a price, as the simulated smart book quotes them) grouped by price, sorted, written as
// price and size text, totalled, and the two sides joined with the missing cells filled. The
// printing to a terminal is left out.
#include <benchmark/benchmark.h>

#include <vector>

#include "hobkit/frame.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/quotes/depth.hpp"

namespace {

using hobkit::frame::Frame;

std::vector<ib::DepthLevel> side(bool bids) {
  static const char* makers[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "DRCTEDGE"};
  std::vector<ib::DepthLevel> out;
  for (int price = 0; out.size() < 55; ++price)
    for (int m = 0; m < 1 + price % 3 && out.size() < 55; ++m) {
      ib::DepthLevel lv;
      lv.price = 187.25 + (bids ? -0.01 : 0.01) * price;
      lv.size = 100.0 * (1 + (price * 7 + m * 3) % 40);
      lv.marketMaker = makers[(price + m) % 8];
      lv.position = static_cast<int>(out.size());
      out.push_back(lv);
    }
  return out;
}

void BM_DepthSnapshot(benchmark::State& state) {
  const auto bids = side(true);
  const auto asks = side(false);
  for (auto _ : state) {
    Frame fixedBids = quorvex::cmds::quotes::becomeDepth(bids, false, 2);
    Frame fixedAsks = quorvex::cmds::quotes::becomeDepth(asks, true, 2);
    Frame both = quorvex::cmds::quotes::joinDepthSides(fixedBids, fixedAsks);
    benchmark::DoNotOptimize(both);
  }
}
BENCHMARK(BM_DepthSnapshot);

}  // namespace
