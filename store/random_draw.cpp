#include "store/internal/random_draw.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "store/internal/connection.hpp"

namespace quorvel::internal {
namespace {

// Rejected random words before uniform_up_to gives up; each rejection has a chance below one half.
constexpr int kMaxRejections = 64;

// high - low in unsigned arithmetic, where it cannot overflow: the number of keys from low to high, less one.
std::uint64_t span(std::int64_t low, std::int64_t high) {
  return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
}

// The rowid range of the table, or nothing when it is empty or the bounds are not integers.
std::optional<std::pair<std::int64_t, std::int64_t>> key_range(Connection& connection,
                                                               std::string_view bounds) {
  const auto rows = connection.query(bounds);
  if (rows.empty() || rows[0].size() != 2) return std::nullopt;
  const auto* low = std::get_if<std::int64_t>(&rows[0][0]);
  const auto* high = std::get_if<std::int64_t>(&rows[0][1]);
  if (low == nullptr || high == nullptr || *high < *low) return std::nullopt;
  return std::pair{*low, *high};
}

// Runs `body` inside a read transaction: every statement sees one state of the store.
template <typename Body>
auto in_snapshot(Connection& connection, Body&& body) {
  Connection::Transaction snapshot(connection, Connection::Transaction::Mode::kDeferred);
  auto result = body();
  snapshot.commit();
  return result;
}

// Whether probing may go on after kMinMisses misses: only on a table of kLargeTable rows or more.
bool worth_probing_on(Connection& connection, const Statements& statements) {
  const auto rows = connection.query(statements.count_up_to_large);
  return !rows.empty() && !rows[0].empty() && as_int(rows[0][0]) >= kLargeTable;
}

// The keys a draw may still hit: disjoint ranges of rowids in increasing order. It starts as the table's
// key range, and keys found to hold no qualifying row are taken out.
class KeySet {
 public:
  KeySet(std::int64_t low, std::int64_t high) : ranges_{{low, high}}, last_(span(low, high)) {}

  bool empty() const { return ranges_.empty(); }
  // The number of keys in the set, less one (2^64 keys fit); only while it is not empty.
  std::uint64_t last() const { return last_; }

  // A key drawn uniformly from the set; nothing when it is empty or the random source fails.
  std::optional<std::int64_t> draw() const {
    if (empty()) return std::nullopt;
    const auto offset = uniform_up_to(last_);
    if (!offset) return std::nullopt;
    std::uint64_t rest = *offset;
    for (const Range& range : ranges_) {
      const std::uint64_t last_in_range = span(range.low, range.high);
      if (rest <= last_in_range)
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(range.low) + rest);
      rest -= last_in_range + 1;  // last_in_range < rest, so this does not wrap
    }
    return std::nullopt;  // not reached: the ranges hold last_ + 1 keys
  }

  // Takes the keys from `first` to `last` out of the set.
  void remove(std::int64_t first, std::int64_t last) {
    std::vector<Range> kept;
    kept.reserve(ranges_.size() + 1);
    for (const Range& range : ranges_) {
      if (range.high < first || range.low > last) {
        kept.push_back(range);
        continue;
      }
      if (range.low < first) kept.push_back({range.low, first - 1});
      if (range.high > last) kept.push_back({last + 1, range.high});
    }
    ranges_ = std::move(kept);
    // With two ranges or more some key is missing between them, so the sum stays below 2^64.
    last_ = 0;
    for (std::size_t i = 0; i < ranges_.size(); ++i) last_ += span(ranges_[i].low, ranges_[i].high) + (i > 0);
  }

