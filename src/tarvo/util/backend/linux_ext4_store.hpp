// LinuxExt4Store: the store kept as files in {store.path}/store on a POSIX file
// system, given to the service account. A record is read from the local disk,
// quickly enough for the event loop.
#pragma once

#include "tarvo/util/backend/registry.hpp"

namespace tarvo::util::backend {

inline constexpr const char* LINUX_EXT4_STORE = "LinuxExt4Store";

const StoreBackend& linux_ext4_store();

}  // namespace tarvo::util::backend
