// quorvel: the store and cryptographic operations of a node, in one include.
//
// Every operation opens its own store connection, or runs on the one a quorvel::Session holds on its
// thread (store/session.hpp), and commits before it returns. Expected absences are
// empty optionals, 0 or false as each header says; fatal conditions write one line and throw
// quorvel::Fatal, whose status() is the exit status a program should end with (an uncaught Fatal ends the
// process with it). Lines go to standard output, flushed as written, unless set_line_sink routes them.
//
// Threads and processes:
// - Store operations, crypto functions and listings may run on several threads at once: each call opens
//   and releases its own SQLite connection (SQLite is built thread-safe), or uses its thread's Session's,
//   and its own OpenSSL contexts; writers on different threads or processes wait for each other through
//   the store's locks (up to set_store_busy_timeout, 2 minutes, per wait). Setup sequences and peer
//   registrations also take quorvel.db.lock.
// - Objects are not locked: keys may be shared between threads; a CipherHelper is used by one at a time.
// - set_program_directory makes its path absolute when called; it is not synchronised, so call it at
//   start-up before other threads use the library. Working files are relative to the process's working
//   directory.
// - set_line_sink is safe from any thread; the sink is called by one thread at a time and must not call
//   back into quorvel.
#pragma once

#include "common/bytes.hpp"
#include "common/hex.hpp"
#include "common/output.hpp"
#include "common/secret.hpp"
#include "common/status.hpp"
#include "common/value.hpp"
#include "crypto/encryption.hpp"
#include "crypto/rsa_helper.hpp"
#include "quorvel/version.hpp"
#include "setup/address.hpp"
#include "setup/setup.hpp"
#include "store/database_connection.hpp"
#include "store/database_query.hpp"
#include "store/generate_database.hpp"
#include "store/locator.hpp"
#include "store/session.hpp"