 private:
  struct Range {
    std::int64_t low, high;
  };
  std::vector<Range> ranges_;
  std::uint64_t last_;
};

// The keys one choice probes, and what its misses teach. After a miss the rowids nearest the key on
// either side are read, and all keys between them, which hold no row (or only the one that missed),
// are taken out of the set; this goes on while each such gap is wide, and stops at the first that is not
// (then the table is dense where probes land, and the extra statement would not pay). Taking out keys
// that hold no qualifying row leaves every qualifying row exactly one key, so the draw stays uniform.
class KeyDraw {
 public:
  // Nothing when the table spans fewer than kScanBelow keys (or is empty, or its keys are not integers).
  static std::optional<KeyDraw> start(Connection& connection, const Statements& statements) {
    const auto range = key_range(connection, statements.bounds);
    if (!range || span(range->first, range->second) < kScanBelow - 1) return std::nullopt;
    return KeyDraw(connection, statements, range->first, range->second);
  }

  // The next key to probe; nothing when the choice should fall back to the scan, or no key is left.
  std::optional<std::int64_t> next() {
    if (misses_ >= allowed_) return std::nullopt;
    if (misses_ == kMinMisses && !checked_size_) {
      checked_size_ = true;
      if (!worth_probing_on(connection_, statements_)) return std::nullopt;
    }
    return keys_.draw();
  }

  // No key left: every key was found to hold no qualifying row (or was taken).
  bool exhausted() const { return keys_.empty(); }

  // The row at `key` was taken into a sample: it is not drawn again.
  void taken(std::int64_t key) { keys_.remove(key, key); }

  // No qualifying row at `key`.
  void missed(std::int64_t key) {
    ++misses_;
    if (!gaps_pay_) return;
    const std::uint64_t before = keys_.last();
    std::int64_t first = key, last = key;
    const auto rows = connection_.query(statements_.gap, {key}, 1);
    if (rows.size() == 1 && rows[0].size() == 2) {
      const auto* below = std::get_if<std::int64_t>(&rows[0][0]);
      const auto* above = std::get_if<std::int64_t>(&rows[0][1]);
      // NULL: no row on that side at all.
      if (below != nullptr && *below < key) first = *below + 1;
      if (is_null(rows[0][0])) first = std::numeric_limits<std::int64_t>::min();
      if (above != nullptr && *above > key) last = *above - 1;
      if (is_null(rows[0][1])) last = std::numeric_limits<std::int64_t>::max();
    }
    keys_.remove(first, last);
    gaps_pay_ = !keys_.empty() && before - keys_.last() > std::max(kKeysPerMiss, before / kMaxMisses);
  }

 private:
  KeyDraw(Connection& connection, const Statements& statements, std::int64_t low, std::int64_t high)
      : connection_(connection),
        statements_(statements),
        keys_(low, high),
        allowed_(misses_allowed(span(low, high))) {}

  Connection& connection_;
  const Statements& statements_;
  KeySet keys_;
  std::uint64_t allowed_;
  std::uint64_t misses_ = 0;
  bool checked_size_ = false;
  bool gaps_pay_ = true;
};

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
    if (auto keys = KeyDraw::start(connection, statements)) {
      Params probe_params;
      probe_params.reserve(params.size() + 1);
      probe_params.emplace_back(std::int64_t{0});
      probe_params.insert(probe_params.end(), params.begin(), params.end());
      while (const auto key = keys->next()) {
        probe_params[0] = *key;
        auto rows = connection.query(statements.probe, probe_params, 1);
        if (!rows.empty()) return std::move(rows.front());
        keys->missed(*key);
      }
      if (keys->exhausted()) return std::nullopt;  // no row qualifies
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
    if (auto keys = KeyDraw::start(connection, statements)) {
      while (picked.size() < count) {
        const auto key = keys->next();
        if (!key) break;
        auto rows = connection.query(statements.probe, {*key}, 1);
        if (rows.empty()) {
          keys->missed(*key);
          continue;
        }
        keys->taken(*key);
        picked.push_back(std::move(rows.front()));
      }
      // Every row taken (the table holds fewer than asked for): they came in random order.
      if (picked.size() == count || keys->exhausted()) return picked;
    }
    // Too many misses: the scan, from scratch.
    return connection.query(statements.scan);
  });
}

}  // namespace quorvel::internal
