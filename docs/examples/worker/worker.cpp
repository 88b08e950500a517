// A worker service's core: takes the jobs that tarvo-ex-api accepted, one at a
// time, reads each record, marks it RUNNING, "runs" it, marks it COMPLETE and
// deletes the queue entry. Any number of these may run on one queue.
//   worker [INI_FILE [IDLE_SECONDS [JOBS]]]
// INI_FILE defaults to the daemon's (/var/cache/kyx/config.ini); the worker
// stops once no job has come for IDLE_SECONDS (default: it never stops), or
// once it has run JOBS jobs (default: no limit).
#include "tarvo/worker.hpp"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace tw = tarvo::worker;

// One job; its queue entry is deleted only once its record says COMPLETE.
void run(tw::Queue& queue, tw::Store& store, const tw::QueueItem& item) {
  const std::string job_id = item.item.at("job_id").get<std::string>();
  // The record is the raw data element raw-{job id} of the store.
  tw::Json record = tw::loads(store.get_raw_data(job_id));
  std::cout << tw::compact_json_str(record) << "\n";

  record["status"] = tw::JobStatus::RUNNING;
  store.set_raw_data_by_guid(job_id, tw::compact_json_str(record));
  // ... run record["package"] / record["method"] here. A job that may run
  // longer than queue.visibility_timeout calls, well within each period,
  //   queue.extend_visibility_timeout(item.guid);
  // (reset_visibility_timeout would hand the job to another worker at once).
  queue.extend_visibility_timeout(item.guid);
  record["status"] = tw::JobStatus::COMPLETE;
  store.set_raw_data_by_guid(job_id, tw::compact_json_str(record));

  queue.delete_item(item.guid);
}

int main(int argc, char** argv) {
  std::optional<std::string> ini;
  if (argc > 1) ini = argv[1];
  const std::optional<double> idle = argc > 2 ? std::optional<double>(std::stod(argv[2])) : std::nullopt;
  const std::optional<long> jobs = argc > 3 ? std::optional<long>(std::stol(argv[3])) : std::nullopt;
  long done = 0;
  try {
    // The daemon's configuration: same keys, prefixes and defaults.
    auto [queue, store] = tw::backends_from_ini(ini);
    auto last_job = std::chrono::steady_clock::now();
    int unreachable = 0;
    for (;;) {
      std::optional<tw::QueueItem> item;
      try {
        // Returns as soon as a job is queued, or nothing after the wait.
        item = queue->wait_next_item(std::chrono::seconds(5));
        unreachable = 0;
      } catch (const tw::QueueFailure& e) {
        // The queue cannot be reached: a database restart passes, a missing
        // folder does not. After a few tries the service manager restarts us.
        std::cerr << "worker: " << e.what() << "\n";
        if (++unreachable == 10) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      if (!item) {
        if (idle && std::chrono::steady_clock::now() - last_job > std::chrono::duration<double>(*idle))
          return 0;
        continue;
      }
      last_job = std::chrono::steady_clock::now();
      try {
        run(*queue, *store, *item);
      } catch (const std::exception& e) {
        // This job failed, not the worker: its entry comes back after the
        // visibility timeout, to this worker or another.
        std::cerr << "worker: job " << item->guid << ": " << e.what() << "\n";
      }
      if (jobs && ++done >= *jobs) return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "worker: " << e.what() << "\n";
    return 1;
  }
}
