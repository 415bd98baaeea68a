/*
 * Downloads a pinned crosswalk document and turns it into a map from guide identities to channel
 * ids. download_reviewed_crosswalk queues for a process-wide slot, returns a held result if there
 * is one, and otherwise fetches the body, has it checked on a separate thread and stores the
 * snapshot. The check compares the hash before it looks at the encoding or the XML, so the parser
 * only runs on the pinned bytes. One deadline and the caller's admission run through all stages. A
 * refused admission is returned as an error, while other failures become an "unavailable" snapshot
 * that carries their code.
 */
#include "guide/crosswalk.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/text_folding.h"
#include "common/hex.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "discovery/ip_address.h"
#include "discovery/test_reroute.h"
#include "discovery/text_scan.h"
#include "discovery/url.h"
#include "guide/xmltv_text.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono_literals;
// The longest pause between two progress tests while waiting, and so roughly how late a
// cancellation or the deadline is noticed.
constexpr auto kCrosswalkTick = 50ms;
constexpr std::size_t kCrosswalkChannelLimit = 1024;
constexpr std::size_t kCrosswalkAttributeLimit = 32;
// Counted in bytes of the resolved value, for each attribute separately.
constexpr std::size_t kCrosswalkValueLimit = 16384;
constexpr std::size_t kCrosswalkAddressLimit = 128;

// The text becomes the error's code, which download_reviewed_crosswalk later copies into the
// outcome.
std::unexpected<Error> crosswalk_failure(std::string_view text) { return std::unexpected(Error{std::string(text)}); }
std::unexpected<Error> crosswalk_xml_invalid() { return crosswalk_failure("guide-crosswalk-xml-invalid"); }

// Empty text counts as white, because the search then finds nothing either.
bool crosswalk_white_text(std::string_view text) {
  return text.find_first_not_of("\t\n\f\r ") == std::string_view::npos;
}

// A resolved value holds no C0 or C1 control character (U+0000-U+001F, U+007F-U+009F); the raw
// value no tab, line feed or carriage return, which attribute normalization would hide.
bool crosswalk_clean_value(const xmltv::Attribute& attribute) {
  // A literal line feed shows only in the raw text, and one written as a character reference shows
  // only in the resolved value, so both have to be searched.
  return attribute.raw.find_first_of("\t\n\r") == std::string_view::npos &&
         attribute.value.size() <= kCrosswalkValueLimit && !catalog::has_control_character(attribute.value);
}

