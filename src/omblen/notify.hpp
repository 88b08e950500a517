// Readiness and state messages to the service manager (systemd's notify
// protocol): one datagram per message to the AF_UNIX socket named by
// NOTIFY_SOCKET, an absolute path or, starting with "@", a name in the
// abstract namespace.
#pragma once

#include <cstdint>
#include <string_view>

namespace omblen {

// Sends `state` ("READY=1", "STOPPING=1", several "KEY=VALUE" lines joined by
// "\n") to the service manager. A no-op returning false when NOTIFY_SOCKET is
// unset or empty; false too when it names no usable socket or the send fails
// (a daemon runs on without its manager hearing from it). True when sent.
// Never throws; thread-safe.
bool notify_service_manager(std::string_view state) noexcept;

// CLOCK_MONOTONIC in microseconds, as MONOTONIC_USEC= of "RELOADING=1" wants it.
std::uint64_t monotonic_usec() noexcept;

// "RELOADING=1" with MONOTONIC_USEC= of now; see notify_service_manager.
bool notify_reloading() noexcept;

}  // namespace omblen
