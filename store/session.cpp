// Sessions: the calling thread's one connection, lent to each operation by the connection functions.
#include "store/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "common/internal/output.hpp"
#include "common/internal/status.hpp"
#include "store/database_connection.hpp"
#include "store/internal/fork_guard.hpp"
#include "store/internal/lookups.hpp"
#include "store/internal/session.hpp"

namespace quorvel {
namespace {

// The line an operation without a session writes when it finds no store.
constexpr const char* kStoreMissing = "The database does not exist. Try using generate_database";

// Attempts at opening the store while its path keeps naming another file.
constexpr int kOpenAttempts = 3;

// The thread's session: its state while any Session of the thread lives.
struct ThreadSession {
  std::shared_ptr<internal::SessionState> state;
  int sessions = 0;
};

ThreadSession& thread_session() {
  thread_local ThreadSession session;
  return session;
}

// The identity of the file at `path`, not following a link; nothing when there is none.
std::optional<internal::FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return internal::FileIdentity{st.st_dev, st.st_ino};
}

// Whether this is the process that made the session, not a child forked since: the child has a copy of
// the connection's memory and descriptors, which only the parent may use (or close).
bool in_its_process(const internal::SessionState& state) noexcept {
  return state.pid == internal::this_process();
}

// A lent handle is back: the last one of the thread ends any transaction left open on the connection (an
// operation that stopped half-way, or a caller's own BEGIN), and lets a connection to a store that is
// gone close.
void give_back(internal::SessionState& state) noexcept {
  if (--state.lent > 0 || !state.connection || !in_its_process(state)) return;
  internal::ConnectionAccess::end_open_transaction(*state.connection);
  if (state.gone) state.connection.reset();
}

// The session's file is no longer at its path: its connection is closed once nothing lent holds it, and
// every later operation fails. A file at the path again, even the same one, is not taken up: the session
// cannot know what was done to it, or beside it to its log, while it was away.
void lose(internal::SessionState& state) noexcept {
  if (state.gone) return;
  state.gone = true;
  if (state.lent == 0) state.connection.reset();
}

// Whether `path` is the session's `store_path`. The path is made the same way each time: the same text is
// the same path, and only another text is compared part by part.
bool same_path(const std::filesystem::path& path, const std::filesystem::path& store_path) noexcept {
  return path.native() == store_path.native() || path == store_path;
}

// A new session's state: the store opened read-write as get_connection() opens it, and the identity of
// the file it opened, taken before and after the open so that a file put in place meanwhile is not
// mistaken for the one the connection holds.
std::shared_ptr<internal::SessionState> open_session() {
  const std::filesystem::path path = get_database_file_path();
  for (int attempt = 1;; ++attempt) {
    const auto before = file_identity(path);
    ConnectionHandle handle = get_connection();  // no store, or one that cannot be opened: as without
    const auto after = file_identity(path);
    if (before && before == after) {
      auto state = std::make_shared<internal::SessionState>();
      state->connection = internal::ConnectionAccess::take(std::move(handle));
      internal::ConnectionAccess::keep_statements(*state->connection);
      state->path = path;
      state->pid = internal::this_process();
      state->file = *before;
      return state;
    }
    if (attempt == kOpenAttempts) internal::fail(status::kDatabaseMissing, kStoreMissing);
  }
}

}  // namespace

ConnectionHandle::ConnectionHandle(ConnectionHandle&& other) noexcept
    : owned_(std::move(other.owned_)),
      lender_(std::move(other.lender_)),
      connection_(std::exchange(other.connection_, nullptr)) {}

ConnectionHandle& ConnectionHandle::operator=(ConnectionHandle&& other) noexcept {
  if (this != &other) {
    reset();
    owned_ = std::move(other.owned_);
    lender_ = std::move(other.lender_);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

ConnectionHandle::~ConnectionHandle() { reset(); }

void ConnectionHandle::reset() noexcept {
  if (lender_) give_back(*lender_);
  lender_.reset();
  owned_.reset();
  connection_ = nullptr;
}

ConnectionHandle internal::ConnectionAccess::lend(const std::shared_ptr<SessionState>& state) noexcept {
  ConnectionHandle handle;
  handle.lender_ = state;
  handle.connection_ = state->connection.get();
  return handle;
}

std::unique_ptr<Connection> internal::ConnectionAccess::take(ConnectionHandle&& handle) noexcept {
  handle.connection_ = nullptr;
  return std::move(handle.owned_);
}

ConnectionHandle internal::lend_session_connection(const std::filesystem::path& path,
                                                   const std::optional<FileIdentity>& identity) {
  const std::shared_ptr<SessionState>& state = thread_session().state;
  if (!state) return {};
  if (!in_its_process(*state)) {
    internal::fail(status::kDatabaseUnopenable,
                   "This thread's quorvel::Session was made in process " + std::to_string(state->pid) +
                       ", not in this forked child (process " + std::to_string(::getpid()) +
                       "): a session cannot be used across fork");
  }
  if (!same_path(path, state->path)) {
    internal::fail(status::kDatabaseMissing,
                   "This thread's quorvel::Session is bound to the store it opened in " +
                       state->path.parent_path().string() + "; the program directory is now " +
                       path.parent_path().string() +
                       ": end the session and make a new one to use the store there");
  }
  if (identity != state->file) lose(*state);
  if (state->gone) internal::fail(status::kDatabaseMissing, kStoreMissing);
  ++state->lent;
  return ConnectionAccess::lend(state);
}

void internal::lose_session_store(const std::filesystem::path& path) noexcept {
  const std::shared_ptr<SessionState>& state = thread_session().state;
  if (state && in_its_process(*state) && same_path(path, state->path)) lose(*state);
}

std::variant<RsaKeypair, internal::IdentityProblem> internal::identity_for_placement(Connection& connection) {
  const std::shared_ptr<SessionState>& state = thread_session().state;
  if (!state) return load_identity(connection);
  StoredKeyTexts texts = get_stored_key_texts(connection);
  auto& [row, private_text, public_text] = texts;
  if (state->identity && private_text && *private_text == state->identity->private_text &&
      public_text == state->identity->public_text) {
    return state->identity->keys;
  }
  state->identity.reset();
  auto identity = check_stored_identity(texts);
  if (const auto* keys = std::get_if<RsaKeypair>(&identity); keys && private_text) {
    state->identity = SessionState::CheckedIdentity{*keys, std::move(*private_text), std::move(public_text)};
  }
  return identity;
}

Session::Session() : owner_(std::this_thread::get_id()) {
  ThreadSession& thread = thread_session();
  if (thread.state) {
    get_connection();  // joining checks the store as an operation does
    state_ = thread.state;
  } else {
    state_ = open_session();
    thread.state = state_;
  }
  ++thread.sessions;
}

Session::~Session() {
  if (std::this_thread::get_id() != owner_) {
    internal::say(
        LineKind::kError,
        "A quorvel::Session was destroyed on a thread other than the one that made it; ending the process");
    internal::flush_output();
    std::terminate();
  }
  ThreadSession& thread = thread_session();
  if (--thread.sessions > 0) return;
  // In a forked child the connection is the parent's: it is left as it is, never closed here.
  if (thread.state && !in_its_process(*thread.state)) (void)thread.state->connection.release();
  thread.state.reset();
}

bool Session::active() noexcept { return thread_session().state != nullptr; }

}  // namespace quorvel
