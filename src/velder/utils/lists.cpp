#include "velder/utils/lists.hpp"

#include "omblen/errors.hpp"

namespace velder::utils {

omblen::Json copy_append(const omblen::Json& list, omblen::Json item) {
  if (!list.is_array())
    throw omblen::TypeError("copy_append needs an array, got " + omblen::compact_json_str(list));
  omblen::Json out = list;
  out.push_back(std::move(item));
  return out;
}

}  // namespace velder::utils
