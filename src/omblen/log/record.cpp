/*
 * Builds log records and their parts: level names, shortened function names, exception traces and
 * the ids of thread, process and request. make_record gathers these on the calling thread and
 * copies them, so a finished record depends on no scope or table. Level names sit in one
 * mutex-guarded table, which level_name fills on demand and check_level searches by text. The
 * request id is per thread: nested RequestIdScope objects form a stack through their saved
 * pointers, and make_record reads its top.
 */
#include "omblen/log/record.hpp"

#include <errno.h>
#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/mutex.hpp"
#include "omblen/os.hpp"

namespace omblen::log {

namespace {

// `names` holds only views, into string literals or into `storage`. A deque leaves its elements in
// place on push_back, which a vector would not, so the views survive growth.
struct LevelNames {
  omblen::Mutex mutex;
  std::map<int, std::string_view> names GUARDED_BY(mutex);
  std::deque<std::string> storage GUARDED_BY(mutex);  // never shrinks: views handed out stay valid
};

// Allocated once and never deleted, so level names can still be looked up during static
// destruction.
LevelNames& level_names() {
  static LevelNames* t = [] {
    auto* n = new LevelNames;
    omblen::MutexLock lock(n->mutex);
    for (auto [level, name] : {std::pair{0, "NOTSET"},
                               {10, "DEBUG"},
                               {20, "INFO"},
                               {30, "WARNING"},
                               {40, "ERROR"},
                               {50, "CRITICAL"}})
      n->names[level] = name;
    return n;
  }();
  return *t;
}

// Skips a bracketed group backwards from the closing character at `i`; returns
// the index of the opening one (or npos).
std::size_t match_backwards(std::string_view s, std::size_t i) {
  int depth = 0;
  // `k` is unsigned, so it is tested before the decrement and index 0 is still visited. For
  // "f(int)" with i = 5, depth becomes 1 at ')' and 0 again at index 1, the result.
  for (std::size_t k = i + 1; k-- > 0;) {
    char c = s[k];
    if (c == ')' || c == '>' || c == ']') ++depth;
    if (c == '(' || c == '<' || c == '[') {
      if (--depth == 0) return k;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  LevelNames& t = level_names();
  try {
    omblen::MutexLock g(t.mutex);
    auto it = t.names.find(static_cast<int>(level));
    if (it != t.names.end()) return it->second;
    // An unnamed level gets its text on first use: 15 stores "Level 15", which later calls find in
    // the table.
    t.storage.push_back(fmt::format("Level {}", static_cast<int>(level)));
    return t.names[static_cast<int>(level)] = t.storage.back();
  } catch (...) {
    return "Level";
  }
}

void add_level_name(Level level, std::string name) {
  LevelNames& t = level_names();
  omblen::MutexLock g(t.mutex);
  // After a rename the old text stays in `storage`, since views of it may still be held.
  t.storage.push_back(std::move(name));
  t.names[static_cast<int>(level)] = t.storage.back();
}

Level check_level(const Json& value) {
  if (value.is_number_integer()) return static_cast<Level>(value.get<int>());
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "WARN") return Level::WARNING;
    if (text == "FATAL") return Level::CRITICAL;
    LevelNames& t = level_names();
    omblen::MutexLock g(t.mutex);
    // Names beginning "Level " are passed over because level_name adds them as a side effect;
    // otherwise "Level 15" would be accepted or refused depending on whether that level had been
    // used. The map ascends, so the lowest number wins a shared name.
    for (const auto& [number, name] : t.names)
      if (name == text && name.rfind("Level ", 0) != 0) return static_cast<Level>(number);
    throw ValueError(fmt::format("Unknown level: '{}'", text));
  }
  throw TypeError(fmt::format("Level not an integer or a valid string: {}", value.dump()));
}

// Works from the end of the signature, each cut exposing the tail that the next step tests.
std::string short_function_name(std::string_view s) {
  // "... [with T = int]" of templates.
  if (!s.empty() && s.back() == ']') {
    std::size_t open = match_backwards(s, s.size() - 1);
    if (open != std::string_view::npos && open > 0 && s[open - 1] == ' ') s = s.substr(0, open - 1);
  }
  // Trailing qualifiers, then the parameter list.
  for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"})
    while (s.size() > q.size() && s.substr(s.size() - q.size()) == q) s.remove_suffix(q.size());
  if (!s.empty() && s.back() == ')') {
    std::size_t open = match_backwards(s, s.size() - 1);
    if (open != std::string_view::npos && open > 0) s = s.substr(0, open);
  }
  // The return type ends at the last blank outside brackets.
  int depth = 0;
  // Brackets are tracked so that blanks in template arguments don't count: "void C<int, long>::f"
  // is cut after "void", not after the comma, and gives "C<int, long>::f".
  for (std::size_t k = s.size(); k-- > 0;) {
    char c = s[k];
    if (c == ')' || c == '>' || c == ']') ++depth;
    if (c == '(' || c == '<' || c == '[') --depth;
    if (c == ' ' && depth == 0) {
      // "operator<" and the like keep their blank-free tail.
      s = s.substr(k + 1);
      break;
    }
  }
  return std::string(s);
}

const std::string& process_name() {
  static const std::string name = [] {
    std::string n = os::program_short_name();
    return n.empty() ? std::string("unknown") : n;
  }();
  return name;
}

std::int64_t process_id() noexcept { return os::process_id(); }

std::uint64_t current_thread_id() noexcept {
  thread_local std::uint64_t id = os::thread_id();
  return id;
}

namespace {

std::string place(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

// " thrown at file:line" for the errors that record it, else nothing.
std::string thrown_at(const std::exception& e) {
  const auto* ours = dynamic_cast<const Error*>(&e);
  return ours ? " thrown at " + place(ours->where()) : std::string();
}

}  // namespace

// `exc` must not be null, since std::rethrow_exception is undefined for a null pointer;
// make_record tests it first.
ExceptionInfo exception_info(const std::exception_ptr& exc, const std::source_location& location) {
  ExceptionInfo info;
  info.trace = fmt::format("Exception logged at {} in {}, causes innermost first:\n", place(location),
                           short_function_name(location.function_name()));
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    info.type = exception_type_name(e);
    info.value = e.what();
    // The chain of causes, outermost first as it nests; written innermost first.
    std::vector<std::string> causes;
    std::string unknown_cause;
    const std::exception* at = &e;
    // rethrow_if_nested simply returns when `at` nests nothing, which leaves `next` null and ends
    // the walk. A cause that is not a std::exception ends it too, as it can't be examined for a
    // further one.
    while (at) {
      const std::exception* next = nullptr;
      try {
        std::rethrow_if_nested(*at);
      } catch (const std::exception& inner) {
        next = &inner;
        causes.push_back(
            fmt::format("  {}: {}{}\n", exception_type_name(inner), inner.what(), thrown_at(inner)));
        // `inner` lives in the exception object that `at` nests, which outlives this handler.
      } catch (...) {
        unknown_cause = "  unknown exception\n";
      }
      at = next;
    }
    // If A was caused by B and B by C, `causes` is {B, C} and the trace reads C, B, A. An unknown
    // cause stopped the walk, so it is the innermost and goes first.
    info.trace += unknown_cause;
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) info.trace += *it;
    if (const std::string site = thrown_at(e); !site.empty()) info.trace += " " + site + "\n";
    info.trace += fmt::format("{}: {}\n", info.type, info.value);
  } catch (...) {
    info.type = "unknown exception";
    info.value = "unknown exception";
    info.trace += "unknown exception\n";
  }
  return info;
}

namespace {
// The innermost scope's id, by a plain pointer rather than a thread_local
// string: under the MinGW runtime a thread_local object's destruction at a
// thread's end may touch storage already freed.
thread_local const std::string* t_request_id = nullptr;
}  // namespace

const std::string& current_request_id() noexcept {
  static const std::string none;
  return t_request_id ? *t_request_id : none;
}

// The thread's pointer refers to this object's own `id_`, so scopes must end in reverse order of
// creation: with B opened inside A, ending B makes A's id current again.
RequestIdScope::RequestIdScope(std::string id)
    : id_(std::move(id)), previous_(std::exchange(t_request_id, &id_)) {}

RequestIdScope::~RequestIdScope() { t_request_id = previous_; }

LogRecord make_record(std::string logger_name, Level level, std::string message, std::exception_ptr exc,
                      std::optional<Json> extra, std::source_location location) {
  LogRecord r;
  r.name = std::move(logger_name);
  r.levelno = static_cast<int>(level);
  r.levelname = std::string(level_name(level));
  r.created = utcnow();
  r.message = std::move(message);
  r.pathname = location.file_name();
  std::size_t slash = r.pathname.find_last_of('/');
  r.filename = slash == std::string::npos ? r.pathname : r.pathname.substr(slash + 1);
  std::size_t dot = r.filename.rfind('.');
  // "record.cpp" gives "record"; a name whose only dot comes first, such as ".conf", is kept
  // whole.
  r.module = dot == std::string::npos || dot == 0 ? r.filename : r.filename.substr(0, dot);
  r.func_name = short_function_name(location.function_name());
  r.lineno = static_cast<int>(location.line());
  r.thread = current_thread_id();
  if (std::string name = os::thread_name(); !name.empty()) r.thread_name = std::move(name);
  r.process = process_id();
  r.process_name = process_name();
  if (exc) r.exc_info = exception_info(exc, location);
  r.extra = std::move(extra);
  if (t_request_id) r.request_id = *t_request_id;
  return r;
}

}  // namespace omblen::log
