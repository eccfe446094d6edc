// Registers a peer from its public_key file in a node's store, places a new owned item on it, and prints
// the listings.
//
//   place_item STORE_DIR PEER_KEY_FILE IP PORT ITEM_NAME
//
// STORE_DIR is the node's program directory (where quorvel-setup made quorvel.db).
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
    quorvel::insert_node(ip, port, key_text.str());
    const std::int64_t nodeid = quorvel::get_nodeid(key_text.str());

    // A new owned item with a fresh AES key and counter block, published under the node's own key.
    const quorvel::CipherHelper cipher;
    const auto own_key = quorvel::get_rsa_hex_keys().second.value_or("");
    quorvel::insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES (?, ?, ?, ?, ?)",
        {name, name + ".txt", quorvel::to_hex(cipher.aes_key()), quorvel::to_hex(cipher.raw_iv()), own_key});
    const std::int64_t dataid = quorvel::get_link_dataid_by_name(name).value();

    quorvel::insert_plinket(nodeid, dataid);
    quorvel::flush_owned_data();
    quorvel::flush_plinkets(name);
    quorvel::flush_output();
    return 0;
  } catch (const quorvel::Fatal& fatal) {
    return fatal.status();  // the message line is already written
  }
}
