// What the library keeps of owned items beyond their public calls: finishing interrupted creations, and
// checking an item's address records at once. Not installed.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::internal {

// Finishes what an interrupted create_owned_item left in data/local (of the working directory), under
// the store's write lock: a staged file whose item was committed (its name is the item's, and it opens
// under the item's key) is moved into place; any other staged file is removed. Links and other entries
// are left alone. Writes nothing; a missing data/local is nothing to do. create_owned_item does this
// first; setup does it too.
void finish_interrupted_items();

// The ids of item `dataid`'s address records that verify_address_record would refuse, the identity and
// the item's key read once for all of them; needs the identity as it does (Fatal(-7)/(-8)) only when the
// item has records.
std::vector<std::int64_t> unverified_address_records(std::int64_t dataid);

// For tests: called with the name of each step create_owned_item takes between its claim and the file in
// place ("claimed", "staged", "committed", "placed"); nullptr removes it.
void set_owned_item_step_hook(void (*hook)(const char* step));

}  // namespace quorvel::internal
