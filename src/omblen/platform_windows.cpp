/*
 * Looks up IPv4 addresses as dotted text, for the host name through Winsock and for one interface
 * through the IP Helper adapter list. Both lookups turn socket addresses into text with
 * ipv4_text(), which passes over null and non-IPv4 ones. Failed system calls give an absent value.
 */
#include "omblen/win32.hpp"
// After win32.hpp: iphlpapi.h needs the Winsock types.
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "omblen/platform.hpp"

namespace omblen {

namespace {

std::optional<std::string> ipv4_text(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
  if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::vector<std::string>> resolve_host_name() {
  // Both gethostname() and getaddrinfo() need Winsock started.
  if (!win32::winsock_started()) return std::nullopt;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Repeats are dropped and the resolver's order is kept.
    if (auto text = ipv4_text(p->ai_addr); text && std::find(out.begin(), out.end(), *text) == out.end())
      out.push_back(std::move(*text));
  }
  ::freeaddrinfo(res);
  return out;
}

// An interface is named by its friendly name ("Ethernet") or its adapter name
// (the GUID form), as Windows shows either.
std::optional<std::string> interface_ipv4(const std::string& interface_name) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into size, and the next turn grows the buffer to
  // it. The list can grow between calls, hence more than one retry, with three attempts as the
  // bound. The starting value of rc lets the first turn run.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return std::nullopt;
  // The friendly name is wide and the adapter name narrow, so each is compared in its own form.
  const std::wstring wanted = win32::widen(interface_name);
  // The entries and their strings lie inside buffer, which must stay unchanged during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    const bool named = (a->FriendlyName && wanted == a->FriendlyName) ||
                       (a->AdapterName && interface_name == a->AdapterName);
    if (!named) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (auto text = ipv4_text(u->Address.lpSockaddr)) return text;
    // The first adapter with the name decides: without an IPv4 address the answer is absent, and
    // later adapters aren't tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace omblen
