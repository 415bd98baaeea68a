#include "platform/update_release.h"

namespace zorvex::platform {

void format_version_triplet(std::string& out, const VersionTriplet& version) {
  out += std::to_string(version.major);
  out += '.';
  out += std::to_string(version.minor);
  out += '.';
  out += std::to_string(version.patch);
}

}  // namespace zorvex::platform
