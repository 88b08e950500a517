// Words of a job record's "status" member.
#pragma once

namespace tarvo::util::JobStatus {

inline constexpr const char* QUEUED = "QUEUED";
inline constexpr const char* RUNNING = "RUNNING";
inline constexpr const char* COMPLETE = "COMPLETE";
inline constexpr const char* BOTCHED = "BOTCHED";
inline constexpr const char* MISFORTUNE = "MISFORTUNE";

}  // namespace tarvo::util::JobStatus
