/*
 * Moves a trace report to and from JSON text through the record framework. The bounded writer
 * measures the entries apart from the frame around them, so no full text is built until the last
 * step. Meanwhile it takes the queue out of the report, and it puts back the entries it kept.
 */
#include "platform/playback_trace_report.h"

#include <vector>

namespace zorvex::platform::playback_trace {

std::string write_trace_report_json(const Report& report) { return record::write_text(report); }

std::string write_trace_report_json_within(Report& report, std::size_t limit) {
  std::deque<Entry> records;
  records.swap(report.records);
  std::vector<std::string> entries;
  entries.reserve(records.size());
  std::size_t body = 0;  // the entries still kept, with a comma between each two
  for (const auto& entry : records) {
    entries.push_back(record::write_text(entry));
    body += entries.back().size() + (entries.size() > 1 ? 1 : 0);
  }
  // The members around the entries: records is the last member, so this ends with "[]}".
  std::string frame = record::write_text(report);
  std::size_t first = 0;
  while (frame.size() + body > limit && first < entries.size()) {
    body -= entries[first].size() + (first + 1 < entries.size() ? 1 : 0);
    ++first;
    ++report.dropped_events;
    // The count just raised is part of the frame: going from 9 to 10 makes it a byte longer, so
    // its size is taken afresh.
    frame = record::write_text(report);
  }
  std::string text = frame.substr(0, frame.size() - 2);
  text.reserve(frame.size() + body);
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (i > first) text.push_back(',');
    text += entries[i];
  }
  text += "]}";
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(first));
  report.records.swap(records);
  return text;
}

std::expected<Report, json::ReadError> parse_trace_report(std::string_view text) {
  return record::read_text<Report>(text);
}

}  // namespace zorvex::platform::playback_trace
