// The process's engines, one per URL text (ENGINES); each engine is also the
// session factory of its URL.
#include "velder/datasource/engine.hpp"

#include <map>

#include "omblen/mutex.hpp"
#include "velder/datasource/database_url.hpp"

namespace velder::datasource {

namespace {

struct Registry {
  omblen::Mutex mutex;
  std::map<std::string, std::unique_ptr<Engine>, std::less<>> ENGINES GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Engine& get_engine_for_settings(const std::string& dburl) {
  check_database_url(dburl);
  Registry& r = registry();
  omblen::MutexLock lock(r.mutex);
  auto it = r.ENGINES.find(dburl);
  if (it == r.ENGINES.end()) it = r.ENGINES.emplace(dburl, std::make_unique<Engine>(dburl)).first;
  return *it->second;
}

Session get_session_for_settings(const std::string& dburl) {
  return get_engine_for_settings(dburl).session();
}

}  // namespace velder::datasource
