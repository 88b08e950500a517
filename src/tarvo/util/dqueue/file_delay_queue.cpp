/*
 * Keeps delayed job ids in a heap ordered by ready time and, when a directory is available, one
 * file name per id and delay. An enqueue goes into the heap first and then to disk; a hand-out
 * through Ready::next goes the other way, file first. next_ready_time_ repeats the ready time at
 * the top of the heap, so each change to queue_ must be followed by update_next_ready_time. An
 * absent persistence_path_ switches off the file work throughout.
 */
#include "tarvo/util/dqueue/file_delay_queue.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/platform.hpp"
#include "tarvo/settings/settings.hpp"
#include "tarvo/util/dqueue/delay_file_names.hpp"

namespace tarvo::util::dqueue {

namespace {

constexpr Seconds INFINITY_SECONDS{std::numeric_limits<double>::infinity()};

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.util.dqueue"); }

// The id has to survive the split at "_": "a_b" with delay 30 would become "requeue_a_b_30_ext",
// five fields, and the next start would throw on it. A backslash is refused only on Windows, where
// it separates paths.
void check_job_id(const std::string& job_id) {
  for (char c : job_id) {
    if (c == DELAY_FILE_METACHAR || c == '/' || c == '\0' || (omblen::IS_WINDOWS && c == '\\')) {
      throw InvalidJobIdError(fmt::format(
          "Job id {} cannot be kept in the delay queue: it must not contain \"_\" or a path separator",
          job_id));
    }
  }
}

}  // namespace

// The lazy sequence of `ready`: one clock reading, taken at the first request.
class FileDelayQueue::Ready : public ReadySource {
 public:
  explicit Ready(FileDelayQueue& q) : q_(q) {}

  std::optional<std::string> next() override {
    if (!now_) now_ = q_.clock_();
    // An entry is due when its ready time is not after the reading: at 100, entries for 99 and 100
    // go out and one for 100.5 stays. An infinite delay is never due at a finite reading.
    if (q_.queue_.empty() || *now_ < q_.next_ready_time_) return std::nullopt;
    // A copy, because get() below removes the entry that peek() refers to.
    std::string job_id = q_.queue_.peek().job_id;
    // The file goes first, so that an id handed out does not come back after a
    // restart; if that fails, the entry stays as it was.
    q_.remove_entry_file(job_id);
    q_.queue_.get();
    q_.update_next_ready_time();
    return job_id;
  }

