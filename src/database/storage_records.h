// JSON forms of the storage engine's replies.
#pragma once

#include "common/record.h"
#include "database/storage_cell.h"

template <>
struct zorvex::record::RecordInfo<zorvex::database::RuntimeInfo> {
  using R = zorvex::database::RuntimeInfo;
  static constexpr std::string_view name = "RuntimeInfo";
  // Pairs each JSON key with a member pointer; the key `dataMode` is spelled differently from its
  // member `data_mode`.
  static constexpr auto members =
      std::make_tuple(field("platform", &R::platform), field("dataMode", &R::data_mode));
};
