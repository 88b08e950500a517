/*
 * Supplies random bytes and name-based ids on Windows through the BCrypt library. uuid5 parses the
 * namespace to 16 bytes, hashes them together with the name and shapes the digest into an id. A
 * malformed namespace makes it return false, while a BCrypt failure throws.
 */
#include "omblen/win32.hpp"
// After win32.hpp: bcrypt.h needs the Win32 types.
#include <bcrypt.h>

#include <cstring>

#include "omblen/errors.hpp"
#include "omblen/uuid_platform.hpp"

namespace omblen::detail {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 36-character form, as libuuid's uuid_parse takes it.
bool parse_uuid(const std::string& text, unsigned char out[16]) noexcept {
  // The fixed length keeps text[i + 1] in range below and limits the output to 16 bytes.
  if (text.size() != 36) return false;
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    // Tested before the digits are combined, since -1 marks a character that is not hexadecimal.
    if (hi < 0 || lo < 0) return false;
    out[k++] = static_cast<unsigned char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// Hashes a followed by b as one message, without joining them in a buffer.
bool sha1(const unsigned char* a, std::size_t a_size, const void* b, std::size_t b_size,
          unsigned char digest[20]) noexcept {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // After a failure the remaining steps are skipped, but the handles are still released below.
  ok = ok && BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(a), static_cast<ULONG>(a_size), 0));
  ok = ok && BCRYPT_SUCCESS(::BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(b)),
                                             static_cast<ULONG>(b_size), 0));
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, 20, 0));
  // Still null when BCryptCreateHash failed; the hash goes before the provider it was created
  // from.
  if (hash) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

}  // namespace

void fill_random(unsigned char* out, std::size_t n) {
  while (n > 0) {
    // ULONG has 32 bits and size_t may have 64, so large requests are split.
    const ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    // The null algorithm handle is what this flag requires.
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st))
      throw RuntimeError("Cannot read random bytes: BCryptGenRandom failed with " +
                         std::to_string(static_cast<unsigned long>(st)));
    out += chunk;
    n -= chunk;
  }
}

// No fork() on Windows: a child process starts afresh.
void at_fork_child(void (*)() noexcept) {}

bool uuid5(const std::string& ns, std::string_view name, unsigned char out[16]) {
  unsigned char space[16];
  if (!parse_uuid(ns, space)) return false;
  unsigned char digest[20];
  if (!sha1(space, sizeof space, name.data(), name.size(), digest))
    throw RuntimeError("Cannot compute SHA-1: BCrypt failed");
  // An id takes the first 16 of the 20 digest bytes; the last four are dropped.
  std::memcpy(out, digest, 16);
  // Only the high four bits are replaced: 0xA7 becomes 0x57.
  out[6] = static_cast<unsigned char>((out[6] & 0x0F) | 0x50);  // version 5
  out[8] = static_cast<unsigned char>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return true;
}

}  // namespace omblen::detail
