/*
 * Runs one operator command against the configured queue, delay queue, store or job records and
 * turns the outcome into text and an exit status. The command line is parsed first, and the chosen
 * command's callback only stores a closure in action. The configuration is loaded next, and the
 * closure then opens its backend and prints the result. That order matters because the helpers
 * read executor::CONFIG(), which run sets up through init_config. Failures travel as exceptions to
 * run, which prints each as one line on the error stream.
 */
#include "tarvo/admin/admin.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/job_store.hpp"
#include "tarvo/util/backend/registry.hpp"
#include "tarvo/util/dqueue/factory.hpp"
#include "tarvo/util/factories.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/tables.hpp"

namespace tarvo::admin {

namespace {

// The unqualified name of an exception's dynamic type, e.g. "QueueFailure".
std::string kind_of(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  // When demangling fails, the mangled name stands in. For
  // "std::_Nested_exception<omblen::ValueError>" open is 5: the 18 characters of
  // "_Nested_exception<" are skipped and the closing ">" is dropped, which leaves the 18
  // characters from position 23, "omblen::ValueError".
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // An error thrown with its cause attached is a wrapper around its own kind.
  if (auto open = name.find("_Nested_exception<"); open != std::string::npos && name.back() == '>')
    name = name.substr(open + 18, name.size() - open - 19);
  // Must follow the unwrapping: the last "::" of a wrapped name lies inside the brackets, and
  // cutting there first would leave "ValueError>".
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// Keeps an error to one line whatever its message holds. Each CR or LF becomes a space of its own,
// so "a\r\nb" ends up with two spaces.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

omblen::Json item_json(const velder::datasource::aqueue::QueueItem& qi) {
  return velder::datasource::aqueue::to_json(qi);
}

// A null from util::queue becomes an error here, so the commands can use the result unchecked. The
// caller owns the queue; where a command calls through the temporary, it lives until the end of
// that expression.
std::unique_ptr<velder::datasource::aqueue::Queue> require_queue() {
  auto q = util::queue(executor::CONFIG());
  if (!q) throw omblen::ValueError("The configuration names no queue backend (queue.type)");
  return q;
}

// The same contract as require_queue, for the store.
std::unique_ptr<velder::datasource::store::Store> require_store() {
  auto s = util::store(executor::CONFIG());
  if (!s) throw omblen::ValueError("The configuration names no store backend (store.type)");
  return s;
}

// KEY=VALUE, split at the first "=".
std::pair<std::string, std::string> filter_pair(const std::string& text) {
  // "a=b=c" gives "a" and "b=c". Text without "=" would come back whole as both key and value,
  // since npos + 1 wraps to 0; the check on --filter keeps such text out.
  const auto eq = text.find('=');
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// The error names queue.type because the delay queue has no setting of its own in this message:
// the work queue's type is what the operator has to set.
std::unique_ptr<util::dqueue::DelayQueue> require_delay_queue(const std::string& worker_id) {
  auto q = util::dqueue::delayqueue(executor::CONFIG(), worker_id);
  if (!q) throw omblen::ValueError("The configuration names no delay queue backend (queue.type)");
  return q;
}

// The error of a db init whose configuration names no backend that keeps
// tables: the types that would have some.
std::string no_database_backend() {
  // Built from the registries, so a backend added there with keeps_tables() true shows up in the
  // message without a change here.
  std::string types;
  const auto add = [&types](const char* key, const util::backend::Backend& entry) {
    if (!entry.keeps_tables()) return;
    types += fmt::format("{}{} {}", types.empty() ? "" : ", ", key, entry.name());
  };
  for (const auto* entry : util::backend::QUEUE_BACKENDS()) add("queue.type", *entry);
  for (const auto* entry : util::backend::STORE_BACKENDS()) add("store.type", *entry);
  return fmt::format("The configuration names no PostgreSQL backend ({})", types);
}

// Creates the database tables of the configured backends that do not exist
// yet and prints "{table} created" or "{table} exists" for each: the work
// queue's (its own and its delay queue's), then the store's, each in the
// order its registry entry gives.
void db_init(std::ostream& out) {
  namespace vd = velder::datasource;
  const omblen::Config& config = executor::CONFIG();
  // Either entry may be null, when the setting is absent or matches no backend; the loop skips it.
  // The queue comes first, which fixes the order of the output.
  const util::backend::Backend* configured[] = {
      util::backend::find_queue(config.get("queue.type").value_or("")),
      util::backend::find_store(config.get("store.type").value_or("")),
  };
  // One backend with tables is enough. A configured one that keeps none is passed over silently,
  // and the error comes only when neither has any.
  bool any = false;
  for (const util::backend::Backend* entry : configured) {
    if (!entry || !entry->keeps_tables()) continue;
    any = true;
    const util::backend::DatabaseSetup setup = entry->database_setup(config);
    std::vector<const vd::Table*> tables;
    // The pointers are taken from setup's tables, so setup has to stay in scope until the printing
    // loop is done.
    for (const vd::Table& t : setup.tables) tables.push_back(&t);
    // Holds the names of the tables made by this call; a table of the setup that is not among them
    // is reported as existing. If the second backend fails, the first one's tables have already
    // been handled and printed.
    const std::vector<std::string> created =
        vd::create_tables(vd::get_engine_for_settings(setup.url), tables);
    for (const vd::Table* t : tables) {
      const bool made = std::find(created.begin(), created.end(), t->name()) != created.end();
      out << t->name() << (made ? " created" : " exists") << "\n";
    }
  }
  if (!any) throw omblen::ValueError(no_database_backend());
}

// The word where a command was expected but none of that name exists: the
// first argument left over at the innermost command given, when that command
// has commands of its own.
std::optional<std::string> unknown_command(const CLI::App& app) {
  // Follows the commands that were recognised down to the innermost. For "queue cuont" that is
  // queue, which has commands of its own, so "cuont" is the answer; for "queue delete a b" it is
  // delete, which has none, so the extra "b" is left to the parser's own message.
  const CLI::App* at = &app;
  for (;;) {
    const auto given = at->get_subcommands();
    if (given.empty()) break;
    at = given.front();
  }
  // A null filter lists the commands defined here, where the call without arguments lists those
  // given on the command line.
  if (at->get_subcommands(nullptr).empty()) return std::nullopt;
  // Words starting with "-" are passed over, as they are options and not mistyped commands.
  for (const std::string& word : app.remaining(true))
    if (!word.empty() && word[0] != '-') return word;
  return std::nullopt;
}

}  // namespace

// Returns 0 on success and for help or version output, 1 when the configuration or the command
// fails, and 2 for a command line that does not parse. Exceptions not derived from std::exception
// are not caught.
int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"tarvo-admin: inspect and repair the agent's queues, delay queues, stores and job records"};
  // Exactly one command is required, here and at each group below, so a successful parse ends at a
  // single leaf command.
  app.require_subcommand(1);
  std::string config_file = omblen::DEFAULT_FILENAME;
  // Fallthrough is not turned on, so this option and --verbose must come before the command word:
  // "queue count --config x" is a usage error. The option is kept to tell a path that was given
  // from the default.
  auto* config_option = app.add_option("--config", config_file,
                                       "ini configuration file; one other than the default must be readable")
                            ->capture_default_str();
  app.set_version_flag("--version", std::string("tarvo-admin ") + TARVO_VERSION);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose,
               "also write the library's log records (info and up) to standard error");

