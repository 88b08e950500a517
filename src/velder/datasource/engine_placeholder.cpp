// The relational layer of a build without the relational toolkit: engines
// cannot be made, so no session ever exists.
#ifndef VELDER_HAVE_PQXX

#include "omblen/errors.hpp"
#include "velder/datasource/engine.hpp"

namespace velder::datasource {

// Gives callers the same Engine and Session symbols to link against, with no driver behind them.
// Calls that would need a connection throw DATABASE_STORAGE_UNAVAILABLE, while queries report an
// empty state and cleanup does nothing.
struct Engine::Pool {};
// Must be a complete type, though empty: the defaulted destructor and moves below delete through a
// unique_ptr to it.
struct Session::Impl {};

bool relational_layer_available() noexcept { return false; }

Engine::Engine(std::string, Options) { throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE); }
Engine::~Engine() = default;
Session Engine::session() { throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE); }
std::string Engine::masked_url() const { return {}; }
std::size_t Engine::idle_connections() const { return 0; }
std::uint64_t Engine::connections_opened() const { return 0; }
Engine::Options Engine::options() const { return {}; }
void Engine::set_options(const Options&) {}
bool Engine::reachable(std::chrono::milliseconds) noexcept { return false; }
std::uint64_t Engine::listen(const std::string&, std::chrono::milliseconds) { return 0; }
// Handing back the caller's own count means nothing new arrived: seen 7 gives 7, at once, without
// waiting out the timeout.
std::uint64_t Engine::wait_notification(const std::string&, std::uint64_t seen, std::chrono::milliseconds) {
  return seen;
}

// Leaves impl_ null, so no member here may dereference it.
Session::Session(Engine& engine) : engine_(&engine) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Result Session::exec(std::string_view, const SqlParams&) {
  throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE);
}
std::string Session::quote_name(std::string_view) {
  throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE);
}
// With no transaction ever open, ending one has nothing to do and does not throw.
void Session::commit() {}
void Session::commit_and_notify(std::string_view) {}
void Session::commit_with_next_statement(std::string_view) {}
void Session::rollback() noexcept {}
void Session::invalidate() noexcept {}
void Session::close() noexcept {}
int Session::backend_pid() { throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE); }

}  // namespace velder::datasource

#endif
