// The record operations on the store: peer nodes, owned and shared data items, plinkets and their
// placement with address records, data folders and storage totals, listings, and the identity keypair
// with its rows. Each operation opens its own connection, commits its writes and closes it before it
// returns.
//
// Common to all: a missing store writes "The database does not exist. Try using generate_database" and
// throws Fatal(-2); a statement the store refuses writes the store's error text and throws Fatal(-4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../common/bytes.hpp"
#include "../common/secret.hpp"
#include "../crypto/rsa_helper.hpp"

namespace quorvel {

// ---- Identity keypair ------------------------------------------------------------------------------

// The store's identity keypair (first row of `rsa`). No row: nothing with `noerror`; otherwise writes
// "#Error: RSA Keypair not found in database!" and throws Fatal(-7). A keypair that does not hold together
// writes one line and throws Fatal(kBadStoredKey): a key text that does not decode (a NULL private key in
// the row among them: the identity is there but cannot be used), a private key whose numbers are not
// consistent (internal::sound_key: at least 512 bits, exponent 65537, n = pq, d and the CRT values right,
// a round trip through its private path), or a public key that is not the private key's own.
std::optional<RsaKeypair> get_rsa_keypair(bool noerror = false);

// (private key text, public key text) of the first `rsa` row, or a pair of nothings when there is none.
// With more than one row, first writes "Warning! You have multiple RSA keypairs in your datbase!
// Returning first one...".
// The private key text comes in a holder that wipes it.
std::pair<std::optional<SecretText>, std::optional<std::string>> get_rsa_hex_keys();

// Writes "Pubkey= <public key text>" and inserts one `rsa` row with both key texts. Store files that grant
// access to group or others are made owner-only first (one line says so); one of another user writes one
// line and throws Fatal(-3) before anything is written.
void set_rsa(const PrivateKey& prv, const PublicKey& pub);

// ---- Peer nodes ------------------------------------------------------------------------------------

// True when some node row has exactly this key text (ip and port play no part).
bool node_exists(const std::string& rsa_pub_key);

// Inserts a node unless its key text is known; for a new node, once its row is committed, writes "Got new
// node, insert it: INSERT new node:  <ip> <port> <last 20 characters of the key text>" (no line is written
// while the store's write lock is held). A known key changes nothing.
// The text is compared as given: pass the key's own text (PublicKey::key_text(), as quorvel-setup
// --test_add_node stores it) so that every spelling of one key is one node.
// The ip must be an IPv4 or IPv6 address or an RFC 1123 host name whose last label is no number (not
// "0x7f000001") and the port decimal text in 0-65535 without a leading zero (neither holds '_', so the
// address string ip_port_key_end that placements sign reads one way), and the
// key text at most 64 KiB (no key's is longer); otherwise writes "Not a usable peer: <why>" and throws
// Fatal(kBadKeyFile), before the store is opened.
void insert_node(const std::string& ip, const std::string& port, const std::string& rsa_pub_key);

// The id of the first node with this key text, or 0 when there is none.
std::int64_t get_nodeid(const std::string& rsa_pub_key);

struct NodeData {
  std::string ip;
  std::string port;
  std::string pubkey;
};
// The node's (ip, port, pubkey) as text, or nothing when there is no such node.
std::optional<NodeData> get_node_data(std::int64_t nodeid);

// A node chosen uniformly at random, never the node itself (same ip and port as config.json, read at
// every call) nor a row that cannot be placed on (an ip, port or key text that insert_node refuses), with
// `only_validated_nodes` only one contacted successfully before. Nothing when none qualifies. config.json
// missing or unusable: as get_local_address.
std::optional<std::int64_t> get_random_node_id(bool only_validated_nodes = true);

// Records one contact: tries + 1, and on failure fails + 1; on success the time stamp becomes the store's
// DateTime('now'). Counted in SQL, so concurrent processes lose no count. An unknown id changes nothing.
void update_node_quality(std::int64_t nodeid, bool success);

// ---- Owned and shared data items -------------------------------------------------------------------

struct LinkData {
  std::string name;
  std::string originalfilename;
};
struct LinkKeyData {
  std::string name;
  std::string originalfilename;
  std::string key;  // hex text of the AES key ("" when NULL)
  std::string iv;   // hex text of the initial counter block ("" when NULL)
};

// The shared item with this name and publisher key, else the owned one; nothing when neither exists.
std::optional<LinkData> get_link_data_by_name_and_rsapub(const std::string& name, const std::string& rsa_pub);
// The owned item with this name, or nothing.
std::optional<LinkKeyData> get_link_data_by_name(const std::string& name);
// The id of the owned item with this name, or nothing.
std::optional<std::int64_t> get_link_dataid_by_name(const std::string& name);
// The owned item with this id, or nothing.
std::optional<LinkData> get_link_data_by_dataid(std::int64_t dataid);
// A random owned item whose key is set and not empty text, or nothing.
std::optional<std::int64_t> get_random_local_data_id();
// The item's wanted number of plinkets; nothing for no item or a NULL value.
std::optional<std::int64_t> get_wanted_plinkets(std::int64_t dataid);
// The original file name of the owned item with this name and publisher key, or nothing.
std::optional<std::string> get_originalfilename_from_data(const std::string& name,
                                                          const std::string& rsa_pub_key);
// Deletes the owned item(s) with this name; true when one existed. Plinkets and addresses stay. Store
// files are checked first as set_rsa checks them: what is rewritten holds other items' keys.
bool delete_owned_data(const std::string& owned_data_name);
// Inserts a shared item; a second one with the same name and key is refused (Fatal(-4)).
void insert_data_shared(const std::string& name, const std::string& originalfilename,
                        const std::string& pubkey);
// When the owned item's stored time is less than `epoch_time`: stores the list and time, then writes
// "Update address list for name: <name>". When it is equal or newer: writes "Abort insert, data is stale
// (too old)". No owned item with this name and key: changes and writes nothing. Each line is written once
// the store's write lock is released. Store files are checked first as set_rsa checks them: the rewritten
// row holds the item's key.
void try_update_address_list(const std::string& name, const std::string& pub, const std::string& address_list,
                             std::int64_t epoch_time);

// ---- Plinkets --------------------------------------------------------------------------------------

struct PlinketData {
  std::int64_t nodeid;
  std::int64_t dataid;
};

// One plinket whose peer holds an older version than the owned item's current one.
struct StalePlinket {
  std::int64_t plinket_id;
  std::int64_t node_id;
  std::int64_t data_id;
  std::int64_t plinket_version;
  std::int64_t current_version;
  bool operator==(const StalePlinket&) const = default;
};

// Number of plinkets of the item (0 when none).
std::int64_t get_number_of_plinkets(std::int64_t dataid);
// Ids of the item's plinkets in store order (empty when none).
std::vector<std::int64_t> get_all_plinkets(std::int64_t dataid);
// (nodeid, dataid) of the plinket, or nothing.
std::optional<PlinketData> get_plinket_data(std::int64_t plinketid);
// The first plinket of this node and item, or nothing.
std::optional<std::int64_t> get_plinket_id(std::int64_t nodeid, std::int64_t dataid);
// A random plinket, or nothing when there is none.
std::optional<std::int64_t> get_random_plinket_id();
// The plinket's node id, or nothing when there is no such plinket.
std::optional<std::int64_t> get_plinkets_node_id(std::int64_t plinketid);
// The plinket's node id, or 0 when there is no such plinket.
std::int64_t get_node_from_plinket(std::int64_t plinketid);
// Records one contact with the plinket's peer, counted in SQL as update_node_quality does.
void update_plinket_quality(std::int64_t plinket_id, bool success);
// Deletes the plinkets of the owned item with this name, writing "Delete plinkets pointing on owned data
// id <id>"; true. False, writing nothing, when no owned item has the name. Address records stay.
bool delete_plinkets(const std::string& owned_data_name);
// Up to 9 random draws among owned items; the first whose wanted_plinkets (NULL: none wanted) exceeds its
// plinket count is returned; 0 when no draw found one.
std::int64_t get_dataid_needing_plinket();
// For up to 10 owned items in random order, their plinkets older than the item's version.
std::vector<StalePlinket> get_stale_data_plinkets();

// ---- Placement and address records -----------------------------------------------------------------

// Places the owned item on the node: inserts the plinket row (kept whatever follows), and having signed the
// node's address with the identity key and encrypted the address document under the item's key, stores the
// address record, writing "address string: <document>" and "Store the address"; true when the address record
// was stored, its digest verifying with the node's public key. The row and the record are two commits, both
// on the disk when it returns (the row's commit, made when the signature and the document are ready, is
// synced with the record's; a placement that stops commits the row alone, synced). It takes the item's turn
// as place_item does (not on a thread inside a place_item of that item, nor in a line sink it calls). A
// plinket without its address record holds nothing (see "A peer holds" below). A placement that cannot
// complete (also: an identity keypair that does not hold together, as get_rsa_keypair checks it; a node row
// whose ip, port or key text insert_node would refuse, "#Error insert_plinket() nodeid N is not usable:
// <why>", found before anything is signed) writes one line beginning with "#" (three lines for a missing
// node), stops and returns false; it never ends the program (a store failure throws Fatal).
bool insert_plinket(std::int64_t nodeid, std::int64_t dataid);

// Inserts one address record (the digest as a blob, the ciphertext as text).
void add_address(std::int64_t dataid, const std::string& ip, const std::string& port,
                 const std::string& rsa_pub_key, const Bytes& digest, const std::string& encrypted_address);

// The item's encrypted_address values in store order (empty when none).
std::vector<std::string> get_encrypted_addresses(std::int64_t dataid);

// The address document {"ip": "IP", "port": "PORT", "rsa_pub": "KEY"}, JSON-escaped with every character
// beyond ASCII as a \u escape. Nothing when a value is not valid UTF-8.
std::optional<std::string> make_address_document(const std::string& ip, const std::string& port,
                                                 const std::string& rsa_pub);

// ---- Data folders and storage totals ---------------------------------------------------------------

// "local" for the node's own public key; otherwise the publisher's folder number as decimal text,
// assigned on first use and kept; "error" when it cannot be read back or the store holds anything but a
// positive number (or its plain decimal text) for it. Never any other text.
std::string get_folder(const std::string& pub_key);
// Bytes in regular files under ./data/ whose path does not begin with "./data/local" (0 without it), at
// any depth and path length; links are not followed, and files that vanish during the count are left
// out. A directory there that cannot be read (no permission, an I/O error, out of descriptors) writes
// "Cannot read the data directory at <path>: <reason>" and throws Fatal(-12): never a partial sum.
std::uint64_t get_shared_files_size();
// Bytes in regular files under ./data/ whose path begins with "./data/local" (0 without it), counted as
// get_shared_files_size counts; it reads only the entries of ./data/ whose names begin with "local".
std::uint64_t get_owned_files_size();
// Size of data/local/<name>.aes of the owned item; 0 when the store has no such item (the file system is
// not touched then). Nothing when the file is missing or unreadable, or the name holds NUL or a ".."
// component (its file would lie outside data/local/); "sub/part" names a file below data/local/.
std::optional<std::uint64_t> get_owned_file_size(std::int64_t dataid);

// ---- Listings (written to standard output) ---------------------------------------------------------
// flush_owned_data and flush_plinkets hold their lines until they have read the store (common/output.hpp);
// lines held in a temporary file that cannot be read back whole end the call with one line saying so and
// Fatal(kOutputFailed), after every line that could be written.

// "Owned data: N", a header, then "[name] originalfilename actual/wanted" per owned item.
void flush_owned_data();
// "Number of shared data: N   Total size:S bytes"; ./data/ unreadable: as get_shared_files_size.
void flush_shared_data();
// The header and one line per plinket of the owned item; "Unknown data: <name>" when it is not owned.
void flush_plinkets(const std::string& name);

// ---- Whole owned items and their address records -------------------------------------------------
//
// These and the calls of the next section need the node's identity where they say so: without an `rsa`
// row they write "#Error: RSA Keypair not found in database!" and throw Fatal(-7), as get_rsa_keypair;
// a stored key text that does not decode writes a line and throws Fatal(-8).

// Creates an owned item whole: claims `name` in `data_owned` (unique) with a fresh AES key and counter
// block (CipherHelper), the identity's public key text and `wanted_plinkets`, then writes `content` to
// data/local/NAME.aes (the folder is made when missing) in the library's content format: AES-256-GCM
// under a key of its own derived from the item's key (HKDF-SHA-256), a fresh random nonce per file, a
// 16-byte versioned header and a 16-byte tag (32 bytes more than the content; docs/limits.md). A peer
// that knows an address record of the item learns nothing of the content; a changed byte is refused.
// The file is staged beside its place (".NAME.aes.tmp" and 16 hex digits, synced) under the store's
// write lock and committed with the row, then renamed into place; a kill at any point leaves either no
// item or a committed item whose staged file the next call (or setup) moves into place, and a staged
// file of a claim that never committed is removed by it. Returns the new item's id. The row is claimed
// before the file is written, so a process that loses a race for the name never touches the winner's
// file. No line is written while the write lock is held.
// Nothing, with one line beginning with "#" and nothing changed, for: a name that is empty, holds '/' or
// NUL or is "..", a name or original file name that holds a control character (a line end, a tab: names
// are one line of text), a name longer than 230 bytes (NAME_MAX, 255, less 25: the file's staged name
// ".NAME.aes.tmp" and 16 hex digits must be a file name; the line names the limit), a negative
// `wanted_plinkets`, content over 2^36 - 32 bytes (what one AES-GCM key and nonce may seal), a name
// already taken, a file that cannot be written (no row is kept). Needs the
// identity (Fatal(-7)/(-8) above).
// Before the key goes in, store files as set_rsa checks them (one line, or one line and Fatal(-3)).
std::optional<std::int64_t> create_owned_item(const std::string& name, const std::string& original_file_name,
                                              const Bytes& content, std::int64_t wanted_plinkets = 10);

// The content of owned item `dataid` as create_owned_item wrote it: data/local/NAME.aes decrypted and
// its tag checked under the item's key. Nothing, with one line beginning with "#Error read_owned_item()",
// for an unknown id, a stored name that names no file, a file that cannot be read (a missing one among
// them), one that is (through a link) a file of the store, which is never opened here, and a file that
// fails its check (too short, not in the content format or of another version,
// or its tag does not verify: a changed byte, another item's key, or no usable key in the row); no
// unverified byte is ever returned. Needs no identity; writes nothing to the store.
std::optional<Bytes> read_owned_item(std::int64_t dataid);

// Ids of every owned item, in id order (empty when none).
std::vector<std::int64_t> get_owned_item_ids();

// Number of peer node rows (0 when none).
std::int64_t count_nodes();

// One address record of an owned item, as stored: the peer's ip, port and key text, the address digest
// (a NULL digest is empty; text is taken as its bytes) and the hex text of the encrypted address document.
struct AddressRecord {
  std::int64_t id;
  std::string ip;
  std::string port;
  std::string pubkey;
  Bytes digest;
  std::string encrypted_address;
};

// The item's address records in id order (empty when none, also for an unknown item).
std::vector<AddressRecord> get_address_records(std::int64_t dataid);

// True when `record` holds together for owned item `dataid`: its peer (a node row with its key text)
// holds a plinket of the item, its ip and port are a usable peer address (as insert_node requires) and its
// key text no longer than a key's, its encrypted_address decrypts under the item's key and counter block
// to exactly make_address_document(ip, port, pubkey) of the record, and its digest verifies against the
// identity's public key over _make_address_string(ip, port, pubkey).
// False for anything else: no such item, a peer that holds no plinket of it, key material or ciphertext
// that is not valid hex, another document, a digest that does not verify. Needs the identity's public key
// (Fatal(-7)/(-8) above).
// The digest (a format peers rely on) signs the peer's address and key text but names no item: the digest
// of a record of another item on the same peer is the same, and a holder of this item's key can build a
// record around it that decrypts and verifies. Only the plinket requirement ties a record to this item;
// the record proves that this node vouched for the peer's address, not for which items it holds.
bool verify_address_record(std::int64_t dataid, const AddressRecord& record);

// ---- Placements that reach their count, and repair -------------------------------------------------
//
// A peer is a `node` row other than the node itself (the same ip and port as config.json, as for
// get_random_node_id; config.json missing or unusable: as get_local_address), told apart by its key
// text: node rows with the same key text (a NULL key is the text "", a blob the text of its bytes, as a
// placement reads every column of the row) are one peer. A peer holds an item
// when one of the item's plinkets names one of its rows and the item has an address record of the peer's
// key text (a plinket whose placement stopped, or was cut by a kill, a full disk or a failing line sink
// between its row and its record, holds nothing); an item's distinct peers are the peers whose existing
// rows hold it, each counted once however many plinkets and rows name it. drop_failing_plinkets checks
// the records themselves. get_number_of_plinkets and get_dataid_needing_plinket count plinket rows.
//
// Failing, the one rule for a plinket's and a peer's contact record (connection_tries, connection_fails):
// at least kFailingMinTries contacts recorded and at least half of them failed (2 * fails >= tries). The
// store keeps only these totals and the time of the last success, not the order of contacts, so the rule
// judges the whole record: a peer with a long record of answers counts as failing only once its failures
// make up half of it. A peer answers when it is validated (a success recorded) and not failing.
inline constexpr std::int64_t kFailingMinTries = 3;

// Places the owned item with insert_plinket, one peer at a time, until its distinct peers reach its
// wanted_plinkets (NULL: none wanted) or no peer is left to draw; returns how many placements it stored (0
// for an unknown item or one that wants no more). It draws only peers that do not hold the item, are not
// failing and can be placed on (never a row whose ip, port or key text insert_node would refuse): those
// that answer first, then the rest (never contacted, or too few contacts to judge), in random order within
// each (each round of draws is one pass over the node table, in SQL), and one row of a peer's key, never a
// second row of a key that holds the item. A placement that insert_plinket stops (its "#" line) has its
// plinket row removed again and that row is passed over; so, first, are the item's plinkets on existing
// nodes that have no address record of their peer's key (placements cut before their record), and its
// address records of a key that no plinket of it names (which a placement on that peer would double). A
// stop that is the peer's own (its node row gone, its key text not valid UTF-8) does not end the call,
// however many there are: the other peers are drawn. After 3 stops not tied to a peer (a missing or
// unusable identity, the item gone or its key damaged: each stops every placement) the call gives up with
// one more "#" line. place_item calls for one item run one at a time, across threads and processes (a lock
// on byte `dataid` of quorvel.db.place.lock beside the store, created owner-only when missing and made
// owner-only when found open to others), and so do insert_plinket, delete_plinket and drop_failing_plinkets
// for the item, so concurrent callers never place the item twice on one peer nor past its wanted count. A
// lock file that cannot be opened writes a line and throws Fatal(-9).
std::int64_t place_item(std::int64_t dataid);

// Ids of the owned items whose distinct peers are fewer than their wanted_plinkets, in id order (empty
// when none; an item whose wanted_plinkets is NULL wants none).
std::vector<std::int64_t> get_items_below_wanted();

// Removes one plinket and the address record it made, in one transaction. Records name a peer by the key
// text, ip and port it had when placed on; the records of one item and key are alike but for the address,
// and are matched to the item's plinkets on node rows with that key as a whole: one record goes when they
// outnumber the plinkets left (a stopped placement's plinket made none), and it is one whose ip and port
// are those of none of those nodes (an address the peer no longer has, oldest first), else the newest.
// True when the plinket existed; false, changing nothing, when not. When the peer's node row is gone, its
// record cannot be matched and only the plinket is removed (drop_failing_plinkets removes such records).
// Waits for the item's placements (the lock of place_item), so that a placement's record is never left
// behind. Writes nothing (a lock file that cannot be opened: a line and Fatal(-9)).
bool delete_plinket(std::int64_t plinket_id);

// Removes, in one transaction, the item's plinkets that are failing, whose peer is failing or whose peer's
// node row is gone, each with its address record as delete_plinket; the item's address records that do
// not verify (verify_address_record: it needs the identity's public key when the item has records); then
// the item's address records that name no peer still holding it, and the plinkets left without a record
// of their peer's key. Returns how many plinkets it removed (0 when none). Waits for the item's placements
// as delete_plinket does. Writes nothing but the lines of a failure.
std::int64_t drop_failing_plinkets(std::int64_t dataid);

// One contact result with a peer node or with a plinket's peer.
struct Contact {
  enum class Kind { kNode, kPlinket };
  Kind kind;
  std::int64_t id;  // node id or plinket id
  bool success;
};

// Records every contact in one transaction, each counted exactly as update_node_quality and
// update_plinket_quality count it; an unknown id changes nothing. All or none are committed (a store
// failure throws Fatal(-4) with none recorded). An empty list does nothing and opens no store. A contact
// whose kind is neither kNode nor kPlinket (a value cast from outside the enumeration) throws
// std::invalid_argument before the store is opened, and nothing is recorded.
void record_contacts(const std::vector<Contact>& contacts);

}  // namespace quorvel
