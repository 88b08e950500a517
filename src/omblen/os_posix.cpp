/*
 * Provides the small system calls on Linux with glibc, using its extensions for the thread id and
 * the program name. The functions are independent of each other; the only state kept is two locale
 * objects, each created on first use and never freed.
 */
#include "omblen/os.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdlib>

namespace omblen::os {

void set_env(const std::string& name, const std::string& value, bool overwrite) {
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

std::tm utc_time(std::time_t t) noexcept {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

double strtod_c(const char* text) noexcept {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // With no end pointer, text that holds no number gives 0, the same as "0" does.
  return strtod_l(text, nullptr, c_locale);
}

char32_t to_lower(char32_t c) noexcept {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // A system without the C.UTF-8 locale leaves characters unchanged.
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

std::int64_t process_id() noexcept { return static_cast<std::int64_t>(::getpid()); }

std::uint64_t thread_id() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

std::string thread_name() {
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0) return name;
  return {};
}

std::string program_short_name() {
  return program_invocation_short_name ? program_invocation_short_name : "";
}

void binary_stream(std::FILE*) noexcept {}

bool parse_ipv4(const std::string& text, std::uint32_t& out) noexcept {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

}  // namespace omblen::os
