// The provider side of the media inspection before a provider file is played or downloaded:
// the provider item read again at its source, the stored variant found there unchanged, then
// the first bytes of the media itself read through range probes to prove its container and
// codecs (a WebM file's first half megabyte, or an MP4 file's top-level boxes up to "moov").
//
// Blocking: run it on a network worker thread. Nothing is written; every step is bounded by the
// call's deadline and admission.
#pragma once

#include <cstdint>
#include <string>

#include "archives/archive_provider_contract/provider_records.h"
#include "archives/archive_provider_net/provider_network.h"
#include "archives/archive_provider_probe/provider_codecs.h"
#include "common/error.h"

namespace zorvex::archives {

inline constexpr std::uint64_t kFirstProbeLast = 4095;

struct VerifiedProviderMedia {
  std::string address;     // the media address the provider's policy accepted
  std::string media_type;  // "video/mp4" or "video/webm"
  CodecReport codecs;
  ProviderId provider = ProviderId::loc;
  std::uint64_t size = 0;
};

// The item as the provider describes it now, read with the provider's own reader from the stored
// item's identity. Errors: the reader's codes.
Result<ProviderItem> reread_provider_item(const ProviderItem& stored, const boost::json::value& document);

// Errors: the fetch's codes, the reader's and the record check's codes,
// "public-archive-access-refused", "public-archive-file-unavailable",
// "public-archive-file-changed", the media address policy's codes, the probe's codes,
// "public-archive-size-changed", "public-archive-container-unverified", the WebM and MP4 walks'
// codes, the call's codes ("public-archive-timeout").
Result<VerifiedProviderMedia> inspect_provider_media_file(const ProviderItem& item, const ProviderVariant& variant,
                                                          const ProviderCall& call);

}  // namespace zorvex::archives
