/*
 * Matches by prefix, then requires a "." right after it, so "a.b" does not pass "a.bc".
 */
#include "omblen/log/filter.hpp"

namespace omblen::log {

bool NameFilter::filter(LogRecord& record) {
  if (name_.empty() || record.name == name_) return true;
  return record.name.size() > name_.size() && record.name.compare(0, name_.size(), name_) == 0 &&
         record.name[name_.size()] == '.';
}

}  // namespace omblen::log
