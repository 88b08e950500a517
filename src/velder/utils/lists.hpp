// Small list helpers of the data-source library.
#pragma once

#include <utility>
#include <vector>

#include "omblen/json.hpp"

namespace velder::utils {

// A new list: a shallow copy of `list` with `item` appended; `list` is left as
// it was. Status histories kept in an array column are extended this way, so
// that the relational layer sees a new value and writes it.
template <class T>
std::vector<T> copy_append(const std::vector<T>& list, T item) {
  std::vector<T> out;
  out.reserve(list.size() + 1);
  out.insert(out.end(), list.begin(), list.end());
  out.push_back(std::move(item));
  return out;
}

// The same for a JSON array. omblen::TypeError "copy_append needs an array,
// got %s" (the value's compact JSON) for anything else.
omblen::Json copy_append(const omblen::Json& list, omblen::Json item);

}  // namespace velder::utils
