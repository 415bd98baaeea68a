// The peer of the XML readers' benchmarks: a bare libxml2 pull-reader pass (every node read in
// order, the value of every text node looked at, nothing kept), and the process's resident set
// read from /proc.
#pragma once

#include <libxml/xmlreader.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvex::bench {

// Takes the reader and frees it; throws when it cannot be made or refuses the document.
inline std::size_t bare_libxml2_pass(xmlTextReaderPtr reader) {
  if (reader == nullptr) throw std::runtime_error("libxml2 reader");
  std::size_t seen = 0;
  int status = 0;
  while ((status = xmlTextReaderRead(reader)) == 1) {
    if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_TEXT) {
      const xmlChar* value = xmlTextReaderConstValue(reader);
      if (value != nullptr) seen += static_cast<std::size_t>(value[0]);
    }
    ++seen;
  }
  xmlFreeTextReader(reader);
  if (status != 0) throw std::runtime_error("libxml2 refused the guide");
  return seen;
}

// A field of /proc/self/status in KiB ("VmHWM:" the peak resident set, "VmRSS:" the current one).
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}
inline long peak_resident_kib() { return status_kib("VmHWM:"); }
// Resets the peak to the current resident set.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace zorvex::bench
