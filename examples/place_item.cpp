// The client side of a node: registers a peer from its public_key file, creates a new owned item with its
// encrypted file data/local/ITEM_NAME.aes, places the item on the peer, reads back and verifies the item's
// address records, and prints the listings.
//
//   place_item STORE_DIR PEER_KEY_FILE IP PORT ITEM_NAME
//
// STORE_DIR is the node's program directory (where quorvel-setup made quorvel.db); run it from the node's
// working directory, where data/ is.
#include <filesystem>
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
    const std::int64_t nodeid = quorvel::get_nodeid(peer_key->key_text());

    // A new owned item with a fresh AES key and counter block, published under the node's own key.
    const quorvel::CipherHelper cipher;
    const auto own_key = quorvel::get_rsa_hex_keys().second.value_or("");
    quorvel::insert(
        "INSERT INTO data_owned (name, originalfilename, key, iv, pubkey) VALUES (?, ?, ?, ?, ?)",
        {name, name + ".txt", quorvel::to_hex(cipher.aes_key()), quorvel::to_hex(cipher.raw_iv()), own_key});
    const std::int64_t dataid = quorvel::get_link_dataid_by_name(name).value();

    // Its file: the content encrypted under the item's key (here one line of text stands for the file).
    std::filesystem::create_directories("data/local");
    const quorvel::Bytes encrypted = cipher.encrypt("The content of " + name + "\n");
    std::ofstream out("data/local/" + name + ".aes", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(encrypted.data()),
              static_cast<std::streamsize>(encrypted.size()));
    out.close();
    if (!out) {
      std::cout << "Cannot write data/local/" << name << ".aes\n";
      return 1;
    }

    if (!quorvel::insert_plinket(nodeid, dataid)) {
      std::cout << "The placement stopped; no address record was stored\n";
      return 1;
    }

    // Each address record: the document decrypts under the item's key, and the digest verifies against
    // the node's own public key over the stored ip, port and peer key.
    const auto own_public = quorvel::PublicKey::from_key_text(own_key);
    for (const quorvel::Row& row : quorvel::query_all(
             "SELECT ip, port, pubkey, digest, encrypted_address FROM address WHERE dataid = ?", {dataid})) {
      const auto ciphertext = quorvel::from_hex(quorvel::as_text(row[4]));
      const auto* digest = std::get_if<quorvel::Bytes>(&row[3]);
      if (!ciphertext || digest == nullptr || !own_public) {
        std::cout << "An address record of " << name << " is damaged\n";
        return 1;
      }
      const quorvel::Bytes document = cipher.decrypt(*ciphertext);
      const quorvel::Bytes address = quorvel::_make_address_string(
          quorvel::as_text(row[0]), quorvel::as_text(row[1]), quorvel::as_text(row[2]));
      const bool verified = quorvel::verify_address_digest(address, *digest, *own_public);
      std::cout << "address record: " << std::string(document.begin(), document.end())
                << (verified ? " (signature verified)" : " (signature does not verify)") << "\n";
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
