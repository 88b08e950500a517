// The platform the process runs on. Where Windows differs only in data (paths,
// defaults, variable names), code takes a Platform argument so that both branches
// run (and are tested) on every build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omblen {

enum class Platform { Posix, Windows };

#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

inline constexpr Platform HOST_PLATFORM = IS_WINDOWS ? Platform::Windows : Platform::Posix;

// The platform's path joining: `b` absolute replaces `a`; otherwise one separator
// ("/", or "\" on Windows) between them unless `a` ends with one.
std::string path_join(Platform platform, std::string_view a, std::string_view b);
inline std::string path_join(std::string_view a, std::string_view b) {
  return path_join(HOST_PLATFORM, a, b);
}

// True when `name` is one plain file-name component: not empty, not "." or "..",
// and no separator ("/", and also "\" on Windows).
bool is_plain_component(Platform platform, std::string_view name) noexcept;

// The IPv4 addresses of this machine's host name, in resolver order; absent
// when it does not resolve.
std::optional<std::vector<std::string>> resolve_host_name();
// The IPv4 address of a network interface; absent when it has none or does
// not exist.
std::optional<std::string> interface_ipv4(const std::string& interface_name);

}  // namespace omblen
