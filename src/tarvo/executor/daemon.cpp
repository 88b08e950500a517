#include "tarvo/executor/daemon.hpp"

#include <fmt/format.h>

#include "omblen/errors.hpp"
#include "omblen/file_system.hpp"
#include "omblen/log/logger.hpp"
#include "tarvo/settings/settings.hpp"

namespace tarvo::executor {

namespace {

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.executor.daemon"); }

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t b = text.find_first_not_of(" \t", i);
    // Only blanks are left, so trailing ones add no empty argument.
    if (b == std::string::npos) break;
    std::size_t e = text.find_first_of(" \t", b);
    parts.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
    i = e == std::string::npos ? text.size() : e;
  }
  return parts;
}

}  // namespace

std::string service_script(omblen::Platform platform, const std::string& work_path) {
  const bool windows = platform == omblen::Platform::Windows;
  return omblen::path_join(platform, omblen::path_join(platform, work_path, "bin"),
                           windows ? "service.bat" : "service.sh");
}

const std::string& BIN() {
  // The work path is read at the first call; later changes to it do not reach this value.
  static const std::string bin = service_script(omblen::HOST_PLATFORM, settings::get_work_path());
  return bin;
}

Daemon::Daemon(std::string name, std::string bin, std::chrono::milliseconds time_limit)
    : name_(std::move(name)), bin_(std::move(bin)), time_limit_(time_limit) {}

std::vector<std::string> Daemon::command(const std::string& action) const {
  // The script path stays one argument even when the work path holds blanks.
  std::string rest = fmt::format(fmt::runtime(COMMAND_FMT), fmt::arg("bin", ""), fmt::arg("name", name_),
                                 fmt::arg("action", action));
  // With an empty "bin" the formatted text for "status" is " tarvo-ex status", which splits into
  // two arguments after the script. A name containing a blank would be split as well.
  std::vector<std::string> args{bin_};
  for (auto& part : split_blanks(rest)) args.push_back(std::move(part));
  return args;
}

ProcessResult Daemon::run(const std::string& action, bool capture, bool check) const {
  logger().info("{}ing {}", action, name_);
  RunOptions options;
  options.output = capture ? Output::Capture : Output::Inherit;
  options.time_limit = time_limit_;
  // The check is done below instead, so that a failed run is logged before ProcessError is thrown.
  options.check = false;
  ProcessResult result = run_process(command(action), options);
  logger().info("{}", result.str());
  if (check && result.return_code != 0) throw ProcessError(std::move(result));
  return result;
}

Daemon worker_daemon() { return Daemon("tarvo-ex"); }

void restart_server(const std::string& restart_trigger) {
  logger().info("restarting server (touching {})", restart_trigger);
  omblen::FileSystem& fs = omblen::FileSystem::posix();
  if (const int error = fs.set_times(omblen::FileSystem::CWD, restart_trigger, nullptr))
    throw omblen::os_error(error, restart_trigger);
}

}  // namespace tarvo::executor