  // Set by the leaf command's callback during the parse and called after init_config. A callback
  // that did the work itself would run before the configuration is loaded. The closures hold
  // references to run's locals, so action must not outlive this call.
  std::function<void()> action;

  auto* queue = app.add_subcommand("queue", "the work queue")->require_subcommand(1);
  queue->add_subcommand("count", "number of waiting items")->callback([&] {
    action = [&] { out << require_queue()->get_count() << "\n"; };
  });
  const char* list_help =
      "items as [{\"guid\", \"item\"}]; a database queue adds each row's created, modified and status";
  queue->add_subcommand("list", list_help)->callback([&] {
    action = [&] {
      omblen::Json all = omblen::Json::array();
      for (const auto& qi : require_queue()->get_all_items()) all.push_back(item_json(qi));
      out << omblen::compact_json_str(all) << "\n";
    };
  });
  queue->add_subcommand("next", "take the next item (it is then being processed)")->callback([&] {
    action = [&] {
      // An empty queue prints nothing and still exits with 0.
      if (auto qi = require_queue()->get_next_item()) out << omblen::compact_json_str(item_json(*qi)) << "\n";
    };
  });
  // Several commands bind their arguments to the same variables, guid above all. This works
  // because one leaf command runs per call.
  std::string json_text, guid;
  auto* put = queue->add_subcommand("put", "queue a JSON object and print its guid");
  put->add_option("JSON", json_text, "the item, a JSON object")->required();
  put->callback([&] {
    action = [&] {
      // Parsed inside the action and before the queue is opened, so malformed text fails with
      // status 1, not the parser's 2, and queues nothing.
      omblen::Json item = omblen::loads(json_text);
      out << require_queue()->queue_item(item) << "\n";
    };
  });
  auto* del = queue->add_subcommand("delete", "delete an item for good");
  del->add_option("GUID", guid)->required();
  del->callback([&] { action = [&] { require_queue()->delete_item(guid); }; });
  auto* reset = queue->add_subcommand("reset", "make a taken item available again");
  reset->add_option("GUID", guid)->required();
  reset->callback([&] { action = [&] { require_queue()->reset_visibility_timeout(guid); }; });

