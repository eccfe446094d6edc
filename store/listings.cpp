// Listings of owned items, kept items and one item's plinkets, written to standard output.
#include <charconv>
#include <string>

#include "common/internal/output.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/session.hpp"
#include "store/internal/statements.hpp"

namespace quorvel {
namespace {

// One pass over the owned items with their plinket counts, in the items' store order, each row led by
// the number of owned items. One statement reads one state of the store, so that number is the number
// of rows it lists, whatever another connection commits meanwhile; SQLite counts once, at the first row.
constexpr std::string_view kSelectOwnedListing =
    "SELECT (SELECT COUNT(*) FROM data_owned), name, originalfilename, "
    "(SELECT COUNT(*) FROM plinket WHERE plinket.dataid = data_owned.id), wanted_plinkets "
    "FROM data_owned";
constexpr std::string_view kOwnedHeader =
    "<Name>      <Original file/folder name>  <actual plinkets / wanted plinkets>  ";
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

// Appends a value's text form (as_text's) to `line`, without a text of its own for a number or a text.
void append_text(std::string& line, const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    char digits[24];
    line.append(digits, std::to_chars(digits, digits + sizeof digits, *number).ptr);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    line.append(*text);
  } else {
    line.append(as_text(value));
  }
}

}  // namespace

// The listings step their statement and write each line as its row comes, holding neither the rows nor
// their lines (BatchedLines writes them out in blocks).
void flush_owned_data() {
  auto connection = internal::get_read_connection();
  const internal::BatchedLines batch;
  bool first = true;
  std::string line;
  internal::ConnectionAccess::for_each_row(*connection, kSelectOwnedListing, {}, [&](const Row& row) {
    if (first) {
      internal::say("Owned data: " + as_text(row[0]));
      internal::say(kOwnedHeader);
      first = false;
    }
    line.assign("[");
    append_text(line, row[1]);
    line.append("] ");
    append_text(line, row[2]);
    line.push_back(' ');
    append_text(line, row[3]);
    line.push_back('/');
    append_text(line, row[4]);
    internal::say(line);
  });
  if (first) {
    internal::say("Owned data: 0");
    internal::say(kOwnedHeader);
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
  const internal::BatchedLines batch;
  internal::say("name id  nodeid  version   tries/fails [%]   <last successful plinket connection>");
  std::string line;
  internal::ConnectionAccess::for_each_row(
      *connection, kSelectPlinketListing, {id[0][0]}, [&](const Row& row) {
        const std::int64_t tries = as_int(row[3]);
        const std::int64_t fails = as_int(row[4]);
        line.assign(name).append(" :");
        for (std::size_t column = 0; column < 3; ++column) {
          line.push_back(' ');
          append_text(line, row[column]);
        }
        line.push_back(' ');
        append_text(line, row[3]);
        line.push_back('/');
        append_text(line, row[4]);
        line.append(" ").append(percent_reached(tries, fails)).append(" ");
        append_text(line, row[5]);
        internal::say(line);
      });
}

}  // namespace quorvel
