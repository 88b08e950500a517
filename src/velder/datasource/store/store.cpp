#include "velder/datasource/store/store.hpp"

namespace velder::datasource::store {

std::string Store::str() const { return "Store(" + get_type() + ")/" + name().value_or("None"); }

}  // namespace velder::datasource::store
