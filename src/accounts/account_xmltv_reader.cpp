/*
 * Streams a guide file through two content layers into a handler that collects programmes.
 * FileContent reads the descriptor and inflates gzip, StandInContent swaps the characters the
 * parser would refuse, and the XML reader then drives AccountGuideBuilder with events. The builder
 * tracks nesting in `depth_`: a programme opens at depth 1, its fields at depth 2, and both are
 * judged when they close. FileContent and the builder each keep their first refusal, so
 * parse_account_xmltv() can report the cause after the reader has stopped. Sorting, merging
 * duplicates and numbering wait for finish(), which has to come last, once the whole document has
 * been read.
 */
#include "accounts/account_xmltv_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "discovery/text_scan.h"
#include "discovery/xml/xmltv_time.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;
namespace xml = discovery::xml;

constexpr std::string_view kMalformed = "account-guide-malformed";
constexpr std::string_view kTooLarge = "account-guide-too-large";
constexpr std::size_t kReadBufferBytes = 262'144;
// Caps the text gathered for one field; going over it invalidates the programme, not the file.
constexpr std::size_t kFieldBytesMax = 65'536;
// Elements open at once: the 128th is still accepted, while a 129th that is not self-closing
// refuses the file.
constexpr std::size_t kDepthMax = 128;
constexpr std::uint64_t kEventStride = 4096;  // events between two admission checks

// ---- the file's content ----------------------------------------------------------------------

class FileContent final : public AccountGuideContent {
 public:
  // Takes ownership of `fd`, which the destructor closes. start() has to run before the first
  // read(), because it decides between gzip and plain.
  FileContent(int fd, std::uint64_t limit) : fd_(fd), limit_(limit), buffer_(kReadBufferBytes) {}
  ~FileContent() override {
    // `gzip_` is set only after inflateInit2() succeeded, so inflateEnd() never sees a stream that
    // was not set up.
    if (gzip_) inflateEnd(&stream_);
    ::close(fd_);
  }
  // A copy would close the same descriptor twice and share zlib's internal state, which also
  // refers back to the address of its own z_stream.
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  // The first two bytes; false on a read error. Sets `empty` when the file holds none.
  bool start(bool& empty) {
    // A read may return a single byte, hence the loop. The bytes stay in `buffer_` with `at_` at
    // 0, so the first read() delivers or inflates them like the rest and no seek back is needed.
    while (filled_ < 2) {
      const ssize_t got = ::read(fd_, buffer_.data() + filled_, 2 - filled_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      filled_ += static_cast<std::size_t>(got);
    }
    empty = filled_ == 0;
    if (filled_ == 2 && static_cast<unsigned char>(buffer_[0]) == 0x1F &&
        static_cast<unsigned char>(buffer_[1]) == 0x8B) {
      std::memset(&stream_, 0, sizeof stream_);
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the
      // zlib format.
      if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return false;
      gzip_ = true;
    }
    return true;
  }

  std::optional<std::size_t> read(char* out, std::size_t size) override {
    // A failure is final: later calls fail again with the same reason instead of resuming in the
    // middle of a damaged stream.
    if (!failure_.empty()) return std::nullopt;
    auto produced = gzip_ ? inflate_into(out, size) : copy_into(out, size);
    if (!produced) return std::nullopt;
    // Counts what is handed out, so for gzip the decompressed size is limited, however small the
    // file is. Content of exactly `limit_` bytes passes; one byte more fails the read that
    // delivers it.
    total_ += *produced;
    if (total_ > limit_) return refuse(kTooLarge);
    return produced;
  }

  std::string_view failure() const override { return failure_; }

 private:
  std::nullopt_t refuse(std::string_view reason) {
    failure_ = reason;
    return std::nullopt;
  }

  // Refills the buffer from the file; false on a read error.
  bool refill() {
    at_ = 0;
    filled_ = 0;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      filled_ = static_cast<std::size_t>(got);
      // Only a read of 0 bytes marks the end. A short read leaves `eof_` false and the next refill
      // goes on from there.
      eof_ = got == 0;
      return true;
    }
  }

  std::optional<std::size_t> copy_into(char* out, std::size_t size) {
    // Returns 0 once `eof_` is set and the buffer is used up, which is how the end is told to the
    // caller. The first call after start() hands out just the one or two bytes read there.
    if (at_ == filled_ && !eof_ && !refill()) return refuse(kMalformed);
    const std::size_t count = std::min(size, filled_ - at_);
    std::memcpy(out, buffer_.data() + at_, count);
    at_ += count;
    return count;
  }

