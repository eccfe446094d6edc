// Uniform random choice of rows without scanning the table, private to the library. A key is drawn
// uniformly from a set of candidate rowids, at first every key between the table's smallest and largest
// rowid, and accepted only when that row exists and qualifies; a miss draws again. After a miss the
// rowids nearest the key are read, and the keys between them, which hold no qualifying row, leave the
// set, so that a row far from the others (an id near 2^62) costs one more statement, not a scan. After a
// bounded number of misses, or when the table spans few keys, the statement falls back to the store's
// scan (ORDER BY RANDOM()). Every qualifying row keeps exactly one key in the set, and rejection keeps
// each equally likely; the scan is uniform too, so the result is uniform either way. Keys come from
// OpenSSL's RAND_bytes with an unbiased range reduction. Any rowid (negative, INT64_MAX, a single row)
// is handled; nothing loops without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/database_connection.hpp"
#include "store/internal/statement_text.hpp"

namespace quorvel::internal {

// Misses after which a choice falls back to the scan. After kMinMisses misses the table's size is
// checked: one of fewer than kLargeTable rows (a small table, or one whose rows were mostly deleted, so
// that its key span says little) is scanned at once, as that is cheap. A larger one goes on probing, up to
// one probe per 256 keys of the span (a probe costs about as much as scanning a few dozen rows, so the
// probes stay well under a scan's cost) and at most kMaxMisses: a table where one row in ten qualifies
// then falls back once in 10^46 choices at a million keys, not once in 30. The gaps found after misses
// are read while each takes out more than kKeysPerMiss keys and more than 1/kMaxMisses of those left.
inline constexpr std::uint64_t kMinMisses = 32;
inline constexpr std::uint64_t kMaxMisses = 1024;
inline constexpr std::uint64_t kKeysPerMiss = 256;
inline constexpr std::int64_t kLargeTable = 1024;  // the LIMIT in Statements::count_up_to_large
std::uint64_t misses_allowed(std::uint64_t span);
// Tables spanning fewer keys than this are scanned at once: they hold at most that many rows.
inline constexpr std::uint64_t kScanBelow = 32;

// The statements of one choice. All select the same columns; `probe` takes the drawn rowid as its first
// parameter, then the choice's own parameters; `scan` takes only the choice's parameters and ends in
// ORDER BY RANDOM() LIMIT n.
struct Statements {
  // (SELECT MIN(rowid) FROM table), (SELECT MAX(rowid) FROM table): two subqueries, as SQLite finds a
  // lone MIN or MAX from the b-tree but scans for both in one query.
  internal::StatementText bounds;
  internal::StatementText probe;  // SELECT columns FROM table WHERE rowid = ? AND (<qualifies>)
  internal::StatementText scan;   // SELECT columns FROM table WHERE (<qualifies>) ORDER BY RANDOM() LIMIT n
  // SELECT COUNT(*) FROM (SELECT 1 FROM table LIMIT kLargeTable): whether the table holds kLargeTable rows.
  internal::StatementText count_up_to_large;
  // SELECT (SELECT MAX(rowid) FROM table WHERE rowid < ?1), (SELECT MIN(rowid) FROM table WHERE
  // rowid > ?1): the rowids nearest a key that missed, NULL where no row lies on that side.
  internal::StatementText gap;
};

// What a choice draws: rows of `table`, keyed by rowid, with the `columns` it selects and the `condition`
// a row must meet to qualify (empty: every row does), a term whose ? placeholders take the choice's
// parameters. `rows` is the scan's LIMIT: 1 for `one` and `one_id`, the sample's size for `sample`.
struct Choice {
  std::string_view table;
  std::string_view columns;
  std::string_view condition = {};
  std::int64_t rows = 1;
};

// The statements of `choice`, as Statements describes them.
constexpr Statements statements_for(const Choice& choice) {
  using internal::StatementText;
  const auto select = [&] { return StatementText("SELECT ") << choice.columns << " FROM " << choice.table; };
  const bool all = choice.condition.empty();
  Statements statements;
  statements.bounds = StatementText("SELECT (SELECT MIN(rowid) FROM ")
                      << choice.table << "), (SELECT MAX(rowid) FROM " << choice.table << ")";
  statements.probe = select() << " WHERE rowid = ?";
  if (!all) statements.probe << " AND (" << choice.condition << ")";
  statements.scan = select();
  if (!all) statements.scan << " WHERE (" << choice.condition << ")";
  statements.scan << " ORDER BY RANDOM() LIMIT " << choice.rows;
  statements.count_up_to_large = StatementText("SELECT COUNT(*) FROM (SELECT 1 FROM ")
                                 << choice.table << " LIMIT " << kLargeTable << ")";
  statements.gap = StatementText("SELECT (SELECT MAX(rowid) FROM ")
                   << choice.table << " WHERE rowid < ?1), (SELECT MIN(rowid) FROM " << choice.table
                   << " WHERE rowid > ?1)";
  return statements;
}

// A number drawn uniformly from [0, span]; nothing if the random source fails.
std::optional<std::uint64_t> uniform_up_to(std::uint64_t span);

// One qualifying row chosen uniformly at random, or nothing when none qualifies. Reads within one read
// transaction on `connection`, which must have none open.
std::optional<Row> one(Connection& connection, const Statements& statements, const Params& params = {});

// The id of a row chosen as `one` chooses it, for statements that select the id alone: nothing when no
// row qualifies or the id is NULL. On a read-only connection of its own.
std::optional<std::int64_t> one_id(const Statements& statements, const Params& params = {});

// Up to `count` distinct rows in random order, a uniform sample (as the scan with LIMIT `count`, which
// `statements.scan` must have: the Choice's `rows`); every row qualifies (no parameters). Within one read
// transaction.
std::vector<Row> sample(Connection& connection, const Statements& statements, std::size_t count);

}  // namespace quorvel::internal
