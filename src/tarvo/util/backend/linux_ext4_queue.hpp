// LinuxExt4Queue: the work queue kept as files in {queue.path}/queue on a POSIX
// file system, given to the service account; its delay queue is a file per
// worker.
#pragma once

#include "tarvo/util/backend/registry.hpp"

namespace tarvo::util::backend {

inline constexpr const char* LINUX_EXT4_QUEUE = "LinuxExt4Queue";

const QueueBackend& linux_ext4_queue();

}  // namespace tarvo::util::backend
