/*
 * Fetches JSON documents from the Internet Archive under one step's rules and builds its search
 * address. A step first gets a client from archive_http_client, then passes it to each fetch with
 * its ArchiveCall and byte budget. A fetch runs the checkpoint, the request, the head check and
 * the body read in that order and stops at the first failure. The ArchiveCall is used by reference
 * while these functions run, and the budget is the state that fetches share and change.
 */
#include "archives/archive_ia_client/ia_client.h"

#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_net/provider_network.h"

namespace zorvex::archives {

namespace bj = boost::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kIaCheckInterval{50};

constexpr PolicedCodes kArchiveCodes{
    .dns_unavailable = "archive-dns-unavailable",
    .destination_refused = "archive-destination-refused",
    .client_unavailable = "archive-client-unavailable",
    .network_unavailable = "archive-network-unavailable",
    .response_refused = "archive-response-refused",
    .response_limit = "archive-response-limit",
    .metadata_invalid = "archive-metadata-invalid",
};

// The check keeps a reference to `call`, not a copy, so it must not outlive the ArchiveCall it was
// made from.
CallCheck archive_check(const ArchiveCall& call) {
  return [&call] { return archive_checkpoint(call); };
}

// "identity" in any letter case.
bool is_identity_encoding(std::string_view value) {
  constexpr std::string_view kIdentity = "identity";
  if (value.size() != kIdentity.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // ASCII capitals lie 32 below their small letters: 'I' (73) becomes 'i' (105). Other bytes are
    // compared as they are.
    const char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] + 32) : value[i];
    if (c != kIdentity[i]) return false;
  }
  return true;
}

// The status and head rules, judged before any body byte is read.
Result<void> check_response_head(const discovery::HttpResponse& response, const discovery::Url& address) {
  const auto status = response.status();
  // Because 429 and 5xx are judged first, a 503 announcing 2097153 bytes is still
  // "archive-server-unavailable", while a 404 announcing them is "archive-response-limit". An
  // answer without a Content-Length passes this step and is measured while its body is read.
  if (status == 429) return fail("archive-rate-limited");
  if (status >= 500 && status <= 599) return fail("archive-server-unavailable");
  if (const auto length = response.content_length(); length && *length > kIaResponseLimit) {
    return fail("archive-response-limit");
  }
  // The address is compared as well as the status, so a 200 that came from an address other than
  // the one asked for is refused.
  if (status != 200 || response.url().href() != address.href()) return fail("archive-response-refused");
  if (const auto encoding = response.header("content-encoding"); encoding && !is_identity_encoding(*encoding)) {
    return fail("archive-response-refused");
  }
  return {};
}

}  // namespace

ArchiveCall::ArchiveCall() : network(default_provider_network()) {}

Result<void> archive_checkpoint(const ArchiveCall& call) {
  if (call.admit) {
    // Admission goes first, so a call that is both refused and overdue reports the refusal.
    if (auto admitted = call.admit(); !admitted) return admitted;
  }
  if (IaClock::now() >= call.deadline) return fail("archive-request-timeout");
  return {};
}

Result<std::vector<discovery::IpAddress>> resolve_archive_host(const std::string& host,
                                                               const discovery::HostLookup& lookup) {
  return resolve_public_host(host, lookup, kArchiveCodes);
}

Result<ArchiveClient> archive_http_client(std::string_view host, const ArchiveCall& call, bool hand_back_redirects) {
  auto http = build_pinned_client(host, call.network, archive_check(call), kIaCheckInterval, kArchiveCodes,
                                  hand_back_redirects);
  if (!http) return std::unexpected(http.error());
  return ArchiveClient{std::move(*http)};
}

Result<bj::value> fetch_archive_json_with_deadline(const ArchiveClient& client, const discovery::Url& address,
                                                   const ArchiveCall& call, ArchiveByteBudget& budget) {
  if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
  // The watch is the fetch's timer: at the deadline (or a refused admission) it stops the
  // request wherever it is, and its code is the answer.
  const CallWatch watch(archive_check(call), kIaCheckInterval);
  const std::vector<discovery::HttpHeader> headers{
      {"User-Agent", std::string(kIaUserAgent)}, {"accept", "application/json"}, {"accept-encoding", "identity"}};
  auto response = client.http->get(address, headers, watch.token(), call.deadline);
  if (!response) {
    if (response.error().head_deadline_passed) return fail("archive-request-timeout");
    return std::unexpected(policed_request_failure(response.error(), watch, kArchiveCodes));
  }
  if (auto head = check_response_head(*response, address); !head) return std::unexpected(head.error());
  // fetch_add returns the total before the chunk, so adding `size` gives the new total even when
  // other fetches charge at the same moment. From 20971519 one more byte gives 20971520 and
  // passes; the byte after it is refused. A refused charge is not taken back, so the budget stays
  // over its limit for later fetches of the step.
  const auto charge = [&budget](std::uint64_t size) { return budget.fetch_add(size) + size <= kIaStepBudget; };
  return read_policed_json_body(*response, watch, archive_check(call), kIaResponseLimit, charge, kArchiveCodes);
}

Result<std::string> build_archive_search_url(std::string_view expression, std::uint32_t page) {
  auto url = discovery::parse_url(std::string(kIaBaseAddress) + std::string(kIaSearchPath));
  if (!url) return fail("archive-address-invalid");
  const QueryPairs pairs{
      {"q", std::string(expression)},   {"fl[]", "identifier"},     {"fl[]", "downloads"},
      {"rows", "20"},                   {"page", std::to_string(page)}, {"output", "json"},
      {"sort[]", "downloads desc"},     {"sort[]", "identifier asc"},
  };
  url->query = form_serialize(pairs);
  return url->href();
}

}  // namespace zorvex::archives
