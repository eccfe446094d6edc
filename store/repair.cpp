// Placements that bring an item to its wanted count on distinct peers, the failing rule, and the repair
// calls: one plinket removed with its address record, failing plinkets dropped, contacts recorded in one
// transaction.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/internal/files.hpp"
#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "setup/address.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/internal/connection.hpp"
#include "store/internal/lookups.hpp"
#include "store/internal/owned_items.hpp"
#include "store/internal/placement.hpp"
#include "store/internal/statement_text.hpp"
#include "store/internal/statements.hpp"
#include "store/locator.hpp"

namespace quorvel {
namespace {

constexpr const char* kPlaceLockFileName = "quorvel.db.place.lock";
constexpr int kMaxStoppedPlacements = 3;

// A node's columns are compared with an address record's as a placement read them into it, and a record's
// as get_address_records reads them: NULL as "" (a node's), a blob as its bytes (a blob never equals a
// text in SQLite), a number as its text.
// The item's wanted count (NULL: none wanted) and its distinct peers: the key texts of existing nodes
// named by its plinkets that have an address record of the item. A plinket whose placement stopped or was
// cut before its record holds nothing.
#define QUORVEL_HOLDING_PEERS                                                                            \
  "(SELECT COUNT(DISTINCT CAST(IFNULL(node.pubkey, '') AS TEXT)) FROM plinket JOIN node ON node.id = "   \
  "plinket.nodeid WHERE plinket.dataid = data_owned.id AND EXISTS (SELECT 1 FROM address WHERE "         \
  "address.dataid = data_owned.id AND "                                                                 \
  "CAST(address.pubkey AS TEXT) = CAST(IFNULL(node.pubkey, '') AS TEXT)))"
constexpr std::string_view kSelectItemPeers =
    "SELECT wanted_plinkets, " QUORVEL_HOLDING_PEERS " FROM data_owned WHERE id = ?";
// Peers to place the item on: not the node itself (IS NOT as in get_random_node_id), with an address and
// key text that can be placed on (usable_peer), not failing (the failing rule, kFailingMinTries bound), no
// row of their key text holding the item; those that answer (validated) first, in random order within
// each group. With each row its key text, so that a round places on one row of a key.
constexpr std::string_view kSelectPlacementPeers =
    "SELECT id, CAST(IFNULL(pubkey, '') AS TEXT) FROM node "
    "WHERE (CAST(ip AS TEXT) IS NOT ? OR CAST(port AS TEXT) IS NOT ?) "
    "AND usable_peer(ip, port, pubkey) "
    "AND NOT (IFNULL(connection_tries, 0) >= ? AND 2 * IFNULL(connection_fails, 0) >= "
    "IFNULL(connection_tries, 0)) "
    "AND NOT EXISTS (SELECT 1 FROM plinket JOIN node AS holder ON holder.id = plinket.nodeid WHERE "
    "plinket.dataid = ? AND CAST(IFNULL(holder.pubkey, '') AS TEXT) = "
    "CAST(IFNULL(node.pubkey, '') AS TEXT)) "
    "ORDER BY IFNULL(last_connection_unixtime != 0, 0) DESC, RANDOM() LIMIT ?";
constexpr std::string_view kSelectNewestPlinketOf =
    "SELECT id FROM plinket WHERE nodeid = ? AND dataid = ? ORDER BY id DESC LIMIT 1";
constexpr std::string_view kSelectItemsBelowWanted =
    "SELECT id FROM data_owned WHERE wanted_plinkets > " QUORVEL_HOLDING_PEERS " ORDER BY id";
#undef QUORVEL_HOLDING_PEERS
// The item's plinkets on existing nodes whose key text has no address record of the item: placements
// that stopped, or were cut (a kill, a full disk, a failed line) between the plinket row and the record.
constexpr std::string_view kSelectRecordlessPlinkets =
    "SELECT plinket.id FROM plinket JOIN node ON node.id = plinket.nodeid WHERE plinket.dataid = ?1 AND NOT "
    "EXISTS (SELECT 1 FROM address WHERE address.dataid = ?1 AND "
    "CAST(address.pubkey AS TEXT) = CAST(IFNULL(node.pubkey, '') AS TEXT)) "
    "ORDER BY plinket.id";
// The item's address records of a key text that none of its plinkets on existing nodes has (left by
// delete_plinkets, say): a placement on that peer would make it a second one.
constexpr std::string_view kUnheldKeyCondition =
    "dataid = ?1 AND NOT EXISTS (SELECT 1 FROM plinket JOIN node ON node.id = plinket.nodeid WHERE "
    "plinket.dataid = ?1 AND CAST(IFNULL(node.pubkey, '') AS TEXT) = CAST(address.pubkey AS TEXT))";
constexpr internal::StatementText kSelectUnheldKeyRecords =
    internal::StatementText("SELECT id FROM address WHERE ") << kUnheldKeyCondition;
constexpr internal::StatementText kDeleteUnheldKeyRecords =
    internal::StatementText("DELETE FROM address WHERE ") << kUnheldKeyCondition;
constexpr std::string_view kDeleteAddressById = "DELETE FROM address WHERE id = ?";
constexpr std::string_view kSelectPlinketRefs = "SELECT nodeid, dataid FROM plinket WHERE id = ?";
constexpr std::string_view kDeletePlinketById = "DELETE FROM plinket WHERE id = ?";
// After one of its plinkets is removed: one of the item's (?1) address records with the peer's key text
// (?2), when they outnumber the item's plinkets left on node rows with that key; first one whose ip and
// port are those of none of those nodes (an address the peer no longer has), the oldest, else the
// newest.
constexpr std::string_view kDeleteOneAddress =
    "DELETE FROM address WHERE id = (SELECT id FROM (SELECT a.id, EXISTS (SELECT 1 FROM plinket JOIN node "
    "ON node.id = plinket.nodeid WHERE plinket.dataid = ?1 AND CAST(IFNULL(node.pubkey, '') AS TEXT) = ?2 "
    "AND CAST(IFNULL(node.ip, '') AS TEXT) = CAST(a.ip AS TEXT) "
    "AND CAST(IFNULL(node.port, '') AS TEXT) = CAST(a.port AS TEXT)) AS current FROM address a WHERE "
    "a.dataid = ?1 AND CAST(a.pubkey AS TEXT) = ?2 "
    "AND (SELECT COUNT(*) FROM address WHERE dataid = ?1 AND CAST(pubkey AS TEXT) = ?2) "
    "> (SELECT COUNT(*) FROM plinket JOIN node ON node.id = plinket.nodeid WHERE plinket.dataid = ?1 AND "
    "CAST(IFNULL(node.pubkey, '') AS TEXT) = ?2)) "
    "ORDER BY current, CASE WHEN current THEN -id ELSE id END LIMIT 1)";
// The item's plinkets that are failing, whose peer is failing, or whose peer's row is gone (the failing
// rule on both records, kFailingMinTries bound twice).
constexpr std::string_view kSelectFailingPlinkets =
    "SELECT plinket.id FROM plinket LEFT JOIN node ON node.id = plinket.nodeid WHERE plinket.dataid = ? AND "
    "(node.id IS NULL "
    "OR (IFNULL(plinket.connection_tries, 0) >= ? "
    "AND 2 * IFNULL(plinket.connection_fails, 0) >= IFNULL(plinket.connection_tries, 0)) "
    "OR (IFNULL(node.connection_tries, 0) >= ? "
    "AND 2 * IFNULL(node.connection_fails, 0) >= IFNULL(node.connection_tries, 0))) "
    "ORDER BY plinket.id";
// The item's address records that name no peer holding it.
constexpr std::string_view kDeleteUnheldAddresses =
    "DELETE FROM address WHERE dataid = ? AND NOT EXISTS (SELECT 1 FROM plinket JOIN node ON node.id = "
    "plinket.nodeid WHERE plinket.dataid = address.dataid "
    "AND CAST(IFNULL(node.ip, '') AS TEXT) = CAST(address.ip AS TEXT) "
    "AND CAST(IFNULL(node.port, '') AS TEXT) = CAST(address.port AS TEXT) "
    "AND CAST(IFNULL(node.pubkey, '') AS TEXT) = CAST(address.pubkey AS TEXT))";

struct ItemPeers {
  std::int64_t wanted;
  std::int64_t peers;
};

std::optional<ItemPeers> item_peers(Connection& connection, std::int64_t dataid) {
  const auto rows = connection.query(kSelectItemPeers, {dataid}, 1);
  if (rows.empty()) return std::nullopt;
  return ItemPeers{is_null(rows[0][0]) ? 0 : as_int(rows[0][0]), as_int(rows[0][1])};
}

// Removes the plinket and the address record it made (the rule at delete_plinket), on `connection` inside
// the caller's transaction; false when there is no such plinket.
bool remove_plinket(Connection& connection, std::int64_t plinket_id) {
  const auto refs = connection.query(kSelectPlinketRefs, {plinket_id}, 1);
  if (refs.empty()) return false;
  const auto node = internal::get_node_data(connection, as_int(refs[0][0]));
  connection.run(kDeletePlinketById, {plinket_id});
  if (node) connection.run(kDeleteOneAddress, {refs[0][1], node->pubkey});
  return true;
}

// Removes the item's plinkets that have no address record (see kSelectRecordlessPlinkets), on `connection`
// inside the caller's transaction; how many it removed.
std::int64_t remove_recordless_plinkets(Connection& connection, std::int64_t dataid) {
  std::int64_t removed = 0;
  for (const Row& row : connection.query(kSelectRecordlessPlinkets, {dataid})) {
    connection.run(kDeletePlinketById, {row[0]});
    ++removed;
  }
  return removed;
}

// delete_plinket for a caller that holds the item's lock.
bool delete_plinket_locked(std::int64_t plinket_id) {
  auto connection = get_connection();
  Connection::Transaction transaction(*connection);
  if (!remove_plinket(*connection, plinket_id)) return false;
  transaction.commit();
  return true;
}

// The descriptors of the item locks open in this process, as their objects hold them. A forked child has
// copies that hold the parent's locks (a lock belongs to the open file description, which both share)
// until the last of them closes, and the objects holding them, on the parent's other threads, never end
// there: the child closes every one at once, which leaves the parent's locks as they are, and the object
// of its forking thread, if any, then holds none. Opening a descriptor and listing it are one step under
// the mutex, which a fork takes first, so no child gets one that is not listed.
std::mutex& lock_fds_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<int*>& lock_fds() {
  static std::set<int*> fds;
  return fds;
}

void before_fork() noexcept { lock_fds_mutex().lock(); }
void after_fork_in_parent() noexcept { lock_fds_mutex().unlock(); }
void after_fork_in_child() noexcept {
  for (int* fd : lock_fds()) {
    ::close(*fd);
    *fd = -1;
  }
  lock_fds().clear();
  lock_fds_mutex().unlock();
}
[[maybe_unused]] const int fork_steps =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

// Closes a descriptor of an item lock (none for -1) and takes it off the list.
void close_lock_fd(int& fd) noexcept {
  const std::lock_guard guard(lock_fds_mutex());
  lock_fds().erase(&fd);
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

internal::ItemPlacementLock::ItemPlacementLock(std::int64_t dataid) {
  internal::require_store();
  const std::filesystem::path path = create_path(kPlaceLockFileName);
  {
    const std::lock_guard guard(lock_fds_mutex());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, internal::kOwnerOnlyMode);
    if (fd_ >= 0) lock_fds().insert(&fd_);
  }
  if (fd_ < 0)
    internal::fail(status::kFileWrite,
                   "Cannot open lock file " + path.string() + ": " + std::strerror(errno));
  internal::make_owner_only(fd_);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // Every id has its own byte (negative ids share bytes with others, which only makes them wait).
  lock.l_start = static_cast<off_t>(static_cast<std::uint64_t>(dataid) %
                                    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()));
  lock.l_len = 1;
  while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    close_lock_fd(fd_);
    internal::fail(status::kFileWrite, "Cannot lock " + path.string() + ": " + std::strerror(saved));
  }
}

