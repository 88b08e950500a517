/*
 * Keeps recently read texts in a recency-ordered list, with a map from path to list node for
 * look-up. A hit moves its node to the front, a stamp mismatch removes it, and inserting evicts
 * from the back until both bounds hold.
 */
#include "velder/datasource/store/record_cache.hpp"

namespace velder::datasource::store {

const std::string* RecordCache::find(const std::string& path, const FileStamp& stamp) {
  const auto at = index_.find(path);
  if (at == index_.end()) return nullptr;
  const auto it = at->second;
  if (!(it->stamp == stamp)) {
    drop(it);
    return nullptr;
  }
  // Splicing relinks the node without copying, so the iterator held in index_ stays valid.
  entries_.splice(entries_.begin(), entries_, it);
  return &it->text;
}

void RecordCache::put(const std::string& path, const FileStamp& stamp, const std::string& text,
                      std::chrono::system_clock::time_point now) {
  // The old entry goes before the checks below, so a refused text leaves nothing outdated under
  // the path.
  if (const auto at = index_.find(path); at != index_.end()) drop(at->second);
  const std::size_t size = text.size() + path.size();
  if (text.size() > max_record_ || size > max_bytes_ || max_entries_ == 0) return;
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.modify.seconds) + std::chrono::nanoseconds(stamp.modify.nanoseconds)));
  if (now - modified < SETTLED) return;
  while (!entries_.empty() && (index_.size() >= max_entries_ || bytes_ + size > max_bytes_))
    drop(std::prev(entries_.end()));
  entries_.push_front(Entry{path, stamp, text});
  index_.emplace(path, entries_.begin());
  bytes_ += size;
}

void RecordCache::drop(std::list<Entry>::iterator it) {
  bytes_ -= it->text.size() + it->path.size();
  // The index goes first, because it->path lives in the node erased next.
  index_.erase(it->path);
  entries_.erase(it);
}

}  // namespace velder::datasource::store
