#include "platform/playback_trace_report.h"

namespace zorvex::platform::playback_trace {

std::string write_trace_report_json(const Report& report) { return record::write_text(report); }

std::expected<Report, json::ReadError> parse_trace_report(std::string_view text) {
  return record::read_text<Report>(text);
}

}  // namespace zorvex::platform::playback_trace