  auto* job = app.add_subcommand("job", "job records")->require_subcommand(1);
  std::string job_id;
  auto* show = job->add_subcommand("show", "print a job record");
  show->add_option("ID", job_id)->required();
  show->callback([&] {
    action = [&] {
      // Takes util::store directly, so the "names no store backend" error of require_store does
      // not arise here; JobStore gets whatever util::store returns.
      executor::JobStore jobs(util::store(executor::CONFIG()));
      out << omblen::compact_json_str(jobs.get(job_id)) << "\n";
    };
  });

  auto* delay = app.add_subcommand("delay", "the delay queue of a worker")->require_subcommand(1);
  std::string worker_id;
  double seconds = 0;
  auto* dput = delay->add_subcommand("put", "schedule a job id after a delay");
  dput->add_option("JOB_ID", job_id)->required();
  dput->add_option("SECONDS", seconds)->required();
  dput->add_option("--worker-id", worker_id)->required();
  dput->callback([&] {
    action = [&] { require_delay_queue(worker_id)->enqueue(job_id, util::dqueue::Seconds(seconds)); };
  });
  auto* dready = delay->add_subcommand("ready", "print the job ids that are due, one a line");
  dready->add_option("--worker-id", worker_id)->required();
  dready->callback([&] {
    action = [&] {
      // Held in a variable so that the queue lives through the whole loop and not just the range
      // expression.
      auto q = require_delay_queue(worker_id);
      for (const auto& id : q->ready()) out << id << "\n";
    };
  });
  auto* dclear = delay->add_subcommand("clear", "remove every scheduled job id");
  dclear->add_option("--worker-id", worker_id)->required();
  dclear->callback([&] { action = [&] { require_delay_queue(worker_id)->clear_queue(); }; });

  auto* store = app.add_subcommand("store", "the workflow store")->require_subcommand(1);
  auto* workflow = store->add_subcommand("workflow", "workflow records")->require_subcommand(1);
  auto* wshow = workflow->add_subcommand("show", "print a workflow record");
  wshow->add_option("GUID", guid)->required();
  wshow->callback([&] {
    action = [&] { out << omblen::compact_json_str(require_store()->get_workflow(guid)) << "\n"; };
  });
  // --sort, --limit and --offset write straight into the query; the filters arrive as text and are
  // split in the action.
  velder::datasource::store::WorkflowQuery query;
  std::vector<std::string> filters;
  auto* wlist = workflow->add_subcommand("list", "print {\"total\", \"workflows\"} of one page");
  wlist->add_option("--sort", query.sort, "sort field, \"-\" first for descending; repeatable");
  // Checked here: a negative number would otherwise wrap around to a huge one.
  wlist->add_option("--limit", query.limit, "page size (default: unlimited)")->check(CLI::NonNegativeNumber);
  wlist->add_option("--offset", query.offset, "workflows to skip")->check(CLI::NonNegativeNumber);
  wlist->add_option("--filter", filters, "KEY=VALUE on the workflow's metadata; repeatable")
      ->check([](const std::string& text) {
        // Only the presence of "=" is tested: "=x" passes and gives an empty key.
        return text.find('=') == std::string::npos ? "KEY=VALUE expected" : "";
      });
  wlist->callback([&] {
    action = [&] {
      for (const auto& f : filters) query.filters.push_back(filter_pair(f));
      auto page = require_store()->get_workflows(query);
      omblen::Json answer{{"total", page.total}, {"workflows", std::move(page.workflows)}};
      out << omblen::compact_json_str(answer) << "\n";
    };
  });
  auto* jobspec = store->add_subcommand("jobspec", "jobspec records")->require_subcommand(1);
  auto* jshow = jobspec->add_subcommand("show", "print a jobspec record");
  jshow->add_option("GUID", guid)->required();
  jshow->callback(
      [&] { action = [&] { out << omblen::compact_json_str(require_store()->get_jobspec(guid)) << "\n"; }; });
  auto* jids = jobspec->add_subcommand("ids", "print the guids of a workflow's jobspecs as a JSON array");
  jids->add_option("WORKFLOW_GUID", guid)->required();
  jids->callback([&] {
    action = [&] {
      omblen::Json ids = require_store()->get_jobspec_ids_for_workflow(guid);
      out << omblen::compact_json_str(ids) << "\n";
    };
  });
  auto* raw = store->add_subcommand("raw", "raw data elements")->require_subcommand(1);
  auto* rshow = raw->add_subcommand("show", "print a raw data element exactly as stored");
  rshow->add_option("GUID", guid)->required();
  // No newline is added, since it would alter the data when the output goes to a file.
  rshow->callback([&] { action = [&] { out << require_store()->get_raw_data(guid); }; });

