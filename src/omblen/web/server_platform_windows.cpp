#include "omblen/win32.hpp"
// after the Windows headers
#include <io.h>
#include <malloc.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "omblen/web/server_platform.hpp"

namespace omblen::web::detail::platform {

namespace {
SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// The errno value the POSIX call gives for a Winsock error.
int errno_of_wsa(int error) {
  switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return ECONNRESET;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEINTR:
      return EINTR;
    case WSAENOTSOCK:
      return EBADF;
    default:
      return EIO;
  }
}

IoResult result_of(int n) {
  IoResult r;
  r.bytes = n;
  if (n == SOCKET_ERROR) {
    r.bytes = -1;
    const int error = ::WSAGetLastError();
    r.would_block = error == WSAEWOULDBLOCK;
    r.error = r.would_block ? EAGAIN : errno_of_wsa(error);
  }
  return r;
}

// One call moves at most INT_MAX bytes.
int clamp(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }
}  // namespace

// Winsock raises no signal for a peer that has gone.
IoResult send_some(SocketHandle socket, const char* data, std::size_t size) {
  return result_of(::send(socket_of(socket), data, clamp(size), 0));
}

IoResult receive_some(SocketHandle socket, char* data, std::size_t size) {
  return result_of(::recv(socket_of(socket), data, clamp(size), 0));
}

IoResult peek_byte(SocketHandle socket) {
  char byte;
  return result_of(::recv(socket_of(socket), &byte, 1, MSG_PEEK));
}

// Windows sets no per-process limit on sockets short of memory; this bound
// stands where Linux's usual soft limit on descriptors would.
std::optional<std::size_t> descriptor_limit() { return std::size_t{16384}; }

// Running out of sockets is running out of memory there: no reserve helps.
int open_reserve() { return -1; }
void close_reserve(int) {}

bool accept_and_close(SocketHandle listener) {
  const SOCKET s = ::accept(socket_of(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return false;
  ::closesocket(s);
  return true;
}

void no_inherit(SocketHandle socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket_of(socket)), HANDLE_FLAG_INHERIT, 0);
}

void trim_memory() { ::_heapmin(); }

std::optional<std::int64_t> modification_time(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win32::widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  ULARGE_INTEGER t;
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  // 100 ns steps since 1601.
  constexpr std::int64_t kEpoch = 116444736000000000;
  return (static_cast<std::int64_t>(t.QuadPart) - kEpoch) * 100;
}

int unreadable(const std::string& path) { return ::_waccess(win32::widen(path).c_str(), 4) == 0 ? 0 : errno; }

// The C runtime turns Ctrl+C into SIGINT and Ctrl+Break into SIGBREAK.
std::vector<int> stop_signals() { return {SIGTERM, SIGINT, SIGBREAK}; }
int reload_signal() { return 0; }

std::int64_t utc_seconds(std::tm tm) { return static_cast<std::int64_t>(::_mkgmtime(&tm)); }

}  // namespace omblen::web::detail::platform
