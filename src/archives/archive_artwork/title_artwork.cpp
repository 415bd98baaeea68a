/*
 * Fetches the picture of one library title and returns it as a data URL with its size and a
 * reference. run_title_artwork drives the steps: read the title from the library, load the item's
 * metadata, find the picture listed now, download it through checked redirects, test head, length
 * and image, then read the title again and refuse if it changed. One ArchiveCall carries the
 * admission test, deadline and network through all of them, with checkpoints between steps.
 * Success with an empty value means there is no picture to show.
 */
#include "archives/archive_artwork/title_artwork.h"

#include <array>
#include <charconv>
#include <memory>
#include <semaphore>

#include "archives/archive_artwork/artwork_image.h"
#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_types.h"
#include "archives/archive_playback_proxy/media_route.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "database/storage_errors.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

// Set once per call and shared by the metadata request, each redirect and the body, so a slow
// early step leaves less time for the later ones.
constexpr std::chrono::seconds kArtworkDeadline{20};
constexpr std::chrono::milliseconds kArtworkCheckInterval{50};

// The static inside the function is created on first use and shared by the whole process, so two
// artwork calls can run at a time, whichever library they serve.
std::counting_semaphore<2>& artwork_fetch_semaphore() {
  static std::counting_semaphore<2> permits(2);
  return permits;
}

// Gives the permit back instead of deleting the semaphore, which is static. A Permit may only be
// made after a successful acquire; from then on each return path releases it.
struct PermitRelease {
  void operator()(std::counting_semaphore<2>* permits) const { permits->release(); }
};
using Permit = std::unique_ptr<std::counting_semaphore<2>, PermitRelease>;

Result<ArtworkTitle> read_title_in_transaction(database::Connection& connection, std::string_view title_ref,
                                               std::string_view expected_revision) {
  // A title that cannot be read returns its own error before the commit. Failures of begin and
  // commit are mapped with one shared fallback code.
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(database::map_storage_error(transaction.error(), "archive-database-failed"));
  auto title = read_artwork_title(connection, title_ref, expected_revision);
  if (!title) return title;
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(database::map_storage_error(committed.error(), "archive-database-failed"));
  }
  return title;
}

// What the item's metadata lists as its tile picture now, checked against the stored artwork.
Result<std::optional<Artwork>> current_artwork(const ArtworkTitle& title, const bj::value& document) {
  auto availability = read_archive_error_envelope(document);
  if (!availability) return std::unexpected(availability.error());
  // Stays empty when the item is not available or is access-restricted. Neither is an error by
  // itself; the comparison at the end decides.
  std::optional<Artwork> candidate;
  if (*availability == ItemAvailability::available) {
    // as_object throws for other kinds of value, so the caller must have tested the document
    // first, as run_title_artwork does.
    const auto& top = document.as_object();
    const auto* metadata = top.if_contains("metadata");
    if (metadata == nullptr || !metadata->is_object()) return fail("archive-metadata-unavailable", "no metadata");
    const auto& fields = metadata->get_object();
    const auto* identifier = fields.if_contains("identifier");
    const auto* media_type = fields.if_contains("mediatype");
    // The kinds are tested before the values are read, and the answer must be about the very item
    // the title names and still be a film.
    if (!identifier || !identifier->is_string() || identifier->get_string() != title.item_id || !media_type ||
        !media_type->is_string() || media_type->get_string() != "movies") {
      return fail("archive-artwork-item-changed", "another item");
    }
    if (!is_json_true(fields.if_contains("access-restricted-item"))) {
      const auto* files = top.if_contains("files");
      // The list's length is bounded before it is searched.
      if (!files || !files->is_array() || files->get_array().size() > kArtworkFileListLimit) {
        return fail("archive-artwork-metadata-limit");
      }
      candidate = find_item_artwork_file(title.item_id, files->get_array());
    }
  }
  // With no stored picture, whatever is listed now is taken. With one stored, the listed picture
  // must equal it, and an empty candidate differs too, so a picture that vanished is reported as a
  // change.
  if (title.artwork && candidate != title.artwork) return fail("archive-artwork-item-changed", "another picture");
  return candidate;
}

