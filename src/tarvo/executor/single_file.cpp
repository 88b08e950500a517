#include "tarvo/executor/single_file.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "omblen/mutex.hpp"

namespace tarvo::executor {

namespace {

struct Registry {
  omblen::Mutex mutex;
  std::vector<std::string> live GUARDED_BY(mutex);  // in the order made; the last one counts
};

Registry& registry() {
  // Never destroyed: the unpack directory made at start is removed by a
  // static destructor, which must still find this.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

FrozenRuntime frozen_runtime() {
  FrozenRuntime rt;
#ifdef TARVO_SINGLE_FILE
  rt.frozen = true;
#endif
  Registry& r = registry();
  omblen::MutexLock lock(r.mutex);
  if (!r.live.empty()) rt.unpack_dir = r.live.back();
  return rt;
}

namespace detail {

void add_unpack_directory(const std::string& path) {
  Registry& r = registry();
  omblen::MutexLock lock(r.mutex);
  r.live.push_back(path);
}

void remove_unpack_directory(const std::string& path) {
  Registry& r = registry();
  omblen::MutexLock lock(r.mutex);
  auto it = std::find(r.live.rbegin(), r.live.rend(), path);
  if (it != r.live.rend()) r.live.erase(std::next(it).base());
}

}  // namespace detail

}  // namespace tarvo::executor
