// WindowsQueue: the work queue kept as files in {queue.path}/queue, written the
// way a Windows file system needs, given to the service user; its delay queue
// is a file per worker.
#pragma once

#include "tarvo/util/backend/registry.hpp"

namespace tarvo::util::backend {

inline constexpr const char* WINDOWS_QUEUE = "WindowsQueue";

const QueueBackend& windows_queue();

}  // namespace tarvo::util::backend
