/*
 * Turns health document text into checked records, writes records back as canonical text, and
 * hashes a catalog address into the fingerprint a record carries. Reading has two stages:
 * PayloadReader settles the shape, types and number ranges and throws on failure, then
 * validate_health_records applies the value rules and recomputes the verdict from the evidence.
 * Encoding runs that same validation before it writes, so both directions hold records to one set
 * of rules. The key built by health_record_key serves both to find duplicates and to sort. No
 * state is kept between calls.
 */
#include "catalog/health_document.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/hex.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "discovery/url.h"

namespace zorvex::catalog {

namespace {

namespace bj = boost::json;

// Up to this value a double holds every whole number exactly, so 5 and 5.0 can be treated as the
// same integer without rounding.
constexpr std::uint64_t kMaxHealthInteger = 9007199254740991;  // 2^53 - 1
constexpr std::size_t kChannelIdBytes = 16384;
constexpr std::size_t kNameBytes = 256;
// An index, not a count: ordinals run from 0 to 15, so a channel may list sixteen addresses.
constexpr std::uint8_t kMaxUrlOrdinal = 15;
constexpr double kMaxElapsedMs = 120000;
constexpr std::uint64_t kMaxSampleSide = 32768;

// The blanks outside ASCII, in UTF-8.
constexpr std::array<std::string_view, 18> kWideBlanks = {
    "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
    "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// Gives the byte length of the blank that starts the text, so that a caller can step over it: 1
// for a space, 2 for U+00A0, 3 for the others. Zero means that the text is empty or starts with
// something else.
std::size_t blank_length(std::string_view text) {
  if (text.starts_with(' ')) return 1;
  if (text.starts_with(kByteOrderMark)) return kByteOrderMark.size();
  for (const auto blank : kWideBlanks) {
    if (text.starts_with(blank)) return blank.size();
  }
  return 0;
}

// The health integer rule on a parsed value: finite, not negative (minus zero is 0), whole, at
// most 2^53 - 1, whatever its written form.
std::optional<std::uint64_t> health_integer(const bj::value& value) {
  if (value.is_uint64()) {
    if (value.get_uint64() > kMaxHealthInteger) return std::nullopt;
    return value.get_uint64();
  }
  if (value.is_int64()) {
    const auto v = value.get_int64();
    // The sign is tested before the cast, so the unsigned comparison sees only values that the
    // cast leaves unchanged.
    if (v < 0 || static_cast<std::uint64_t>(v) > kMaxHealthInteger) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_double()) {
    const double v = value.get_double();
    // 1.5 differs from its floor and is refused, while -0.0 is not below zero, equals its floor
    // and becomes 0. The range test has to come before the cast, because converting a double that
    // does not fit the integer type is undefined.
    if (!std::isfinite(v) || v < 0 || v != std::floor(v) ||
        v > static_cast<double>(kMaxHealthInteger)) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Carries the reader's number class over into a JSON value, so that health_integer applies one
// rule to numbers read directly and to those inside the evidence.
bj::value number_value(const zorvex::json::Number& number) {
  switch (number.cls) {
    case zorvex::json::Number::Class::Unsigned:
      return number.u;
    case zorvex::json::Number::Class::Signed:
      return number.i;
    case zorvex::json::Number::Class::Float:
      break;
  }
  return number.f;
}

// ---- reading ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 11> kRecordKeys = {
    "schemaVersion",     "channelId", "sourceId",        "checkedUrlOrdinal",
    "targetFingerprint", "platform",  "observerProfile", "observedAt",
    "verdict",           "evidence",  "origin"};

// The string members of a record, by key.
constexpr std::array<std::pair<std::string_view, std::string HealthRecord::*>, 7> kTextMembers = {{
    {"channelId", &HealthRecord::channel_id},
    {"sourceId", &HealthRecord::source_id},
    {"targetFingerprint", &HealthRecord::target_fingerprint},
    {"platform", &HealthRecord::platform},
    {"observerProfile", &HealthRecord::observer_profile},
    {"verdict", &HealthRecord::verdict},
    {"origin", &HealthRecord::origin},
}};

// Reads the document with the text reader; every failure unwinds as json::ReadFailure, which
// the caller turns into "health-invalid-json" (the message is dropped).
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view text) : source_(text) {}

  // Takes the two top-level keys in either order. A repeated key finds its flag already set and
  // falls into the last branch, where it is refused like an unknown one.
  std::vector<HealthRecord> read(std::uint64_t& schema_version) {
    std::vector<HealthRecord> records;
    expect(zorvex::json::Kind::Object);
    source_.begin_object();
    bool have_schema = false, have_records = false;
    std::string_view key;
    for (bool first = true; source_.next_key(first, key); first = false) {
      if (key == "schemaVersion" && !have_schema) {
        have_schema = true;
        // The ceiling of 255 only keeps the number small: 2 gets through and is later answered as
        // an unsupported schema, while 256 is refused here as invalid JSON.
        schema_version = integer(255);
      } else if (key == "records" && !have_records) {
        have_records = true;
        expect(zorvex::json::Kind::Array);
        source_.begin_array();
        for (bool first_record = true; source_.next_element(first_record); first_record = false) {
          records.push_back(record());
        }
      } else {
        invalid();
      }
    }
    if (!have_schema || !have_records) invalid();
    source_.finish();
    return records;
  }

 private:
  // Never returns, which lets callers dereference an optional or an iterator straight after the
  // check that calls it.
  [[noreturn]] void invalid() const { source_.fail("invalid health document"); }

  void expect(zorvex::json::Kind kind) {
    if (source_.peek() != kind) invalid();
  }

  std::string text() {
    expect(zorvex::json::Kind::String);
    return std::string(source_.read_string());
  }

  // Reads a whole number from 0 to `max` inclusive; 1.0 gives 1. The ceilings passed in fit the
  // fields they fill, so the narrowing casts in read_member lose nothing.
  std::uint64_t integer(std::uint64_t max) {
    expect(zorvex::json::Kind::Number);
    const auto value = health_integer(number_value(source_.read_number()));
    if (!value || *value > max) invalid();
    return *value;
  }

  // Ticks off each key by its position in kRecordKeys. An unknown or already ticked key is refused
  // at once, and the final sweep refuses a record with a key left out, so no member of a returned
  // record is a leftover struct default.
  HealthRecord record() {
    HealthRecord r;
    expect(zorvex::json::Kind::Object);
    source_.begin_object();
    std::array<bool, kRecordKeys.size()> seen{};
    std::string_view key;
    for (bool first = true; source_.next_key(first, key); first = false) {
      const auto at = std::find(kRecordKeys.begin(), kRecordKeys.end(), key);
      if (at == kRecordKeys.end()) invalid();
      const auto index = static_cast<std::size_t>(at - kRecordKeys.begin());
      if (seen[index]) invalid();
      seen[index] = true;
      read_member(r, key);
    }
    if (!std::all_of(seen.begin(), seen.end(), [](bool s) { return s; })) invalid();
    return r;
  }

  void read_member(HealthRecord& r, std::string_view key) {
    if (key == "schemaVersion") {
      r.schema_version = static_cast<std::uint8_t>(integer(255));
    } else if (key == "checkedUrlOrdinal") {
      r.checked_url_ordinal = static_cast<std::uint8_t>(integer(255));
    } else if (key == "observedAt") {
      r.observed_at = integer(kMaxHealthInteger);
    } else if (key == "evidence") {
      // Only the outer type is settled here. The members depend on the kind and are judged by
      // derived_verdict, so a bad one gets an evidence code and not "health-invalid-json".
      expect(zorvex::json::Kind::Object);
      r.evidence = source_.read_generic();
    } else {
      // The four branches above and the seven entries of kTextMembers together cover the eleven
      // kRecordKeys, so the search finds an entry. A new key needs a branch or an entry as well,
      // or the next line would dereference the end iterator.
      const auto text_member = std::find_if(kTextMembers.begin(), kTextMembers.end(),
                                            [&](const auto& m) { return m.first == key; });
      r.*(text_member->second) = text();
    }
  }

  zorvex::json::TextSource source_;
};

// ---- validation ---------------------------------------------------------------------------

struct EvidenceKind {
  std::string_view kind;
  std::string_view verdict;  // empty: derived from the evidence's values
};

// A kind with a fixed verdict may carry no member besides `kind`. The two with an empty verdict
// are answered by http_verdict and decoded_verdict, so the empty text is not returned.
constexpr std::array<EvidenceKind, 11> kEvidenceKinds = {{
    {"http", ""},
    {"decoded", ""},
    {"recognized-media-response", "Reachable"},
    {"slow", "TimedOut"},
    {"timeout", "TimedOut"},
    {"canceled", "Canceled"},
    {"host-down", "TemporaryUnavailable"},
    {"network-failure", "TemporaryUnavailable"},
    {"unsupported", "UnsupportedHere"},
    {"not-checked", "NotChecked"},
    {"local-network-unavailable", "NotChecked"},
}};

// Refuses unknown members but does not notice missing ones: an empty object passes. Callers test
// for the presence of what they need.
bool has_only_keys(const bj::object& object, std::initializer_list<std::string_view> keys) {
  return std::all_of(object.begin(), object.end(), [&](const bj::key_value_pair& member) {
    return std::find(keys.begin(), keys.end(), member.key()) != keys.end();
  });
}

// A 2xx status is Reachable only with recognized content; a plain 200 falls through to NotChecked,
// as a 302 does. 404 or 503 gives TemporaryUnavailable.
Result<std::string_view> http_verdict(const bj::object& evidence) {
  if (!has_only_keys(evidence, {"kind", "status", "contentRecognized"})) {
    return fail("health-invalid-evidence");
  }
  const auto* recognized = evidence.if_contains("contentRecognized");
  // An absent flag counts as not recognized, but one that is present must be a boolean: the text
  // "yes" is an error, not false.
  if (recognized != nullptr && !recognized->is_bool()) return fail("health-invalid-evidence");
  const auto* status_value = evidence.if_contains("status");
  // A missing status and one that breaks the integer rule both become nullopt and so share one
  // error code; 403.0 is read as 403.
  const auto status = status_value == nullptr ? std::nullopt : health_integer(*status_value);
  if (!status || *status < 100 || *status > 599) return fail("health-invalid-status");
  if (*status >= 200 && *status <= 299 && recognized != nullptr && recognized->get_bool()) {
    return std::string_view("Reachable");
  }
  // These three have to be picked out before the last return, which would give them
  // TemporaryUnavailable. The recognized flag has no effect on them.
  if (*status == 401 || *status == 403 || *status == 451) return std::string_view("AccessDenied");
  if (*status < 400) return std::string_view("NotChecked");
  return std::string_view("TemporaryUnavailable");
}

// The two values that decide whether playback moved on. Width and height are checked in
// read_sample and then dropped, as the verdict does not depend on them.
struct Sample {
  double media_time;
  std::uint64_t decoded_frames;
};

std::optional<Sample> read_sample(const bj::value* value) {
  const auto* sample = value == nullptr ? nullptr : value->if_object();
  // An object holds a name once, so four members that all have allowed names means that each of
  // the four is present. The at() calls below rely on this, since at() throws for a missing key.
  if (sample == nullptr || sample->size() != 4 ||
      !has_only_keys(*sample, {"mediaTime", "decodedFrames", "width", "height"})) {
    return std::nullopt;
  }
  const auto& media_time = sample->at("mediaTime");
  if (!media_time.is_number()) return std::nullopt;
  const double time = media_time.to_number<double>();
  if (!std::isfinite(time) || time < 0 || time > static_cast<double>(kMaxHealthInteger)) {
    return std::nullopt;
  }
  const auto frames = health_integer(sample->at("decodedFrames"));
  const auto width = health_integer(sample->at("width"));
  const auto height = health_integer(sample->at("height"));
  if (!frames || !width || !height || *width < 1 || *width > kMaxSampleSide || *height < 1 ||
      *height > kMaxSampleSide) {
    return std::nullopt;
  }
  return Sample{time, *frames};
}

// Playback needs both the frame count and the media time to rise strictly. From 1 frame at 0.5 to
// 9 frames at 2.0 gives PlayedHere; 9 frames at 2.0 and still 9 at 3.0 gives NotChecked. The
// elapsed time must be in range but is not compared with the media times.
Result<std::string_view> decoded_verdict(const bj::object& evidence) {
  if (!has_only_keys(evidence, {"kind", "before", "after", "elapsedMilliseconds"})) {
    return fail("health-invalid-interval");
  }
  const auto* elapsed = evidence.if_contains("elapsedMilliseconds");
  if (elapsed == nullptr || !elapsed->is_number()) return fail("health-invalid-interval");
  const double ms = elapsed->to_number<double>();
  // The negated form also refuses NaN, for which `ms > 0` is false.
  if (!(ms > 0) || ms > kMaxElapsedMs) return fail("health-invalid-interval");
  const auto before = read_sample(evidence.if_contains("before"));
  if (!before) return fail("health-invalid-sample");
  const auto after = read_sample(evidence.if_contains("after"));
  if (!after) return fail("health-invalid-sample");
  const bool played =
      after->decoded_frames > before->decoded_frames && after->media_time > before->media_time;
  return std::string_view(played ? "PlayedHere" : "NotChecked");
}

// Answers with the verdict the evidence supports, which validation then compares with the one the
// record claims. The returned view points at a string literal, so it stays valid after the
// evidence is gone.
Result<std::string_view> derived_verdict(const bj::value& evidence_value) {
  const auto* evidence = evidence_value.if_object();
  const auto* kind = evidence == nullptr ? nullptr : evidence->if_contains("kind");
  if (kind == nullptr || !kind->is_string()) return fail("health-invalid-evidence");
  const auto known =
      std::find_if(kEvidenceKinds.begin(), kEvidenceKinds.end(),
                   [&](const EvidenceKind& k) { return k.kind == kind->get_string(); });
  if (known == kEvidenceKinds.end()) return fail("health-invalid-evidence");
  if (known->kind == "http") return http_verdict(*evidence);
  if (known->kind == "decoded") return decoded_verdict(*evidence);
  // One member means `kind` alone, so {"kind":"slow","status":1} is refused.
  if (evidence->size() != 1) return fail("health-invalid-evidence");
  return known->verdict;
}

bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Repeats limits that the reader has already applied, because encode_health_document also takes
// records that were never read from text. An ordinal of 16 passes the reader, whose ceiling is
// 255, and fails here. The verdict is left to validate_health_records.
bool has_valid_fields(const HealthRecord& r) {
  return r.schema_version == 1 && is_health_text(r.channel_id, kChannelIdBytes) &&
         is_health_text(r.source_id, kNameBytes) && is_health_text(r.platform, kNameBytes) &&
         is_health_text(r.observer_profile, kNameBytes) &&
         r.checked_url_ordinal <= kMaxUrlOrdinal && is_lower_hex_64(r.target_fingerprint) &&
         r.observed_at <= kMaxHealthInteger && (r.origin == "imported" || r.origin == "local");
}

// The code point starting at `at` of valid UTF-8, and the UTF-16 unit that would lead it.
std::pair<char32_t, char32_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The mask strips the length marker from the lead byte. For U+E000, bytes EE 80 80, the length
  // is 3 and the mask 0x0F, which leaves 0x0E; two shifts by six bits then give 0xE000.
  char32_t point = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
    point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  // UTF-16 writes a character above U+FFFF as two units, and this is the first. For U+1F600 the
  // offset is 0xF600, shifted right by ten bits 0x3D, so the unit is 0xD83D.
  const char32_t unit = point < 0x10000 ? point : 0xD800 + ((point - 0x10000) >> 10);
  return {point, unit};
}

// The target address rule: an absolute http or https URL without credentials, plain http only
// where the source allows it.
Result<void> check_target_url(const bj::object& source, const bj::value& address) {
  // The text rule runs first, so an overlong or blank address, or one with control characters,
  // does not reach the URL parser.
  if (!address.is_string() || !is_health_text(address.get_string(), kChannelIdBytes)) {
    return fail("health-target-invalid");
  }
  auto url = discovery::parse_url(address.get_string());
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->username.empty() ||
      !url->password.empty()) {
    return fail("health-target-invalid");
  }
  if (url->scheme == "http") {
    const auto* allow = source.if_contains("allowHttp");
    // A missing or non-boolean setting counts as not allowed. For https it is not looked at here.
    if (allow == nullptr || !allow->is_bool() || !allow->get_bool()) return fail("health-target-invalid");
  }
  return {};
}

