#include "omblen/uuid.hpp"

#include <uuid/uuid.h>

#include "omblen/errors.hpp"

namespace omblen {

namespace {

std::string hex_of(const uuid_t id) {
  char text[37];
  uuid_unparse_lower(id, text);
  std::string hex;
  hex.reserve(32);
  for (const char* p = text; *p; ++p)
    if (*p != '-') hex += *p;
  return hex;
}

}  // namespace

std::string uuid1_hex() {
  uuid_t id;
  // The return value only says whether the clock sequence was generated safely
  // (uuidd running); the UUID is valid either way.
  (void)uuid_generate_time_safe(id);
  return hex_of(id);
}

std::string uuid4_str() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string uuid5_hex(const std::string& ns, std::string_view name) {
  uuid_t space;
  if (uuid_parse(ns.c_str(), space) != 0) throw ValueError("Not a UUID: " + ns);
  uuid_t id;
  uuid_generate_sha1(id, space, name.data(), name.size());
  return hex_of(id);
}

}  // namespace omblen
