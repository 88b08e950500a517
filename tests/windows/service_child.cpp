// A service for the service tests: service_child NAME STATEFILE EXITCODE.
// Serves until stopped, writes "reloads N" to STATEFILE on each paramchange
// and "stopped" when stopped, then ends with EXITCODE.
#include <condition_variable>
#include <mutex>
#include <string>

#include "tarvo/executor/service.hpp"
#include "windows_test_support.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 100;
  const std::string state = argv[2];
  const int exit_code = std::stoi(argv[3]);
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  int reloads = 0;
  tarvo::executor::ServiceHooks hooks;
  hooks.run = [&](const std::function<void()>& ready) {
    ready();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stopped; });
    tarvo_windows_test::write_file(state, "stopped");
    return exit_code;
  };
  hooks.stop = [&] {
    std::lock_guard lock(mutex);
    stopped = true;
    cv.notify_all();
  };
  hooks.reload = [&] {
    std::lock_guard lock(mutex);
    tarvo_windows_test::write_file(state, "reloads " + std::to_string(++reloads));
  };
  return tarvo::executor::run_as_service(argv[1], hooks) ? 0 : 3;
}
