// Creating the store (its seven tables) and filling it with sample records.
#pragma once

namespace quorvel {

// Creates the store: seven tables on 32 KiB pages, built in an owner-only temporary file and moved into
// place without replacing anything. A store already present (also one that appears meanwhile) writes
// "The database already exists." and throws Fatal(-1); anything but a regular file at the store's name is
// named in one line before anything is made, with Fatal(-3).
void create_software_database();

// The sample-data fill: two sample nodes and one owned item committed together, seven placements, two
// count lines. Creates the store first when missing. A store that already holds the sample item refuses
// the insert: nothing of the three rows stays, and Fatal(kStatementRefused) is thrown.
void test();

}  // namespace quorvel