  // Several gzip members follow each other as one content.
  std::optional<std::size_t> inflate_into(char* out, std::size_t size) {
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(size);
    // Goes on until at least one byte comes out. Input such as a gzip header or an empty member
    // yields no output, and returning 0 for it would look like the end of the content.
    while (stream_.avail_out == size) {
      if (at_ == filled_) {
        if (eof_) break;
        if (!refill()) return refuse(kMalformed);
        if (eof_) {
          // The file ended between a member's first byte and its trailer, so the stream is
          // truncated.
          if (member_open_) return refuse(kMalformed);
          break;
        }
      }
      stream_.next_in = reinterpret_cast<Bytef*>(buffer_.data() + at_);
      stream_.avail_in = static_cast<uInt>(filled_ - at_);
      member_open_ = true;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      // Whatever inflate() left unread stays in the buffer: the output may be full, or the next
      // member may begin in the middle of it.
      at_ = filled_ - stream_.avail_in;
      if (status == Z_STREAM_END) {
        member_open_ = false;
        // Prepares for a further member while keeping the gzip setting. Bytes that follow have to
        // form another member; otherwise inflate() reports an error and the content is refused.
        if (inflateReset(&stream_) != Z_OK) return refuse(kMalformed);
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return refuse(kMalformed);
      }
    }
    return size - stream_.avail_out;
  }

  int fd_;
  std::uint64_t limit_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  bool eof_ = false;
  bool gzip_ = false;
  bool member_open_ = false;
  z_stream stream_{};
  std::uint64_t total_ = 0;
  std::string failure_;
};

// ---- characters XML cannot carry ------------------------------------------------------------

// Provider guides carry stray control characters, which the XML parser would refuse for the
// whole file, while only the programme whose text holds one is to be skipped. The stream hands the
// parser a stand-in for each: C0 control k (other than tab, line feed and carriage return) becomes
// the noncharacter U+FDD0 + k, U+FFFE and U+FFFF become U+1FFFE and U+1FFFF. Those noncharacters
// are legal XML but no name character, so a stand-in inside markup still refuses the file; the
// builder reads attribute values back and refuses a field's text that holds one. A provider's own
// U+FDD0 to U+FDEF, U+1FFFE or U+1FFFF reads as the character it stands for.
class StandInContent final : public xml::XmlSource {
 public:
  explicit StandInContent(AccountGuideContent& content) : content_(content) {}

  std::optional<std::size_t> read(char* out, std::size_t size) override {
    // What the parser took goes, so that at most one read's worth waits here.
    ready_.erase(0, taken_);
    taken_ = 0;
    // One pull may add nothing when all its bytes go to `held_`, and returning 0 then would read
    // as the end. So it pulls until `size` bytes are ready or the content has ended; only the end
    // gives a shorter count.
    while (ready_.size() < size && !ended_) {
      if (!pull(size)) return std::nullopt;
    }
    const std::size_t count = std::min(size, ready_.size());
    std::memcpy(out, ready_.data(), count);
    taken_ = count;
    return count;
  }

