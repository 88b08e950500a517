/*
 * Provides the small system calls through the Windows API, the C runtime and winpthreads. The
 * functions are independent of each other; the C locale for number parsing is the only state kept,
 * created on first use and never freed. Names read from the system as UTF-16 are returned as
 * UTF-8.
 */
#include "omblen/os.hpp"

#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <pthread.h>
#include <wctype.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

namespace omblen::os {

void set_env(const std::string& name, const std::string& value, bool overwrite) {
  // _putenv_s() replaces an existing value, so the overwrite rule has to be applied here.
  if (!overwrite && std::getenv(name.c_str())) return;
  // The C runtime's copy (getenv) and the process's both take it.
  ::_putenv_s(name.c_str(), value.c_str());
}

std::tm utc_time(std::time_t t) noexcept {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

double strtod_c(const char* text) noexcept {
  static const _locale_t c_locale = ::_create_locale(LC_ALL, "C");
  return ::_strtod_l(text, nullptr, c_locale);
}

char32_t to_lower(char32_t c) noexcept {
  // wchar_t is UTF-16 here: characters beyond the first plane keep their case.
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  // One UTF-16 unit is enough, since larger values and surrogates have returned above.
  wchar_t w = static_cast<wchar_t>(c);
  ::CharLowerBuffW(&w, 1);
  return static_cast<char32_t>(w);
}

std::int64_t process_id() noexcept { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

std::uint64_t thread_id() noexcept { return static_cast<std::uint64_t>(::GetCurrentThreadId()); }

std::string thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0) return name;
  return {};
}

std::string program_short_name() {
  wchar_t path[MAX_PATH * 2] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  if (n == 0) return {};
  std::wstring w(path, n);
  // "C:\app\tool.exe" becomes "tool.exe" here and "tool" below.
  if (auto slash = w.find_last_of(L"\\/"); slash != std::wstring::npos) w.erase(0, slash + 1);
  // The extension is matched in any case; the size test keeps a file named just ".exe" from
  // becoming empty.
  if (w.size() > 4 && _wcsicmp(w.c_str() + w.size() - 4, L".exe") == 0) w.resize(w.size() - 4);
  // The first call only measures. The length is passed explicitly, so no terminating NUL is
  // counted, and out gets exactly len bytes.
  const int len =
      ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
  return out;
}

void binary_stream(std::FILE* stream) noexcept {
  if (stream) ::_setmode(::_fileno(stream), _O_BINARY);
}

bool parse_ipv4(const std::string& text, std::uint32_t& out) noexcept {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  // From network to host order; a failed parse returns earlier and leaves out untouched.
  out = ntohl(a.s_addr);
  return true;
}

}  // namespace omblen::os
