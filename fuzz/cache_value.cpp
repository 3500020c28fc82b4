// Fuzz target: reading back a cache entry (quorvex::host::decodeStored) and the tagged values
// inside it ({"$set": [...]}, {"$contract": {...}}, read by setMembers and contractFrom).
//
// Holds for every blob: a refusal is std::invalid_argument; the stored form of what was read
// reads back the same and is its own stored form; the readers of tagged values refuse with
// std::invalid_argument only; a contract read from a value writes back to a value that reads as
// the same contract.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "fuzz_check.hpp"
#include "quorvex/host/cache.hpp"

using fuzzcheck::check;
using hobkit::Value;
namespace host = quorvex::host;

namespace {

// The encoding compares NaN and -0.0 by their bits, as == on values would not.
std::vector<std::uint8_t> bytesOf(const Value& v) { return Value::to_cbor(v); }

void readTags(const Value& v) {
  if (host::isSet(v)) {
    try {
      (void)host::setMembers(v);
    } catch (const std::invalid_argument&) {
    }
  }
  try {
    const ib::Contract c = host::contractFrom(v);
    const Value back = host::contractValue(c);
    check(host::isContract(back), "a contract does not write as a tagged contract");
    check(bytesOf(ib::toValue(host::contractFrom(back))) == bytesOf(ib::toValue(c)),
          "a contract does not read back the same");
  } catch (const std::invalid_argument&) {
  }
}

// The mappings inside `v` (contracts in lists, sets inside mappings), depth first. (The other
// values are no tagged values, and refusing them only repeats the work done at the top.)
void readInnerTags(const Value& v) {
  if (!v.is_structured()) return;
  for (const auto& e : v) {
    if (e.is_object()) readTags(e);
    readInnerTags(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  try {
    v = host::decodeStored({data, size});
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const Value stored = host::storedForm(v);
  const auto blob = bytesOf(stored);
  check(bytesOf(host::decodeStored(blob)) == blob, "the stored form does not read back the same");
  check(bytesOf(host::storedForm(stored)) == blob, "the stored form is not its own stored form");
  readTags(v);
  readInnerTags(v);
  return 0;
}
