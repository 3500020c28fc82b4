#pragma once
// insider-deals: a company's recent insider transactions, read from its Form 4 filings (newest
// first), one entry per row of each report's transaction table, cells copied as they come.
// Declared here so that tests reach the count parsing, the cell conversions and the date
// formatting directly.
//
//   insider-deals SYMBOL [count]      (alias: insider; count 20 by default, at most 200)
//
// Reading stops as soon as `count` entries are collected. A filing read that holds no Form 4
// report is passed over. One whose report cannot be fetched, read or turned into entries is named
// in a warning (its accession, address and why) and the line fails: with {"error": ...} when no
// filing could be read, else with the trades read and the unread filings under "unread"
// ({"accession_number", "address", "error"} each); after the sixth such filing reading stops.
// A cancellation of the command always passes on.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::cmds::quotes {

namespace insider_deals {

inline constexpr long long DEFAULT_COUNT = 20;
inline constexpr long long MAX_COUNT = 200;
inline constexpr int MAX_PARSE_ERRORS = 5;   // the sixth failing filing ends the run
inline constexpr std::string_view FORM = "4";
inline constexpr std::string_view DATE_FORMAT = "%Y-%m-%d";

void load();

}  // namespace insider_deals

class IOpInsiderDeals : public IOp {
 public:
  std::string symbol;     // the ticker as typed
  std::string count_str;  // the wanted number of transactions as typed (empty: 20)

  // The target kinds of `_safe`.
  enum class SafeType { Text, Integer, Float };

  std::vector<DArg> argmap() override;
  // Sets the access identity first; fails with {"error": text} for a missing symbol, a failed
  // company lookup, a failed filing list or no filing read; otherwise {"symbol", "count",
  // "trades"}, with "unread" as a Failure's answer when some filings could not be read.
  boost::asio::awaitable<Value> run() override;
  // The words' checks, which run() makes once the client (and its access identity) is set: a
  // word that names nothing fails the line with {"error": ...} before anything is asked.
  void checkRunWords() override;


  // ASCII digits only: that number, at most 200 (also when it is too long for 64 bits); anything
  // else, the empty text included, gives 20. Never throws.
  static long long _parse_count(std::string_view raw);

  // A cell made text, integer or float. Null gives "", 0 or 0.0; so does a cell that cannot be
  // converted (a text that holds no number of the kind, a NaN made integer, a list or mapping made
  // a number). Text: the cell's Python text form, a NaN the empty text. Integer: a real cut toward
  // zero, a text a whole decimal number (blanks around allowed), a bool 1 or 0; a real or text
  // beyond 64 bits is unconvertible (0). Float: a number as it is (NaN stays NaN), a text a
  // decimal number ("nan" and "inf" too).
  // Throws std::overflow_error for an infinite real made integer.
  static Value _safe(const Value& val, SafeType to_type);

  // A transaction's "Date" cell as "YYYY-MM-DD": "" for a missing cell (null, NaN, or an empty
  // or blank text, which is how the ownership reader gives a date it cannot read). A text is
  // read as "YYYY-MM-DD", optionally followed by a time ("THH:MM[:SS[.f]]" or " HH:MM[:SS[.f]]")
  // and a zone ("Z", "+05:00", "-0500"); the date is kept as written. An integer is a table
  // instant (nanoseconds since the epoch, UTC). Throws std::invalid_argument for anything else,
  // a day the calendar lacks (2024-02-30) included.
  static std::string _format_date(const Value& cell);

  // One InsiderTransaction from a row of a transaction table; a column the table lacks gives its
  // key's empty value. Throws what `_format_date` and `_safe` throw.
  static Value _transaction(const hobkit::frame::Frame& table, std::size_t row);

 private:
  // The client of this run (made on first use; edgarSource sets the access identity).
  services::edgar::Edgar& client();

  std::shared_ptr<services::edgar::Edgar> edgar_;
};

}  // namespace quorvex::cmds::quotes
