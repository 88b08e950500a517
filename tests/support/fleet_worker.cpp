// A worker process over the library's factories, as a worker service writes
// it (see docs/worker-guide.md), for tests that run several of them on one
// queue:
//   fleet_worker INI_FILE COMPLETIONS_FILE IDLE_SECONDS [hold]
// Each job's record is marked RUNNING, then COMPLETE, its id appended to
// COMPLETIONS_FILE as one line, and its entry deleted. A record already
// COMPLETE (its worker died before the delete) only has its entry deleted, so
// a job completes once however often its entry comes back. With "hold" the
// worker stops inside its first job, once it has written "holding {job id}"
// on stdout, for the test to kill it there. It exits once no job has come for
// IDLE_SECONDS.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tarvo/worker.hpp"

namespace tw = tarvo::worker;

namespace {

void append_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  // One write of a short line to an O_APPEND file: lines of several workers
  // never interleave.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("cannot append to the completions file");
}

void run(tw::Queue& queue, tw::Store& store, const tw::QueueItem& item, int completions, bool hold) {
  const std::string job_id = item.item.at("job_id").get<std::string>();
  tw::Json record = tw::loads(store.get_raw_data(job_id));
  if (record.value("status", "") != tw::JobStatus::COMPLETE) {
    record["status"] = tw::JobStatus::RUNNING;
    store.set_raw_data_by_guid(job_id, tw::compact_json_str(record));
    if (hold) {
      std::cout << "holding " << job_id << std::endl;
      // Bounded: a test that forgot to kill us still ends.
      std::this_thread::sleep_for(std::chrono::seconds(120));
      throw std::runtime_error("held too long");
    }
    record["status"] = tw::JobStatus::COMPLETE;
    store.set_raw_data_by_guid(job_id, tw::compact_json_str(record));
    append_line(completions, job_id);
  }
  queue.delete_item(item.guid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: fleet_worker INI_FILE COMPLETIONS_FILE IDLE_SECONDS [hold]\n";
    return 2;
  }
  const bool hold = argc > 4 && std::string(argv[4]) == "hold";
  const auto idle = std::chrono::duration<double>(std::stod(argv[3]));
  const int completions = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (completions < 0) {
    std::cerr << "fleet_worker: cannot open " << argv[2] << "\n";
    return 1;
  }
  try {
    auto [queue, store] = tw::backends_from_ini(std::string(argv[1]));
    auto last_job = std::chrono::steady_clock::now();
    for (;;) {
      std::optional<tw::QueueItem> item;
      try {
        item = queue->wait_next_item(std::chrono::milliseconds(500));
      } catch (const tw::QueueFailure& e) {
        std::cerr << "fleet_worker: " << e.what() << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (!item) {
        if (std::chrono::steady_clock::now() - last_job > idle) return 0;
        continue;
      }
      last_job = std::chrono::steady_clock::now();
      try {
        run(*queue, *store, *item, completions, hold);
      } catch (const std::exception& e) {
        // The entry comes back after its visibility timeout.
        std::cerr << "fleet_worker: job " << item->guid << ": " << e.what() << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "fleet_worker: " << e.what() << "\n";
    return 1;
  }
}
