#include "common/internal/status.hpp"

#include <cstdlib>
#include <exception>

#include "common/internal/output.hpp"
#include "common/internal/text_rules.hpp"

namespace quorvel {
namespace {

std::terminate_handler previous_terminate_handler = nullptr;

// An exception that nothing caught ends here. A Fatal ends the process with its own status, its line
// having been written before it was thrown; anything else goes on to the handler that was in place before
// (by default the one that names the exception and aborts).
[[noreturn]] void end_on_uncaught_fatal() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Fatal& fatal) {
      internal::flush_output();
      std::_Exit(fatal.status() & 0xff);
    } catch (...) {
    }
  }
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  std::abort();
}

// Installed once, by the first Fatal that is made; keeps the handler the program had set until then.
void install_terminate_handler() {
  static const bool installed = [] {
    previous_terminate_handler = std::set_terminate(end_on_uncaught_fatal);
    return true;
  }();
  (void)installed;
}

}  // namespace

Fatal::Fatal(int status, const std::string& message) : std::runtime_error(message), status_(status) {
  install_terminate_handler();
}

void internal::fail(int status, const std::string& message) {
  internal::say(LineKind::kError, message);
  // The message is the line as written, control characters escaped, so that a caller that shows what()
  // shows one line too.
  throw Fatal(status, internal::one_line(message));
}

}  // namespace quorvel
