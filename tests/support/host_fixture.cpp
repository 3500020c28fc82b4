#include "host_fixture.hpp"


namespace quorvex::test {

host::Clock::time_point defaultTestTime() { return host::Clock::fromEastern(2024, 4, 10, 10, 30); }

TestHost::TestHost(TestHostOptions options) : clock_(options.now) {
  host::HostOptions h;
  h.dataDir = dir_.path();
  h.clientId = options.clientId;
  h.seed = options.seed;
  h.clock = clock_.clock();
  h.autoTick = false;
  host_ = std::make_unique<host::Host>(std::move(h));
}

TestHost::~TestHost() { host_.reset(); }

}  // namespace quorvex::test
