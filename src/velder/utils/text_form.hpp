// How a value shows in the refusals of is_queue and is_store ("Not a queue:
// %s"): a null pointer reads "None", JSON in the caller's JSON form, an object
// with str() by it, anything {fmt} can write as it writes it, anything else by
// its type name.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "omblen/json.hpp"

namespace velder::utils {

template <class T>
concept HasStr = requires(const T& v) {
  { v.str() } -> std::convertible_to<std::string>;
};

template <class T, class JsonForm>
std::string text_form(const T& value, JsonForm&& json_form) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "None";
  } else if constexpr (std::is_same_v<T, omblen::Json>) {
    return json_form(value);
  } else if constexpr (HasStr<T>) {
    return value.str();
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else if constexpr (std::is_polymorphic_v<T>) {
    return typeid(value).name();
  } else {
    return typeid(T).name();
  }
}

}  // namespace velder::utils
