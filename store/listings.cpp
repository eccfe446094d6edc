// Listings of owned items, kept items and one item's plinkets, written to standard output.
#include "common/internal/output.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/statements.hpp"

namespace quorvel {
namespace {

// One pass over the owned items with their plinket counts, in the items' store order.
constexpr std::string_view kSelectOwnedListing =
    "SELECT name, originalfilename, "
    "(SELECT COUNT(*) FROM plinket WHERE plinket.dataid = data_owned.id), wanted_plinkets "
    "FROM data_owned";
constexpr std::string_view kCountShared = "SELECT COUNT(*) FROM data_shared";
constexpr std::string_view kSelectPlinketListing =
    "SELECT id, nodeid, data_version, connection_tries, connection_fails, last_connection_unixtime "
    "FROM plinket WHERE dataid = ?";

__extension__ using Int128 = __int128;

std::string to_decimal(Int128 value) {
  const bool negative = value < 0;
  std::string digits;
  do {
    const int digit = static_cast<int>(value % 10);
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  } while (value != 0);
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

// 100 * (tries - fails) / tries, rounded toward zero, exact for any two 64-bit counts a store can hold
// (the product needs 72 bits).
std::string percent_reached(std::int64_t tries, std::int64_t fails) {
  if (tries == 0) return "---";
  return to_decimal(Int128{100} * (Int128{tries} - Int128{fails}) / Int128{tries}) + "%";
}

}  // namespace

void flush_owned_data() {
  const auto rows = internal::get_read_connection()->query(kSelectOwnedListing);
  internal::say("Owned data: " + std::to_string(rows.size()));
  internal::say("<Name>      <Original file/folder name>  <actual plinkets / wanted plinkets>  ");
  for (const Row& row : rows) {
    internal::say("[" + as_text(row[0]) + "] " + as_text(row[1]) + " " + as_text(row[2]) + "/" +
                  as_text(row[3]));
  }
}

void flush_shared_data() {
  const auto count = query_one(kCountShared);
  internal::say("Number of shared data: " + as_text(count.value_or(std::int64_t{0})) +
                "   Total size:" + std::to_string(get_shared_files_size()) + " bytes");
}

void flush_plinkets(const std::string& name) {
  auto connection = internal::get_read_connection();
  const auto id = connection->query(internal::kSelectOwnedIdByName, {name});
  if (id.empty() || is_null(id[0][0])) {
    internal::say("Unknown data: " + name);
    return;
  }
  internal::say("name id  nodeid  version   tries/fails [%]   <last successful plinket connection>");
  for (const Row& row : connection->query(kSelectPlinketListing, {id[0][0]})) {
    const std::int64_t tries = as_int(row[3]);
    const std::int64_t fails = as_int(row[4]);
    internal::say(name + " : " + as_text(row[0]) + " " + as_text(row[1]) + " " + as_text(row[2]) + " " +
                  as_text(row[3]) + "/" + as_text(row[4]) + " " + percent_reached(tries, fails) + " " +
                  as_text(row[5]));
  }
}

}  // namespace quorvel
