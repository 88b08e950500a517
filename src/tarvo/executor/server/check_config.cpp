/*
 * Loads the configuration, prints the settings with the source of their values, then tries what a
 * start depends on: logging, log files, TLS files, queue and store backends, client rules and
 * server options. One Findings object is passed through all of it, so a failed check adds a line
 * and the following checks still run. The configuration has to be loaded first, because the later
 * steps read it through CONFIG(); a load failure therefore ends the run at once. The listing goes
 * to one stream as it is made, while findings are held back and written to the other at the end,
 * where they also decide the exit code.
 */
#include "tarvo/executor/server/check_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/file_system.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/platform.hpp"
#include "omblen/web/server.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/host.hpp"
#include "tarvo/executor/server/platform_library.hpp"
#include "tarvo/executor/server/startup.hpp"
#include "tarvo/executor/settings_table.hpp"
#include "tarvo/log/init_logging.hpp"
#include "tarvo/util/backend/registry.hpp"
#include "velder/utils/ownership.hpp"

namespace tarvo::executor::server {

namespace {

constexpr const char* PROGRAM = "tarvo-ex-api";

// Keeps each finding on a single output line, whatever an exception's text holds. Each character
// is replaced by one space, so "a\r\nb" becomes "a" and "b" with two spaces between them.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// Problems and warnings in the order found, each once: two checks that reach
// the same lookup report the same error.
class Findings {
 public:
  void problem(const std::string& text) { add(problems_, one_line(text)); }
  void warning(const std::string& text) { add(warnings_, "warning: " + one_line(text)); }

  // Runs `check`; what it throws is a problem.
  void attempt(const std::function<void()>& check) {
    // Only exceptions derived from std::exception become problems; anything else thrown passes
    // through to the caller.
    try {
      check();
    } catch (const std::exception& e) {
      problem(e.what());
    }
  }

  // Warnings come before problems, so the lines that explain a failure end the output. Neither
  // list is cleared, so a second call would print them again.
  void write(std::ostream& err) const {
    for (const auto& w : warnings_) err << PROGRAM << ": " << w << "\n";
    for (const auto& p : problems_) err << PROGRAM << ": " << p << "\n";
  }
  // Warnings don't count here: a configuration with warnings alone still passes.
  bool ok() const { return problems_.empty(); }