// Null stands alike for a missing member, a wrong type and a text that breaks the rule. Otherwise
// the pointer leads into `object` and is good only while that object lives unchanged.
const bj::string* text_member(const bj::object& object, std::string_view key, std::size_t max_bytes) {
  const auto* member = object.if_contains(key);
  if (member == nullptr || !member->is_string() || !is_health_text(member->get_string(), max_bytes)) {
    return nullptr;
  }
  return &member->get_string();
}

}  // namespace

// The member names must stay equal to kRecordKeys; a name changed on one side only would make the
// reader refuse the encoder's own output.
bj::value health_record_value(const HealthRecord& r) {
  return bj::object{{"schemaVersion", r.schema_version},
                    {"channelId", r.channel_id},
                    {"sourceId", r.source_id},
                    {"checkedUrlOrdinal", r.checked_url_ordinal},
                    {"targetFingerprint", r.target_fingerprint},
                    {"platform", r.platform},
                    {"observerProfile", r.observer_profile},
                    {"observedAt", r.observed_at},
                    {"verdict", r.verdict},
                    {"evidence", r.evidence},
                    {"origin", r.origin}};
}

bool is_health_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  if (std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
      })) {
    return false;
  }
  // Skips leading blanks and accepts at the first character that is not one. For U+00A0 followed
  // by U+FEFF the position goes 0, 2, 5 and the loop runs out, so the answer is false, as it is
  // for empty text.
  for (std::size_t at = 0; at < text.size();) {
    const auto blank = blank_length(text.substr(at));
    if (blank == 0) return true;
    at += blank;
  }
  return false;
}