 private:
  // One read of the content into `ready_`; a U+FFFE or U+FFFF cut by the read waits in `held_`.
  bool pull(std::size_t size) {
    raw_.resize(std::max<std::size_t>(size, 1));
    const auto got = content_.read(raw_.data(), raw_.size());
    if (!got) return false;
    // The empty last read still runs through the code below: with `ended_` set nothing is held
    // back, so bytes waiting in `held_` are released unchanged.
    ended_ = *got == 0;
    std::string_view bytes(raw_.data(), *got);
    std::string joined;
    if (!held_.empty()) {
      joined = std::exchange(held_, {}) + std::string(bytes);
      bytes = joined;
    }
    std::size_t end = bytes.size();
    // Both characters begin with EF BF, so a trailing EF or EF BF cannot be judged until the next
    // byte arrives. Example: a read ending in EF BF holds both bytes, and a next read starting
    // with BE completes U+FFFE. Controls are single bytes and never need this.
    if (!ended_) {
      if (end >= 1 && static_cast<unsigned char>(bytes[end - 1]) == 0xEF) end -= 1;
      else if (end >= 2 && static_cast<unsigned char>(bytes[end - 2]) == 0xEF &&
               static_cast<unsigned char>(bytes[end - 1]) == 0xBF) end -= 2;
      held_.assign(bytes.substr(end));
    }
    // Runs of ordinary bytes are copied whole; only the bytes below are looked at again.
    std::size_t run = 0;
    for (std::size_t i = 0; i < end; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      if (byte >= 0x20 && byte != 0xEF) continue;
      // Control 0x01 becomes EF B7 91, which is U+FDD1. `run` then moves past the replaced byte,
      // so it is not copied as well.
      if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
        ready_.append(bytes.substr(run, i - run)).append("\xEF\xB7").push_back(static_cast<char>(0x90 + byte));
        run = i + 1;
      } else if (byte == 0xEF && i + 2 < end && static_cast<unsigned char>(bytes[i + 1]) == 0xBF &&
                 (static_cast<unsigned char>(bytes[i + 2]) & 0xFE) == 0xBE) {
        // Only the lead changes and the last byte is kept: EF BF BE becomes F0 9F BF BE.
        // with_characters_back() relies on this to restore it.
        ready_.append(bytes.substr(run, i - run)).append("\xF0\x9F\xBF").push_back(bytes[i + 2]);
        i += 2;
        run = i + 1;
      }
    }
    ready_.append(bytes.substr(run, end - run));
    return true;
  }

  AccountGuideContent& content_;
  std::vector<char> raw_;
  std::string held_;
  std::string ready_;
  std::size_t taken_ = 0;
  bool ended_ = false;
};

// The length of the stand-in at `at`, 0 when none starts there.
std::size_t stand_in_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  // EF B7 90 to EF B7 AF is U+FDD0 to U+FDEF, one place for each of the 32 C0 codes. The size
  // checks come first, so a sequence cut off by the end of `text` counts as none.
  if (at + 3 <= text.size() && byte(0) == 0xEF && byte(1) == 0xB7 && byte(2) >= 0x90 && byte(2) <= 0xAF) return 3;
  if (at + 4 <= text.size() && byte(0) == 0xF0 && byte(1) == 0x9F && byte(2) == 0xBF && (byte(3) & 0xFE) == 0xBE) {
    return 4;
  }
  return 0;
}

// `text` with its stand-ins read back; `scratch` holds the result when there was one.
std::string_view with_characters_back(std::string_view text, std::string& scratch) {
  std::size_t at = 0;
  while (at < text.size() && stand_in_at(text, at) == 0) ++at;
  if (at == text.size()) return text;
  scratch.assign(text.substr(0, at));
  while (at < text.size()) {
    const std::size_t length = stand_in_at(text, at);
    if (length == 3) {
      // Undoes the offset added in pull(): EF B7 91 gives 0x91 - 0x90, the control 0x01.
      scratch.push_back(static_cast<char>(static_cast<unsigned char>(text[at + 2]) - 0x90));
    } else if (length == 4) {
      scratch += "\xEF\xBF";
      scratch.push_back(text[at + 3]);
    } else {
      scratch.push_back(text[at]);
    }
    at += length == 0 ? 1 : length;
  }
  return scratch;
}

// ---- dates --------------------------------------------------------------------------------------

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only. The callers pass at most four of them, so the int cannot overflow.
int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