// Uppercase digits are refused, not folded, so one channel cannot appear under two spellings.
bool crosswalk_channel_id(std::string_view id) {
  return id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Requires the keyed form: "Arena.au@SD" passes, while "Arena.au" fails for want of an @.
// Surrounding white space and anything that looks like an address are refused too.
bool crosswalk_guide_identity(std::string_view id) {
  return xmltv::trim_guide_text(id).size() == id.size() && id.find('@') != std::string_view::npos &&
         id.find("://") == std::string_view::npos;
}

struct CrosswalkParseState {
  // The names of the open elements, outermost first. They are views, not copies, so the names have
  // to outlive the parse.
  std::vector<std::string_view> stack;
  bool root_seen = false;
  bool root_closed = false;
  std::size_t channels = 0;
  // An identity is in canonical or in ambiguous, never in both. file_crosswalk_identity keeps this
  // true.
  CrosswalkIdentities canonical;
  std::set<std::string, std::less<>> ambiguous;
  // Reused from element to element. Only the first entries, up to the count that read_attributes
  // reports, belong to the current one.
  std::vector<xmltv::Attribute> attributes;
};

// An absent attribute stays nullopt, which read_crosswalk_channel treats differently from an empty
// value.
struct CrosswalkChannelFields {
  std::optional<std::string> xmltv_id;
  std::optional<std::string> site_id;
  std::optional<std::string> site;
};

Result<CrosswalkChannelFields> read_crosswalk_fields(std::string_view raw, CrosswalkParseState& state) {
  std::size_t count = 0;
  if (!xmltv::read_attributes(raw, state.attributes, count)) return crosswalk_xml_invalid();  // repeated names included
  if (count > kCrosswalkAttributeLimit) return crosswalk_xml_invalid();
  CrosswalkChannelFields fields;
  for (std::size_t index = 0; index < count; ++index) {
    const auto& attribute = state.attributes[index];
    // Every attribute is tested, including those whose names are not used below, so an unclean
    // value anywhere refuses the document.
    if (!crosswalk_clean_value(attribute)) return crosswalk_xml_invalid();
    if (attribute.name == "xmltv_id") fields.xmltv_id = attribute.value;
    if (attribute.name == "site_id") fields.site_id = attribute.value;
    if (attribute.name == "site") fields.site = attribute.value;
  }
  return fields;
}

// Keeps an identity only while all its channels agree. If "A@SD" comes with id x and later with id
// y, it leaves canonical for ambiguous, and a third entry with x does not bring it back.
Result<void> file_crosswalk_identity(CrosswalkParseState& state, const std::string& identity, const std::string& channel_id) {
  // Without this test an identity that was already found in conflict would be filed again as if it
  // were new.
  if (state.ambiguous.contains(identity)) return {};
  if (const auto found = state.canonical.find(identity); found != state.canonical.end()) {
    // A repeat with the same channel id is harmless and changes nothing.
    if (found->second != channel_id) {
      state.canonical.erase(found);
      state.ambiguous.insert(identity);
    }
    return {};
  }
  // Both sets count towards the limit, so conflicting identities cannot grow the memory past it.
  // Moving one between the sets leaves the sum unchanged.
  if (state.canonical.size() + state.ambiguous.size() >= kCrosswalkIdentityLimit) {
    return crosswalk_failure("guide-crosswalk-too-large");
  }
  state.canonical.emplace(identity, channel_id);
  return {};
}

Result<void> read_crosswalk_channel(std::string_view raw, const CrosswalkPin& pin, CrosswalkParseState& state) {
  auto fields = read_crosswalk_fields(raw, state);
  if (!fields) return std::unexpected(fields.error());
  // Tested first, so even a channel that is skipped below must name the pinned site.
  if (!fields->site || *fields->site != pin.site_authority) return crosswalk_failure("guide-crosswalk-authority-invalid");
  if (!fields->xmltv_id) return crosswalk_xml_invalid();
  // An empty xmltv_id means the channel has no identity to offer. It is skipped before site_id is
  // required, whereas a missing xmltv_id is an error.
  if (fields->xmltv_id->empty()) return {};
  if (!fields->site_id) return crosswalk_xml_invalid();
  if (!crosswalk_guide_identity(*fields->xmltv_id) || !crosswalk_channel_id(*fields->site_id)) {
    return crosswalk_failure("guide-crosswalk-identity-invalid");
  }
  return file_crosswalk_identity(state, *fields->xmltv_id, *fields->site_id);
}

Result<void> open_crosswalk_channel(const xmltv::XmlEvent& event, const CrosswalkPin& pin, CrosswalkParseState& state) {
  if (event.name != "channel") return crosswalk_xml_invalid();
  // Counted before the attributes are read, so skipped channels count too. The 1024th is accepted
  // and the 1025th refused.
  if (++state.channels > kCrosswalkChannelLimit) return crosswalk_failure("guide-crosswalk-too-large");
  return read_crosswalk_channel(event.attributes, pin, state);
}

// Accepts one shape only: a channels root, channel elements directly below it, and nothing but
// character data inside those. The depth is the number of open elements, so 0 is outside the root,
// 1 inside it and 2 inside a channel.
Result<void> handle_crosswalk_event(const xmltv::XmlEvent& event, const CrosswalkPin& pin, CrosswalkParseState& state) {
  using Kind = xmltv::XmlEvent::Kind;
  const auto depth = state.stack.size();
  switch (event.kind) {
    case Kind::start:
      if (depth == 0) {
        // Refuses a second root after the first has closed as well as a root of another name.
        if (state.root_seen || event.name != "channels") return crosswalk_xml_invalid();
        state.root_seen = true;
      } else if (depth == 1) {
        // The channel is complete once its start tag is read, because everything needed is in its
        // attributes. The text inside is accepted but not used.
        if (auto opened = open_crosswalk_channel(event, pin, state); !opened) return opened;
      } else {
        return crosswalk_xml_invalid();
      }
      // Pushed only after the element was accepted. The matching end event pops it.
      state.stack.push_back(event.name);
      return {};
    case Kind::empty:
      // A self-closing element has no end event, so it is never pushed. At depth 0 it would be a
      // root without channels and is refused.
      if (depth != 1) return crosswalk_xml_invalid();
      return open_crosswalk_channel(event, pin, state);
    case Kind::end:
      // An end tag must name the innermost open element; the depth test keeps back() off an empty
      // stack.
      if (depth == 0 || state.stack.back() != event.name) return crosswalk_xml_invalid();
      state.stack.pop_back();
      if (state.stack.empty()) state.root_closed = true;
      return {};
    case Kind::text:
      // Outside a channel only white space may stand between the tags.
      return depth == 2 || crosswalk_white_text(event.text) ? Result<void>{} : crosswalk_xml_invalid();
    case Kind::cdata:
      return depth == 2 ? Result<void>{} : crosswalk_xml_invalid();
    case Kind::ignored:
      return {};
    case Kind::declaration:
      return depth == 0 && !state.root_seen ? Result<void>{} : crosswalk_xml_invalid();
    case Kind::reference:
      // Within a channel a named reference that resolves is accepted, and a numeric one is
      // refused.
      return depth == 2 && xmltv::resolve_reference(event.name) && !event.name.starts_with('#') ? Result<void>{}
                                                                                                : crosswalk_xml_invalid();
    case Kind::instruction:
    case Kind::doctype:
    // The parse loop stops at the end of input before it calls this function, so the event is not
    // expected here.
    case Kind::end_of_input:
      return crosswalk_xml_invalid();
  }
  return crosswalk_xml_invalid();
}

struct ParsedCrosswalk {
  CrosswalkIdentities canonical;
  std::size_t ambiguous = 0;
};

Result<ParsedCrosswalk> parse_crosswalk_xml(std::string_view text, const CrosswalkPin& pin,
                                            const database::InterruptCheck& admission,
                                            CrosswalkClock::time_point deadline) {
  if (auto progress = check_crosswalk_progress(admission, deadline); !progress) return std::unexpected(progress.error());
  xmltv::XmlPullReader reader(text);
  CrosswalkParseState state;
  for (;;) {
    // Tested for every event, so a long document cannot run far past a cancellation or the
    // deadline.
    if (auto progress = check_crosswalk_progress(admission, deadline); !progress) {
      return std::unexpected(progress.error());
    }
    const auto event = reader.next();
    if (!event) return crosswalk_xml_invalid();
    if (event->kind == xmltv::XmlEvent::Kind::end_of_input) break;
    if (auto handled = handle_crosswalk_event(*event, pin, state); !handled) return std::unexpected(handled.error());
  }
  // The reader reaching its end is not enough. A document cut off inside the root leaves names on
  // the stack, and one without elements never set root_seen.
  if (!state.root_seen || !state.root_closed || !state.stack.empty()) return crosswalk_xml_invalid();
  // Conflicts are tolerated as long as one identity survives. If none does, the code tells a
  // document whose identities all conflict from one that offered none.
  if (state.canonical.empty()) {
    return state.ambiguous.empty() ? crosswalk_xml_invalid() : crosswalk_failure("guide-crosswalk-identity-conflict");
  }
  if (auto progress = check_crosswalk_progress(admission, deadline); !progress) return std::unexpected(progress.error());
  return ParsedCrosswalk{std::move(state.canonical), state.ambiguous.size()};
}


// The process-wide single-flight lock: waiters are served in arrival order, and a waiter whose
// progress test fails leaves the queue. Also the one place that holds the downloaded crosswalk.
class CrosswalkSlot {
 public:
  // Waits until the slot is free and this ticket is at the front, so a newcomer cannot overtake
  // earlier callers. On success the caller owes one release().
  Result<void> acquire(const std::function<Result<void>()>& progress) {
    std::unique_lock guard(mutex_);
    const auto ticket = next_ticket_++;
    queue_.push_back(ticket);
    for (;;) {
      if (!held_ && queue_.front() == ticket) {
        queue_.pop_front();
        held_ = true;
        return {};
      }
      // The mutex is open while progress runs, because progress calls the caller's admission,
      // which must not hold up release() or the other waiters.
      guard.unlock();
      auto going_on = progress();
      guard.lock();
      if (!going_on) {
        // A ticket left behind would reach the front and block everyone after it. The waiters are
        // woken because the next one may now be first.
        std::erase(queue_, ticket);
        changed_.notify_all();
        return going_on;
      }
      // A release that notifies while the mutex is open above is not heard, so the time limit also
      // bounds that delay to one tick.
      changed_.wait_for(guard, kCrosswalkTick);
    }
  }
  void release() {
    const std::lock_guard guard(mutex_);
    held_ = false;
    // All waiters are woken because only the one at the front can go on, and a single wake-up
    // might reach another.
    changed_.notify_all();
  }
 private:
  // Guards all the fields below.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
};

CrosswalkSlot& crosswalk_slot() {
  // A function-local static is created once even when several threads arrive together, which gives
  // the whole process the same slot.
  static CrosswalkSlot slot;
  return slot;
}

// Gives the slot back on every way out of the download. The pointer stays null until acquire
// succeeds, so a caller that gave up waiting does not release somebody else's slot.
struct HeldCrosswalkSlot {
  CrosswalkSlot* slot = nullptr;
  ~HeldCrosswalkSlot() {
    if (slot != nullptr) slot->release();
  }
};

ReviewedCrosswalkSnapshot crosswalk_available(const std::shared_ptr<const ReviewedCrosswalk>& crosswalk,
                                              bool cache_hit) {
  ReviewedCrosswalkSnapshot snapshot;
  snapshot.outcome = {"available", std::nullopt, static_cast<std::int64_t>(crosswalk->canonical.size()),
                      static_cast<std::int64_t>(crosswalk->ambiguous), cache_hit};
  // Shares ownership of the whole crosswalk while pointing at its map, so the map is not copied
  // and lives as long as any snapshot that refers to it.
  snapshot.identities = std::shared_ptr<const CrosswalkIdentities>(crosswalk, &crosswalk->canonical);
  return snapshot;
}

ReviewedCrosswalkSnapshot crosswalk_unavailable(std::string code_text) {
  ReviewedCrosswalkSnapshot snapshot;
  snapshot.outcome.status = "unavailable";
  snapshot.outcome.code = std::move(code_text);
  return snapshot;
}

// Runs a blocking step on a thread of its own and waits for it at the 50 ms tick; the progress
// code, when there is one, wins over the step's result. A step abandoned this way is told to stop
// through `stop` and its result is dropped when it ends.
template <class T>
Result<T> crosswalk_bounded_wait(std::function<Result<T>(std::stop_token)> step, std::stop_source& stop,
                                 const std::function<Result<void>()>& progress) {
  // The future of a packaged task does not block when it is destroyed, which is what allows the
  // wait below to be abandoned.
  std::packaged_task<Result<T>(std::stop_token)> task(std::move(step));
  auto result = task.get_future();
  try {
    // The thread is detached and may outlive this call, so a step must own or share all it uses
    // and must not refer to the caller's locals.
    std::thread(std::move(task), stop.get_token()).detach();
  } catch (...) {
    return crosswalk_failure("guide-crosswalk-network-unavailable");  // the step could not start
  }
  for (;;) {
    if (auto going_on = progress(); !going_on) {
      stop.request_stop();
      return std::unexpected(going_on.error());
    }
    if (result.wait_for(kCrosswalkTick) == std::future_status::ready) break;
  }
  // Tested once more after the step has ended, so a result that arrives just as the deadline
  // passes is not used.
  if (auto going_on = progress(); !going_on) return std::unexpected(going_on.error());
  try {
    return result.get();
  } catch (...) {
    return crosswalk_failure("guide-crosswalk-network-unavailable");  // the step was lost
  }
}

Result<std::vector<discovery::IpAddress>> resolve_crosswalk_destination(
    const std::string& host, const std::shared_ptr<const discovery::HostResolver>& resolver) {
  const discovery::CachingResolver system;
  // The resolver from the source takes precedence; the system one serves only when none is given.
  auto addresses = resolver ? resolver->resolve(host) : system.resolve(host);
  if (!addresses || addresses->empty()) return crosswalk_failure("guide-crosswalk-network-unavailable");
  if (addresses->size() > kCrosswalkAddressLimit) return crosswalk_failure("guide-crosswalk-destination-refused");
  // One address that is not public refuses the whole answer, even if the others are public,
  // because the connection could use any of them.
  for (const auto& address : *addresses) {
    if (!discovery::is_public_address(address)) return crosswalk_failure("guide-crosswalk-destination-refused");
  }
  return addresses;
}

std::chrono::milliseconds crosswalk_time_left(CrosswalkClock::time_point deadline) {
  // Rounded up, so the client's own time-outs never end a wait before the deadline does.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CrosswalkClock::now());
  // At least one millisecond, since a deadline that has just passed would give zero or a negative
  // time. With 0.4 ms left the rounding already gives 1.
  return std::max(left, std::chrono::milliseconds(1));
}

Result<void> check_response_head(const discovery::HttpResponse& response, const discovery::Url& requested) {
  // Comparing the final address with the requested one refuses a 200 that was served from
  // somewhere else.
  if (response.status() != 200 || response.url().href() != requested.href()) {
    return crosswalk_failure("guide-crosswalk-response-refused");
  }
  if (const auto encoding = response.header("Content-Encoding")) {
    // Only "identity" is accepted, in any letter case. The size is compared first, which keeps
    // std::equal within the eight characters of the literal.
    if (encoding->size() != 8 || !std::equal(encoding->begin(), encoding->end(), "identity", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return crosswalk_failure("guide-crosswalk-response-refused");
    }
  }
  // An early refusal from the declared length. The header may be absent, so read_crosswalk_body
  // counts the bytes itself as well.
  if (const auto length = response.content_length(); length && *length > kCrosswalkBodyLimit) {
    return crosswalk_failure("guide-crosswalk-too-large");
  }
  return {};
}

Result<std::string> read_crosswalk_body(discovery::HttpResponse& response, CrosswalkClock::time_point deadline,
                                        const std::function<Result<void>()>& progress) {
  std::string body;
  for (;;) {
    if (auto going_on = progress(); !going_on) return std::unexpected(going_on.error());
    // Each read is limited to one tick or to the deadline, whichever comes first, so that progress
    // is tested between reads.
    auto chunk = response.read_chunk_until(std::min(CrosswalkClock::now() + kCrosswalkTick, deadline));
    // Comes before the look at the chunk, so a cancellation or time-out is reported as such even
    // if the read failed too.
    if (auto going_on = progress(); !going_on) return std::unexpected(going_on.error());
    if (!chunk) return crosswalk_failure("guide-crosswalk-network-unavailable");
    // An empty optional marks the end of the body, while a chunk of no bytes merely goes round
    // again.
    if (!*chunk) break;
    // The body never exceeds the limit, so the subtraction cannot wrap, and the chunk is refused
    // before it is appended.
    if ((*chunk)->size() > kCrosswalkBodyLimit - body.size()) return crosswalk_failure("guide-crosswalk-too-large");
    body += **chunk;
  }
  if (body.empty()) return crosswalk_failure("guide-crosswalk-response-refused");
  return body;
}

// Steps from the address to the downloaded body; every code here becomes the outcome.
Result<std::string> download_body(const CrosswalkSource& source, CrosswalkClock::time_point deadline,
                                  const std::function<Result<void>()>& progress) {
  auto url = discovery::parse_url(source.address);
  if (!url || !url->host || url->host->text.empty() || !url->effective_port()) {
    return crosswalk_failure("guide-crosswalk-authority-invalid");
  }
  // Both steps share one stop source. It is triggered only when a step is abandoned, and then this
  // function returns, so the second step never starts with a stopped token.
  std::stop_source stop;
  const std::string host = url->host->text;
  auto addresses = crosswalk_bounded_wait<std::vector<discovery::IpAddress>>(
      [host, resolver = source.network.resolver](std::stop_token) {
        return resolve_crosswalk_destination(host, resolver);
      },
      stop, progress);
  if (!addresses) return std::unexpected(addresses.error());
  // Measured after the lookup, so the request gets only what is left of the budget.
  const auto left = crosswalk_time_left(deadline);
  const discovery::HttpClientSettings settings{.refuse_redirects = true,
                                               .connect_timeout = std::min<std::chrono::milliseconds>(left, 5s),
                                               .read_timeout = std::min<std::chrono::milliseconds>(left, 5s),
                                               .total_timeout = left};
  auto client = std::make_shared<discovery::HttpClient>(
      settings, discovery::NetworkAccess{std::make_shared<discovery::PinnedResolver>(std::move(*addresses)),
                                         source.network.route, source.network.trusted_certificates_pem});
  auto response = crosswalk_bounded_wait<std::shared_ptr<discovery::HttpResponse>>(
      [client, requested = *url](std::stop_token token) -> Result<std::shared_ptr<discovery::HttpResponse>> {
        auto answer = client->get(requested, {}, token);
        if (answer) return std::make_shared<discovery::HttpResponse>(std::move(*answer));
        // A refused redirect is an answer other than 200, not a network failure.
        return crosswalk_failure(answer.error().error.redirect_refused ? "guide-crosswalk-response-refused"
                                                            : "guide-crosswalk-network-unavailable");
      },
      stop, progress);
  if (!response) return std::unexpected(response.error());
  if (auto head = check_response_head(**response, *url); !head) return std::unexpected(head.error());
  return read_crosswalk_body(**response, deadline, progress);
}

// The check runs on a thread of its own and tests progress itself; a job that ends abnormally
// is "guide-crosswalk-parser-unavailable".
Result<ReviewedCrosswalk> run_crosswalk_check_job(std::string body, const CrosswalkPin& pin,
                                                  const database::InterruptCheck& admission,
                                                  CrosswalkClock::time_point deadline) {
  std::packaged_task<Result<ReviewedCrosswalk>()> task(
      [owned = std::move(body), pin, admission, deadline] {
        return check_crosswalk_download(owned, pin, admission, deadline);
      });
  auto result = task.get_future();
  try {
    std::thread job(std::move(task));
    // The caller blocks here while the job calls admission, so admission must work from another
    // thread but is not called from two at once. What the check throws is kept in the future and
    // comes out of get().
    job.join();
    return result.get();
  } catch (...) {
    return crosswalk_failure("guide-crosswalk-parser-unavailable");
  }
}

}  // namespace

Result<void> check_crosswalk_progress(const database::InterruptCheck& admission, CrosswalkClock::time_point deadline) {
  // Admission goes first, so a caller that is both cancelled and late gets the cancelled code. An
  // empty admission is taken as consent, and its own error is replaced by this code.
  if (admission && !admission()) return crosswalk_failure("guide-crosswalk-cancelled");
  // Reaching the deadline exactly already counts as a time-out.
  if (CrosswalkClock::now() >= deadline) return crosswalk_failure("guide-crosswalk-timeout");
  return {};
}

Result<ReviewedCrosswalk> check_crosswalk_download(std::string_view body, const CrosswalkPin& pin,
                                                   const database::InterruptCheck& admission,
                                                   CrosswalkClock::time_point deadline) {
  if (auto progress = check_crosswalk_progress(admission, deadline); !progress) return std::unexpected(progress.error());
  // An empty body gets the same code as one above the limit.
  if (body.empty() || body.size() > kCrosswalkBodyLimit) return crosswalk_failure("guide-crosswalk-too-large");
  // The comparison is between texts, so the pin has to be written in lowercase hexadecimal.
  if (lower_hex(sha256(body)) != pin.expected_sha256) return crosswalk_failure("guide-crosswalk-hash-mismatch");
  if (!discovery::is_valid_utf8(body)) return crosswalk_xml_invalid();
  auto parsed = parse_crosswalk_xml(body, pin, admission, deadline);
  if (!parsed) return std::unexpected(parsed.error());
  return ReviewedCrosswalk{std::move(parsed->canonical), parsed->ambiguous};
}

CrosswalkSource default_crosswalk_source() {
  CrosswalkSource source{
      .address = std::string(settings::kReviewedCrosswalkAddress),
      .pin = {std::string(settings::kReviewedCrosswalkSha256), std::string(settings::kReviewedCrosswalkSite)}};
  // Tests only: VYT_TEST_CROSSWALK_PORT resolves the host to one public address and sends the
  // checked connection to that loopback port; the address checks run unchanged.
  if (auto reroute = discovery::test_reroute("VYT_TEST_CROSSWALK_PORT")) source.network = reroute->access();
  return source;
}

Result<ReviewedCrosswalkSnapshot> download_reviewed_crosswalk(const CrosswalkSource& source,
                                                              const database::InterruptCheck& admission) {
  // Unlike progress, this passes on the admission's own error, which is what the caller gets back.
  const auto admit = [&]() -> Result<void> { return admission ? admission() : Result<void>{}; };
  if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
  // Set before queueing, so the time spent waiting for the slot comes out of the same budget as
  // the download.
  const auto deadline = CrosswalkClock::now() + source.budget;
  // Refers to this function's locals. That holds because the waits call it on this thread and
  // never hand it to a step.
  const std::function<Result<void>()> progress = [&] { return check_crosswalk_progress(admission, deadline); };
  auto& slot = crosswalk_slot();
  HeldCrosswalkSlot held;
  const auto locked = slot.acquire(progress);
  if (locked) held.slot = &slot;
  // Asked before the wait's result is looked at, so a caller refused while queueing gets its own
  // error and not an "unavailable" snapshot. The same order follows the download and the check.
  if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
  if (!locked) return crosswalk_unavailable(locked.error().code);
  // Looked up with the slot held, so a caller that queued behind a successful download finds the
  // stored result and does not fetch again.
  if (auto cached = held_reviewed_crosswalk()) return std::move(*cached);
  auto body = download_body(source, deadline, progress);
  if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
  if (!body) return crosswalk_unavailable(body.error().code);
  auto checked = run_crosswalk_check_job(std::move(*body), source.pin, admission, deadline);
  if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
  if (!checked) return crosswalk_unavailable(checked.error().code);
  const auto snapshot = crosswalk_available(std::make_shared<const ReviewedCrosswalk>(std::move(*checked)), false);
  // Only a checked crosswalk is stored, so after a failure the next caller tries again. The slot
  // is still held here and is released on return.
  store_reviewed_crosswalk(snapshot.identities, snapshot.outcome.canonical_identities,
                           snapshot.outcome.ambiguous_identities);
  return snapshot;
}

}  // namespace zorvex::guide
