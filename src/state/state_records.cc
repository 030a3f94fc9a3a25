/*
 * Maps event kinds and job statuses to fixed names and back. The reverse functions try the listed
 * enumerators against the forward switch, so each spelling stands in one place. A new enumerator
 * needs both a case and a place in the list.
 */
#include "state/state_records.h"

namespace quenlow {

std::string_view EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kFinding:
      return "finding";
    case EventKind::kJobResult:
      return "job_result";
    case EventKind::kAgentNotice:
      return "agent_notice";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "finding";
}

std::optional<EventKind> EventKindFromName(std::string_view name) {
  for (EventKind kind : {EventKind::kFinding, EventKind::kJobResult, EventKind::kAgentNotice}) {
    if (EventKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string_view JobStatusName(JobStatus status) {
  switch (status) {
    case JobStatus::kSucceeded:
      return "succeeded";
    case JobStatus::kFailed:
      return "failed";
    case JobStatus::kRefused:
      return "refused";
  }
  return "failed";
}

std::optional<JobStatus> JobStatusFromName(std::string_view name) {
  for (JobStatus status : {JobStatus::kSucceeded, JobStatus::kFailed, JobStatus::kRefused}) {
    if (JobStatusName(status) == name) return status;
  }
  return std::nullopt;
}

}  // namespace quenlow