 private:
  static void add(std::vector<std::string>& to, std::string text) {
    // Duplicates are found by the finished text, after line breaks are replaced and any prefix is
    // added. The linear search keeps the order of discovery, which a set would lose.
    if (std::find(to.begin(), to.end(), text) == to.end()) to.push_back(std::move(text));
  }
  std::vector<std::string> problems_, warnings_;
};

// Gives the name of the variable, not its value, and only when it is set in the process. On
// Windows a row without a name of its own there falls back to the POSIX one.
std::optional<std::string> env_var(const Setting& row) {
  const bool windows = omblen::HOST_PLATFORM == omblen::Platform::Windows;
  const char* var = windows && row.windows_env ? row.windows_env : row.posix_env;
  if (var && settings::process_env(var)) return std::string(var);
  return std::nullopt;
}

// One line of the listing: "{key} = {value}  ({source})".
std::string setting_line(const omblen::FileConfig& config, const Setting& row, const std::string& key,
                         Findings& findings) {
  // The two listening ports are read through port_setting instead of get_int, and a "0" from it
  // needs the different origin lookup below.
  const bool listen_port = key == "server.port" || key == "server.metrics_port";
  std::optional<std::string> value, option;
  try {
    const Lookup lookup = lookup_of(row);
    switch (lookup) {
      case Lookup::Text:
        value = config.get(key);
        break;
      case Lookup::Integer:
        if (auto v = listen_port ? port_setting(config, key) : config.get_int(key))
          value = std::to_string(*v);
        break;
      case Lookup::Number:
        if (auto v = config.get_float(key)) value = omblen::config_value_text(*v);
        break;
      case Lookup::Boolean:
        if (auto v = config.get_bool(key)) value = *v ? "true" : "false";
        break;
    }
    // A zero port is no set integer, but the file gives it all the same.
    option = config.origin(key, listen_port && value == "0" ? Lookup::Text : lookup);
  } catch (const std::exception& e) {
    // A value that does not convert costs only its own line: the problem is recorded, and the
    // returned text keeps the key visible in the listing.
    findings.problem(e.what());
    return fmt::format("{} = (invalid)  (ini: does not convert)", key);
  }
  std::string source;
  // The order matters: an option found in the file names the source even if the environment
  // variable is set too. A value without such an option came from the environment or from a
  // default, and only a key with no value at all falls back to the table's default text.
  if (option) {
    source = "ini " + *option;
  } else if (value) {
    auto var = env_var(row);
    source = var ? "environment " + *var : "built-in default";
  } else if (std::optional<std::string> fallback = default_text(row)) {
    value = std::move(fallback);
    source = "built-in default";
  } else {
    source = "not set";
  }
  // Only a non-empty secret is masked, so an empty one shows as empty and can be told from one
  // that is filled in. Defaults of secret rows are masked as well, since the fallback has been
  // moved into `value` by now.
  const std::string shown = row.secret && value && !value->empty() ? "***" : value.value_or("");
  return fmt::format("{} = {}  ({})", key, shown, source);
}

// The keys of a family row that the file gives, under whichever prefix.
std::set<std::string> family_members(const omblen::FileConfig& config, const Setting& row) {
  std::set<std::string> keys;
  for (const std::string& option : config.ini().options(omblen::DEFAULT_SECTION)) {
    for (const std::string& prefix : config.prefixes()) {  // longest first
      // The first prefix that matches settles the option, because of the break below. With
      // prefixes "a.b." and "a.", the option "a.b.x" gives the key "x" and is never tried as
      // "b.x".
      if (option.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string key = option.substr(prefix.size());
      // Compares addresses, so `row` must be a reference into the table that find_setting
      // searches; a copy of the row would match nothing. The set folds one key given under two
      // prefixes into one entry.
      if (find_setting(key) == &row) keys.insert(key);
      break;
    }
  }
  return keys;
}

std::string errno_text(int err) { return std::strerror(err); }

// Returns 0 or an error number, and a relative path is taken from the current directory.
int stat_path(const std::string& path, omblen::FileStatus& st) {
  return omblen::FileSystem::posix().stat(omblen::FileSystem::CWD, path, st);
}

// A file the daemon reads at start; false (and a problem) when it cannot.
bool check_readable(const char* key, const std::string& path, Findings& findings) {
  // Opening the file asks the system itself whether this process may read it. The contents are not
  // looked at here.
  omblen::FileHandle file(omblen::FileSystem::posix());
  if (const int err = omblen::FileSystem::posix().open(path, omblen::FileSystem::Open::read, *file.out());
      err != 0) {
    findings.problem(fmt::format("{} {}: {}", key, path, errno_text(err)));
    return false;
  }
  return true;
}

// `err` has a meaning only when the result is false: it is ENOTDIR even after a success, so that a
// path that exists but is no folder already carries the right reason.
bool is_dir(const std::string& path, int& err) {
  omblen::FileStatus st;
  if ((err = stat_path(path, st)) != 0) return false;
  err = ENOTDIR;
  return st.directory;
}

// The folder a filesystem queue or store sets up in `prefix`, as its
// construction does, but without making it.
void check_backend_folder(std::string_view kind, std::string_view create_error, const std::string& prefix,
                          std::string_view inner, Findings& findings) {
  omblen::FileStatus st;
  if (stat_path(prefix, st) != 0) {
    findings.problem(fmt::format("Cannot set up a {} on {}, path doesn't exist", kind, prefix));
    return;
  }
  const std::string path = omblen::path_join(prefix, inner);
  const auto cannot_create = [&](int err) {
    findings.problem(fmt::format("{} {} ({})", create_error, prefix, omblen::os_error_text(err, path)));
  };
  if (!st.directory) return cannot_create(ENOTDIR);
  // With the inner folder absent, the start would have to create it, so it is `prefix` that must
  // be writable. Once it exists, its own type and permissions count instead.
  if (stat_path(path, st) != 0) {
    if (const int err = host::writable(prefix); err != 0) cannot_create(err);
    return;
  }
  if (!st.directory)
    findings.problem(fmt::format("The {} folder {}: {}", kind, path, errno_text(ENOTDIR)));
  else if (const int err = host::writable(path); err != 0)
    findings.problem(fmt::format("The {} folder {}: {}", kind, path, errno_text(err)));
}

void check_owner(const omblen::Config& config, Findings& findings) {
  // User and group are checked in separate calls, each with the other left empty, so that a
  // problem names the key at fault and a bad user doesn't hide a bad group.
  const auto check = [&](const char* key, const std::optional<std::string>& user,
                         const std::optional<std::string>& group) {
    try {
      velder::utils::check_owner(user, group);
    } catch (const std::exception& e) {
      findings.problem(fmt::format("{}: {}", key, e.what()));
    }
  };
  check("service_user", config.get("service_user"), std::nullopt);
  if (omblen::HOST_PLATFORM != omblen::Platform::Windows)
    check("service_group", std::nullopt, config.get("service_group"));
}

// The registry's checks, reported as findings; the owner of the files once,
// after both backends.
class BackendFindings final : public util::backend::ConfigCheck {
 public:
  explicit BackendFindings(Findings& findings) : findings_(findings) {}
  void attempt(const std::function<void()>& check) override { findings_.attempt(check); }
  void folder(std::string_view kind, std::string_view create_error, const std::string& prefix,
              std::string_view inner) override {
    check_backend_folder(kind, create_error, prefix, inner, findings_);
  }
  // Only notes the request. Both backends may make it, and the check then runs once.
  void files_owned_by_service() override { files_ = true; }
  bool files() const { return files_; }

 private:
  Findings& findings_;
  bool files_ = false;
};

void check_backends(const omblen::Config& config, Findings& findings) {
  BackendFindings check(findings);
  const std::string queue_type = config.get("queue.type").value_or("");
  if (const auto* entry = util::backend::find_queue(queue_type))
    entry->check(config, check);
  else
    findings.problem(fmt::format("Unknown queue type \"{}\"", queue_type));

  const std::string store_type = config.get("store.type").value_or("");
  if (const auto* entry = util::backend::find_store(store_type))
    entry->check(config, check);
  else
    findings.problem(fmt::format("Unknown store type \"{}\"", store_type));
  // Must follow both backend checks, since either of them may set the flag.
  if (check.files()) check_owner(config, findings);
}

// The file handler opens the log file for appending at start.
void check_log_file(const char* key, const std::string& file, Findings& findings) {
  std::string dir = std::filesystem::path(file).parent_path().string();
  // A bare file name such as "access.log" has no parent part; its folder is the current one.
  if (dir.empty()) dir = ".";
  int err = 0;
  if (!is_dir(dir, err)) {
    findings.problem(fmt::format("{} {}: folder {}: {}", key, file, dir, errno_text(err)));
    return;
  }
  omblen::FileStatus st;
  // An existing log file must itself be writable, whereas for a missing one the folder must be, as
  // the file would be created there.
  if (stat_path(file, st) == 0) {
    if (st.directory)
      findings.problem(fmt::format("{} {}: {}", key, file, errno_text(EISDIR)));
    else if (const int err = host::writable(file); err != 0)
      findings.problem(fmt::format("{} {}: {}", key, file, errno_text(err)));
  } else if (const int err = host::writable(dir); err != 0) {
    findings.problem(fmt::format("{} {}: cannot be made in {}: {}", key, file, dir, errno_text(err)));
  }
}

}  // namespace

int check_config(const std::optional<std::string>& filename, std::ostream& out, std::ostream& err) {
  Findings findings;
  // Every problem gets its own line here; the library's records would repeat them.
  omblen::log::set_stderr_level(omblen::log::Level::CRITICAL);
  try {
    init_config(filename, config_must_exist(filename));
  } catch (const std::exception& e) {
    findings.problem(e.what());
    findings.write(err);
    return 1;
  }
  const omblen::Config& config = CONFIG();
  // The listing needs what only the ini-backed class offers here: the origin of a value, the raw
  // options, the prefixes and the file name.
  const auto* file = dynamic_cast<const omblen::FileConfig*>(&config);
  if (!file) {
    err << PROGRAM << ": the configuration source is not an ini file\n";
    return 1;
  }

  omblen::FileStatus st;
  // A missing file is no problem at this point; whether it had to exist was settled when the
  // configuration was loaded.
  const bool file_there = stat_path(file->filename(), st) == 0;
  out << fmt::format("config file = {}  ({}{})\n", file->filename(),
                     filename ? "--config" : "built-in default", file_there ? "" : "; missing, so empty");
  // A WORK_PATH that is set but empty is labelled as the default, the same as one that is not set.
  const bool work_path_from_env = settings::process_env("WORK_PATH").value_or("") != "";
  out << fmt::format("WORK_PATH = {}  ({})\n", settings::get_work_path(),
                     work_path_from_env ? "environment WORK_PATH" : "built-in default");
  for (const Setting& row : SETTINGS()) {
    if (is_family(row)) {  // its members that the file gives
      // Members come out sorted by key, and a family with none in the file prints nothing.
      for (const std::string& key : family_members(*file, row))
        out << setting_line(*file, row, key, findings) << "\n";
      continue;
    }
    out << setting_line(*file, row, row.key, findings) << "\n";
  }

  for (const std::string& key : unknown_keys(*file))
    findings.warning(
        fmt::format("Unknown configuration key {} in {}: no setting reads it", key, file->filename()));
  // The service script and the restart trigger live there, but a start goes on without it.
  int dir_err = 0;
  if (!is_dir(settings::get_work_path(), dir_err))
    findings.warning(fmt::format("work path {}: {}", settings::get_work_path(), errno_text(dir_err)));

  // Logging, as the start sets it up, with its files pointed at /dev/null.
  findings.attempt([&] {
    tarvo::log::init_logging(read_text(config, "server.log.config").value_or(""), config, PROGRAM,
                             std::string("/dev/null"), std::string("/dev/null"));
  });
  omblen::log::reset_logging();
  // Set again so that the remaining checks stay quiet whatever the logging setup and reset did to
  // the level.
  omblen::log::set_stderr_level(omblen::log::Level::CRITICAL);
  if (auto log_file = read_text(config, "server.log.file"))
    check_log_file("server.log.file", *log_file, findings);
  if (auto access_file = read_text(config, "access.log.file"))
    check_log_file("access.log.file", *access_file, findings);

  const bool customer = is_customer(config);
  if (!customer && !platform_library())
    findings.problem("Internal mode needs the in-house platform library, but that dependency is missing");
  // The value is dropped; the call is made for the error it throws when the text is not a boolean.
  findings.attempt([&] { read_bool(config, "durable_writes"); });

  if (customer) {
    findings.attempt([&] {
      const omblen::web::TlsSettings tls = customer_tls_settings(config);
      // Each file that cannot be read is a line of its own; what they hold is
      // worth loading only when all of them can be read.
      bool readable = check_readable("server.ssl_certificate", tls.certificate, findings);
      // `&=` does not short-circuit, so every file is tried and reported even after an earlier one
      // has failed.
      readable &= check_readable("server.ssl_private_key", tls.private_key, findings);
      readable &= check_readable("server.ssl_ca_certs", tls.ca_certs, findings);
      if (!tls.crl.empty()) readable &= check_readable("server.ssl_crl", tls.crl, findings);
      // The context is discarded: building it is the test, and what it throws becomes a problem.
      if (readable) omblen::web::ssl_context(tls);
    });
  }
  check_backends(config, findings);
  findings.attempt([&] {
    for (const std::string& line : describe_client_rules(config)) out << "client rule " << line << "\n";
  });
  // The options are built only to see whether that throws; no server is made from them.
  findings.attempt(
      [&] { server_options(config, read_text(config, "restart_trigger").value_or(""), nullptr, customer); });

  findings.write(err);
  // An unknown key, for example, leaves a warning on `err`, yet this line is still printed and the
  // result is 0.
  if (findings.ok()) out << "Configuration OK\n";
  return findings.ok() ? 0 : 1;
}

}  // namespace tarvo::executor::server
