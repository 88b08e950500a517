// Records a thread has read lately, kept with the identity of the file they
// were read from, so that reading one again costs a stat instead of an open,
// a read and the checks of its text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "omblen/file_system.hpp"

namespace velder::datasource::store {

// What says that a file still holds what was read from it: a file replaced
// (the store writes by rename) has another inode, one rewritten in place
// another modification time or size.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  omblen::FileTime modify;

  static FileStamp of(const omblen::FileStatus& st) { return {st.device, st.inode, st.size, st.modify}; }
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modify.seconds == o.modify.seconds &&
           modify.nanoseconds == o.modify.nanoseconds;
  }
};

// Texts by path, the least recently used going first once either bound is
// reached. Not thread-safe: one per thread (each event loop its own).
class RecordCache {
 public:
  // A file modified within this long of its read is not kept: the kernel's
  // clock for modification times moves in ticks of some milliseconds, so two
  // writes of one size within a tick can leave the same stamp, and a file
  // could come back on an inode freed a moment before.
  static constexpr std::chrono::seconds SETTLED{1};

  RecordCache(std::size_t max_entries, std::size_t max_bytes, std::size_t max_record)
      : max_entries_(max_entries), max_bytes_(max_bytes), max_record_(max_record) {}
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  // The text kept for `path` when it was read from a file of this stamp;
  // null otherwise (a stale entry is dropped).
  const std::string* find(const std::string& path, const FileStamp& stamp);
  // Keeps `text`, read from `path` of `stamp` at `now` (the system clock,
  // which modification times follow), unless the file changed too lately
  // or the text is larger than the largest record kept.
  void put(const std::string& path, const FileStamp& stamp, const std::string& text,
           std::chrono::system_clock::time_point now);

  std::size_t entries() const { return index_.size(); }
  // Text and path bytes held.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string path;
    FileStamp stamp;
    std::string text;
  };
  void drop(std::list<Entry>::iterator it);

  std::size_t max_entries_, max_bytes_, max_record_;
  std::size_t bytes_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace velder::datasource::store
