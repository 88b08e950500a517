// Internal to omblen_web (not installed): the process's own figures for the
// standard process_* metrics (metrics_process_posix.cpp,
// metrics_process_windows.cpp). NaN where the system cannot say.
#pragma once

#include <optional>

namespace omblen::web::detail::process {

double cpu_seconds();
double resident_bytes();
// Open descriptors (on Windows, handles) and their limit.
double open_fds();
double max_fds();
// The process's start in seconds since the epoch.
std::optional<double> start_time_seconds();

}  // namespace omblen::web::detail::process