std::optional<std::chrono::year_month_day> read_date(std::string_view year, std::string_view month,
                                                     std::string_view day) {
  if (year.size() != 4 || month.size() != 2 || day.size() != 2 || !all_digits(year) || !all_digits(month) ||
      !all_digits(day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(number(year)), std::chrono::month(static_cast<unsigned>(number(month))),
                                         std::chrono::day(static_cast<unsigned>(number(day)))};
  // Rejects dates the calendar does not have, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::int64_t days_of(const std::chrono::year_month_day& date) {
  return std::chrono::sys_days(date).time_since_epoch().count();
}

// An RFC 3339 date-time: its written date and its instant.
std::optional<std::pair<std::chrono::year_month_day, std::int64_t>> read_rfc3339(std::string_view text) {
  // The shortest accepted form, "2024-01-02T03:04:05Z", has 20 characters; this also keeps the
  // fixed positions below in range. Example: "2024-01-02T01:30:00.5+02:00" gives the written date
  // 2024-01-02 and the instant 2024-01-01 23:30:00.500 UTC, so the two can lie on different days.
  if (text.size() < 20) return std::nullopt;
  const auto date = text[4] == '-' && text[7] == '-' ? read_date(text.substr(0, 4), text.substr(5, 2), text.substr(8, 2))
                                                      : std::nullopt;
  if (!date || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;
  const std::string_view time = text.substr(11);
  if (time.size() < 9 || time[2] != ':' || time[5] != ':') return std::nullopt;
  const std::string_view hh = time.substr(0, 2), mm = time.substr(3, 2), ss = time.substr(6, 2);
  if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss)) return std::nullopt;
  const int hour = number(hh), minute = number(mm), second = number(ss);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::string_view rest = time.substr(8);
  std::int64_t fraction_ms = 0;
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 1) return std::nullopt;
    // Keeps milliseconds and drops further digits: ".5" is scaled from 5 to 500, and ".12345"
    // gives 123.
    const std::string_view fraction = rest.substr(1, std::min<std::size_t>(digits - 1, 3));
    fraction_ms = number(fraction);
    for (std::size_t i = fraction.size(); i < 3; ++i) fraction_ms *= 10;
    rest.remove_prefix(digits);
  }
  std::int64_t offset_minutes = 0;
  if (rest == "Z" || rest == "z") {
    offset_minutes = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             all_digits(rest.substr(1, 2)) && all_digits(rest.substr(4, 2))) {
    const int oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-03:30" is -210. The offset is subtracted
    // below, since local time ahead of UTC means an earlier instant.
    offset_minutes = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  const std::int64_t seconds = days_of(*date) * 86'400 + hour * 3'600 + minute * 60 + second;
  return std::pair{*date, seconds * 1'000 + fraction_ms - offset_minutes * 60'000};
}

std::optional<std::chrono::year_month_day> replay_date(std::string_view text, std::int64_t start_ms) {
  // The forms are told apart by length first. Plain dates have no time of day to compare with the
  // start; parse_replay_air_date() bounds them by day.
  if (text.size() == 8) return read_date(text.substr(0, 4), text.substr(4, 2), text.substr(6, 2));
  // The hyphen is checked because a bare ten-digit text may still be an XMLTV timestamp, which is
  // tried last.
  if (text.size() == 10 && text[4] == '-') {
    if (text[7] != '-') return std::nullopt;
    return read_date(text.substr(0, 4), text.substr(5, 2), text.substr(8, 2));
  }
  if (auto rfc = read_rfc3339(text)) {
    // The comparison uses the instant, but the date returned is the one written in the text,
    // without conversion to UTC.
    if (rfc->second >= start_ms) return std::nullopt;
    return rfc->first;
  }
  auto stamp = xml::parse_xmltv_timestamp(text);
  // The length check keeps the substr() calls below in range; the date is then taken from the
  // first eight characters as written.
  if (!stamp || *stamp >= start_ms || text.size() < 9) return std::nullopt;
  return read_date(text.substr(0, 4), text.substr(4, 2), text.substr(6, 2));
}

std::string format_date(const std::chrono::year_month_day& date) {
  // Callers have already bounded the year to four digits, so the text takes 10 characters and the
  // terminator.
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return out;
}

std::int64_t floor_days(std::int64_t ms) {
  const std::int64_t day_ms = 86'400'000;
  // Integer division truncates toward zero, which would put times before 1970 on the wrong day: -1
  // ms has to give day -1, not 0. Adding a day less one millisecond rounds away from zero, so
  // -86,400,000 still gives -1.
  return ms >= 0 ? ms / day_ms : -((-ms + day_ms - 1) / day_ms);
}

// ---- the parse ----------------------------------------------------------------------------------

enum class Field : std::uint8_t { title, desc, category, original_air_date };

// The programme being read. `known` means that its channel is wanted; `in_window` stays false when
// the times were unusable, so finish_programme() looks at `invalid` before it.
struct PendingProgram {
  AccountGuideProgram program;
  bool known = false;
  bool in_window = false;
  bool invalid = false;
};

// The open child element whose text is being gathered. `language` is filled only for categories.
struct PendingField {
  Field kind = Field::title;
  std::optional<std::string> language;
  std::string text;
};

