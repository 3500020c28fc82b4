// The outside services' errors share one base: a caller that only needs to know that a service
// let it down catches hobkit::ServiceError, whatever the service, and reads the service's own
// message.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "hobkit/http.hpp"
#include "hobkit/service_error.hpp"
#include "ib/broker_client.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/finnhub.hpp"
#include "quorvex/services/yahoo.hpp"

namespace {

namespace services = quorvex::services;

template <typename E>
std::string caughtAsServiceError(const E& error) {
  try {
    throw error;
  } catch (const hobkit::ServiceError& e) {
    return e.what();
  } catch (...) {
    return "not a ServiceError";
  }
}

TEST(ServiceErrors, EveryServicesErrorIsAServiceErrorWithItsOwnMessage) {
  EXPECT_EQ(caughtAsServiceError(hobkit::http::Error(hobkit::http::Error::Kind::Connect, "cannot connect")),
            "cannot connect");
  EXPECT_EQ(caughtAsServiceError(ib::BrokerError("No security definition has been found", 200)),
            "No security definition has been found");
  EXPECT_EQ(caughtAsServiceError(ib::NotConnectedError()), "Not connected");
  EXPECT_EQ(caughtAsServiceError(services::edgar::NotFound("No company found for ticker 'XYZ'")),
            "No company found for ticker 'XYZ'");
  EXPECT_EQ(caughtAsServiceError(services::edgar::BadDocument("XBRL x is malformed")), "XBRL x is malformed");
  EXPECT_EQ(caughtAsServiceError(services::yahoo::Error("status 500")), "status 500");
  EXPECT_EQ(caughtAsServiceError(services::finnhub::BadAnswer("economic: not JSON")), "economic: not JSON");
  // Still runtime errors, as callers that catch those expect.
  static_assert(std::is_base_of_v<std::runtime_error, hobkit::ServiceError>);
}

}  // namespace