// Closing it releases its lock (in a forked child, where it was closed at the fork, nothing).
internal::ItemPlacementLock::~ItemPlacementLock() { close_lock_fd(fd_); }

std::int64_t place_item(std::int64_t dataid) {
  const internal::ItemPlacementLock lock(dataid);
  auto connection = internal::get_read_connection();
  // A placement cut before its address record (in a process killed then, or by a failure) left a plinket
  // that holds nothing; it goes, so that its peer can be drawn again and placed on whole. So do records of
  // a peer that holds nothing, which a new placement on it would double.
  if (!connection->query(kSelectRecordlessPlinkets, {dataid}, 1).empty() ||
      !connection->query(kSelectUnheldKeyRecords, {dataid}, 1).empty()) {
    connection = ConnectionHandle();
    auto writer = get_connection();
    Connection::Transaction transaction(*writer);
    writer->run(kDeleteUnheldKeyRecords, {dataid});
    remove_recordless_plinkets(*writer, dataid);
    transaction.commit();
  }
  std::optional<LocalAddress> self;
  std::set<std::int64_t> passed_over;  // peers whose placement stopped
  std::int64_t placed = 0;
  int stopped = 0;
  for (;;) {
    if (!connection) connection = internal::get_read_connection();
    const auto status = item_peers(*connection, dataid);
    if (!status || status->peers >= status->wanted) break;
    const std::int64_t needed = status->wanted - status->peers;
    if (!self) self = get_local_address();
    std::vector<std::int64_t> peers;
    std::set<std::string> keys;  // of the peers drawn in this round
    const auto limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(needed) + passed_over.size(),
                                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    for (const Row& row :
         connection->query(kSelectPlacementPeers, {self->ip, self->port, kFailingMinTries, dataid, limit})) {
      if (!passed_over.contains(as_int(row[0])) && keys.insert(as_text(row[1])).second) {
        peers.push_back(as_int(row[0]));
      }
    }
    // insert_plinket opens its own connection; none of ours stays open across it.
    connection = ConnectionHandle();
    if (peers.empty()) break;
    if (peers.size() > static_cast<std::uint64_t>(needed)) peers.resize(static_cast<std::size_t>(needed));
    for (const std::int64_t peer : peers) {
      const internal::Placement result = internal::place_plinket(peer, dataid);
      if (result == internal::Placement::kPlaced) {
        ++placed;
        continue;
      }
      // The stopped placement's plinket row holds nothing: it must not count as the peer holding the item.
      if (const auto leftover = int_or_nothing(query_one(kSelectNewestPlinketOf, {peer, dataid}))) {
        delete_plinket_locked(*leftover);
      }
      passed_over.insert(peer);
      // A stop that is the peer's own says nothing of the others; one that is not would stop them all.
      if (result == internal::Placement::kOtherStop && ++stopped == kMaxStoppedPlacements) {
        internal::say("#Error place_item() gave up on dataid " + std::to_string(dataid) + " after " +
                      std::to_string(stopped) + " stopped placements");
        return placed;
      }
    }
  }
  return placed;
}

