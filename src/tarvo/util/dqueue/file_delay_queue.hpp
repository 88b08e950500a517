// The delay queue of one worker, scheduled in memory and mirrored as one small
// file per pending entry so that pending entries survive a restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/file_system.hpp"
#include "tarvo/util/dqueue/delay_file_names.hpp"
#include "tarvo/util/dqueue/delay_queue.hpp"
#include "tarvo/util/dqueue/peekable_priority_queue.hpp"

namespace tarvo::util::dqueue {

// Thrown by `enqueue` for a job id that no entry file name can carry back: one
// with "_" (the name is split at it), a path separator or a NUL. The message
// names the job id.
class InvalidJobIdError : public omblen::ValueError {
 public:
  using omblen::ValueError::ValueError;
};

// Single-threaded: nothing is locked, and two instances with the same worker
// id must not run at the same time (they share one entry directory). Entry
// files are written plainly (create or truncate, then "1").
class FileDelayQueue : public DelayQueue {
 public:
  // Entry directory: `work_path` (absent: the process's work path) joined with
  // "delayqueue" and `worker_id`, created with its parents when missing. When
  // it cannot be created the queue runs in memory only and logs so at error
  // level. Every entry file found there is scheduled again with its full delay
  // from now. Throws omblen::ValueError for a worker id that is not one plain
  // path component, and for an entry file whose name does not split into four
  // fields at "_" or whose delay text is not a number; IOError when the
  // directory cannot be listed or an entry file cannot be written again.
  // An empty `clock` means monotonic_now. Entry files are written, listed and
  // removed through `fs`, which must outlive the queue.
  explicit FileDelayQueue(std::string worker_id = "worker-1",
                          std::optional<std::string> work_path = std::nullopt, MonotonicClock clock = {},
                          omblen::FileSystem& fs = omblen::FileSystem::posix());

  // Schedules the id for now + delay, then writes its entry file. A failed
  // write (IOError) leaves the entry scheduled. InvalidJobIdError for an id
  // that cannot be stored; omblen::ValueError for a NaN delay.
  void enqueue(const std::string& job_id, Seconds delay) override;

  // Reads the clock once, at the first request, and hands out every entry due
  // by then, smallest first; entries that come due meanwhile wait for the
  // next call. Each id's entry file is removed before the id is handed out;
  // a missing file is only logged. A failed removal (IOError) leaves that
  // entry scheduled and ends the sequence.
  ReadySequence ready() override;

  // Schedules the id again from its first entry file (in listing order),
  // without writing a file; logs an error when it has none. Nothing happens
  // without persistence.
  void load_job(const std::string& job_id) override;

  // Removes every entry file and empties the schedule; returns true.
  bool clear_queue() override;

  // Whether the schedule is empty; entry files are not consulted.
  bool is_empty() override { return queue_.empty(); }

  const std::string& worker_id() const noexcept { return worker_id_; }
  // The entry directory, absent when persistence is off.
  const std::optional<std::string>& persistence_path() const noexcept { return persistence_path_; }
  // Ready time of the smallest entry, or positive infinity.
  Seconds next_ready_time() const noexcept { return next_ready_time_; }
  const PeekablePriorityQueue& queue() const noexcept { return queue_; }

 private:
  class Ready;

  void schedule(const std::string& job_id, Seconds delay);
  void update_next_ready_time();
  void write_entry_file(const std::string& job_id, double delay);
  // Entry file names of one job id (or of every job id), in listing order.
  std::vector<std::string> entry_files(const std::optional<std::string>& job_id) const;
  void remove_entry_file(const std::string& job_id);

  omblen::FileSystem& fs_;
  std::string worker_id_;
  MonotonicClock clock_;
  PeekablePriorityQueue queue_;
  Seconds next_ready_time_;
  std::optional<std::string> persistence_path_;
};

}  // namespace tarvo::util::dqueue