  auto* keys = store->add_subcommand("key", "idempotency keys of job intake")->require_subcommand(1);
  std::string key;
  auto* kshow =
      keys->add_subcommand("show", "print a key's binding as {\"key\", \"job_id\", \"created\", \"state\"}");
  kshow->add_option("KEY", key)->required();
  kshow->callback([&] {
    action = [&] {
      const auto binding = require_store()->get_key_binding(key);
      // An unknown key is an error with status 1, here and in remove, so a script can tell it from
      // a key that was found.
      if (!binding) throw omblen::ValueError("No such idempotency key: " + key);
      const omblen::Json answer{{"key", binding->key},
                                {"job_id", binding->guid},
                                {"created", omblen::canonical_text(binding->created)},
                                {"state", binding->pending ? "pending" : "bound"}};
      out << omblen::compact_json_str(answer) << "\n";
    };
  });
  auto* kremove = keys->add_subcommand("remove", "remove a key, so that its next request makes a new job");
  kremove->add_option("KEY", key)->required();
  kremove->callback([&] {
    action = [&] {
      if (!require_store()->remove_key_binding(key))
        throw omblen::ValueError("No such idempotency key: " + key);
    };
  });

  auto* db =
      app.add_subcommand("db", "the PostgreSQL tables of the configured backends")->require_subcommand(1);
  db->add_subcommand("init",
                     "create the tables that do not exist yet: the work queue's and its delay "
                     "queue's, the store's (workflow, jobspec, raw, idempotency_key)")
      ->callback([&] { action = [&] { db_init(out); }; });

  // The help and version exceptions derive from ParseError in CLI11, so their handlers must stand
  // before it; otherwise a request for help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // A mistyped command leaves the parser missing a command and holding an
    // extra word; the word is the operator's mistake.
    if (auto word = unknown_command(app))
      err << "tarvo-admin: unknown command '" << *word << "' (see --help)\n";
    else
      err << "tarvo-admin: " << one_line(e.what()) << " (see --help)\n";
    return 2;
  }

  // The error line is the operator's answer; the library's own records would
  // repeat it (or chatter at info level) unless asked for.
  omblen::log::set_stderr_level(verbose ? omblen::log::Level::INFO : omblen::log::Level::CRITICAL);
  // Loading the configuration is inside the try as well, so an unreadable file gets the same
  // one-line error as a failing command.
  try {
    // As for the daemon: the built-in path may be missing, a named one not.
    executor::init_config(
        config_file,
        executor::config_must_exist(config_option->count() > 0 ? std::optional(config_file) : std::nullopt));
    if (action) action();
    // Reached only when the command succeeded.
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    // Output that the command wrote before it failed stays in out, as with the tables db init has
    // already listed.
    err << "tarvo-admin: " << kind_of(e) << ": " << one_line(e.what()) << "\n";
    return 1;
  }
}

}  // namespace tarvo::admin
