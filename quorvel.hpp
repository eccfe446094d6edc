// quorvel: the store and cryptographic operations of a node, in one include.
//
// Every operation opens its own store connection and commits before it returns. Expected absences are
// empty optionals, 0 or false as each header says; fatal conditions write one line on standard output and
// throw quorvel::Fatal, whose status() is the exit status a program should end with.
#pragma once

#include "common/bytes.hpp"
#include "common/hex.hpp"
#include "common/output.hpp"
#include "common/status.hpp"
#include "crypto/encryption.hpp"
#include "crypto/rsa_helper.hpp"
#include "quorvel/version.hpp"
#include "setup/address.hpp"
#include "setup/setup.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"