bool readable_location(std::string_view location) {
  for (const char c : location) {
    // Leaves tab and printable ASCII. Bytes from 0x80 up fail either way: they are negative where
    // char is signed and above "~" where it is not.
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

// A response with the watch that bounds it (and its body).
struct WatchedResponse {
  // Declared before the response so that it is destroyed after it. Being on the heap, the watch
  // keeps its address while the pair is moved up to the callers.
  std::unique_ptr<CallWatch> watch;
  discovery::HttpResponse response;
};

Result<WatchedResponse> send_artwork_request(const discovery::Url& address, const Artwork& candidate,
                                             const ArchiveCall& call) {
  if (!address.host || address.host->text.empty()) return fail("archive-artwork-host-refused");
  auto client = archive_http_client(address.host->text, call, true);
  if (!client) return std::unexpected(client.error());
  // The watch holds a reference to `call`, so `call` must outlive the returned response. It does:
  // it lives in run_title_artwork, above every holder of the response.
  auto watch = std::make_unique<CallWatch>([&call] { return archive_checkpoint(call); }, kArtworkCheckInterval);
  // Asks for the bytes unencoded, because they are counted against the listed size and
  // check_artwork_response refuses any other encoding.
  const std::vector<discovery::HttpHeader> headers{{"User-Agent", std::string(kIaUserAgent)},
                                                   {"Accept", candidate.mime_type},
                                                   {"Accept-Encoding", "identity"}};
  auto response = client->http->get(address, headers, watch->token(), call.deadline);
  if (!response) {
    // The most precise cause wins: a missed deadline for the head, then the reason the watch
    // stopped the call, and only then a plain network failure.
    if (response.error().head_deadline_passed) return fail("archive-request-timeout");
    if (auto stopped = watch->failure()) return std::unexpected(*stopped);
    return fail("archive-artwork-network-unavailable");
  }
  return WatchedResponse{std::move(watch), std::move(*response)};
}

// The route's first address, then each redirect the proxy's address rule accepts, four requests
// at the most. The answer that is not a redirect, with the address it came from.
Result<WatchedResponse> fetch_following_redirects(const ArchiveFileRoute& route, const Artwork& candidate,
                                                  const ArchiveCall& call, discovery::Url& current) {
  // `current` is also an output: after success it holds the address of the last request, which
  // fetch_artwork compares with the response's own.
  current = route.url;
  for (int request = 1;; ++request) {
    if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
    // Stands inside the loop so that the first address and each redirect target are tested before
    // anything is sent to them.
    if (auto allowed = check_archive_proxy_url(current, route.hosts, route.expected_path); !allowed) {
      return std::unexpected(allowed.error());
    }
    auto sent = send_artwork_request(current, candidate, call);
    if (!sent) return sent;
    if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
    const auto status = sent->response.status();
    if (status < 300 || status > 399) return sent;
    // Tested after the answer, so the last permitted request may still deliver the picture; only a
    // redirect from it is an error.
    if (request == kArtworkRequestLimit) return fail("archive-artwork-redirect-limit");
    const auto location = sent->response.header("location");
    if (!location || !readable_location(*location)) return fail("archive-artwork-redirect-refused");
    // A relative Location is resolved against the address that sent it. The result is tested at
    // the top of the next round.
    auto next = discovery::parse_url(*location, current);
    if (!next) return fail("archive-artwork-redirect-refused");
    current = std::move(*next);
  }
}

Result<std::uint64_t> expected_artwork_size(std::string_view text) {
  std::uint64_t size = 0;
  const auto* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, size);
  // The whole text must be one decimal number: "12a" stops early and is refused, as is a value too
  // large for 64 bits. The empty test comes first because front() needs a character.
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || text.front() == '+' || text.front() == '-') {
    return fail("archive-artwork-size-refused");
  }
  return size;
}

