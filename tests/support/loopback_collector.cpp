/*
 * Receives what a client sends over loopback, as whole datagrams or as stream text counted in
 * newlines. Both collectors bind a system-chosen port in their constructor. The TCP one then needs
 * listen(), accept() and read_lines() in that order, because reading uses the newest accepted
 * connection. Waits go through readable(), so a silent peer ends in a timeout.
 */
#include "support/loopback_collector.hpp"

#include <algorithm>
#include <chrono>

namespace tarvo_test {

// port is declared before sock_, so its initializer of 0 runs first and the number bound_socket()
// stores stays.
UdpCollector::UdpCollector() : sock_(detail::bound_socket(false, port)) {}

std::optional<std::string> UdpCollector::next(int timeout_ms) {
  if (!detail::readable(sock_.get(), timeout_ms)) return std::nullopt;
  // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so a datagram is not cut.
  std::string buf(70000, '\0');
  const long n = detail::receive(sock_.get(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

TcpCollector::TcpCollector() : sock_(detail::bound_socket(true, port)) {}

void TcpCollector::listen(int backlog) { detail::listen_on(sock_.get(), backlog); }

bool TcpCollector::accept(int timeout_ms) {
  if (!detail::readable(sock_.get(), timeout_ms)) return false;
  conns_.emplace_back(detail::accept_on(sock_.get()));
  return conns_.back().valid();
}

std::string TcpCollector::read_lines(int count, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Waits in 50 ms slices to recheck the deadline. Text that arrives in the same chunk after the
  // last wanted newline is returned too.
  while (std::count(out.begin(), out.end(), '\n') < count && std::chrono::steady_clock::now() < deadline) {
    if (!detail::readable(conns_.back().get(), 50)) continue;
    char buf[65536];
    const long n = detail::receive(conns_.back().get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tarvo_test