struct AcceptedProgram {
  AccountGuideProgram program;
  // Position among the accepted programmes, in file order. It settles ties in finish(), since
  // std::sort does not keep equal elements in order.
  std::size_t index = 0;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

const xml::XmlAttribute* find_attribute(std::span<const xml::XmlAttribute> attributes, std::string_view name) {
  for (const auto& attribute : attributes) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

class AccountGuideBuilder final : public xml::XmlHandler {
 public:
  // Keeps a reference, so `parse` has to outlive the builder.
  explicit AccountGuideBuilder(const AccountGuideParse& parse) : parse_(parse) {}

  bool declaration(std::string_view version, std::optional<std::string_view> encoding) override {
    if (root_seen_ || doctype_seen_ || version != "1.0") return refuse(kMalformed);
    // An absent encoding is accepted, and the letter case of the name does not matter.
    if (encoding && !ascii_iequals(*encoding, "utf-8")) return refuse("account-guide-encoding-unsupported");
    return true;
  }

  bool doctype(std::string_view name, bool internal_subset) override {
    if (root_seen_ || doctype_seen_ || internal_subset || name != "tv") return refuse(kMalformed);
    doctype_seen_ = true;
    return true;
  }

  bool start(std::string_view name, std::span<const xml::XmlAttribute> written, bool self_closing) override {
    const std::span<const xml::XmlAttribute> attributes = characters_back(written);
    // A self-closing element never raises `depth_`, so the end event that follows it must not
    // lower it. end() uses this flag to pass over that one event.
    skip_end_ = self_closing;
    if (!self_closing && depth_ + 1 > kDepthMax) return refuse(kMalformed);
    const std::size_t depth = depth_;
    if (!self_closing) ++depth_;
    if (depth == 0) {
      if (name != "tv" || root_seen_) return refuse(kMalformed);
      root_seen_ = true;
      // A lone self-closing "tv" is a complete document and yields an empty guide.
      if (self_closing) root_closed_ = true;
      return true;
    }
    if (depth == 1 && name == "programme") {
      start_programme(attributes);
      // Self-closing programmes have no title, so one that is wanted and inside the window ends up
      // counted as skipped.
      return self_closing ? finish_programme() : true;
    }
    // Children are read only while the programme can still be kept. Once it is invalid, out of the
    // window or of an unwanted channel, no field is opened and its text costs no memory.
    if (depth == 2 && reading()) {
      if (name == "previously-shown") {
        previously_shown(attributes);
        return true;
      }
      if (!self_closing && (name == "title" || name == "desc" || name == "category" || name == "original-air-date")) {
        open_field(name, attributes);
        return true;
      }
      // Without text there is nothing to store, so a self-closing element is passed over. An
      // opened and closed but empty title goes through apply_field() instead and invalidates a
      // programme that has no title yet.
      if (name == "title" || name == "desc" || name == "category") return true;
    }
    if (field_) {
      // An element nested inside a field: the text of a title, description or category can no
      // longer be relied on, so the programme goes. An original air date is optional, so only that
      // field is dropped.
      if (field_->kind != Field::original_air_date) program_->invalid = true;
      field_.reset();
    }
    return true;
  }

  bool end(std::string_view) override {
    if (skip_end_) {
      skip_end_ = false;
      return true;
    }
    // The depth before closing tells what ends: 1 is the root, 2 a direct child of the root such
    // as a programme, 3 a child of a programme.
    const std::size_t depth = depth_;
    if (depth == 0) return refuse(kMalformed);
    --depth_;
    if (depth == 1) root_closed_ = true;
    if (depth == 2 && program_) return finish_programme();
    if (depth == 3 && field_ && program_) apply_field();
    return true;
  }

  bool text(std::string_view written) override {
    if (!field_) return true;
    const std::string_view piece = with_characters_back(written, text_scratch_);
    if (field_->text.size() + piece.size() > kFieldBytesMax || !xml_characters(piece)) {
      program_->invalid = true;
      field_.reset();
      return true;
    }
    field_->text.append(piece);
    return true;
  }

  bool cancelled() const override {
    // Stays true after a refusal, and a failed admission is stored as one, so
    // parse_account_xmltv() returns its error rather than the reader's.
    if (refusal_) return true;
    if (++events_ % kEventStride == 0) {
      if (auto admitted = parse_.admit(); !admitted) {
        refusal_ = admitted.error();
        return true;
      }
    }
    return false;
  }

  const std::optional<Error>& refusal() const { return refusal_; }

  Result<AccountGuide> finish() {
    if (!root_seen_ || !root_closed_ || depth_ != 0) return fail(std::string(kMalformed));
    // Up to 4,095 events may have passed since the last check, and a small file may never have
    // reached one, so admission is asked once more before the result is built.
    if (auto admitted = parse_.admit(); !admitted) return std::unexpected(admitted.error());
    // Groups each channel's programmes by start time. This brings duplicates next to each other
    // and lets the loop below number a slot by looking only at the last kept programme.
    std::sort(accepted_.begin(), accepted_.end(), [](const AcceptedProgram& a, const AcceptedProgram& b) {
      if (a.program.epg_id != b.program.epg_id) return a.program.epg_id < b.program.epg_id;
      if (a.program.start_ms != b.program.start_ms) return a.program.start_ms < b.program.start_ms;
      return a.index < b.index;
    });
    AccountGuide guide;
    guide.skipped = skipped_;
    guide.programs.reserve(accepted_.size());
    for (auto& entry : accepted_) {
      // Only the last kept programme is compared. The one earlier in the file stays, because
      // `index` orders programmes with equal channel and start.
      if (!guide.programs.empty() && duplicate_programmes(guide.programs.back(), entry.program)) {
        merge_duplicate_programme(guide.programs.back(), entry.program);
        continue;
      }
      const AccountGuideProgram* before = guide.programs.empty() ? nullptr : &guide.programs.back();
      const bool same_slot =
          before != nullptr && before->epg_id == entry.program.epg_id && before->start_ms == entry.program.start_ms;
      // Numbers the programmes that share a channel and start from 0. A merged duplicate takes no
      // number: A, A, B in one slot gives A 0 and B 1.
      entry.program.ordinal = same_slot ? before->ordinal + 1 : 0;
      guide.programs.push_back(std::move(entry.program));
    }
    return guide;
  }

 private:
  bool refuse(std::string_view code) {
    // The first reason wins. The false result lets an event handler refuse and stop in one return
    // statement.
    if (!refusal_) refusal_ = Error{std::string(code), ""};
    return false;
  }

  static bool xml_characters(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const auto byte = static_cast<unsigned char>(piece[i]);
      if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
      // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
      if (byte == 0xEF && i + 2 < piece.size() && static_cast<unsigned char>(piece[i + 1]) == 0xBF &&
          (static_cast<unsigned char>(piece[i + 2]) == 0xBE || static_cast<unsigned char>(piece[i + 2]) == 0xBF)) {
        return false;
      }
    }
    return true;
  }

  // The attributes with their values read back, copied only when one holds a stand-in.
  std::span<const xml::XmlAttribute> characters_back(std::span<const xml::XmlAttribute> written) {
    const bool any = std::ranges::any_of(written, [](const xml::XmlAttribute& attribute) {
      for (std::size_t at = 0; at < attribute.value.size(); ++at) {
        if (stand_in_at(attribute.value, at) != 0) return true;
      }
      return false;
    });
    if (!any) return written;
    attribute_values_.resize(written.size());
    restored_.clear();
    for (std::size_t i = 0; i < written.size(); ++i) {
      restored_.push_back({written[i].name, with_characters_back(written[i].value, attribute_values_[i])});
    }
    return restored_;
  }

  bool reading() const { return program_ && program_->known && program_->in_window && !program_->invalid; }

  void start_programme(std::span<const xml::XmlAttribute> attributes) {
    // Starts afresh. Returning early below leaves `known` false, and finish_programme() then drops
    // the programme without counting it.
    program_.emplace();
    field_.reset();
    const auto* channel = find_attribute(attributes, "channel");
    const std::string_view id = channel ? discovery::trim_white_space(channel->value) : std::string_view();
    if (parse_.guide_ids == nullptr || !parse_.guide_ids->contains(std::string(id))) return;
    PendingProgram& p = *program_;
    p.known = true;
    p.program.epg_id = std::string(id);
    const auto* start = find_attribute(attributes, "start");
    const auto* stop = find_attribute(attributes, "stop");
    auto start_ms = start ? xml::parse_xmltv_timestamp(start->value) : std::unexpected(std::string());
    if (!start_ms) {
      // A programme of a wanted channel without a readable start is counted as skipped, although
      // nobody can tell whether it lies in the window.
      p.invalid = true;
      return;
    }
    p.program.start_ms = *start_ms;
    if (stop) {
      auto stop_ms = xml::parse_xmltv_timestamp(stop->value);
      if (!stop_ms || *stop_ms <= *start_ms) {
        p.invalid = true;
        return;
      }
      p.program.stop_ms = *stop_ms;
      // Overlap, with both ends exclusive. For a window of 1000 to 2000, a programme from 900 to
      // 1000 is out and one from 900 to 1001 is in.
      p.in_window = *start_ms < parse_.window_end_ms && *stop_ms > parse_.window_start_ms;
    } else {
      // Without a stop only the start can be judged: 1000 is in such a window, while 900 and 2000
      // are not.
      p.in_window = parse_.window_start_ms <= *start_ms && *start_ms < parse_.window_end_ms;
    }
    if (!p.in_window) return;
    // Read before any child element, so a usable date here takes precedence over an
    // "original-air-date" child.
    if (const auto* aired = find_attribute(attributes, "original-air-date")) {
      if (auto date = parse_replay_air_date(aired->value, *start_ms)) p.program.replay = AccountGuideReplay{date, {}};
    }
  }

  void previously_shown(std::span<const xml::XmlAttribute> attributes) {
    const auto* start = find_attribute(attributes, "start");
    std::optional<std::string> date;
    if (start) date = parse_replay_air_date(start->value, program_->program.start_ms);
    auto& replay = program_->program.replay;
    if (!replay) {
      // The element alone marks a replay, even when it has no usable date.
      replay = AccountGuideReplay{std::nullopt, date};
    } else if (!replay->previous_air_date) {
      // The first usable date is kept; later elements only fill a gap.
      replay->previous_air_date = date;
    }
  }

  void open_field(std::string_view name, std::span<const xml::XmlAttribute> attributes) {
    PendingField field;
    // start() passes only these four names, so the last branch stands for "original-air-date".
    field.kind = name == "title"    ? Field::title
                 : name == "desc"   ? Field::desc
                 : name == "category" ? Field::category
                                      : Field::original_air_date;
    if (field.kind == Field::category) {
      if (const auto* lang = find_attribute(attributes, "lang")) field.language = std::string(lang->value);
    }
    field_ = std::move(field);
  }

  void apply_field() {
    PendingProgram& p = *program_;
    const std::string_view text = discovery::trim_white_space(field_->text);
    switch (field_->kind) {
      case Field::title:
        // The first title decides: an empty or overlong one invalidates the programme, and titles
        // after a stored one are ignored, even unusable ones.
        if (p.program.title.empty()) {
          if (text.empty() || text.size() > kAccountGuideTitleBytes) {
            p.invalid = true;
          } else {
            p.program.title = std::string(text);
          }
        }
        break;
      case Field::desc:
        // The first description with text is kept; blank ones before it are ignored.
        if (!p.program.description && !text.empty()) p.program.description = std::string(text);
        break;
      case Field::category: {
        const auto language = field_->language ? std::optional<std::string_view>(*field_->language) : std::nullopt;
        if (!catalog::check_guide_category(p.program.categories, text, language)) p.invalid = true;
        break;
      }
      case Field::original_air_date:
        // An unusable date is dropped without harm to the programme, unlike a category that fails
        // its check.
        if (auto date = parse_replay_air_date(text, p.program.start_ms)) {
          if (!p.program.replay) {
            p.program.replay = AccountGuideReplay{date, {}};
          } else if (!p.program.replay->original_air_date) {
            p.program.replay->original_air_date = date;
          }
        }
        break;
    }
    // Has to come last, since `text` and `language` are views into the field.
    field_.reset();
  }

  bool finish_programme() {
    PendingProgram p = std::move(*program_);
    // Moving the value out leaves the optional engaged, so it is reset explicitly; otherwise
    // reading() could go on treating the programme as open.
    program_.reset();
    field_.reset();
    // The order decides what counts as skipped: an unwanted channel never does, an invalid
    // programme does even with its window unknown, and one merely outside the window does not.
    if (!p.known) return true;
    if (p.invalid) {
      ++skipped_;
      return true;
    }
    if (!p.in_window) return true;
    if (p.program.title.empty()) {
      ++skipped_;
      return true;
    }
    auto categories = catalog::normalize_guide_categories(p.program.categories);
    if (!categories) {
      ++skipped_;
      return true;
    }
    // Counted before duplicates are merged. Reaching the limit is fine; one more programme refuses
    // the whole file.
    if (accepted_.size() >= parse_.program_limit) return refuse(kTooLarge);
    p.program.categories = std::move(*categories);
    accepted_.push_back({std::move(p.program), accepted_.size()});
    return true;
  }

  const AccountGuideParse& parse_;
  std::size_t depth_ = 0;
  bool root_seen_ = false;
  bool root_closed_ = false;
  bool doctype_seen_ = false;
  bool skip_end_ = false;
  std::optional<PendingProgram> program_;
  std::optional<PendingField> field_;
  std::vector<AcceptedProgram> accepted_;
  std::uint64_t skipped_ = 0;
  std::string text_scratch_;
  std::vector<std::string> attribute_values_;
  std::vector<xml::XmlAttribute> restored_;
  // Mutable because cancelled() is const, yet has to count its calls and record a refused
  // admission.
  mutable std::uint64_t events_ = 0;
  mutable std::optional<Error> refusal_;
};

}  // namespace

