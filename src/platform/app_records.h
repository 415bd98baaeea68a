// The program's identity and the device it runs on, as the page asks for them: the replies of
// app_identity, app_checksum and device_capabilities, each a record table (common/record.h)
// whose writer gives compact JSON with the keys in the order declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace zorvex::platform {

// Reply of app_identity.
struct AppIdentity {
  std::string version;
  std::optional<std::uint64_t> version_code;  // the key is left out when there is none
  std::string platform;
  std::string architecture;
  std::string build;                 // "release" or "development"
  std::vector<std::string> signers;  // SHA-256 of each signer identity, 64 hexadecimal digits
  bool official = false;
  bool split = false;
};

// Reply of app_checksum.
struct AppChecksum {
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t bytes = 0;
};

// Reply of device_capabilities.
struct DeviceCapabilities {
  bool is_television = false;
  bool native_embedded_playback = false;
};

}  // namespace zorvex::platform

namespace zorvex::record {

template <>
struct RecordInfo<platform::AppIdentity> {
  using R = platform::AppIdentity;
  static constexpr std::string_view name = "AppIdentity";
  static constexpr auto members = std::make_tuple(
      field("version", &R::version), field("versionCode", &R::version_code, Presence::Optional, Absent::Omit),
      field("platform", &R::platform), field("architecture", &R::architecture), field("build", &R::build),
      field("signers", &R::signers), field("official", &R::official), field("split", &R::split));
};

template <>
struct RecordInfo<platform::AppChecksum> {
  static constexpr std::string_view name = "AppChecksum";
  static constexpr auto members =
      std::make_tuple(field("sha256", &platform::AppChecksum::sha256), field("bytes", &platform::AppChecksum::bytes));
};

template <>
struct RecordInfo<platform::DeviceCapabilities> {
  using R = platform::DeviceCapabilities;
  static constexpr std::string_view name = "DeviceCapabilities";
  static constexpr auto members = std::make_tuple(
      field("isTelevision", &R::is_television), field("nativeEmbeddedPlayback", &R::native_embedded_playback));
};

}  // namespace zorvex::record
