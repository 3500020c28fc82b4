#pragma once
// Files that may lie where the console keeps its cache before it starts: databases of other
// programs, made by SQLite itself, a file that is no database, an empty file, and files of the
// console's own shape. A start must refuse each file that is not a cache file with one line
// and leave it byte for byte as it was, and take the others as its own.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// Runs `sql` on the database `file` (made when missing) with a connection of its own.
inline void sqliteRun(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
}

// The table as the console makes it.
inline constexpr const char* kCacheTableSql =
    "CREATE TABLE cache (k1 TEXT NOT NULL, k2 TEXT NOT NULL, v BLOB NOT NULL, PRIMARY KEY (k1, k2)) WITHOUT ROWID";

struct CacheFileCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  bool accepted;
  const char* said;  // refused: what the line says of the file
};

inline std::vector<CacheFileCase> cacheFileCases() {
  auto sql = [](std::string text) { return [text](const std::filesystem::path& f) { sqliteRun(f, text); }; };
  auto bytes = [](std::string text) {
    return [text](const std::filesystem::path& f) { std::ofstream(f, std::ios::binary) << text; };
  };
  const std::string ours = kCacheTableSql;
  return {
      {"another table only", sql("CREATE TABLE other(x); INSERT INTO other VALUES ('kept')"), false,
       "another program (it holds table other)"},
      {"another table only, in WAL mode",
       sql("PRAGMA journal_mode=WAL; CREATE TABLE other(x); INSERT INTO other VALUES ('kept')"), false,
       "another program (it holds table other)"},
      {"a cache table of other columns",
       sql("CREATE TABLE cache(key TEXT PRIMARY KEY, value TEXT); INSERT INTO cache VALUES ('quotes', 'x')"), false,
       "another program (its table cache has other columns (key, value))"},
      {"the cache table beside another", sql(ours + "; CREATE TABLE notes(x)"), false,
       "another program (beside the table cache it holds table notes)"},
      {"the cache table with an index of another program", sql(ours + "; CREATE INDEX byvalue ON cache(v)"), false,
       "another program (beside the table cache it holds index byvalue)"},
      {"not SQLite at all", bytes("quotes: AAPL MSFT\nthese are a user's notes, not a database\n"), false,
       "is not a valid database"},
      {"an empty file", bytes(""), true, ""},
      {"the console's table in another journal mode", sql(ours), true, ""},
  };
}

}  // namespace testsupport
