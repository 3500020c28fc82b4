#pragma once
// The one base of the outside services' errors: the HTTP client's, the broker's and those of
// every data service client (EDGAR, Yahoo, Finnhub). A caller that only needs to know that an
// outside service let it down catches this; one that tells them apart catches the class of its
// service. what() is the service's own message.
#include <stdexcept>
#include <string>

namespace hobkit {

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace hobkit
