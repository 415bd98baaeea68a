/*
 * Downloads one media file over HTTP into a temporary file and answers that file with its digest
 * and size. Preparation, writing and finishing run as jobs on the blocking pool, lookups and reads
 * on the network pool, and the coroutines here alternate between them. The jobs share one writer,
 * used under its lock, which owns the file until the finish moves it out. The caller's continue
 * check is asked between steps and during network waits. Once the writer exists, a failure first
 * removes the file and is answered afterwards.
 */
#include "archives/archive_download_transfer/download_transfer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stop_token>

#include "common/hex.h"
#include "common/sha256.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"

namespace zorvex::archives {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Addresses = std::vector<discovery::IpAddress>;

class Sha1 {
 public:
  Sha1() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Ends the digest, so it is called once, after the last add.
  std::string finish_hex() {
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    return lower_hex(digest);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The state the transfer's jobs share, one job at a time under its lock.
struct DownloadWriter {
  std::mutex mutex;
  bool lost = false;  // a job failed abnormally while holding it
  // Set during preparation and not changed afterwards; written may reach it but not pass it.
  std::uint64_t expected_size = 0;
  // Counts only pieces that are fully in the file and in both digests, so the three stay in step.
  std::uint64_t written = 0;
  Sha256 sha256;
  Sha1 sha1;
  DownloadTempFile file;
};
using WriterPtr = std::shared_ptr<DownloadWriter>;

// Accepts tabs and printable ASCII. Bytes from 0x80 up fail whether char is signed or not: they
// are then negative or above 0x7e. An empty value passes.
bool is_visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Folds A to Z only, independent of the process locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

bool is_hex_digest(std::string_view text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Only the header's name is folded, so `name` must be given in lower case. The first match wins,
// and the pointer is valid only as long as the vector is.
const std::string* header_of(const std::vector<discovery::HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii_lower(header.name) == name) return &header.value;
  }
  return nullptr;
}

// An empty check means that nothing can stop the transfer.
Result<void> run_check(const DownloadContinueCheck& check) { return check ? check() : Result<void>{}; }

// A blocking job on the blocking pool; a job that throws is a lost worker.
template <class T, class Job>
asio::awaitable<Result<T>> on_blocking(shell::Runtime& runtime, Job job, std::string lost_code) {
  // The exception is caught inside the job, on the pool's thread, so it reaches the coroutine as
  // an ordinary error.
  auto guarded = [job = std::move(job), lost_code]() -> Result<T> {
    try {
      return job();
    } catch (...) {
      return fail(lost_code);
    }
  };
  co_return co_await shell::run_blocking(runtime, guarded);
}

// One network wait: `job` runs on the network pool (told to stop through its token); the wait
// ends with its result, the deadline's "archive-download-timeout" or the continue check's code.
// When the wait gives up, it still waits for the job to end before it answers.
template <class T>
asio::awaitable<Result<T>> network_wait(const DownloadNetwork& network, std::function<Result<T>(std::stop_token)> job,
                                        const DownloadContinueCheck& check, std::string lost_code) {
  // Asked before the job is posted, so a transfer already stopped starts no network work.
  if (auto go_on = run_check(check); !go_on) co_return std::unexpected(go_on.error());
  // Taken before the job is posted: time spent queued for a network thread counts against the
  // limit.
  const auto deadline = Clock::now() + network.wait_limit;
  // The slot and the stop source are shared with the job, which runs on another thread and needs
  // both until it ends.
  auto slot = std::make_shared<shell::JobResultSlot<Result<T>>>();
  auto stop = std::make_shared<std::stop_source>();
  asio::post(network.runtime->network_executor(), [slot, stop, job = std::move(job), lost_code] {
    try {
      slot->finish(job(stop->get_token()));
    } catch (...) {
      slot->finish(fail(lost_code));
    }
  });
  auto arm = [slot](std::function<void()> wake) { slot->arm(std::move(wake)); };
  std::optional<Error> gave_up;
  for (;;) {
    // A true answer means the job has finished. The deadline and the check are looked at only
    // after a period without a result, so a finished job is not turned into a timeout here.
    if (co_await shell::suspend_until_or(arm, kDownloadCheckPeriod)) break;
    if (Clock::now() >= deadline) {
      gave_up = Error{"archive-download-timeout", ""};
    } else if (auto go_on = run_check(check); !go_on) {
      gave_up = go_on.error();
    }
    if (gave_up) {
      stop->request_stop();
      // The stop is only a request. Waiting for the job to end keeps it from still using the
      // response or the client while the caller goes on to clean up.
      co_await shell::suspend_until(arm);
      break;
    }
  }
  auto answered = slot->take();
  // The reason for giving up wins even if the job managed to finish with a result in the meantime.
  if (gave_up) co_return std::unexpected(*gave_up);
  if (!answered) co_return fail(lost_code);
  co_return std::move(*answered);
}

std::shared_ptr<const discovery::HttpClient> attempt_client(const DownloadNetwork& network, Addresses addresses) {
  discovery::HttpClientSettings settings;
  // Redirects come back as responses, so that request_media can check each target before
  // connecting to it.
  settings.return_redirects = true;
  settings.connect_timeout = std::chrono::seconds(20);
  settings.read_timeout = std::chrono::seconds(20);
  settings.total_timeout = std::chrono::hours(3);  // the download's own deadline bounds the whole
  discovery::NetworkAccess access;
  // The connection uses exactly the addresses that passed the filter. A second lookup by the
  // client could answer differently and bypass it.
  access.resolver = std::make_shared<discovery::PinnedResolver>(std::move(addresses));
  access.route = network.network.route;
  access.trusted_certificates_pem = network.network.trusted_certificates_pem;
  return std::make_shared<const discovery::HttpClient>(settings, access);
}

Result<std::uint64_t> write_download_frame(DownloadWriter& writer, std::string_view frame,
                                           const DownloadContinueCheck& check) {
  if (frame.size() > kDownloadFrameLimit) return fail("archive-download-frame-limit");
  // Rules out wrap-around, so the sum on the next line can be trusted.
  if (writer.written > UINT64_MAX - frame.size()) return fail("archive-download-size-invalid");
  // Judged before anything is written: with 10 bytes expected and 8 written, a frame of 3 is
  // refused whole and the file stays at 8.
  if (writer.written + frame.size() > writer.expected_size) return fail("archive-download-overflow");
  while (!frame.empty()) {
    // Cutting the frame into pieces lets the check stop a large frame partway.
    const std::string_view piece = frame.substr(0, kDownloadWritePiece);
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    if (!writer.file.held()) return fail("archive-download-writer-lost");
    std::size_t done = 0;
    while (done < piece.size()) {
      const auto n = ::write(writer.file.fd(), piece.data() + done, piece.size() - done);
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(map_download_io_error(std::error_code(errno, std::generic_category())));
      // A write may take less than asked: if 6 of 10 bytes went out, the next round writes the
      // remaining 4 from offset 6.
      done += static_cast<std::size_t>(n);
    }
    // Added only after the whole piece is written, so the digests describe what the file holds.
    writer.sha256.add(piece);
    writer.sha1.add(piece);
    writer.written += piece.size();
    frame.remove_prefix(piece.size());
  }
  return writer.written;
}

Result<TransferredFile> finish_download_writer(DownloadWriter& writer, const std::optional<std::string>& provider_sha1,
                                               const DownloadContinueCheck& check) {
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  // Frames cannot exceed the expected size, so a difference here means that the body ended early.
  if (writer.written != writer.expected_size) return fail("archive-download-truncated");
  const std::string sha1 = writer.sha1.finish_hex();
  // The provider may use capitals while the computed digest is lower case, so its text is folded
  // before comparing. Without a provider digest nothing is compared, and the result says so in
  // provider_sha1_checked.
  if (provider_sha1 && ascii_lower(*provider_sha1) != sha1) return fail("archive-download-checksum-mismatch");
  if (!writer.file.held()) return fail("archive-download-writer-lost");
  // Flushes the content to the device before the file is handed on as finished.
  if (::fsync(writer.file.fd()) != 0) {
    return std::unexpected(map_download_io_error(std::error_code(errno, std::generic_category())));
  }
  // Asked again because the flush can take long. The file still belongs to the writer at this
  // point, so a stop here leads to its removal.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  TransferredFile transferred;
  // From here the result owns the file, and the writer has none left to remove.
  transferred.file = std::move(writer.file);
  transferred.sha256 = lower_hex(writer.sha256.finish());
  transferred.size = writer.written;
  transferred.provider_sha1_checked = provider_sha1.has_value();
  return transferred;
}

// Runs `body` under the writer's lock; a writer left by a lost job answers `lost`.
template <class T, class Body>
Result<T> with_writer(const WriterPtr& writer, std::string_view lost, Body body) {
  // An ordinary error returned by the body still clears the flag; only an exception leaves it set.
  // Later jobs then fail at once instead of continuing on a half-updated file and digests.
  std::lock_guard lock(writer->mutex);
  if (writer->lost) return fail(std::string(lost));
  writer->lost = true;  // stays set if the body throws
  auto result = body(*writer);
  writer->lost = false;
  return result;
}

struct Response {
  // Shared so that the successive read jobs can each hold the response, and because std::function
  // needs copyable captures.
  std::shared_ptr<discovery::HttpResponse> response;
};

// The attempts: each address checked, its host resolved and pinned, redirects followed by hand.
asio::awaitable<Result<Response>> request_media(const DownloadNetwork& network, const DownloadTransferInput& input) {
  discovery::Url current = input.route.url;
  // Asking for no content coding keeps the body identical to the file, so its length and digests
  // can be compared with the expected ones.
  const std::vector<discovery::HttpHeader> headers = {{"User-Agent", std::string(kArchiveDownloadUserAgent)},
                                                      {"Accept-Encoding", "identity"}};
  for (int attempt = 0;; ++attempt) {
    if (auto go_on = run_check(input.check); !go_on) co_return std::unexpected(go_on.error());
    // The address is checked before its host is looked up, so a refused one causes no DNS request.
    if (auto checked = check_archive_proxy_url(current, input.route.hosts, input.route.expected_path); !checked) {
      co_return std::unexpected(checked.error());
    }
    if (!current.host || current.host->text.empty()) co_return fail("archive-download-host-refused");
    auto lookup = network.network.lookup ? network.network.lookup : discovery::HostLookup(discovery::system_host_lookup);
    const std::string host = current.host->text;
    // Captures copies, since the job runs on another thread while this coroutine is suspended.
    std::function<Result<Addresses>(std::stop_token)> resolve = [lookup, host](std::stop_token) -> Result<Addresses> {
      auto resolved = lookup(host);
      if (!resolved) return fail("archive-download-dns-failed", host);
      return filter_download_addresses(*resolved);
    };
    auto addresses = co_await network_wait(network, resolve, input.check, "archive-download-dns-join");
    if (!addresses) co_return std::unexpected(addresses.error());
    if (auto go_on = run_check(input.check); !go_on) co_return std::unexpected(go_on.error());
    auto client = attempt_client(network, std::move(*addresses));
    std::function<Result<Response>(std::stop_token)> send = [client, current, headers](std::stop_token stop)
        -> Result<Response> {
      auto response = client->get(current, headers, stop);
      if (!response) return fail("archive-download-network", response.error().error.detail);
      return Response{std::make_shared<discovery::HttpResponse>(std::move(*response))};
    };
    auto response = co_await network_wait(network, send, input.check, "archive-download-network");
    if (!response) co_return std::unexpected(response.error());
    if (auto go_on = run_check(input.check); !go_on) co_return std::unexpected(go_on.error());
    const auto status = response->response->status();
    // Whatever is not a redirect is returned, errors included; check_download_response judges the
    // status later.
    if (status < 300 || status > 399) co_return std::move(*response);
    // Attempt 0 is the original request, so a limit of n allows n redirects and n + 1 requests;
    // one more redirect fails.
    if (attempt == kDownloadRedirectLimit) co_return fail("archive-download-redirect-limit");
    const auto location = response->response->header("location");
    if (!location || !is_visible_text(*location)) co_return fail("archive-download-redirect-refused");
    // Parsed against the current address, so a relative location works as well.
    auto next = discovery::parse_url(*location, current);
    if (!next) co_return fail("archive-download-redirect-refused", std::string(*location));
    if (auto checked = check_archive_proxy_url(*next, input.route.hosts, input.route.expected_path); !checked) {
      co_return std::unexpected(checked.error());
    }
    // The next round starts over with lookup, filter and a new client, so pinned addresses are not
    // carried over to another host.
    current = std::move(*next);
  }
}

// After the writer exists: the request, the body written frame by frame, the finish.
asio::awaitable<Result<TransferredFile>> transfer_body(const DownloadNetwork& network, const DownloadTransferInput& input,
                                                       const WriterPtr& writer) {
  auto& runtime = *network.runtime;
  auto response = co_await request_media(network, input);
  if (!response) co_return std::unexpected(response.error());
  auto expected = with_writer<std::uint64_t>(writer, "archive-download-writer-lost",
                                             [](DownloadWriter& w) -> Result<std::uint64_t> { return w.expected_size; });
  if (!expected) co_return std::unexpected(expected.error());
  const auto& reply = response->response;
  // Settled from status and headers alone, before a byte of the body is read or written.
  if (auto accepted = check_download_response(reply->status(), reply->headers(), *expected); !accepted) {
    co_return std::unexpected(accepted.error());
  }
  for (;;) {
    std::function<Result<std::optional<std::string>>(std::stop_token)> next_frame =
        [reply](std::stop_token stop) -> Result<std::optional<std::string>> {
      // Reads in short slices so that a stop request is noticed between them. An empty chunk means
      // that nothing arrived in the slice and the loop goes on; no chunk at all is the end of the
      // body.
      while (!stop.stop_requested()) {
        auto chunk = reply->read_chunk_until(Clock::now() + kDownloadCheckPeriod);
        if (!chunk) return fail("archive-download-network", chunk.error().error.detail);
        if (!*chunk || !(*chunk)->empty()) return std::move(*chunk);
      }
      // Reached only after a stop request; network_wait then answers with its own error and drops
      // this value.
      return std::optional<std::string>(std::string());
    };
    auto frame = co_await network_wait(network, next_frame, input.check, "archive-download-network");
    if (!frame) co_return std::unexpected(frame.error());
    if (!*frame) break;
    if ((*frame)->size() > kDownloadFrameLimit) co_return fail("archive-download-frame-limit");
    auto check = input.check;
    // Shared so that copying the job does not copy the frame's bytes.
    auto bytes = std::make_shared<std::string>(std::move(**frame));
    auto write = [writer, bytes, check] {
      return with_writer<std::uint64_t>(writer, "archive-download-writer-lost", [&](DownloadWriter& w) {
        return write_download_frame(w, *bytes, check);
      });
    };
    // The next frame is requested only after this one is written, so a slow disk holds back the
    // network instead of letting frames pile up in memory.
    auto written = co_await on_blocking<std::uint64_t>(runtime, write, "archive-download-worker-failed");
    if (!written) co_return std::unexpected(written.error());
    // Reports the running total, not the size of this frame.
    if (input.progress) input.progress(*written);
  }
  auto sha1 = input.provider_sha1;
  auto check = input.check;
  auto finish = [writer, sha1, check] {
    return with_writer<TransferredFile>(writer, "archive-download-writer-lost",
                                        [&](DownloadWriter& w) { return finish_download_writer(w, sha1, check); });
  };
  co_return co_await on_blocking<TransferredFile>(runtime, finish, "archive-download-worker-failed");
}

}  // namespace

Result<void> check_download_response(std::uint16_t status, const std::vector<discovery::HttpHeader>& headers,
                                     std::uint64_t expected_size) {
  if (status == 401 || status == 403) return fail("archive-download-access-refused");
  if (status == 404 || status == 410) return fail("archive-download-unavailable");
  if (status == 429) return fail("archive-download-rate-limited");
  // Statuses such as 206 are refused too: the writer starts at byte zero and needs the complete
  // body.
  if (status != 200) return fail("archive-download-response-refused", std::to_string(status));
  std::string type;
  if (const std::string* value = header_of(headers, "content-type"); value && is_visible_text(*value)) {
    // Parameters, blanks and case are ignored: "Video/MP4 ; x=1" is cut to "Video/MP4 ", trimmed
    // and then folded to "video/mp4". A missing or unreadable header leaves the type empty, which
    // is refused below.
    type = value->substr(0, value->find(';'));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
  }
  if (ascii_lower(type) != "video/mp4") return fail("archive-download-response-refused", "content type");
  const std::string* length = header_of(headers, "content-length");
  // Compared as text, so the header is required and must be the plain decimal number: for 100,
  // "0100" is refused.
  if (!length || *length != std::to_string(expected_size)) {
    return fail("archive-download-response-refused", "content length");
  }
  // A missing header is fine, as it means that no coding was applied.
  if (const std::string* encoding = header_of(headers, "content-encoding"); encoding && *encoding != "identity") {
    return fail("archive-download-response-refused", "content encoding");
  }
  if (header_of(headers, "content-range")) return fail("archive-download-response-refused", "content range");
  return {};
}

Result<Addresses> filter_download_addresses(const Addresses& addresses) {
  Addresses accepted;
  for (const auto& address : addresses) {
    // Checked before the next address is added, so exactly the limit is accepted and one more
    // refuses the whole answer.
    if (accepted.size() == kDownloadAddressLimit) return fail("archive-download-dns-limit");
    // One address that is not public refuses the whole lookup; it is not merely left out while the
    // others are used.
    if (!discovery::is_public_address(address)) return fail("archive-download-dns-private");
    accepted.push_back(address);
  }
  if (accepted.empty()) return fail("archive-download-dns-failed");
  return accepted;
}

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<TransferredFile>> archive_download_transfer_loop(const DownloadNetwork& network,
                                                                       DownloadTransferInput input) {
  if (auto go_on = run_check(input.check); !go_on) co_return std::unexpected(go_on.error());
  // A SHA-1 is 20 bytes, so 40 hex digits in either case. A malformed one fails before the
  // directory is touched.
  if (input.provider_sha1 && !is_hex_digest(*input.provider_sha1, 40)) co_return fail("archive-download-checksum-invalid");
  auto directory = input.directory;
  auto size = input.expected_size;
  auto check = input.check;
  auto prepare = [directory, size, check]() -> Result<WriterPtr> {
    // Asked again inside the job, which may have waited in the pool's queue.
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    auto prepared = prepare_download_directory(directory);
    if (!prepared) return std::unexpected(prepared.error());
    // Measured after the preparation, which may have freed space by removing stale files.
    auto free_bytes = download_free_space(*prepared);
    if (!free_bytes) return std::unexpected(free_bytes.error());
    if (auto space = check_download_space(size, *free_bytes); !space) return std::unexpected(space.error());
    auto file = create_download_temp_file(*prepared);
    if (!file) return std::unexpected(file.error());
    auto writer = std::make_shared<DownloadWriter>();
    writer->expected_size = size;
    writer->file = std::move(*file);
    return writer;
  };
  auto writer = co_await on_blocking<WriterPtr>(*network.runtime, prepare, "archive-download-worker-failed");
  if (!writer) co_return std::unexpected(writer.error());
  auto transferred = co_await transfer_body(network, input, *writer);
  // On success the file has already moved into the result, so the writer is left with nothing to
  // clean up.
  if (transferred) co_return transferred;
  auto remove = [writer = *writer]() -> Result<bool> {
    // Takes the lock directly and not through with_writer, which would refuse a writer marked lost
    // and leave its file behind.
    std::lock_guard lock(writer->mutex);
    if (auto removed = writer->file.remove(); !removed) return std::unexpected(removed.error());
    return true;
  };
  auto removed = co_await on_blocking<bool>(*network.runtime, remove, "archive-download-worker-failed");
  // A failed removal replaces the transfer's own error, so the caller learns that a file may
  // remain.
  if (!removed) co_return std::unexpected(removed.error());
  co_return transferred;
}
#pragma GCC diagnostic pop

}  // namespace zorvex::archives
