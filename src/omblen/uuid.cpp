#include "omblen/uuid.hpp"

#include <uuid/uuid.h>

namespace omblen {

std::string uuid1_hex() {
  uuid_t id;
  // The return value only says whether the clock sequence was generated safely
  // (uuidd running); the UUID is valid either way.
  (void)uuid_generate_time_safe(id);
  char text[37];
  uuid_unparse_lower(id, text);
  std::string hex;
  hex.reserve(32);
  for (const char* p = text; *p; ++p)
    if (*p != '-') hex += *p;
  return hex;
}

std::string uuid4_str() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace omblen
