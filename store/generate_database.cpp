#include "store/generate_database.hpp"

#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/schema.hpp"
#include "store/internal/start_switches.hpp"
#include "store/internal/statements.hpp"
#include "store/locator.hpp"

namespace quorvel {
namespace {

// Key text of a 2048-bit RSA public key (exponent 65537) that the sample records carry.
constexpr std::string_view kSampleKey =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100e107c8ba8174beb22480d97a6487f255b3"
    "f8ae7768fb4387b30ab2df567a0624be8b6ba92c5296191909b2cbd4d932cca8881e55129a3d3a40c6541feac32aef527ed9"
    "4663f8efafc6c7353bebdaca363e6ac9457a56a481cea338df33caae68d333a6fa28534e1a74ffc8afdf6c4d6cf49fccd26f"
    "f6c8b5a78b2c95bc71ec273504ddc2408b8cb392a10b3974df021ae2980b376f363484b0ec86ee1f693b596f9ec0ecc97b50"
    "9aa49c1dfdae075bc64e54798e67cdc64b4c34bc2a757fbcb81fa118f686bd4ed7464064f1d95528b0b3b05c0597f2972861"
    "ddeb2109122a964074bffff474fe0f05601eb424be96fed6ba40d4c492b604f416bacc5caeb9b10203010001";

struct Placement {
  std::int64_t nodeid;
  std::int64_t dataid;
};
constexpr Placement kSamplePlacements[] = {{1, 2}, {3, 2}, {3, 3}, {3, 4}, {4, 1}, {4, 2}, {4, 3}};

constexpr std::string_view kInsertSampleItem =
    "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES (?, ?, ?, ?, ?)";

}  // namespace

void create_software_database() {
  const internal::StoreLock lock;
  if (internal::store_file_present()) internal::fail(status::kDatabaseExists, "The database already exists.");
  internal::say("Creating database:");

  // The store is built whole in a temporary file, in one transaction, and synced once as it is linked into
  // place, so a crash never leaves a half-made store and a racing creator cannot be overwritten.
  internal::NewStore store;
  {
    auto connection = store.open();
    internal::say("Creating tables:");
    Connection::Transaction transaction(*connection);
    for (std::string_view statement : internal::kCreateTables) connection->run(statement);
    for (std::string_view statement : internal::kCreateIndexes) connection->run(statement);
    transaction.commit();
    internal::NewStore::use_write_ahead_log(*connection);
  }
  if (!store.place()) internal::fail(status::kDatabaseExists, "The database already exists.");
  internal::say("Database created.");
}

namespace {

// Creates the store unless it is there; under the setup lock, so a store that another process creates
// meanwhile is found, not created twice.
void create_store_if_missing() {
  if (database_exists()) return;
  const internal::StoreLock lock;
  if (!database_exists()) create_software_database();
}

}  // namespace

void internal::handle_generate_switch(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "--generate") create_store_if_missing();
}

bool internal::handle_testrun_switch(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--testrun") return false;
  internal::say("[generate_database] Testrun");
  test();
  return true;
}

void test() {
  create_store_if_missing();
  internal::say("Insert some fake data in the database:");
  {
    auto connection = get_connection();
    Connection::Transaction transaction(*connection);
    const std::string key(kSampleKey);
    connection->run(internal::kInsertNode, {std::string("127.0.0.1"), std::string("17001"), key});
    connection->run(internal::kInsertNode, {std::string("127.0.0.1"), std::string("17002"), key});
    connection->run(kInsertSampleItem, {std::string("name"), std::string("file.txt"), std::string("kwf"),
                                        std::string("471"), key});
    transaction.commit();
  }
  for (const Placement& placement : kSamplePlacements) insert_plinket(placement.nodeid, placement.dataid);
  internal::say("dataid 1 has nof plinkets: " + std::to_string(get_number_of_plinkets(1)));
  internal::say("dataid 2 has nof plinkets: " + std::to_string(get_number_of_plinkets(2)));
}

}  // namespace quorvel
