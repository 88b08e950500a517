// Workflow and jobspec data that pass the store's schemas, shared by the store
// contract suite and the backend tests.
#pragma once

#include <string>
#include <vector>

#include "omblen/json.hpp"

namespace tarvo_test::store {

inline omblen::Json workflow_data(omblen::Json metadata = omblen::Json::object(),
                                  const std::string& status = "QUEUED") {
  return {{"metadata", std::move(metadata)},
          {"unmanaged_inputs", omblen::Json::array({"u1"})},
          {"version", "1.0"},
          {"status", status}};
}

inline omblen::Json jobspec_data(const std::string& status = "queued") {
  return {{"inputs", omblen::Json::array({"in1"})},
          {"outputs", omblen::Json::array({"out1"})},
          {"command", "run"},
          {"queues", omblen::Json::array()},
          {"status", omblen::Json::array({status})},
          {"reason", ""},
          {"metadata", omblen::Json::array()},
          {"lease_timeout", 300},
          {"lease_guid", nullptr},
          {"lease_expiry_time", nullptr},
          {"status_change_times", omblen::Json::array({"2024-01-01T00:00:00.000000Z"})},
          {"version", "1.0.0"}};
}

// The "guid" members of records, in their order.
inline std::vector<std::string> guids_of(const std::vector<omblen::Json>& records) {
  std::vector<std::string> out;
  for (const omblen::Json& r : records) out.push_back(r["guid"].get<std::string>());
  return out;
}

}  // namespace tarvo_test::store