bool health_key_less(std::string_view a, std::string_view b) {
  const auto [left, right] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // Has to come before the next test: when both keys end together they are equal, and std::sort
  // needs false for equal elements.
  if (right == b.end()) return false;
  if (left == a.end()) return true;
  // Back to the start of the code point where they part; only a character above U+FFFF against
  // one from U+E000 to U+FFFF orders differently in UTF-16 than in UTF-8 bytes.
  auto at = static_cast<std::size_t>(left - a.begin());
  while (at > 0 && (static_cast<unsigned char>(a[at]) & 0xC0) == 0x80) --at;
  // The bytes before the mismatch are the same in both keys, so one offset marks the start of a
  // character in each.
  const auto [a_point, a_unit] = code_point_at(a, at);
  const auto [b_point, b_unit] = code_point_at(b, at);
  // U+1F600 leads with 0xD83D and so sorts before U+FF01, although its UTF-8 bytes are higher.
  // Characters such as U+1F600 and U+1F601 share that first unit, and the code points decide.
  if (a_unit != b_unit) return a_unit < b_unit;
  return a_point < b_point;
}

// Builds each key once and sorts pairs of key and index, which spares rendering JSON in every
// comparison. Each index occurs once, so no record is moved from twice. The order among records
// with equal keys is not fixed.
void sort_health_records(std::vector<HealthRecord>& records) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys.emplace_back(health_record_key(records[i]), i);
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return health_key_less(a.first, b.first); });
  std::vector<HealthRecord> sorted;
  sorted.reserve(records.size());
  for (const auto& key : keys) sorted.push_back(std::move(records[key.second]));
  records = std::move(sorted);
}

