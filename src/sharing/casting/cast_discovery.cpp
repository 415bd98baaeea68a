/*
 * Finds cast receivers on the local network and gives out handles for those that pass a second
 * look. A discovery takes a lease, runs mDNS and SSDP side by side against a deadline and stop
 * requests, and then swaps its results into the manager's tables in one step. Validation looks an
 * id up in those tables, asks the device again who it is and may issue a handle; registration adds
 * a receiver by address to the known table. All three read the network scope before and after
 * their network work and give up if it changed. The manager's locks are not held across a
 * co_await.
 */
#include "sharing/casting/cast_discovery.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <utility>

#include "common/json/writer.h"
#include "discovery/text_scan.h"
#include "sharing/casting/network_scope.h"
#include "sharing/mdns/dns_message.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::sharing::casting {

namespace {

namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A deadline already past completes at once. When another branch of a race wins, the wait is
// cancelled and ends by exception, which the race absorbs.
boost::asio::awaitable<void> wait_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Stop sources are set from any thread; a short poll keeps the wake-up inside this task.
boost::asio::awaitable<void> wait_for_stop(std::stop_token stop) {
  // The timer lives in this coroutine's frame, so cancelling the race also ends a poll in
  // progress. A stop is noticed at the latest about one poll interval after it is requested.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!stop.stop_requested()) {
    timer.expires_after(kDiscoveryPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<MdnsDiscoveryResult> mdns_half(CandidateProgress progress) {
  co_return co_await run_mdns_discovery(std::move(progress));
}

boost::asio::awaitable<Result<std::vector<DlnaDescription>>> dlna_half(DescriptionProgress progress) {
  co_return co_await run_ssdp_discovery(std::move(progress));
}

// The scope is already JSON text, so it goes in raw; writing it as a string would quote it a
// second time.
void write_scope(json::Writer& out, const ReceiverNetworkScope& scope) { out.raw(record::write_text(scope)); }

// Asks the device for the TXT record of its instance name and leaves the verdict to
// probe_cast_identity, within kIdentityRecheckLimit. Whatever prevents the question from being
// asked gives "unavailable", which is a value and not an error, so the caller can still choose to
// accept the receiver unverified.
boost::asio::awaitable<Result<std::string>> recheck_chromecast(const ChromecastCandidate& receiver) {
  // Without a stored id there is nothing to compare with, and without an instance name there is
  // nothing to ask for.
  if (!receiver.receiver_id || receiver.instance.empty()) co_return std::string("unavailable");
  const auto executor = co_await boost::asio::this_coro::executor;
  ip::udp::socket socket(executor);
  boost::system::error_code error;
  const bool v4 = receiver.address.is_v4();
  socket.open(v4 ? ip::udp::v4() : ip::udp::v6(), error);
  // Port 0 lets the system pick a free port, so this does not compete for the mDNS port with a
  // responder on the same machine.
  if (!error) socket.bind({v4 ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any()), 0}, error);
  if (error) co_return std::string("unavailable");
  const mdns::DnsQuestion question{receiver.instance, mdns::kTypeTxt};
  const auto query = mdns::encode_dns_query(std::span(&question, 1), true);
  const ip::udp::endpoint expected{receiver.address, kMdnsPort};
  socket.send_to(boost::asio::buffer(query), expected, 0, error);  // a failed send or join is ignored
  // An IPv4 receiver is asked twice, directly and through the multicast group; an IPv6 one only
  // gets the direct query.
  if (v4) {
    const auto group = ip::make_address_v4("224.0.0.251");
    socket.set_option(ip::multicast::join_group(group), error);
    socket.send_to(boost::asio::buffer(query), ip::udp::endpoint{group, kMdnsPort}, 0, error);
  }
  co_return co_await probe_cast_identity(socket, expected, receiver.instance, *receiver.receiver_id, receiver.model,
                                         Clock::now() + kIdentityRecheckLimit);
}

// A fetch that fails is "unavailable"; a description that no longer reads as a renderer is
// another device.
boost::asio::awaitable<Result<std::string>> recheck_dlna(const DlnaDescription& stored) {
  // Index 0 means the fetch ended first, but it can still hold an error; index 1 means the time
  // limit did. Both ways of getting no text count as "unavailable".
  auto fetched = co_await (fetch_dlna_text(stored.location) || wait_until(Clock::now() + kIdentityRecheckLimit));
  if (fetched.index() != 0 || !std::get<0>(fetched)) co_return std::string("unavailable");
  const auto fresh = parse_dlna_description(*std::get<0>(fetched), stored.location);
  if (!fresh) co_return fail("cast-receiver-identity-changed");
  // A missing UDN on either side proves neither the same device nor another one, so this comes
  // before the comparison that could report a change.
  if (!stored.udn || !fresh->udn) co_return std::string("unavailable");
  // The whole description is compared, so a device that kept its UDN but changed another compared
  // field also counts as changed.
  if (*fresh != stored) co_return fail("cast-receiver-identity-changed");
  co_return std::string("matched");
}

// Entries 600 (or 120) seconds old and those of another scope go before the limit is checked.
template <class Table, class Stamp>
void prune(Table& table, const ReceiverNetworkScope& scope, Clock::duration life, Clock::time_point now, Stamp stamp) {
  // Erases in place, so the caller must hold the table's lock. The age test includes its bound: an
  // entry exactly `life` old goes.
  std::erase_if(table, [&](const auto& entry) {
    return now - stamp(entry.second) >= life || entry.second.scope != scope;
  });
}

// Returns a copy and releases the lock on return, so the caller can wait on the network without
// blocking the table. A lock that cannot be taken reads as an id that was not found.
std::optional<ReceiverTableEntry> find_entry(Poisonable<ReceiverTable>& table, std::string_view id) {
  auto locked = table.lock();
  if (!locked) return std::nullopt;
  const auto found = (*locked)->find(id);
  if (found == (*locked)->end()) return std::nullopt;
  return found->second;
}

}  // namespace

boost::asio::awaitable<CastDiscoveryResult> discover_cast_receivers(DiscoveryProgress progress) {
  // Both halves run at once and both are awaited. An SSDP failure arrives as a value inside its
  // Result and not as an exception, so it does not cancel the mDNS half.
  auto [mdns, dlna] = co_await (mdns_half(std::move(progress.chromecast)) && dlna_half(std::move(progress.dlna)));
  co_return CastDiscoveryResult{std::move(mdns), std::move(dlna)};
}

// `lease` is a reference kept across the wait, so the caller must keep it alive until this
// finishes; the manager is held by its shared pointer.
boost::asio::awaitable<Result<CastDiscoveryResult>> race_cast_discovery(std::shared_ptr<CastingManager> manager,
                                                                        const DiscoveryLease& lease,
                                                                        DiscoveryProgress progress) {
  auto outcome = co_await (discover_cast_receivers(std::move(progress)) || wait_until(lease.deadline) ||
                           wait_for_stop(lease.token->source.get_token()) ||
                           wait_for_stop(manager->shutdown.get_token()));
  // The index follows the order of the operands: 0 is the result, 1 the deadline, 2 the lease's
  // own stop and 3 the manager's shutdown. The last two share one code.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  if (outcome.index() == 1) co_return fail("cast-discovery-timeout");
  co_return fail("cast-discovery-canceled");
}

std::vector<DiscoveredReceiver> merged_receivers(const CastDiscoveryResult& result) {
  // The mDNS candidates go first, and the commit relies on that order: they win over a later entry
  // with the same endpoint key and are the last to be cut by the size limit.
  std::vector<DiscoveredReceiver> receivers(result.mdns.candidates.begin(), result.mdns.candidates.end());
  if (result.dlna) receivers.insert(receivers.end(), result.dlna->begin(), result.dlna->end());
  return receivers;
}

std::vector<std::string> merged_warnings(const CastDiscoveryResult& result) {
  std::vector<std::string> warnings = result.mdns.warnings;
  // A failed SSDP half is reported as a warning after the mDNS ones, so the receivers that mDNS
  // found are still delivered.
  if (!result.dlna) warnings.push_back(result.dlna.error().code);
  return warnings;
}

// Turns the results into records and replaces the discovered table and the warnings. Everything
// that can be refused is settled first on local copies, so every error return leaves the stored
// table and warnings as they were.
Result<std::vector<ReceiverRecord>> commit_cast_discovery(CastingManager& manager, const DiscoveryLease& lease,
                                                          const ReceiverNetworkScope& scope,
                                                          const CastDiscoveryResult& result, Clock::time_point now) {
  const auto receivers = merged_receivers(result);
  auto warnings = merged_warnings(result);
  // Taken in this order (known, warnings, discovered, owner) so that a validation or a
  // registration sees either the whole old table or the whole new one.
  auto known = manager.known.lock();
  if (!known) return std::unexpected(known.error());
  auto stored_warnings = manager.warnings.lock();
  if (!stored_warnings) return std::unexpected(stored_warnings.error());
  auto discovered = manager.discovered.lock();
  if (!discovered) return std::unexpected(discovered.error());
  auto owner = manager.discoveries.lock();
  if (!owner) return std::unexpected(owner.error());
  // Tested with all four locks held, so the owner's generation cannot move between this test and
  // the swap at the end. A lease that is no longer the current one must not overwrite the tables.
  if ((*owner)->generation != lease.generation || lease.token->source.stop_requested() || manager.closing.load()) {
    return fail("cast-discovery-canceled");
  }
  // Reaching the deadline exactly already counts as a timeout.
  if (now >= lease.deadline) return fail("cast-discovery-timeout");
  std::vector<ReceiverRecord> answer;
  ReceiverTable table;
  std::set<std::string> keys;
  // The limit counts positions in the merged list, so a duplicate that is skipped still uses one
  // up.
  for (std::size_t i = 0; i < receivers.size() && i < kMaxDiscoveredReceivers; ++i) {
    if (!keys.insert(receiver_endpoint_key(receivers[i])).second) continue;
    auto id = new_receiver_id();
    if (!id) return std::unexpected(id.error());
    // The record is built before the id is moved into the table; the other way round it would get
    // an emptied id.
    answer.push_back(receiver_record_from_candidate(receivers[i], *id));
    table.emplace(std::move(*id), ReceiverTableEntry{scope, receivers[i], now});
  }
  // Known receivers join the answer under their existing ids but not the new table; validation
  // finds them in the known table instead.
  for (const auto& [id, entry] : **known) {
    if (receiver_entry_usable(entry, scope, now)) answer.push_back(receiver_record_from_candidate(entry.receiver, id));
  }
  // An empty answer is an error only if something went wrong on the way. With no warnings it is a
  // valid result, and the previous table is replaced by an empty one.
  if (answer.empty() && !warnings.empty()) return fail("cast-discovery-incomplete-check-network");
  **discovered = std::move(table);
  **stored_warnings = std::move(warnings);
  return answer;
}

// Runs one discovery from lease to commit. The manager's state is tested again after each step
// that can take time, because closing, a cancellation or a network change can come in between.
boost::asio::awaitable<Result<std::vector<ReceiverRecord>>> run_cast_discover(
    std::shared_ptr<CastingManager> manager, std::string request_id, std::function<Result<void>()> admit,
    DiscoveryProgress progress) {
  auto lease = begin_cast_discovery(manager, request_id);
  if (!lease) co_return std::unexpected(lease.error());
  // `admit` is optional, and it runs after the lease is taken, so a refusal ends the request while
  // it holds one.
  if (admit) {
    if (auto admitted = admit(); !admitted) co_return std::unexpected(admitted.error());
  }
  if (auto checked = check_discovery_lease(*manager, *lease); !checked) co_return std::unexpected(checked.error());
  if (manager->closing.load()) co_return fail("cast-application-closing");
  const auto scope = current_cast_network_scope(*manager);
  if (!scope) co_return std::unexpected(scope.error());
  // The lease stays in this coroutine's frame for the whole race, which takes it by reference.
  auto result = co_await race_cast_discovery(manager, *lease, std::move(progress));
  if (!result) co_return std::unexpected(result.error());
  if (manager->closing.load()) co_return fail("cast-discovery-canceled");
  const auto after = current_cast_network_scope(*manager);
  if (!after) co_return std::unexpected(after.error());
  // Receivers found on one network must not be stored under another, so the results are dropped if
  // the scope differs from the one read before the race.
  if (*after != *scope) co_return fail("cast-network-changed");
  co_return commit_cast_discovery(*manager, *lease, *scope, *result);
}

// An empty list gives "[]". The records are already JSON text, hence the raw writes.
std::string write_receiver_records(const std::vector<ReceiverRecord>& records) {
  json::Writer out;
  out.raw('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.raw(',');
    out.raw(cast_receiver_record(records[i]));
  }
  out.raw(']');
  return out.take();
}

// The issuedHandle key is written in either case, with null when no handle was issued, so a reader
// can tell a refused handle from a missing field.
std::string write_cast_validation(const CastValidation& validation) {
  json::Writer out;
  out.raw(R"({"device":)");
  out.raw(cast_receiver_record(validation.device));
  out.raw(R"(,"network":)");
  write_scope(out, validation.network);
  out.raw(R"(,"issuedHandle":)");
  if (validation.issued_handle) {
    out.string(*validation.issued_handle);
  } else {
    out.null();
  }
  out.raw(R"(,"identityRecheck":)");
  out.string(validation.identity_recheck);
  out.raw('}');
  return out.take();
}

boost::asio::awaitable<Result<std::string>> recheck_receiver_identity(const DiscoveredReceiver& receiver) {
  if (const auto* cast = std::get_if<ChromecastCandidate>(&receiver)) co_return co_await recheck_chromecast(*cast);
  // std::get throws if the variant holds anything but a DlnaDescription here, so a new kind of
  // receiver needs its own branch above.
  co_return co_await recheck_dlna(std::get<DlnaDescription>(receiver));
}

// Confirms that a listed receiver is still the same device on the same network, and issues a
// handle if that was proved or the caller accepts an unproved identity. An "unavailable" recheck
// without that consent still succeeds, only without a handle.
boost::asio::awaitable<Result<CastValidation>> validate_cast_receiver(std::shared_ptr<CastingManager> manager,
                                                                      std::string device_id,
                                                                      ReceiverNetworkScope expected,
                                                                      bool allow_unverified_identity) {
  const auto scope = current_cast_network_scope(*manager);
  if (!scope) co_return std::unexpected(scope.error());
  if (*scope != expected) co_return fail("cast-network-changed");
  // Discovered entries are searched before known ones. An unknown id and an entry that is too old
  // or from another scope give the same code.
  auto entry = find_entry(manager->discovered, device_id);
  if (!entry) entry = find_entry(manager->known, device_id);
  if (!entry || !receiver_entry_usable(*entry, *scope)) co_return fail("cast-receiver-expired-rediscover");
  const auto recheck = co_await recheck_receiver_identity(entry->receiver);
  if (!recheck) co_return std::unexpected(recheck.error());
  if (manager->closing.load()) co_return fail("cast-application-closing");
  // The recheck can take up to its time limit, so closing and the network scope are looked at
  // again before anything is issued.
  const auto after = current_cast_network_scope(*manager);
  if (!after) co_return std::unexpected(after.error());
  if (*after != *scope) co_return fail("cast-network-changed");
  CastValidation validation{receiver_record_from_candidate(entry->receiver, device_id), *scope, std::nullopt, *recheck};
  // An identity that has changed never gets this far: it came back as an error above, and
  // allow_unverified_identity does not override it.
  if (*recheck == "matched" || allow_unverified_identity) {
    auto issued = manager->issued.lock();
    if (!issued) co_return std::unexpected(issued.error());
    const auto now = Clock::now();
    // Dropping stale handles first keeps them from counting towards the limit on the next line.
    prune(**issued, *scope, kIssuedHandleLife, now, [](const IssuedReceiver& e) { return e.issued_at; });
    if ((*issued)->size() >= kMaxIssuedHandles) co_return fail("cast-validation-limit");
    auto handle = new_receiver_id();
    if (!handle) co_return std::unexpected(handle.error());
    (*issued)->emplace(*handle, IssuedReceiver{*scope, entry->receiver, now, allow_unverified_identity});
    // Moved only after the table has taken its own copy as the key.
    validation.issued_handle = std::move(*handle);
  }
  co_return validation;
}

// Adds a receiver by typed address once `check` has confirmed it. Address and name are refused
// before any network use, and the known table is locked only after the check, so a slow device
// does not block discovery or validation.
boost::asio::awaitable<Result<ReceiverRecord>> register_cast_receiver(std::shared_ptr<CastingManager> manager,
                                                                      std::string address, std::string name,
                                                                      KnownReceiverCheck check) {
  boost::system::error_code error;
  // Only a literal IP address parses; a host name fails here and is not resolved.
  const auto parsed = ip::make_address(address, error);
  if (error) co_return fail("cast-known-address-must-be-private-ip");
  if (!is_private_lan_address(parsed)) co_return fail("cast-known-receiver-invalid");
  // Trimming is used only for the blank test. The length counts the bytes of the name as typed,
  // surrounding spaces included.
  if (discovery::trim_white_space(name).empty() || name.size() > kMaxKnownReceiverName ||
      !discovery::is_valid_utf8(name) || has_control_character(name)) {
    co_return fail("cast-known-receiver-invalid");
  }
  const auto scope = current_cast_network_scope(*manager);
  if (!scope) co_return std::unexpected(scope.error());
  const ip::tcp::endpoint endpoint{parsed, kCastPort};
  // Without a check function nothing can vouch for the address, so the request is refused and no
  // entry is stored.
  if (!check) co_return fail("cast-known-receiver-status-unverified");
  // Index 1 is the time limit. Index 0 means the check ended in time, which may still be with an
  // error, tested separately below.
  auto checked = co_await (check(endpoint) || wait_until(Clock::now() + kKnownReceiverCheckLimit));
  if (checked.index() == 1) co_return fail("cast-known-receiver-timeout");
  if (!std::get<0>(checked)) co_return std::unexpected(std::get<0>(checked).error());
  if (manager->closing.load()) co_return fail("cast-application-closing");
  auto known = manager->known.lock();
  if (!known) co_return std::unexpected(known.error());
  const auto now = Clock::now();
  // Old entries and those of other networks are dropped first, so they do not take up places under
  // the limit.
  prune(**known, *scope, kReceiverEntryLife, now, [](const ReceiverTableEntry& e) { return e.recorded_at; });
  if ((*known)->size() >= kMaxKnownReceivers) co_return fail("cast-known-receiver-limit");
  auto id = new_receiver_id();
  if (!id) co_return std::unexpected(id.error());
  // Read again while the table is held: a network change during the check stores nothing.
  const auto after = current_cast_network_scope(*manager);
  if (!after) co_return std::unexpected(after.error());
  if (*after != *scope) co_return fail("cast-network-changed");
  // The receiver id and the instance name stay unset, so a later recheck of this entry answers
  // "unavailable" and a handle for it needs allow_unverified_identity.
  ChromecastCandidate receiver;
  receiver.name = name;  // stored as typed, untrimmed
  receiver.address = parsed;
  receiver.port = kCastPort;
  (*known)->emplace(*id, ReceiverTableEntry{*scope, receiver, now});
  co_return receiver_record_from_candidate(receiver, *id);
}

}  // namespace zorvex::sharing::casting

#pragma GCC diagnostic pop
