#include "omblen/notify.hpp"

#include <string>

namespace omblen {

bool notify_reloading() noexcept {
  try {
    return notify_service_manager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_usec()));
  } catch (...) {  // no memory for the text
    return false;
  }
}

}  // namespace omblen