Result<std::string> encode_health_document(std::span<const HealthRecord> records) {
  if (auto valid = validate_health_records(records); !valid) return std::unexpected(valid.error());
  // Written record by record, as json_value_to_text writes the whole document (members in
  // ascending order), without holding every record as a value at once.
  zorvex::json::Writer writer;
  // "records" goes before "schemaVersion" because the canonical text has its keys in ascending
  // order.
  writer.raw("{\"records\":[");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) writer.raw(',');
    zorvex::json::write_value(writer, health_record_value(records[i]));
    // Testing after each record stops an oversized document early. The closing text is not counted
    // yet, hence the second test below.
    if (writer.text().size() > kHealthDocumentBytes) return fail("health-too-large");
  }
  writer.raw("],\"schemaVersion\":1}");
  std::string text = writer.take();
  if (text.size() > kHealthDocumentBytes) return fail("health-too-large");
  return text;
}

Result<void> check_health_target_url(const bj::value& source, const bj::value& address) {
  if (!source.is_object()) return fail("health-target-invalid");
  return check_target_url(source.get_object(), address);
}

Result<std::string> health_target_fingerprint(const bj::value& source_value, const bj::value& channel_value,
                                              std::uint64_t ordinal) {
  if (!source_value.is_object() || !channel_value.is_object()) return fail("health-target-invalid");
  const auto& source = source_value.get_object();
  const auto& channel = channel_value.get_object();
  const auto* source_id = text_member(source, "id", kNameBytes);
  const auto* location = text_member(source, "location", kChannelIdBytes);
  const auto* channel_id = text_member(channel, "id", kChannelIdBytes);
  const auto* channel_source = channel.if_contains("sourceId");
  // The left-to-right order matters: `source_id` is known not to be null by the time the last
  // comparison dereferences it.
  if (source_id == nullptr || location == nullptr || channel_id == nullptr || channel_source == nullptr ||
      !channel_source->is_string() || channel_source->get_string() != *source_id) {
    return fail("health-target-invalid");
  }
  const auto* kind = source.if_contains("kind");
  if (kind == nullptr || !kind->is_string() || (kind->get_string() != "url" && kind->get_string() != "file")) {
    return fail("health-target-invalid");
  }
  const auto* allow = source.if_contains("allowHttp");
  if (ordinal > kMaxUrlOrdinal || (allow != nullptr && !allow->is_bool())) return fail("health-target-invalid");
  const auto* urls = channel.if_contains("urls");
  // A channel with seventeen addresses is refused even for ordinal 0, and an ordinal equal to the
  // list's size is already out of range.
  if (urls == nullptr || !urls->is_array() || urls->get_array().size() > kMaxUrlOrdinal + 1u ||
      ordinal >= urls->get_array().size()) {
    return fail("health-target-invalid");
  }
  const auto& address = urls->get_array()[ordinal];
  if (auto checked = check_target_url(source, address); !checked) return std::unexpected(checked.error());
  // Only a source of kind "url" has its location held to the address rule; a "file" location needs
  // only to be a health text.
  if (kind->get_string() == "url") {
    if (auto checked = check_target_url(source, bj::value(*location)); !checked) return std::unexpected(checked.error());
  }
  zorvex::json::Writer writer;
  // The order, the leading tag and the punctuation are all part of the hashed bytes. Changing any
  // of them changes the fingerprints, and those in existing records would no longer match.
  writer.raw('[');
  writer.string("health-target-v1");
  for (const std::string_view part : {std::string_view(*source_id), std::string_view(kind->get_string()),
                                      std::string_view(*location)}) {
    writer.raw(',');
    writer.string(part);
  }
  writer.raw(',');
  // A missing `allowHttp` is written as false, so leaving it out and setting it to false give the
  // same fingerprint.
  writer.raw(allow != nullptr && allow->get_bool() ? "true" : "false");
  writer.raw(',');
  writer.string(*channel_id);
  writer.raw(',');
  writer.integer(ordinal);
  writer.raw(',');
  writer.string(address.get_string());
  writer.raw(']');
  return lower_hex(sha256(writer.take()));
}

