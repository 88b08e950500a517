/*
 * Loads a daemon with concurrent job requests, checks from outside what is left on disk, and makes
 * small disks that can be filled or turned read-only. Client threads collect the ids answered 201;
 * a test passes such ids to check_acknowledged with the snapshot that inspect takes of both
 * directories. The counters are atomic, while the status map and id set share one mutex. Join the
 * load before taking the snapshot, or a later 201 will look lost. Enter the private mount
 * namespace before mounting a Tmpfs, or the mount shows up on the host.
 */
#include "tarvo/executor/server/fault_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "omblen/json.hpp"

namespace tarvo_test {

IntakeLoad::IntakeLoad(unsigned short port, ClientTls tls, int threads, std::string body,
                       std::chrono::milliseconds limit)
    : port_(port),
      tls_(std::move(tls)),
      body_(std::move(body)),
      deadline_(std::chrono::steady_clock::now() + limit) {
  for (int i = 0; i < threads; ++i) threads_.start([this, i] { client(i); });
}

IntakeLoad::~IntakeLoad() { stop(); }

// The destructor calls this again after an explicit stop, so the join must bear repeating. Clients
// see the flag only between requests.
void IntakeLoad::stop() {
  stopping_ = true;
  threads_.join();
}

void IntakeLoad::wait() { threads_.join(); }

std::map<int, long> IntakeLoad::statuses() const {
  std::lock_guard<std::mutex> g(mutex_);
  return statuses_;
}

std::set<std::string> IntakeLoad::ids() const {
  std::lock_guard<std::mutex> g(mutex_);
  return ids_;
}

void IntakeLoad::client(int /*index*/) {
  const std::string target = std::string(BASE) + "/jobs";
  while (!stopping_ && std::chrono::steady_clock::now() < deadline_) {
    std::unique_ptr<HttpsClient> c;
    try {
      c = std::make_unique<HttpsClient>(port_, tls_);
    } catch (const std::exception&) {
      ++connection_errors_;
      // Keeps the clients from spinning while nothing accepts connections, as after a kill.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    while (!stopping_ && std::chrono::steady_clock::now() < deadline_) {
      // Counted before sending, so requests that never got an answer are included.
      ++posted_;
      HttpAnswer a;
      try {
        a = c->request("POST", target, body_);
      } catch (const std::exception&) {
        ++connection_errors_;
        break;
      }
      std::lock_guard<std::mutex> g(mutex_);
      ++statuses_[a.status];
      if (a.status == 201) {
        ++acknowledged_;
        ids_.insert(omblen::loads(a.body)["id"].get<std::string>());
      }
      // The server is closing this connection: the outer loop opens another, and no error is
      // counted.
      if (!a.keep_alive) break;
    }
  }
}

DiskState inspect(const std::string& queue_dir, const std::string& store_dir) {
  DiskState s;
  for (const auto& n : list_dir(queue_dir)) {
    if (n.rfind("queued-", 0) != 0 && n.rfind("processing-", 0) != 0) {
      s.leftovers.push_back("queue/" + n);
      continue;
    }
    try {
      omblen::Json item = omblen::loads(read_file(queue_dir + "/" + n));
      // A missing job_id throws before the map is indexed, so a broken entry leaves no empty list
      // behind.
      s.entries_by_job[item.at("job_id").get<std::string>()].push_back(n);
    } catch (const std::exception& e) {
      s.broken.push_back("queue/" + n + ": " + e.what());
    }
  }
  for (const auto& n : list_dir(store_dir)) {
    if (n.rfind("raw-", 0) != 0) {
      s.leftovers.push_back("store/" + n);
      continue;
    }
    const std::string id = n.substr(4);
    try {
      omblen::Json record = omblen::loads(read_file(store_dir + "/" + n));
      // The throw lands in the catch below, so a record under the wrong name counts as broken and
      // its id stays out of records.
      if (record.at("id").get<std::string>() != id) throw std::runtime_error("names another id");
      s.records.insert(id);
    } catch (const std::exception& e) {
      s.broken.push_back("store/" + n + ": " + e.what());
    }
  }
  return s;
}

std::vector<std::string> check_acknowledged(const DiskState& disk, const std::set<std::string>& ids,
                                            const std::string& store_dir) {
  std::vector<std::string> problems;
  for (const auto& id : ids) {
    if (!disk.records.count(id)) {
      problems.push_back("no whole record for " + id);
    } else {
      omblen::Json record = omblen::loads(read_file(store_dir + "/raw-" + id));
      if (record.value("status", "") != "QUEUED") problems.push_back("record " + id + " is not QUEUED");
    }
    auto it = disk.entries_by_job.find(id);
    // A job present as both queued- and processing- gives 2, which is as much a problem as 0.
    const std::size_t n = it == disk.entries_by_job.end() ? 0 : it->second.size();
    if (n != 1) problems.push_back(std::to_string(n) + " queue entries for " + id);
  }
  return problems;
}

CommandResult run_with_env(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, int timeout_ms) {
  // timeout takes fractional seconds: 1500 ms becomes 1.500000. env replaces itself with the
  // command, so the KILL hits the command itself.
  std::vector<std::string> full{"timeout", "-s", "KILL", std::to_string(timeout_ms / 1000.0), "env"};
  for (const auto& [k, v] : env) full.push_back(k + "=" + v);
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full);
}

CommandResult admin(const DaemonEnv& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv{TARVO_ADMIN_PATH, "--config", env.ini_path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_with_env(argv, {{"WORK_PATH", env.work_path}});
}

std::string enter_private_mount_namespace() {
  if (::geteuid() != 0) return "mounting a filesystem for the test needs root";
  // Must precede the change to private mounts, which would otherwise alter the host's own tree.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  // Our mounts must not propagate back to the host's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  return {};
}

// The mkdir result is ignored: an existing folder will do, and a missing one makes the mount fail
// and set error_.
Tmpfs::Tmpfs(std::string dir, const std::string& size) : dir_(std::move(dir)), size_(size) {
  ::mkdir(dir_.c_str(), 0755);
  const std::string opts = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0)
    error_ = std::string("mount -t tmpfs is not permitted: ") + std::strerror(errno);
  else
    mounted_ = true;
}

Tmpfs::~Tmpfs() {
  // A lazy unmount succeeds even while files on it are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool Tmpfs::set_read_only(bool ro) {
  const std::string opts = "size=" + size_ + ",mode=0755";
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (ro ? MS_RDONLY : 0), opts.c_str()) == 0;
}

long long Tmpfs::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

// The file stays for the caller to shrink or remove. A second call on the same folder truncates
// the first filler, so use another folder to fill space again.
std::string fill_disk(const std::string& dir) {
  const std::string path = dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::string block(4096, 'x');
  for (;;) {
    // A short write is no error; the loop goes on until a write gets nothing in.
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) {
      // Saved first, as close may overwrite errno.
      int err = errno;
      ::close(fd);
      if (err == ENOSPC) return path;
      throw std::runtime_error(std::string("filling the disk: ") + std::strerror(err));
    }
  }
}

}  // namespace tarvo_test