 private:
  FileDelayQueue& q_;
  std::optional<Seconds> now_;
};

FileDelayQueue::FileDelayQueue(std::string worker_id, std::optional<std::string> work_path,
                               MonotonicClock clock, omblen::FileSystem& fs)
    : fs_(fs),
      worker_id_(std::move(worker_id)),
      clock_(clock ? std::move(clock) : MonotonicClock(monotonic_now)),
      next_ready_time_(INFINITY_SECONDS) {
  // The id becomes a directory name, so it is checked before it is joined to a path.
  if (!omblen::is_plain_component(omblen::HOST_PLATFORM, worker_id_)) {
    throw omblen::ValueError(fmt::format("Worker id {} is not a plain directory name", worker_id_));
  }
  const std::string base = work_path ? *work_path : settings::get_work_path();
  const std::string path = omblen::path_join(omblen::path_join(base, "delayqueue"), worker_id_);
  try {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw omblen::os_error(ec.value(), path);
    // An existing non-directory is no entry directory either.
    if (!std::filesystem::is_directory(path, ec)) throw omblen::os_error(ec ? ec.value() : ENOTDIR, path);
    // Set only after both checks, so a failure above leaves it absent and the queue runs from
    // memory.
    persistence_path_ = path;
  } catch (const omblen::IOError&) {
    logger().exception("Failed to create persistence path in DelayQueue, running without persistence");
  }
  if (!persistence_path_) return;

  std::vector<EntryName> entries;
  // All names are parsed before the first enqueue, so a malformed one throws before a file is
  // written again. The enqueue then truncates the file it came from: "requeue_j1_30_ext" gives j1
  // and 30, which format to the same name.
  for (const std::string& name : entry_files(std::nullopt)) entries.push_back(parse_entry_file_name(name));
  for (const EntryName& e : entries) enqueue(e.job_id, Seconds(e.delay));
}

// With the clock at 100, a delay of 30 is stored as 130. Callers refresh next_ready_time_
// themselves.
void FileDelayQueue::schedule(const std::string& job_id, Seconds delay) {
  queue_.put({clock_() + delay, job_id});
}

void FileDelayQueue::update_next_ready_time() {
  next_ready_time_ = queue_.empty() ? INFINITY_SECONDS : queue_.peek().ready_time;
}

void FileDelayQueue::enqueue(const std::string& job_id, Seconds delay) {
  check_job_id(job_id);
  if (std::isnan(delay.count()))
    throw omblen::ValueError(fmt::format("Delay of job id {} is not a number", job_id));
  schedule(job_id, delay);
  // Comes before the write, which may throw: the entry stays scheduled then, and the ready time
  // must already match it.
  update_next_ready_time();
  if (persistence_path_) write_entry_file(job_id, delay.count());
}

// The name depends on id and delay alone, so queuing the same pair twice makes two heap entries
// but one file. The second hand-out then finds no file and logs that.
void FileDelayQueue::write_entry_file(const std::string& job_id, double delay) {
  const std::string path = omblen::path_join(*persistence_path_, requeue_file_name(job_id, delay));
  omblen::FileHandle f(fs_);
  if (int err = fs_.open(path, omblen::FileSystem::Open::truncate_create, *f.out()); err != 0) {
    *f.out() = -1;
    throw omblen::os_error(err, path);
  }
  if (int err = fs_.write_all(f.get(), "1"); err != 0) throw omblen::os_error(err, path);
  // Closed by hand so that an error from the close reaches the caller.
  if (int err = f.close(); err != 0) throw omblen::os_error(err, path);
}

// Returns a finished list, so callers remove files only after the listing is over.
std::vector<std::string> FileDelayQueue::entry_files(const std::optional<std::string>& job_id) const {
  std::vector<std::string> names;
  if (!persistence_path_) return names;
  omblen::FileHandle dir(fs_);
  if (int err = fs_.open(*persistence_path_, omblen::FileSystem::Open::directory, *dir.out()); err != 0) {
    *dir.out() = -1;
    // A directory removed behind our back holds no entry files.
    if (err == ENOENT) return names;
    throw omblen::os_error(err, *persistence_path_);
  }
  const int err = fs_.for_each_name(dir.get(), [&](std::string_view view) {
    const std::string name(view);
    if (job_id ? is_entry_file_of(name, *job_id) : is_entry_file_name(name)) names.push_back(name);
  });
  if (err != 0) throw omblen::os_error(err, *persistence_path_);
  return names;
}

void FileDelayQueue::remove_entry_file(const std::string& job_id) {
  if (!persistence_path_) return;
  const std::vector<std::string> names = entry_files(job_id);
  if (names.empty()) {
    logger().error("Job id {} was not found at all in the persistence queue", job_id);
    return;
  }
  if (names.size() > 1)
    logger().error("Job id {} queued multiple times; will still remove the first entry", job_id);
  try {
    omblen::rm_file(omblen::path_join(*persistence_path_, names.front()), fs_);
  } catch (const omblen::IOError& e) {
    // Gone since the listing: as good as not found.
    if (e.error_number() != ENOENT) throw;
    logger().error("Job id {} was not found at all in the persistence queue", job_id);
  }
}

ReadySequence FileDelayQueue::ready() { return ReadySequence(std::make_unique<Ready>(*this)); }

void FileDelayQueue::load_job(const std::string& job_id) {
  if (!persistence_path_) return;
  const std::vector<std::string> names = entry_files(job_id);
  if (names.empty()) {
    logger().error("Job id {} was not found at all in the persistence queue", job_id);
    return;
  }
  const EntryName e = parse_entry_file_name(names.front());
  // Uses schedule and not enqueue, because the entry file already exists.
  schedule(e.job_id, Seconds(e.delay));
  update_next_ready_time();
}

bool FileDelayQueue::clear_queue() {
  if (persistence_path_) {
    for (const std::string& name : entry_files(std::nullopt)) {
      try {
        omblen::rm_file(omblen::path_join(*persistence_path_, name), fs_);
      } catch (const omblen::IOError& e) {
        if (e.error_number() != ENOENT) throw;
      }
    }
  }
  // Reached only when every removal succeeded or found its file gone; another error leaves the
  // schedule as it was.
  queue_.clear();
  update_next_ready_time();
  return queue_.empty();
}

}  // namespace tarvo::util::dqueue