std::size_t record_text_size(const HealthRecord& r) {
  return zorvex::json::json_value_to_text(health_record_value(r)).size();
}

std::string health_key_channel_prefix(std::string_view channel_id) {
  zorvex::json::Writer writer;
  // The closing quote and comma keep ids apart: `["c1",` does not start a key of channel c10,
  // which begins `["c10",`.
  writer.raw('[');
  writer.string(channel_id);
  writer.raw(',');
  return writer.take();
}

// The source id and the time are not part of the key, so two observations of one address by the
// same platform and profile collide even if those differ.
std::string health_record_key(const HealthRecord& record) {
  zorvex::json::Writer writer;
  writer.raw(health_key_channel_prefix(record.channel_id));
  writer.integer(std::uint64_t{record.checked_url_ordinal});
  writer.raw(',');
  writer.string(record.platform);
  writer.raw(',');
  writer.string(record.observer_profile);
  writer.raw(']');
  return writer.take();
}

Result<void> validate_health_records(std::span<const HealthRecord> records) {
  if (records.size() > kHealthRecordLimit) return fail("health-too-large");
  // Two bytes for the array's brackets and one for a separator per record. Two records of 300
  // bytes count as 604, while the encoded document takes 633, so encode_health_document measures
  // the real text again.
  std::size_t size = 2;
  std::set<std::string, std::less<>> keys;
  for (const auto& record : records) {
    if (!has_valid_fields(record)) return fail("health-invalid-record");
    auto verdict = derived_verdict(record.evidence);
    if (!verdict) return std::unexpected(verdict.error());
    if (record.verdict != *verdict) return fail("health-invalid-record");
    if (!keys.insert(health_record_key(record)).second) return fail("health-duplicate-record");
    // The writer renders every value, so "health-encoding-failed" cannot arise here.
    size += record_text_size(record) + 1;
    if (size > kHealthDocumentBytes) return fail("health-too-large");
  }
  return {};
}

Result<std::vector<HealthRecord>> parse_health_document(std::string_view text) {
  if (text.size() > kHealthDocumentBytes) return fail("health-too-large");
  std::uint64_t schema_version = 0;
  std::vector<HealthRecord> records;
  try {
    records = PayloadReader(text).read(schema_version);
  } catch (const zorvex::json::ReadFailure&) {
    return fail("health-invalid-json");
  }
  // Tested before the record rules, so a document of another version gets its own answer even if
  // its records' values would fail. Records of another shape have already ended as invalid JSON.
  if (schema_version != 1) return fail("health-unsupported-schema");
  if (auto valid = validate_health_records(records); !valid) return std::unexpected(valid.error());
  return records;
}

}  // namespace zorvex::catalog