Result<std::unique_ptr<AccountGuideContent>> read_account_guide_file(const fs::path& path, std::uint64_t byte_limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("account-guide-read-failed");
  // Owns the descriptor from here on, so the error returns below close it too.
  auto content = std::make_unique<FileContent>(fd, byte_limit);
  bool empty = false;
  if (!content->start(empty)) return fail("account-guide-read-failed");
  if (empty) return fail("account-guide-empty");
  return content;
}

Result<AccountGuide> parse_account_xmltv(AccountGuideContent& content, const AccountGuideParse& parse) {
  AccountGuideBuilder builder(parse);
  StandInContent stand_ins(content);
  // A reference to a non-XML character ("&#1;") resolves; the builder then treats the character as
  // it treats a stray one: only the programme whose field holds it is skipped.
  auto ended = xml::read_xml_stream(stand_ins, builder, {.non_xml_references = true});
  // Checked before the reader's own result: a handler that returned false or cancelled also stops
  // the reader, whose outcome would hide the specific code.
  if (builder.refusal()) return std::unexpected(*builder.refusal());
  if (!ended) {
    // The content keeps its own reason, which tells an oversized file from a damaged one.
    if (ended.error() == xml::XmlFault::source) return fail(std::string(content.failure()));
    return fail(std::string(kMalformed));
  }
  if (*ended != xml::XmlEnd::finished) return fail(std::string(kMalformed));
  return builder.finish();
}

