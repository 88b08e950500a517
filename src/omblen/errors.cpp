/*
 * Turns system error numbers and exceptions into text. os_error builds an IOError from an error
 * number and a path, which may be empty. exception_text gives just the message, while
 * exception_trace follows the chain of nested exceptions and writes a type and message for each
 * level, outermost first. A null exception pointer yields empty text in both.
 */
#include "omblen/errors.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace omblen {

std::string os_error_text(int err, const std::string& path) {
  std::string text = fmt::format("[Errno {}] {}", err, std::strerror(err));
  if (!path.empty()) text += fmt::format(": '{}'", path);
  return text;
}

std::string os_error_text(int err, const std::string& path, const std::string& path2) {
  return fmt::format("[Errno {}] {}: '{}' -> '{}'", err, std::strerror(err), path, path2);
}

IOError os_error(int err, const std::string& path, std::source_location where) {
  return IOError(os_error_text(err, path), err, where);
}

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

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter; if it fails, the
  // raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  std::string text = status == 0 && name ? name.get() : type.name();
  // std::throw_with_nested throws a library wrapper derived from the thrown type;
  // the trace names the type the code threw.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  // Cuts the wrapper and the final bracket: std::_Nested_exception<omblen::IOError> becomes
  // omblen::IOError.
  if (text.size() > wrapper.size() && text.compare(0, wrapper.size(), wrapper) == 0 && text.back() == '>')
    text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  return text;
}

void append_trace(std::string& out, const std::exception& ex, int depth) {
  if (depth > 0) out += "\nCaused by: ";
  out += type_name(typeid(ex));
  out += ": ";
  out += ex.what();
  try {
    // Does nothing when there is no nested exception, which ends the recursion. Otherwise the
    // inner one is caught by reference, so typeid sees its actual type.
    std::rethrow_if_nested(ex);
  } catch (const std::exception& inner) {
    append_trace(out, inner, depth + 1);
  } catch (...) {
    out += "\nCaused by: unknown exception";
  }
}

}  // namespace

std::string exception_type_name(const std::exception& e) { return type_name(typeid(e)); }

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
