/*
 * Looks up IPv4 addresses as dotted text, for the host name through the resolver and for one
 * interface through an ioctl. System failures come back as an absent value, not as an exception.
 */
#include "omblen/platform.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "omblen/unique_fd.hpp"

namespace omblen {

std::optional<std::vector<std::string>> resolve_host_name() {
  char host[256] = {};
  // One byte less than the buffer, so a cut name still ends in NUL.
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    // Skips repeats but keeps the resolver's order.
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) &&
        std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<std::string> interface_ipv4(const std::string& interface_name) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // The request buffer: the interface name first, the address at bytes 20..23.
  alignas(ifreq) unsigned char buf[256] = {};
  // Cut to leave the final zero of the name field in place.
  std::memcpy(buf, interface_name.data(), std::min<std::size_t>(interface_name.size(), IFNAMSIZ - 1));
  if (::ioctl(fd.get(), SIOCGIFADDR, buf) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  // The name field takes 16 bytes, then the socket address's family and port take 4, which puts
  // the IPv4 address at 20.
  if (!::inet_ntop(AF_INET, buf + 20, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace omblen
