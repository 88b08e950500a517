// The YAML logging configuration reader and the preparation of what it read,
// on any text. The configuration is not applied: handlers named by the input
// would open files and send to syslog addresses of its choosing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "omblen/errors.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  omblen::Json config;
  try {
    config = omblen::log::load_yaml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const omblen::ValueError&) {
    return 0;
  }
  // Scalars are taken as they are, also bytes that are no UTF-8; writing them
  // as JSON refuses those with a TypeError.
  try {
    (void)omblen::spaced_json_str(config);
  } catch (const omblen::TypeError&) {
  }
  omblen::log::InitLoggingArgs args;
  args.override_loggers = omblen::Json{{"fuzz", {{"level", "DEBUG"}}}};
  args.handler_settings = omblen::Json{{"omblen.log.WatchedFileHandler", {{"filename", "server.log"}}}};
  try {
    (void)omblen::log::prepare_logging_config(config, args);
  } catch (const omblen::ValueError&) {
  } catch (const omblen::TypeError&) {
  }
  return 0;
}