Result<std::string> read_artwork_body(WatchedResponse& answer, std::uint64_t expected, const ArchiveCall& call) {
  std::string bytes;
  for (;;) {
    auto chunk = answer.response.read_chunk_until(call.deadline);
    if (!chunk) {
      if (auto stopped = answer.watch->failure()) return std::unexpected(*stopped);
      return fail("archive-artwork-network-unavailable");
    }
    // An empty optional is the end of the body. An empty chunk is not: it ends the loop only when
    // the deadline has passed.
    if (!*chunk) break;
    if ((*chunk)->empty() && IaClock::now() >= call.deadline) return fail("archive-request-timeout");
    if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
    bytes += **chunk;
    // Tested after each chunk, so a body that runs on is dropped at most one chunk past the bound.
    // With 100 expected, 101 bytes fail here and 99 fail after the loop.
    if (bytes.size() > kArtworkByteLimit || bytes.size() > expected) return fail("archive-artwork-byte-limit");
  }
  if (bytes.size() != expected) return fail("archive-artwork-size-refused");
  return bytes;
}

Result<TitleArtwork> fetch_artwork(const ArtworkRequest& request, const Artwork& candidate, const bj::object& document,
                                   const ArchiveCall& call) {
  auto route = build_archive_file_route(candidate.item_id, candidate.file_name, document);
  if (!route) return std::unexpected(route.error());
  discovery::Url current;
  auto answer = fetch_following_redirects(*route, candidate, call, current);
  if (!answer) return std::unexpected(answer.error());
  auto expected = expected_artwork_size(candidate.size_bytes);
  if (!expected) return std::unexpected(expected.error());
  // The response must come from the address last tested. A redirect followed inside the client
  // would otherwise bypass the address rule.
  if (answer->response.url().href() != current.href()) return fail("archive-artwork-response-refused", "address");
  const auto& response = answer->response;
  const ArtworkResponseHead head{.status = response.status(),
                                 .content_type = response.header("content-type"),
                                 .content_length = response.content_length(),
                                 .content_encoding = response.header("content-encoding"),
                                 .has_content_range = response.header("content-range").has_value()};
  // The head is judged before any of the body is read.
  if (auto accepted = check_artwork_response(head, *expected, candidate.mime_type); !accepted) {
    return std::unexpected(accepted.error());
  }
  auto bytes = read_artwork_body(*answer, *expected, call);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
  auto size = discovery::check_artwork_image(*bytes, candidate.mime_type);
  if (!size) return std::unexpected(size.error());
  // The title and revision are echoed from the request, while width, height and length come from
  // the bytes received, not from the metadata.
  return TitleArtwork{.title_ref = request.title_ref,
                      .revision = request.expected_revision,
                      .artwork_ref = artwork_reference(candidate),
                      .mime_type = candidate.mime_type,
                      .width = size->width,
                      .height = size->height,
                      .byte_length = bytes->size(),
                      .data_url = artwork_data_url(candidate.mime_type, *bytes)};
}

}  // namespace

// The title reference must be 64 lower-case hex digits. A bad revision keeps the error of its own
// parser. run_title_artwork does not repeat these checks, so they belong before it.
Result<void> check_artwork_request(const ArtworkRequest& request) {
  if (request.schema_version != 1 || !valid_archive_request_id(request.request_id) ||
      !is_lower_hex(request.title_ref, 64)) {
    return fail("archive-artwork-request-invalid");
  }
  if (auto revision = parse_archive_revision(request.expected_revision); !revision) {
    return std::unexpected(revision.error());
  }
  return {};
}

std::string artwork_reference(const Artwork& artwork) {
  // A missing hash becomes an empty part instead of being left out, so the digest takes six parts
  // in fixed positions.
  const std::string_view sha1 = artwork.provider_sha1 ? std::string_view(*artwork.provider_sha1) : "";
  const std::array<std::string_view, 6> parts{"archive-artwork-v1", artwork.item_id,   artwork.file_name,
                                              artwork.size_bytes,   artwork.mime_type, sha1};
  return reference_digest(parts);
}

