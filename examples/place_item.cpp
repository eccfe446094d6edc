// The client side of a node: registers a peer from its public_key file, creates a new owned item with its
// encrypted file data/local/ITEM_NAME.aes, places the item on the node's peers up to its wanted count (here
// the one peer), reads back and verifies the item's address records, and prints the listings.
//
//   place_item STORE_DIR PEER_KEY_FILE IP PORT ITEM_NAME
//
// STORE_DIR is the node's program directory (where quorvel-setup made quorvel.db); run it from the node's
// working directory, where data/ is.
#include <fstream>
#include <iostream>
#include <quorvel/quorvel.hpp>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cout << "usage: place_item STORE_DIR PEER_KEY_FILE IP PORT ITEM_NAME\n";
    return 2;
  }
  const std::string ip = argv[3], port = argv[4], name = argv[5];
  quorvel::set_program_directory(argv[1]);
  try {
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream key_text;
    key_text << file.rdbuf();
    if (!file) {
      std::cout << "Cannot read " << argv[2] << "\n";
      return 1;
    }
    // The peer is registered under its key's own text (what quorvel-setup --test_add_node stores), so
    // a file with a line end or in upper-case hex names the same node.
    std::string text = key_text.str();
    if (text.ends_with("\r\n")) {
      text.resize(text.size() - 2);
    } else if (text.ends_with("\n")) {
      text.pop_back();
    }
    const auto peer_key = quorvel::PublicKey::from_key_text(text);
    if (!peer_key) {
      std::cout << "Not the key text of an RSA public key: " << argv[2] << "\n";
      return 1;
    }
    quorvel::insert_node(ip, port, peer_key->key_text());

    // A new owned item: a fresh AES key and counter block, published under the node's own key, its content
    // (here one line of text stands for a file) encrypted into data/local/ITEM_NAME.aes. Nothing when the
    // name is taken or names no file; a "#" line says why.
    const quorvel::Bytes content = quorvel::to_bytes("The content of " + name + "\n");
    const auto dataid = quorvel::create_owned_item(name, name + ".txt", content);
    if (!dataid) return 1;
    // The file holds the content under a key of its own, 32 bytes longer; read back, it is checked whole.
    if (quorvel::read_owned_item(*dataid) != content) return 1;

    // Placed on distinct peers up to its wanted count (10), as many as the node knows; each placement
    // writes its address document and "Store the address".
    if (quorvel::place_item(*dataid) == 0) {
      std::cout << "No peer took the item; no address record was stored\n";
      return 1;
    }

    // Each address record: the document decrypts under the item's key to the record's own address, and
    // the digest verifies against the node's own public key.
    for (const quorvel::AddressRecord& record : quorvel::get_address_records(*dataid)) {
      const bool verified = quorvel::verify_address_record(*dataid, record);
      std::cout << "address record: "
                << quorvel::make_address_document(record.ip, record.port, record.pubkey).value_or("?")
                << (verified ? " (signature verified)" : " (does not verify)") << "\n";
      if (!verified) return 1;
    }

    quorvel::flush_owned_data();
    quorvel::flush_plinkets(name);
    std::cout << "Own files: " << quorvel::get_owned_files_size() << " bytes\n";
    return 0;
  } catch (const quorvel::Fatal& fatal) {
    return fatal.status();  // the message line is already written
  }
}
