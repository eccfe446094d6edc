// Plinket records: counts, lookups, random choice, contact statistics, deletion, and the searches for
// items that want more plinkets or whose plinkets hold an outdated version.
#include "common/internal/output.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/random_draw.hpp"
#include "store/internal/statements.hpp"

namespace quorvel {
namespace {

constexpr int kNeedingPlinketAttempts = 9;

constexpr std::string_view kCountPlinkets = "SELECT COUNT(*) FROM plinket WHERE dataid = ?";
constexpr std::string_view kSelectPlinketIds = "SELECT id FROM plinket WHERE dataid = ?";
constexpr std::string_view kSelectPlinket = "SELECT nodeid, dataid FROM plinket WHERE id = ?";
constexpr std::string_view kSelectPlinketId =
    "SELECT id FROM plinket WHERE nodeid = ? AND dataid = ? LIMIT 1";
constexpr internal::Statements kRandomPlinket =
    internal::statements_for({.table = "plinket", .columns = "id"});
constexpr std::string_view kSelectPlinketNode = "SELECT nodeid FROM plinket WHERE id = ?";
constexpr std::string_view kDeletePlinkets = "DELETE FROM plinket WHERE dataid = ?";
// One draw among all owned items, with the item's wanted count; its plinkets are counted after the draw.
constexpr internal::Statements kRandomItem =
    internal::statements_for({.table = "data_owned", .columns = "id, wanted_plinkets"});
constexpr std::size_t kStaleSampleSize = 10;
constexpr internal::Statements kStaleSample = internal::statements_for(
    {.table = "data_owned", .columns = "id, data_version", .rows = kStaleSampleSize});
constexpr std::string_view kSelectStalePlinkets =
    "SELECT id, nodeid, dataid, data_version FROM plinket WHERE dataid = ? AND data_version < ?";

}  // namespace

std::int64_t get_number_of_plinkets(std::int64_t dataid) {
  return int_or_nothing(query_one(kCountPlinkets, {dataid})).value_or(0);
}

std::vector<std::int64_t> get_all_plinkets(std::int64_t dataid) {
  std::vector<std::int64_t> ids;
  for (const Row& row : query_all(kSelectPlinketIds, {dataid})) ids.push_back(as_int(row[0]));
  return ids;
}

std::optional<PlinketData> get_plinket_data(std::int64_t plinketid) {
  const auto rows = execute(kSelectPlinket, {plinketid});
  if (rows.empty()) return std::nullopt;
  return PlinketData{as_int(rows[0][0]), as_int(rows[0][1])};
}

std::optional<std::int64_t> get_plinket_id(std::int64_t nodeid, std::int64_t dataid) {
  return int_or_nothing(query_one(kSelectPlinketId, {nodeid, dataid}));
}

std::optional<std::int64_t> get_random_plinket_id() { return internal::one_id(kRandomPlinket); }

std::optional<std::int64_t> get_plinkets_node_id(std::int64_t plinketid) {
  return int_or_nothing(query_one(kSelectPlinketNode, {plinketid}));
}

std::int64_t get_node_from_plinket(std::int64_t plinketid) {
  return get_plinkets_node_id(plinketid).value_or(0);
}

void update_plinket_quality(std::int64_t plinket_id, bool success) {
  update(internal::contact_statement(Contact::Kind::kPlinket, success), {plinket_id});
}

bool delete_plinkets(const std::string& owned_data_name) {
  const auto dataid = get_link_dataid_by_name(owned_data_name);
  if (!dataid) return false;
  internal::say("Delete plinkets pointing on owned data id " + std::to_string(*dataid));
  update(kDeletePlinkets, {*dataid});
  return true;
}

std::int64_t get_dataid_needing_plinket() {
  auto connection = internal::get_read_connection();
  for (int attempt = 0; attempt < kNeedingPlinketAttempts; ++attempt) {
    const auto item = internal::one(*connection, kRandomItem);
    if (!item || item->size() != 2 || is_null((*item)[1])) continue;
    const auto count = connection->query(kCountPlinkets, {(*item)[0]}, 1);
    const std::int64_t plinkets = count.empty() || count[0].empty() ? 0 : as_int(count[0][0]);
    if (as_int((*item)[1]) > plinkets) return as_int((*item)[0]);
  }
  return 0;
}

std::vector<StalePlinket> get_stale_data_plinkets() {
  auto connection = internal::get_read_connection();
  std::vector<StalePlinket> stale;
  for (const Row& item : internal::sample(*connection, kStaleSample, kStaleSampleSize)) {
    const std::int64_t current = as_int(item[1]);
    for (const Row& row : connection->query(kSelectStalePlinkets, {item[0], item[1]})) {
      stale.push_back({as_int(row[0]), as_int(row[1]), as_int(row[2]), as_int(row[3]), current});
    }
  }
  return stale;
}

}  // namespace quorvel
