#include "velder/datasource/aqueue/queue.hpp"

namespace velder::datasource::aqueue {

std::string Queue::str() const { return "Queue(" + get_type() + ")/" + name(); }

}  // namespace velder::datasource::aqueue