std::string artwork_data_url(std::string_view media_type, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:" + std::string(media_type) + ";base64,";
  // Room for four characters per started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The step through uint8_t stops bytes above 0x7F from being sign-extended into the bits of
    // their neighbours.
    const auto byte = [&](std::size_t at) { return std::uint32_t{static_cast<std::uint8_t>(bytes[at])}; };
    // Three bytes form 24 bits, read out as four 6-bit indexes. Missing bytes count as zero and
    // their characters become "=": the single byte "M" (0x4D) gives indexes 19 and 16, hence
    // "TQ==".
    std::uint32_t group = byte(i) << 16;
    if (left > 1) group |= byte(i + 1) << 8;
    if (left > 2) group |= byte(i + 2);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

Result<void> check_artwork_item(database::Connection& connection, std::string_view title_ref,
                                std::string_view expected_revision, const ArtworkTitle& before) {
  auto now = read_title_in_transaction(connection, title_ref, expected_revision);
  if (!now) return std::unexpected(now.error());
  // Both the item and its stored picture must be as they were. The revision is tested by the read
  // itself, whose error is passed on.
  if (now->item_id != before.item_id || now->artwork != before.artwork) {
    return fail("archive-artwork-item-changed", "the title changed during the fetch");
  }
  return {};
}

Result<std::optional<TitleArtwork>> run_title_artwork(const ArtworkRequest& request, const ArtworkContext& context) {
  // Does not wait: while two calls are running, a third is told at once that the service is busy.
  if (!artwork_fetch_semaphore().try_acquire()) return fail("archive-artwork-busy");
  const Permit permit(&artwork_fetch_semaphore());
  ArchiveCall call;
  // Holds a reference into `context`, which must therefore last as long as `call`.
  call.admit = [&admission = context.admission] { return database::admit_request(admission); };
  call.deadline = IaClock::now() + kArtworkDeadline;
  call.network = context.network;

  const auto read_title = [&](const ArchiveLibraryHandle& handle, const LibraryCheck&) {
    return archive_library_read<ArtworkTitle>(handle, [&](database::Connection& connection) {
      return read_title_in_transaction(connection, request.title_ref, request.expected_revision);
    });
  };
  // The first job has no generation to pass. The one it returns with the title is handed to the
  // second job below.
  auto title = run_library_job<ArtworkTitle>(context.admission, std::nullopt, context.library, read_title);
  if (!title) return std::unexpected(title.error());
  if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());

  auto client = archive_http_client(kIaMainHost, call);
  if (!client) return std::unexpected(client.error());
  auto address = discovery::parse_url(std::string(kIaBaseAddress) + "/metadata/" + title->value.item_id +
                                      "?extended_err=1");
  if (!address) return fail("archive-artwork-request-invalid", "metadata address");
  ArchiveByteBudget budget{0};
  auto document = fetch_archive_json_with_deadline(*client, *address, call, budget);
  if (!document) return std::unexpected(document.error());
  // current_artwork and fetch_artwork both need an object, so other JSON stops here.
  if (!document->is_object()) return fail("archive-metadata-unavailable", "not an object");
  auto candidate = current_artwork(title->value, *document);
  if (!candidate) return std::unexpected(candidate.error());

  std::optional<TitleArtwork> reply;
  // Without a candidate the reply stays empty, yet the library is still read again, so "no
  // picture" is also only reported for an unchanged title.
  if (*candidate) {
    auto fetched = fetch_artwork(request, **candidate, document->get_object(), call);
    if (!fetched) return std::unexpected(fetched.error());
    reply = std::move(*fetched);
  }
  if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
  // The download runs outside any transaction, so the title may have been altered meanwhile. This
  // second read compares it with the first before the picture is handed out.
  const auto check_again = [&](const ArchiveLibraryHandle& handle, const LibraryCheck&) -> Result<bool> {
    auto same = archive_library_read<bool>(handle, [&](database::Connection& connection) -> Result<bool> {
      auto checked = check_artwork_item(connection, request.title_ref, request.expected_revision, title->value);
      if (!checked) return std::unexpected(checked.error());
      return true;
    });
    return same;
  };
  if (auto same = run_library_job<bool>(context.admission, title->generation, context.library, check_again); !same) {
    return std::unexpected(same.error());
  }
  // A call that was stopped during the second read returns its error and not the picture.
  if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
  return reply;
}

}  // namespace zorvex::archives
