#include "omblen/errors.hpp"

#include <cstring>

#include <fmt/format.h>

namespace omblen {

std::string os_error_text(int err, const std::string& path) {
  std::string text = fmt::format("[Errno {}] {}", err, std::strerror(err));
  if (!path.empty()) text += fmt::format(": '{}'", path);
  return text;
}

IOError os_error(int err, const std::string& path) { return IOError(os_error_text(err, path), err); }

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {
void append_trace(std::string& out, const std::exception& ex, int depth) {
  if (depth > 0) out += "\nCaused by: ";
  out += ex.what();
  try {
    std::rethrow_if_nested(ex);
  } catch (const std::exception& inner) {
    append_trace(out, inner, depth + 1);
  } catch (...) {
    out += "\nCaused by: unknown exception";
  }
}
}  // namespace

std::string exception_trace(const std::exception_ptr& e) {
  if (!e) return {};
  std::string out;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    append_trace(out, ex, 0);
  } catch (...) {
    out = "unknown exception";
  }
  return out;
}

}  // namespace omblen
