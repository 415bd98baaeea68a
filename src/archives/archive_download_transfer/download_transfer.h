// The transfer of one Internet Archive file into a new temporary file of the download directory:
// every address checked against the file's route (redirects followed here, at most five, each
// target checked before anything is sent to it), every host resolved to public addresses only
// and the connection pinned to them, the response, the byte count and the digests held to what
// the library expects. The one step of a download that talks to the network.
//
// One coroutine; the disk work and each network wait run on the pools. Every network wait races
// its 20 s deadline and a 50 ms tick that runs the continue check. On every failure after the
// temporary file exists, the file is removed before the error is returned (or the error becomes
// "archive-download-cleanup-failed" when it cannot be).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archives/archive_download_transfer/download_files.h"
#include "archives/archive_playback_proxy/media_route.h"
#include "archives/archive_provider_net/provider_network.h"
#include "common/error.h"
#include "discovery/http_client.h"

namespace zorvex::shell {
class Runtime;
}

namespace zorvex::archives {

inline constexpr std::string_view kArchiveDownloadUserAgent = "Zorvex/0.1 ArchiveDownload";
inline constexpr int kDownloadRedirectLimit = 5;
inline constexpr std::chrono::seconds kDownloadWaitLimit{20};
inline constexpr std::chrono::milliseconds kDownloadCheckPeriod{50};
inline constexpr std::size_t kDownloadFrameLimit = 262'144;
inline constexpr std::size_t kDownloadWritePiece = 65'536;
inline constexpr std::size_t kDownloadAddressLimit = 128;

// How the transfer reaches the network: the providers' access (its test reroute hook included)
// unless a test sets its own.
struct DownloadNetwork {
  shell::Runtime* runtime = nullptr;  // required
  ProviderNetworkAccess network = default_provider_network();
  std::chrono::milliseconds wait_limit = kDownloadWaitLimit;  // each network wait; tests shorten it
};

struct DownloadTransferInput {
  ArchiveFileRoute route;
  std::uint64_t expected_size = 0;
  std::optional<std::string> provider_sha1;
  std::filesystem::path directory;  // the data directory joined with "archive-downloads-v1"
  DownloadContinueCheck check;
  std::function<void(std::uint64_t)> progress;  // bytes written so far, after every frame
};

// Errors: the check's code, "archive-download-checksum-invalid", the preparation's, space and
// I/O codes, the address check's codes, "archive-download-host-refused",
// "archive-download-dns-failed", "archive-download-dns-private", "archive-download-dns-limit",
// "archive-download-timeout", "archive-download-network", "archive-download-redirect-limit",
// "archive-download-redirect-refused", the response check's codes, "archive-download-frame-limit",
// "archive-download-size-invalid", "archive-download-overflow", "archive-download-truncated",
// "archive-download-checksum-mismatch", "archive-download-writer-lost",
// "archive-download-worker-failed", "archive-download-cleanup-failed".
boost::asio::awaitable<Result<TransferredFile>> archive_download_transfer_loop(const DownloadNetwork& network,
                                                                              DownloadTransferInput input);

// Errors: "archive-download-access-refused" (401, 403), "archive-download-unavailable" (404,
// 410), "archive-download-rate-limited" (429), "archive-download-response-refused" (anything but
// a 200 of type video/mp4 with the expected length, no encoding but "identity" and no range).
Result<void> check_download_response(std::uint16_t status, const std::vector<discovery::HttpHeader>& headers,
                                     std::uint64_t expected_size);

// The resolver's addresses in order, each public, at most 128. Errors:
// "archive-download-dns-limit", "archive-download-dns-private", "archive-download-dns-failed".
Result<std::vector<discovery::IpAddress>> filter_download_addresses(const std::vector<discovery::IpAddress>& addresses);

}  // namespace zorvex::archives