std::optional<std::string> parse_replay_air_date(std::string_view text, std::int64_t program_start_ms) {
  const auto date = replay_date(discovery::trim_white_space(text), program_start_ms);
  if (!date) return std::nullopt;
  const std::chrono::year_month_day earliest{std::chrono::year(1900), std::chrono::January, std::chrono::day(1)};
  // Both ends count. The written date may run ahead of UTC: for a start at 2024-01-01 23:45 UTC,
  // "2024-01-02T01:30:00+02:00" is an earlier instant, yet its date 2024-01-02 is past the start's
  // day and gives none.
  if (days_of(*date) < days_of(earliest) || days_of(*date) > floor_days(program_start_ms)) return std::nullopt;
  return format_date(*date);
}

// Categories and replay dates are not compared, so programmes differing only there count as one.
// The merge carries over replay dates but not categories.
bool duplicate_programmes(const AccountGuideProgram& kept, const AccountGuideProgram& next) {
  return kept.epg_id == next.epg_id && kept.start_ms == next.start_ms && kept.stop_ms == next.stop_ms &&
         kept.title == next.title && kept.description == next.description;
}

void merge_duplicate_programme(AccountGuideProgram& kept, const AccountGuideProgram& dropped) {
  if (!dropped.replay) return;
  if (!kept.replay) {
    kept.replay = dropped.replay;
    return;
  }
  if (!kept.replay->original_air_date) kept.replay->original_air_date = dropped.replay->original_air_date;
  if (!kept.replay->previous_air_date) kept.replay->previous_air_date = dropped.replay->previous_air_date;
}

}  // namespace zorvex::accounts
