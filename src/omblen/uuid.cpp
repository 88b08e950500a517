#include "omblen/uuid.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "omblen/errors.hpp"
#include "omblen/uuid_platform.hpp"

namespace omblen {

namespace {

// Every request and every job takes an id, so ids are made without a lock
// shared between threads and without a system call each: libuuid's random
// path takes glibc's random() lock, and its time path asks uuidd and locks a
// clock file on every call.

// Bumped in the child after fork(): the child must not hand out the random
// bytes, node or clock sequence that its parent goes on using.
std::atomic<unsigned> fork_generation{0};

void on_fork_child() noexcept;

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { detail::at_fork_child(on_fork_child); });
}

// A thread's store of random bytes, refilled a block at a time (256 ids a
// system call). Bytes handed out are wiped, so that ids issued before cannot
// be read back from the block.
class RandomBlock {
 public:
  void take(unsigned char* out, std::size_t n) {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_ || SIZE - used_ < n) {
      watch_forks();
      detail::fill_random(bytes_, SIZE);
      used_ = 0;
      generation_ = fork_generation.load(std::memory_order_relaxed);
    }
    std::memcpy(out, bytes_ + used_, n);
    std::memset(bytes_ + used_, 0, n);
    used_ += n;
  }

 private:
  static constexpr std::size_t SIZE = 4096;
  unsigned char bytes_[SIZE];
  std::size_t used_ = SIZE;
  unsigned generation_ = 0;
};

void random_bytes(unsigned char* out, std::size_t n) {
  thread_local RandomBlock block;
  block.take(out, n);
}

constexpr char HEX[] = "0123456789abcdef";

void put_hex(char* out, const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 0xF];
  }
}

// 100-nanosecond intervals from the start of the Gregorian calendar
// (1582-10-15) to the Unix epoch.
constexpr std::uint64_t GREGORIAN_TO_UNIX = 0x01B21DD213814000ULL;

// The node and clock sequence of the time-based ids, in one word (node in
// the high 48 bits, clock sequence in the low 14): random, chosen once per
// process and again in a forked child, with the multicast bit of the node set
// as RFC 4122 asks of a node that is no network card's address. Two processes
// thus never share both, whatever their clocks do. 0: not chosen yet (a
// chosen word has the multicast bit).
std::atomic<std::uint64_t> time_identity{0};

std::uint64_t make_identity() {
  unsigned char bytes[8];
  detail::fill_random(bytes, sizeof bytes);
  std::uint64_t node = 0;
  for (int i = 0; i < 6; ++i) node = (node << 8) | bytes[i];
  node |= std::uint64_t{1} << 40;  // the multicast bit: the first octet's lowest bit
  const std::uint64_t clock_seq = ((std::uint64_t{bytes[6]} << 8) | bytes[7]) & 0x3FFF;
  return (node << 16) | clock_seq;
}

std::uint64_t current_identity() {
  std::uint64_t id = time_identity.load(std::memory_order_relaxed);
  if (id != 0) return id;
  watch_forks();
  std::uint64_t fresh = make_identity();
  // Threads that race here all take the first one stored.
  if (time_identity.compare_exchange_strong(id, fresh, std::memory_order_relaxed)) return fresh;
  return id;
}

// The child's own random bytes come at its first id; its identity is made
// lazily too (getrandom may fail here, where nothing can be thrown).
void on_fork_child() noexcept {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  time_identity.store(0, std::memory_order_relaxed);
}

// The last timestamp handed out: every id takes a later one than the id
// before, in any thread, also when the wall clock steps back or more ids
// than one per 100 ns are asked for.
std::atomic<std::uint64_t> last_timestamp{0};

std::uint64_t next_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
  const std::uint64_t now = ticks + GREGORIAN_TO_UNIX;
  std::uint64_t prev = last_timestamp.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last_timestamp.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

void time_uuid(unsigned char out[16]) {
  const std::uint64_t identity = current_identity();
  const auto clock_seq = static_cast<std::uint16_t>(identity & 0x3FFF);
  const std::uint64_t t = next_timestamp();
  const auto time_low = static_cast<std::uint32_t>(t & 0xFFFFFFFFu);
  const auto time_mid = static_cast<std::uint16_t>((t >> 32) & 0xFFFFu);
  const auto time_hi = static_cast<std::uint16_t>(((t >> 48) & 0x0FFFu) | 0x1000u);  // version 1
  out[0] = static_cast<unsigned char>(time_low >> 24);
  out[1] = static_cast<unsigned char>(time_low >> 16);
  out[2] = static_cast<unsigned char>(time_low >> 8);
  out[3] = static_cast<unsigned char>(time_low);
  out[4] = static_cast<unsigned char>(time_mid >> 8);
  out[5] = static_cast<unsigned char>(time_mid);
  out[6] = static_cast<unsigned char>(time_hi >> 8);
  out[7] = static_cast<unsigned char>(time_hi);
  out[8] = static_cast<unsigned char>(((clock_seq >> 8) & 0x3F) | 0x80);  // RFC 4122 variant
  out[9] = static_cast<unsigned char>(clock_seq & 0xFF);
  for (int i = 0; i < 6; ++i) out[10 + i] = static_cast<unsigned char>(identity >> (56 - 8 * i));
}

}  // namespace

std::string uuid1_hex() {
  unsigned char id[16];
  time_uuid(id);
  std::string hex(32, '\0');
  put_hex(hex.data(), id, 16);
  return hex;
}

std::string uuid4_str() {
  unsigned char id[16];
  random_bytes(id, sizeof id);
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text(36, '-');
  put_hex(text.data(), id, 4);
  put_hex(text.data() + 9, id + 4, 2);
  put_hex(text.data() + 14, id + 6, 2);
  put_hex(text.data() + 19, id + 8, 2);
  put_hex(text.data() + 24, id + 10, 6);
  return text;
}

std::string uuid5_hex(const std::string& ns, std::string_view name) {
  unsigned char id[16];
  if (!detail::uuid5(ns, name, id)) throw ValueError("Not a UUID: " + ns);
  std::string hex(32, '\0');
  put_hex(hex.data(), id, 16);
  return hex;
}

}  // namespace omblen
