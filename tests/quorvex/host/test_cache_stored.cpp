// The stored form of cache entries: the bound on nesting, and the readers of tagged values on
// data that a damaged file can hold.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/host/cache.hpp"
#include "support/scratch_dir.hpp"

using quorvex::host::Cache;
using quorvex::host::CacheError;
using quorvex::host::Value;
namespace host = quorvex::host;

TEST(CacheStoredForm, NestingIsBoundedOnReadAndOnWrite) {
  auto nested = [](std::size_t levels) {
    Value v = 1;
    for (std::size_t i = 0; i < levels; ++i) v = Value::array({std::move(v)});
    return v;
  };
  const Value atLimit = nested(host::kMaxStoredDepth);
  const Value over = nested(host::kMaxStoredDepth + 1);
  EXPECT_EQ(host::decodeStored(Value::to_cbor(atLimit)), atLimit);
  EXPECT_THROW(host::decodeStored(Value::to_cbor(over)), std::invalid_argument);
  // A damaged entry of 100,000 one-element lists once took one call per level and overflowed
  // the stack.
  std::vector<std::uint8_t> deep(100'000, 0x81);
  deep.push_back(0x01);
  EXPECT_THROW(host::decodeStored(deep), std::invalid_argument);

  testsupport::ScratchDir dir;
  const auto file = dir / "cache.sqlite";
  Cache cache(file);
  EXPECT_THROW(cache.set({"k", "over"}, over), std::invalid_argument);
  EXPECT_FALSE(cache.contains({"k", "over"}));
  cache.set({"k", "at-limit"}, atLimit);

  // Such an entry in the file is a CacheError naming it; the other entries still read.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO cache (k1, k2, v) VALUES ('k', 'deep', ?1)", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(st, 1, deep.data(), static_cast<int>(deep.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
  Cache reader(file, std::chrono::milliseconds{0});
  try {
    reader.get({"k", "deep"});
    ADD_FAILURE() << "a too deep entry was read";
  } catch (const CacheError& e) {
    EXPECT_NE(std::string(e.what()).find("(k, deep) cannot be decoded"), std::string::npos) << e.what();
  }
  EXPECT_EQ(reader.get({"k", "at-limit"}), atLimit);
}

TEST(CacheStoredForm, TaggedValueErrorsShowTextsThatAreNotUtf8) {
  // Texts read from the file need not be UTF-8; the readers' messages once failed on them with
  // the JSON library's own exception instead of std::invalid_argument.
  const std::string bad = "\x9b\xb6";
  EXPECT_THROW(host::setMembers(Value::array({bad})), std::invalid_argument);
  EXPECT_THROW(host::setMembers(Value::object({{"$set", Value::array({Value::array({bad})})}})),
               std::invalid_argument);
  EXPECT_THROW(host::contractFrom(Value::object({{bad, 1}})), std::invalid_argument);
}

TEST(CacheStoredForm, AContractFieldPastTheWholeNumberRangeIsRefused) {
  // A whole real too large for a 64-bit integer was cast anyway (undefined behaviour; in
  // practice some other id) instead of being refused like any other bad field.
  for (double id : {1e300, -1e19, 0x1p63}) {
    const Value tagged = Value::object({{"$contract", Value::object({{"conId", id}, {"secType", "STK"}})}});
    EXPECT_THROW(host::contractFrom(tagged), std::invalid_argument) << id;
  }
  const Value edge = Value::object({{"$contract", Value::object({{"conId", -0x1p63}, {"secType", "STK"}})}});
  EXPECT_EQ(host::contractFrom(edge).conId, INT64_MIN);
}

TEST(CacheStoredForm, SetMembersSortInOneOrderEvenWithNaN) {
  // The JSON library's order leaves NaN unordered against numbers, and sorting with it left NaN
  // wherever the sort happened to put it: the stored form was not even its own stored form.
  const double nan = std::nan("");
  const Value set = Value::object(
      {{"$set", Value::array({nan, 3, 1, 2.5, "a", nullptr, 9007199254740993LL, 9007199254740992.0, nan, 1.0})}});
  const Value once = host::storedForm(set);
  // Numbers by exact value (2^53 + 1 after the real 2^53), NaN last of them and kept once, 1.0
  // the same member as 1.
  const Value expected = Value::object(
      {{"$set", Value::array({nullptr, 1, 2.5, 3, 9007199254740992.0, 9007199254740993LL, nan, "a"})}});
  EXPECT_EQ(Value::to_cbor(once), Value::to_cbor(expected)) << once.dump();
  EXPECT_EQ(Value::to_cbor(host::storedForm(once)), Value::to_cbor(once));
}
