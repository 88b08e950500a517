// The first item of a sequence that satisfies a predicate.
// For worker services; nothing in this tree calls it.
#pragma once

#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>

namespace tarvo::util {

// The first item of `items` for which `predicate` is true, else `def`
// (absent unless given). Stops at the first match.
template <std::ranges::input_range R, typename Predicate, typename T = std::ranges::range_value_t<R>>
std::optional<T> first(Predicate&& predicate, R&& items,
                       std::type_identity_t<std::optional<T>> def = std::nullopt) {
  for (auto&& item : items)
    if (predicate(item)) return std::optional<T>(item);
  return def;
}

}  // namespace tarvo::util