std::vector<std::int64_t> get_items_below_wanted() {
  std::vector<std::int64_t> ids;
  for (const Row& row : query_all(kSelectItemsBelowWanted)) ids.push_back(as_int(row[0]));
  return ids;
}

bool delete_plinket(std::int64_t plinket_id) {
  // A plinket's item never changes and its id is never reused: the item read here is the one to lock, and
  // a plinket absent here stays absent. Under the item's lock no placement is between its plinket row and
  // its address record, so the record that goes with the plinket is there to be matched.
  const auto refs = query_all(kSelectPlinketRefs, {plinket_id});
  if (refs.empty()) return false;
  const internal::ItemPlacementLock lock(as_int(refs[0][1]));
  return delete_plinket_locked(plinket_id);
}

std::int64_t drop_failing_plinkets(std::int64_t dataid) {
  const internal::ItemPlacementLock lock(dataid);
  // The records are checked before the transaction, on a read connection of their own; records are never
  // changed, only added and removed, so one found not to verify is removed by its id.
  const std::vector<std::int64_t> unverified = internal::unverified_address_records(dataid);
  auto connection = get_connection();
  Connection::Transaction transaction(*connection);
  for (const std::int64_t id : unverified) connection->run(kDeleteAddressById, {id});
  std::int64_t dropped = 0;
  for (const Row& row :
       connection->query(kSelectFailingPlinkets, {dataid, kFailingMinTries, kFailingMinTries})) {
    dropped += remove_plinket(*connection, as_int(row[0])) ? 1 : 0;
  }
  connection->run(kDeleteUnheldAddresses, {dataid});
  dropped += remove_recordless_plinkets(*connection, dataid);
  transaction.commit();
  return dropped;
}

void record_contacts(const std::vector<Contact>& contacts) {
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    const Contact::Kind kind = contacts[i].kind;
    if (kind != Contact::Kind::kNode && kind != Contact::Kind::kPlinket) {
      throw std::invalid_argument("record_contacts: contact " + std::to_string(i) + " has kind " +
                                  std::to_string(static_cast<int>(kind)) + ", neither kNode nor kPlinket");
    }
  }
  if (contacts.empty()) return;
  auto connection = get_connection();
  Connection::Transaction transaction(*connection);
  for (const Contact& contact : contacts) {
    connection->run(internal::contact_statement(contact.kind, contact.success), {contact.id});
  }
  transaction.commit();
}

}  // namespace quorvel
