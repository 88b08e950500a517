// A worker service's core: takes the next job that tarvo-ex-api accepted,
// reads its record, marks it RUNNING, "runs" it, marks it COMPLETE and
// deletes the queue entry. Prints the record it read.
//   worker [INI_FILE]    (default /var/cache/kyx/config.ini, as the daemon's)
#include <iostream>
#include <optional>
#include <string>

#include "omblen/json.hpp"
#include "tarvo/util/backends.hpp"
#include "tarvo/util/job_status.hpp"

int main(int argc, char** argv) {
  std::optional<std::string> ini;
  if (argc > 1) ini = argv[1];
  try {
    // The daemon's configuration: same keys, prefixes and defaults.
    auto [queue, store] = tarvo::util::backends_from_ini(ini);

    // Taking an entry hides it from other workers for queue.visibility_timeout;
    // an entry not deleted by then goes back to the queue.
    auto item = queue->get_next_item();
    if (!item) {
      std::cout << "no job\n";
      return 3;
    }
    const std::string job_id = item->item.at("job_id").get<std::string>();

    // The record is the raw data element raw-{job id} of the store.
    omblen::Json record = omblen::loads(store->get_raw_data(job_id));
    std::cout << omblen::compact_json_str(record) << "\n";

    record["status"] = tarvo::util::JobStatus::RUNNING;
    store->set_raw_data_by_guid(job_id, omblen::compact_json_str(record));
    // ... run record["package"] / record["method"] here; a long job calls
    // queue->reset_visibility_timeout(item->guid) before the timeout runs out.
    record["status"] = tarvo::util::JobStatus::COMPLETE;
    store->set_raw_data_by_guid(job_id, omblen::compact_json_str(record));

    queue->delete_item(item->guid);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "worker: " << e.what() << "\n";
    return 1;
  }
}
