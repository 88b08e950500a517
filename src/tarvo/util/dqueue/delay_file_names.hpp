// The names of a file delay queue's entry files, made and read here alone:
//   requeue_{job id}_{delay text}_ext
// A restarted worker schedules its job ids again from these names.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::util::dqueue {

// Separates the fields of an entry file name; no job id may hold it.
inline constexpr char DELAY_FILE_METACHAR = '_';

// The delay as entry file names write it: a whole number without a fraction
// ("30"), anything else as the shortest text that reads back as the same
// double ("2.5", "0.1", "1e-05").
std::string delay_text(double delay);

// The entry file name of a job id and a delay: requeue_{job id}_{delay text}_ext.
std::string requeue_file_name(std::string_view job_id, double delay);

// "requeue_" + any text + "_" + any text + "_ext".
bool is_entry_file_name(std::string_view name);

// "requeue_" + job id + "_" + any text + "_ext", the job id taken literally.
bool is_entry_file_of(std::string_view name, std::string_view job_id);

struct EntryName {
  std::string job_id;
  double delay;
};

// The job id and delay of an entry file name. omblen::ValueError "Delay queue
// entry file %s does not have four fields (found %d)", or "... has a delay
// that is not a number: %s".
EntryName parse_entry_file_name(const std::string& name);

}  // namespace tarvo::util::dqueue
