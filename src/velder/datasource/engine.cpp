// The process's engines, one per URL text (ENGINES); each engine is also the
// session factory of its URL.
#include "velder/datasource/engine.hpp"

#include <map>

#include "omblen/mutex.hpp"
#include "velder/datasource/database_url.hpp"

namespace velder::datasource {

namespace {

// Both maps are keyed by the exact URL text. Nothing here erases an engine, so references and
// pointers to engines stay valid after the mutex is released.
struct Registry {
  omblen::Mutex mutex;
  std::map<std::string, std::unique_ptr<Engine>, std::less<>> ENGINES GUARDED_BY(mutex);
  std::map<std::string, Engine::Options, std::less<>> OPTIONS GUARDED_BY(mutex);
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
  // Lookup and creation share one lock, so two threads asking for a new URL cannot build two
  // engines.
  auto it = r.ENGINES.find(dburl);
  if (it == r.ENGINES.end()) {
    const auto o = r.OPTIONS.find(dburl);
    // If the Engine constructor throws, nothing has been inserted and the next call tries again.
    it = r.ENGINES
             .emplace(dburl,
                      std::make_unique<Engine>(dburl, o == r.OPTIONS.end() ? Engine::Options{} : o->second))
             .first;
  }
  return *it->second;
}

void configure_engine(const std::string& dburl, const Engine::Options& options) {
  check_database_url(dburl);
  Registry& r = registry();
  omblen::MutexLock lock(r.mutex);
  // Kept even when no engine exists yet, for whichever call builds it later.
  r.OPTIONS[dburl] = options;
  if (auto it = r.ENGINES.find(dburl); it != r.ENGINES.end()) it->second->set_options(options);
}

std::vector<Engine*> engines() {
  Registry& r = registry();
  omblen::MutexLock lock(r.mutex);
  // With A only configured and B already made, this builds A, and the result holds both in URL
  // order.
  for (const auto& [url, options] : r.OPTIONS)
    if (r.ENGINES.find(url) == r.ENGINES.end())
      r.ENGINES.emplace(url, std::make_unique<Engine>(url, options));
  std::vector<Engine*> out;
  for (auto& [url, engine] : r.ENGINES) out.push_back(engine.get());
  return out;
}

Session get_session_for_settings(const std::string& dburl) {
  // The registry lock is already released when session() runs.
  return get_engine_for_settings(dburl).session();
}

}  // namespace velder::datasource
