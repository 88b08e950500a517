// What runs of child processes share on every platform: the texts of
// results and errors; process_posix.cpp and process_windows.cpp run them.
#include "tarvo/executor/process.hpp"

#include <fmt/format.h>

#include "omblen/unicode.hpp"
#include "tarvo/executor/process_text.hpp"

namespace tarvo::executor {

namespace {

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  return fmt::format("{}", static_cast<double>(ms.count()) / 1000.0);
}

}  // namespace

std::string command_text(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') backslashes = backslashes * 2 + 1;
      line.append(backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

std::string output_text(const std::string& bytes, const std::vector<std::string>& args) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text += bytes[i];
    }
  }
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n =
        static_cast<unsigned char>(text[i]) < 0x80 ? 1 : omblen::decode_utf8(text, i).length;
    if (n == 0)
      throw omblen::ValueError(fmt::format("Output of '{}' is not valid UTF-8", command_text(args)));
    i += n;
  }
  return text;
}

std::string ProcessResult::str() const {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) list += (i ? ", '" : "'") + args[i] + "'";
  list += "]";
  std::string s = fmt::format("{} exited with code {}", list, return_code);
  if (out) s += fmt::format("; stdout: '{}'", *out);
  if (err) s += fmt::format("; stderr: '{}'", *err);
  return s;
}

ProcessError::ProcessError(ProcessResult result, std::source_location where)
    : omblen::RuntimeError(result.return_code < 0
                               ? fmt::format("Command '{}' died with signal {}.", command_text(result.args),
                                             -result.return_code)
                               : fmt::format("Command '{}' returned non-zero exit status {}.",
                                             command_text(result.args), result.return_code),
                           where),
      result_(std::move(result)) {}

ProcessTimeout::ProcessTimeout(std::vector<std::string> args, std::chrono::milliseconds limit,
                               std::source_location where)
    : omblen::RuntimeError(
          fmt::format("Command '{}' timed out after {} seconds", command_text(args), seconds_text(limit)),
          where),
      args_(std::move(args)) {}

}  // namespace tarvo::executor
