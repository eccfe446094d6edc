#include "store/internal/random_draw.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "store/internal/connection.hpp"

namespace quorvel::draw {
namespace {

// Rejected random words before uniform_up_to gives up; each rejection has a chance below one half.
constexpr int kMaxRejections = 64;

// The rowid range of the table, or nothing when it is empty or the bounds are not integers.
std::optional<std::pair<std::int64_t, std::uint64_t>> key_range(Connection& connection,
                                                                std::string_view bounds) {
  const auto rows = connection.query(bounds);
  if (rows.empty() || rows[0].size() != 2) return std::nullopt;
  const auto* low = std::get_if<std::int64_t>(&rows[0][0]);
  const auto* high = std::get_if<std::int64_t>(&rows[0][1]);
  if (low == nullptr || high == nullptr || *high < *low) return std::nullopt;
  // The span in unsigned arithmetic, where high - low cannot overflow.
  return std::pair{*low, static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low)};
}

std::optional<std::int64_t> random_key(std::int64_t low, std::uint64_t span) {
  const auto offset = uniform_up_to(span);
  if (!offset) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + *offset);  // wraps modulo 2^64
}

// Runs `body` inside a read transaction: every statement sees one state of the store.
template <typename Body>
auto in_snapshot(Connection& connection, Body&& body) {
  connection.run("BEGIN");
  auto result = body();
  connection.run("COMMIT");
  return result;
}

// Whether probing may go on after kMinMisses misses: only on a table of kLargeTable rows or more.
bool worth_probing_on(Connection& connection, const Statements& statements) {
  const auto rows = connection.query(statements.count_up_to_large);
  return !rows.empty() && !rows[0].empty() && as_int(rows[0][0]) >= kLargeTable;
}

}  // namespace

std::uint64_t misses_allowed(std::uint64_t span) {
  return std::clamp(span / kKeysPerMiss, kMinMisses, kMaxMisses);
}

std::optional<std::uint64_t> uniform_up_to(std::uint64_t span) {
  for (int attempt = 0; attempt < kMaxRejections; ++attempt) {
    std::uint64_t word = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) != 1) return std::nullopt;
    if (span == std::numeric_limits<std::uint64_t>::max()) return word;
    // Words below 2^64 mod n would make the small remainders more likely; they are drawn again.
    const std::uint64_t n = span + 1;
    if (word >= (0 - n) % n) return word % n;
  }
  return std::nullopt;
}

std::optional<Row> one(Connection& connection, const Statements& statements, const Params& params) {
  return in_snapshot(connection, [&]() -> std::optional<Row> {
    if (const auto range = key_range(connection, statements.bounds);
        range && range->second >= kScanBelow - 1) {
      Params probe_params;
      probe_params.reserve(params.size() + 1);
      probe_params.emplace_back(std::int64_t{0});
      probe_params.insert(probe_params.end(), params.begin(), params.end());
      const std::uint64_t allowed = misses_allowed(range->second);
      for (std::uint64_t miss = 0; miss < allowed; ++miss) {
        if (miss == kMinMisses && !worth_probing_on(connection, statements)) break;
        const auto key = random_key(range->first, range->second);
        if (!key) break;
        probe_params[0] = *key;
        auto rows = connection.query(statements.probe, probe_params, 1);
        if (!rows.empty()) return std::move(rows.front());
      }
    }
    // Too many misses, few keys, or an empty table (or one whose keys are not integers): the scan.
    auto rows = connection.query(statements.scan, params, 1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  });
}

std::optional<std::int64_t> one_id(const Statements& statements, const Params& params) {
  const auto row = one(*internal::get_read_connection(), statements, params);
  if (!row || row->size() != 1 || is_null(row->front())) return std::nullopt;
  return as_int(row->front());
}

std::vector<Row> sample(Connection& connection, const Statements& statements, std::size_t count) {
  return in_snapshot(connection, [&]() -> std::vector<Row> {
    std::vector<Row> picked;
    if (count == 0) return picked;
    if (const auto range = key_range(connection, statements.bounds);
        range && range->second >= kScanBelow - 1) {
      std::vector<std::int64_t> keys;
      const std::uint64_t allowed = misses_allowed(range->second);
      std::uint64_t misses = 0;
      bool checked = false;
      while (picked.size() < count && misses < allowed) {
        if (misses == kMinMisses && !checked) {
          checked = true;
          if (!worth_probing_on(connection, statements)) break;
        }
        const auto key = random_key(range->first, range->second);
        if (!key) break;
        auto rows = std::find(keys.begin(), keys.end(), *key) == keys.end()
                        ? connection.query(statements.probe, {*key}, 1)
                        : std::vector<Row>{};
        if (rows.empty()) {
          ++misses;
          continue;
        }
        keys.push_back(*key);
        picked.push_back(std::move(rows.front()));
      }
      if (picked.size() == count) return picked;
    }
    // Too many misses (the table may hold fewer rows than asked for): the scan, from scratch.
    return connection.query(statements.scan);
  });
}

}  // namespace quorvel::draw
