#include "omblen/notify.hpp"

#include <chrono>

namespace omblen {

// Windows has no notify socket: a service reports its state to the service
// control manager through its control handler instead, so there is nothing to
// send here, whatever NOTIFY_SOCKET says.
bool notify_service_manager(std::string_view) noexcept { return false; }

std::uint64_t monotonic_usec() noexcept {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace omblen
