// tarvo-ex-api as a Windows service: the service manager starts it, stops it
// (the server drains as on SIGTERM) and asks for a reload with the
// "paramchange" control (as SIGHUP does on Linux). On Linux systemd runs the
// daemon as a plain process, so these calls only report that.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvo::executor {

inline constexpr const char* SERVICE_NAME = "tarvo-ex-api";

struct ServiceHooks {
  // Runs the server until it has drained and returns the exit code. Calls
  // `ready` once it serves, which the service manager then reports as running.
  std::function<int(const std::function<void()>& ready)> run;
  // Begins the drain; called on the service manager's thread while run runs.
  std::function<void()> stop;
  // Reloads certificates, key, CA and CRL and reopens log files; called on
  // the service manager's thread.
  std::function<void()> reload;
};

// Hands the process to the service manager as the service `name` and returns
// true when the service has stopped; a non-zero code from run is reported as
// the service's own exit code. Returns false at once when the process was not
// started by the service manager (from a console), so that the caller runs
// in the foreground. Throws omblen::RuntimeError for any other failure.
bool run_as_service(const std::string& name, const ServiceHooks& hooks);

// The exit status of a service process that restarts: its manager restarts
// a service that ends without reporting its stop (install_service sets that
// recovery action).
inline constexpr int SERVICE_RESTART_EXIT_CODE = 3;

// Registers the service `name` to start automatically as LocalSystem with
// the command line `args` (args[0] an absolute program path), restarted a
// second after it fails, the same as
//   sc.exe create NAME binPath= "COMMAND LINE" start= auto
//   sc.exe failure NAME reset= 86400 actions= restart/1000
// Throws omblen::RuntimeError with the system's error, also when it exists.
void install_service(const std::string& name, const std::vector<std::string>& args);

// Stops the service when it runs and removes it. Throws omblen::RuntimeError
// with the system's error (the service does not exist, access denied).
void remove_service(const std::string& name);

}  // namespace tarvo::executor
