// WindowsStore: the store kept as files in {store.path}/store, written the way
// a Windows file system needs, given to the service user. A record is read from
// the local disk, quickly enough for the event loop.
#pragma once

#include "tarvo/util/backend/registry.hpp"

namespace tarvo::util::backend {

inline constexpr const char* WINDOWS_STORE = "WindowsStore";

const StoreBackend& windows_store();

}  // namespace tarvo::util::backend
