/*
 * Decides from container metadata alone whether an MP4 or WebM file has a supported video codec
 * and, if it has sound, a supported audio codec, and names them or returns an error code. For MP4,
 * `check_moov_box` confirms a fetched moov box and `inspect_mp4_codecs` walks its tracks down to
 * the sample entries and decoder configuration. For WebM, `inspect_webm_codecs` works on the first
 * bytes of the file, tolerating a cut at the top level and inside the Segment but nowhere deeper.
 * Each step hands a slice of its input to the next, nothing is kept between calls, and the first
 * failed check ends the inspection.
 */
#include "archives/archive_provider_probe/provider_codecs.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace zorvex::archives {

namespace {

// Bounds the list built for one nesting level, since a run of empty 8-byte boxes would otherwise
// add an entry for every 8 bytes of input.
constexpr std::size_t kMediaListLimit = 4096;
constexpr std::size_t kMediaTrackLimit = 32;
constexpr std::size_t kEsDescriptorLimit = 128;
// 256 KiB, applied to an avcC record and to a Vorbis private block.
constexpr std::size_t kMediaConfigLimit = 262144;

// Used when the box or element structure itself does not add up; `codec_unverified` is for a codec
// description that is absent, repeated or inconsistent.
std::unexpected<Error> container_unverified() { return fail("public-archive-container-unverified"); }
std::unexpected<Error> codec_unverified() { return fail("public-archive-codec-unverified"); }

// None of these integer readers checks bounds, so the caller must have established that the bytes
// exist.
std::uint32_t be16(MediaBytes b, std::size_t at) { return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(MediaBytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
// Vorbis headers store integers low byte first, unlike MP4 boxes.
std::uint32_t le32(MediaBytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at + 3]) << 24 | static_cast<std::uint32_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(b[at + 1]) << 8 | b[at];
}

bool bytes_are(MediaBytes bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

bool type_is(const std::array<char, 4>& type, std::string_view name) {
  // The four characters have no terminating zero, so the length must be given.
  return std::string_view(type.data(), 4) == name;
}

// --- MP4 boxes ---

struct Box {
  std::array<char, 4> type;
  MediaBytes payload;
};

// The boxes must fill the range exactly: a tail too short for a header, or a box reaching past the
// end, fails the whole list. `parse_box_header` never returns a size below the header length, so
// the payload length cannot go negative and `at` always advances.
Result<std::vector<Box>> parse_box_list(MediaBytes range) {
  std::vector<Box> boxes;
  std::size_t at = 0;
  while (at < range.size()) {
    auto header = parse_box_header(range.subspan(at));
    if (!header) return std::unexpected(header.error());
    // Comparing with the bytes left, and not with at + size, avoids a wrap when a 64-bit box size
    // is huge. It also makes the narrowing cast below lossless.
    if (header->size > range.size() - at || boxes.size() >= kMediaListLimit) return container_unverified();
    const auto size = static_cast<std::size_t>(header->size);
    boxes.push_back({header->type, range.subspan(at + header->header_length, size - header->header_length)});
    at += size;
  }
  return boxes;
}

// Succeeds only when exactly one child has the type; with two, the choice of which one describes
// the track would be arbitrary. The result is a slice of `payload`, so it does not depend on the
// local list.
Result<MediaBytes> find_child_box(MediaBytes payload, std::string_view type) {
  auto boxes = parse_box_list(payload);
  if (!boxes) return std::unexpected(boxes.error());
  const Box* found = nullptr;
  for (const auto& box : *boxes) {
    if (!type_is(box.type, type)) continue;
    if (found != nullptr) return codec_unverified();
    found = &box;
  }
  if (found == nullptr) return codec_unverified();
  return found->payload;
}

// Reads most significant bit first; reading past the end fails.
class BitCursor {
 public:
  explicit BitCursor(MediaBytes bytes) : bytes_(bytes) {}

  // A count of 0 reads nothing and yields 0, which `read_exp_golomb` relies on; a count above 32
  // would push the first bits out of the value.
  Result<std::uint32_t> read_bits(unsigned count) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) return codec_unverified();
      // At position 10 this takes byte 1 and shifts by 5, giving its third-highest bit.
      const auto bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
      value = value << 1 | bit;
      ++position_;
    }
    return value;
  }

  // Decodes an unsigned Exp-Golomb number: n zeros, a one, then n more bits, with the value 2^n -
  // 1 plus those bits. For 00101, n is 2 and the rest is 1, so the result is 3 + 1 = 4.
  Result<std::uint32_t> read_exp_golomb() {
    unsigned zeros = 0;
    while (true) {
      auto bit = read_bits(1);
      if (!bit) return bit;
      if (*bit == 1) break;
      // More than 16 leading zeros is refused, which keeps the shift below in range and is far
      // more than the ids read here need.
      if (++zeros > 16) return codec_unverified();
    }
    auto rest = read_bits(zeros);
    if (!rest) return rest;
    return ((1u << zeros) - 1) + *rest;
  }

 private:
  MediaBytes bytes_;
  std::size_t position_ = 0;
};

// Undoes H.264 emulation prevention, where a 3 is inserted after two zero bytes: 00 00 03 01
// becomes 00 00 01. This must run before any bit reading, or the inserted byte would shift the
// fields after it.
Result<std::vector<std::uint8_t>> unescape_rbsp(MediaBytes bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  unsigned zeros = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = bytes[i];
    if (zeros >= 2 && byte == 3) {
      // An inserted 3 must be followed by a byte from 0 to 3; one at the end of the data is
      // refused as well.
      if (i + 1 == bytes.size() || bytes[i + 1] > 3) return codec_unverified();
      zeros = 0;
      continue;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads a two-byte length and that many bytes of NAL unit. `at` moves past them only on success.
Result<MediaBytes> read_parameter_set(MediaBytes record, std::size_t& at, unsigned type) {
  if (at + 2 > record.size()) return codec_unverified();
  const auto length = be16(record, at);
  if (length == 0 || at + 2 + length > record.size()) return codec_unverified();
  const auto unit = record.subspan(at + 2, length);
  // The top bit must be clear and the low five bits hold the unit type: 0x67 gives 7, a sequence
  // set. Picture sets are 8 and sequence set extensions 13.
  if ((unit[0] & 0x80) != 0 || (unit[0] & 0x1F) != type) return codec_unverified();
  at += 2 + length;
  return unit;
}

// Tells for which profiles `check_avc_config` accepts bytes after the picture sets; with another
// profile the record must end there.
bool has_extension_profile(std::uint8_t profile) {
  static constexpr std::array<std::uint8_t, 13> kProfiles{44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 144};
  return std::find(kProfiles.begin(), kProfiles.end(), profile) != kProfiles.end();
}

Result<void> read_sequence_sets(MediaBytes avcc, std::size_t& at, std::set<std::uint32_t>& ids) {
  const unsigned count = avcc[5] & 0x1F;
  for (unsigned i = 0; i < count; ++i) {
    auto unit = read_parameter_set(avcc, at, 7);
    if (!unit) return std::unexpected(unit.error());
    // Bytes 1 to 3 of the unit repeat the record's profile, compatibility flags and level. Profile
    // and level must match, and each flag set in the record must be set in the unit too: a record
    // with 0x40 accepts a unit with 0x60 but not one with 0x00.
    if (unit->size() < 5 || (*unit)[1] != avcc[1] || (*unit)[3] != avcc[3] || ((*unit)[2] & 3) != 0 ||
        (avcc[2] & ~(*unit)[2]) != 0) {
      return codec_unverified();
    }
    // Skips the unit header and the three bytes just compared, so the set's id is the first number
    // in the bits.
    auto rbsp = unescape_rbsp(unit->subspan(4));
    if (!rbsp) return std::unexpected(rbsp.error());
    BitCursor bits{MediaBytes(*rbsp)};
    auto id = bits.read_exp_golomb();
    if (!id) return std::unexpected(id.error());
    if (*id > 31 || !ids.insert(*id).second) return codec_unverified();
  }
  return {};
}

Result<void> read_picture_sets(MediaBytes avcc, std::size_t& at, const std::set<std::uint32_t>& sequence_ids) {
  // At least one picture set is required, and the count byte may be missing when the sequence sets
  // use up the record.
  if (at >= avcc.size() || avcc[at] == 0) return codec_unverified();
  const unsigned count = avcc[at++];
  std::set<std::uint32_t> ids;
  for (unsigned i = 0; i < count; ++i) {
    auto unit = read_parameter_set(avcc, at, 8);
    if (!unit) return std::unexpected(unit.error());
    auto rbsp = unescape_rbsp(unit->subspan(1));
    if (!rbsp) return std::unexpected(rbsp.error());
    BitCursor bits{MediaBytes(*rbsp)};
    auto id = bits.read_exp_golomb();
    if (!id) return std::unexpected(id.error());
    auto sequence = bits.read_exp_golomb();
    if (!sequence) return std::unexpected(sequence.error());
    // A picture set names the sequence set it builds on, so the sequence sets must have been read
    // first.
    if (*id > 255 || !ids.insert(*id).second || !sequence_ids.contains(*sequence)) return codec_unverified();
  }
  return {};
}

Result<void> check_avc_config(MediaBytes avcc) {
  // Byte 4 must have its upper six bits set; the lower two are the NAL length size minus one,
  // where 2 would mean three-byte lengths and is refused. 0xFF thus means four bytes. Byte 5 has
  // three set bits above the sequence set count, which must not be 0.
  if (avcc.size() < 7 || avcc.size() > kMediaConfigLimit || avcc[0] != 1 || (avcc[2] & 3) != 0 || avcc[4] < 0xFC ||
      (avcc[4] & 3) == 2 || avcc[5] < 0xE0 || (avcc[5] & 0x1F) == 0) {
    return codec_unverified();
  }
  std::size_t at = 6;
  std::set<std::uint32_t> sequence_ids;
  if (auto read = read_sequence_sets(avcc, at, sequence_ids); !read) return read;
  if (auto read = read_picture_sets(avcc, at, sequence_ids); !read) return read;
  // Ending right after the picture sets is accepted for each profile; the extension block is
  // optional.
  if (at == avcc.size()) return {};
  if (!has_extension_profile(avcc[1]) || at + 4 > avcc.size() || avcc[at] < 0xFC || avcc[at + 1] < 0xF8 ||
      avcc[at + 2] < 0xF8) {
    return codec_unverified();
  }
  // The fourth byte of the block counts the sequence set extensions, which must then use up the
  // record exactly.
  const unsigned extensions = avcc[at + 3];
  at += 4;
  for (unsigned i = 0; i < extensions; ++i) {
    if (auto unit = read_parameter_set(avcc, at, 13); !unit) return std::unexpected(unit.error());
  }
  if (at != avcc.size()) return codec_unverified();
  return {};
}

// Walks one level of MPEG-4 descriptors and returns the payload of the only one with the tag. It
// goes on after a match, so a duplicate or a malformed neighbour still fails.
Result<MediaBytes> find_descriptor(MediaBytes bytes, std::uint8_t tag) {
  std::optional<MediaBytes> found;
  std::size_t at = 0, count = 0;
  while (at < bytes.size()) {
    if (++count > kEsDescriptorLimit || bytes.size() - at < 2) return codec_unverified();
    const auto descriptor_tag = bytes[at++];
    std::size_t size = 0;
    for (int i = 0;; ++i) {
      if (at >= bytes.size()) return codec_unverified();
      const auto byte = bytes[at++];
      // Sizes come in groups of seven bits, highest first, with the top bit meaning that another
      // byte follows: 0x81 0x05 is 1 * 128 + 5 = 133.
      size = size << 7 | (byte & 0x7Fu);
      if ((byte & 0x80) == 0) break;
      // The fourth size byte must be the last.
      if (i == 3) return codec_unverified();
    }
    if (size > bytes.size() - at) return codec_unverified();
    if (descriptor_tag == tag) {
      if (found) return codec_unverified();
      found = bytes.subspan(at, size);
    }
    at += size;
  }
  if (!found) return codec_unverified();
  return *found;
}

// Only checks the rate and moves the cursor past it. Index 15 means that an explicit 24-bit
// frequency follows, so those bits must be consumed for the next field to line up.
Result<void> read_sampling_frequency(BitCursor& bits) {
  auto index = bits.read_bits(4);
  if (!index) return std::unexpected(index.error());
  if (*index == 13 || *index == 14) return codec_unverified();
  if (*index == 15) {
    auto frequency = bits.read_bits(24);
    if (!frequency) return std::unexpected(frequency.error());
    if (*frequency < 1 || *frequency > 192000) return codec_unverified();
  }
  return {};
}

Result<std::uint32_t> read_object_type(BitCursor& bits) {
  auto type = bits.read_bits(5);
  if (!type || *type != 31) return type;
  auto extended = bits.read_bits(6);
  if (!extended) return extended;
  // Type 31 is an escape: with 4 in the next six bits the type is 32 + 4 = 36.
  return 32 + *extended;
}

// Reads the fields in stream order, so no step can be moved. The bytes 0x12 0x10 split into type
// 2, rate index 4, channels 2 and three zero flags, and pass.
Result<void> check_audio_specific_config(MediaBytes config) {
  BitCursor bits(config);
  auto type = read_object_type(bits);
  if (!type) return std::unexpected(type.error());
  if (auto frequency = read_sampling_frequency(bits); !frequency) return frequency;
  auto channels = bits.read_bits(4);
  if (!channels) return std::unexpected(channels.error());
  if (*channels < 1 || *channels > 7) return codec_unverified();
  if (*type == 5 || *type == 29) {  // SBR or PS around an inner core
    if (auto frequency = read_sampling_frequency(bits); !frequency) return frequency;
    // The outer type only announces the extension; the inner type replaces it and has to pass the
    // same test below.
    type = bits.read_bits(5);
    if (!type) return std::unexpected(type.error());
  }
  if (*type != 2) return fail("public-archive-audio-codec-unsupported");
  auto frame_length = bits.read_bits(1);
  // If the first read failed, its error is carried into `core`, so one check covers both bits.
  auto core = frame_length ? bits.read_bits(1) : frame_length;
  if (!core) return std::unexpected(core.error());
  if (*core == 1) {
    // The 14-bit delay is present only when the flag before it is set, and must be skipped to
    // reach the extension flag.
    if (auto delay = bits.read_bits(14); !delay) return std::unexpected(delay.error());
  }
  auto extension = bits.read_bits(1);
  if (!extension) return std::unexpected(extension.error());
  if (*extension != 0) return codec_unverified();
  return {};
}

// Follows the nesting of an esds box: tag 3 holds tag 4, which holds tag 5 with the AAC
// configuration. The four version and flag bytes in front must be zero.
Result<void> check_aac_config(MediaBytes esds) {
  if (esds.size() < 4 || be32(esds, 0) != 0) return codec_unverified();
  auto stream = find_descriptor(esds.subspan(4), 3);
  if (!stream) return std::unexpected(stream.error());
  if (stream->size() < 3) return codec_unverified();
  const auto flags = (*stream)[2];
  // Three bytes, a two-byte id and the flags, come before optional fields that have to be skipped.
  // 0x80 adds two bytes, 0x40 a text with a length byte, and 0x20 two bytes; with only 0x80 set,
  // the descriptors start at 5.
  std::size_t skip = 3;
  if (flags & 0x80) skip += 2;
  if (flags & 0x40) {
    if (skip >= stream->size()) return codec_unverified();
    skip += 1u + static_cast<std::size_t>((*stream)[skip]);
  }
  if (flags & 0x20) skip += 2;
  if (skip > stream->size()) return codec_unverified();
  auto decoder = find_descriptor(stream->subspan(skip), 4);
  if (!decoder) return std::unexpected(decoder.error());
  // Object type 0x40 is MPEG-4 audio. In the next byte bit 0x02 is ignored, so both 0x15 and 0x17
  // are accepted.
  if (decoder->size() < 13 || (*decoder)[0] != 0x40 || ((*decoder)[1] & ~0x02u) != 0x15) {
    return fail("public-archive-audio-codec-unsupported");
  }
  auto specific = find_descriptor(decoder->subspan(13), 5);
  if (!specific) return std::unexpected(specific.error());
  if (specific->size() < 2 || specific->size() > 128) return codec_unverified();
  return check_audio_specific_config(*specific);
}

// Each sample entry has to pass, so one unsupported entry refuses the track. The declared count
// must also equal the number of boxes found.
Result<void> check_sample_entries(MediaBytes stsd, bool video) {
  if (stsd.size() < 8) return codec_unverified();
  const auto count = be32(stsd, 4);
  auto entries = parse_box_list(stsd.subspan(8));
  if (!entries) return std::unexpected(entries.error());
  if (count == 0 || count != entries->size()) return codec_unverified();
  for (const auto& entry : *entries) {
    const auto p = entry.payload;
    if (video) {
      if (!type_is(entry.type, "avc1") && !type_is(entry.type, "avc3")) return fail("public-archive-video-codec-unsupported");
      // A video entry has 78 fixed bytes before its child boxes; the data reference index, width
      // and height in them must not be zero.
      if (p.size() < 78 || be16(p, 6) == 0 || be16(p, 24) == 0 || be16(p, 26) == 0) return codec_unverified();
      auto avcc = find_child_box(p.subspan(78), "avcC");
      if (!avcc) return std::unexpected(avcc.error());
      if (auto checked = check_avc_config(*avcc); !checked) return checked;
    } else {
      if (!type_is(entry.type, "mp4a")) return fail("public-archive-audio-codec-unsupported");
      // An audio entry has 28 fixed bytes when its version, at offset 8, is 0. Other versions add
      // fields, and the child boxes would not start at 28. The channel count and sample rate must
      // not be zero.
      if (p.size() < 28 || be16(p, 6) == 0 || be16(p, 8) != 0 || be16(p, 16) == 0 || be32(p, 24) == 0) {
        return codec_unverified();
      }
      auto esds = find_child_box(p.subspan(28), "esds");
      if (!esds) return std::unexpected(esds.error());
      if (auto checked = check_aac_config(*esds); !checked) return checked;
    }
  }
  return {};
}

// The handler of one track ("vide", "soun" or another) and its checked sample entries.
Result<std::string> check_track(MediaBytes trak) {
  auto mdia = find_child_box(trak, "mdia");
  if (!mdia) return std::unexpected(mdia.error());
  auto hdlr = find_child_box(*mdia, "hdlr");
  if (!hdlr) return std::unexpected(hdlr.error());
  if (hdlr->size() < 12) return codec_unverified();
  const std::string handler(hdlr->begin() + 8, hdlr->begin() + 12);
  // Tracks of other kinds return before their sample entries are looked at, so a subtitle track
  // does not make the file unsupported.
  if (handler != "vide" && handler != "soun") return handler;
  auto minf = find_child_box(*mdia, "minf");
  if (!minf) return std::unexpected(minf.error());
  auto stbl = find_child_box(*minf, "stbl");
  if (!stbl) return std::unexpected(stbl.error());
  auto stsd = find_child_box(*stbl, "stsd");
  if (!stsd) return std::unexpected(stsd.error());
  if (auto checked = check_sample_entries(*stsd, handler == "vide"); !checked) return std::unexpected(checked.error());
  return handler;
}

// --- WebM elements ---

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
// Element ids are written with their length marker bits included, the form in which
// `read_ebml_vint` returns them.
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;

struct Element {
  std::uint32_t id;
  MediaBytes payload;
};

struct Vint {
  std::uint64_t value = 0;
  std::size_t length = 0;
  bool unknown = false;
};

// Reads a variable-length integer whose length is one plus the number of leading zero bits in its
// first byte. Ids keep the marker bit and sizes lose it: 0x42 0x82 is the id 0x4282, while 0x40
// 0x02 is the size 2.
Result<Vint> read_ebml_vint(MediaBytes bytes, std::size_t at, bool is_id) {
  if (at >= bytes.size()) return container_unverified();
  const auto first = bytes[at];
  // A zero first byte has no marker, and the length loop below would not end properly. An id
  // starting below 0x10 would be longer than four bytes and not fit the 32-bit field of `Element`.
  if (first == 0 || (is_id && first < 0x10)) return container_unverified();
  std::size_t length = 1;
  while ((first & (0x80u >> (length - 1))) == 0) ++length;
  if (at + length > bytes.size()) return container_unverified();
  Vint vint;
  vint.length = length;
  vint.value = is_id ? first : first & ((0x80u >> (length - 1)) - 1);
  // A size with all value bits set, such as 0xFF, means that the length is unknown.
  bool all_ones = vint.value == ((0x80u >> (length - 1)) - 1);
  for (std::size_t i = 1; i < length; ++i) {
    vint.value = vint.value << 8 | bytes[at + i];
    all_ones = all_ones && bytes[at + i] == 0xFF;
  }
  vint.unknown = !is_id && all_ones;
  return vint;
}

Result<std::vector<Element>> parse_ebml_list(MediaBytes bytes, bool lenient) {
  std::vector<Element> elements;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto id = read_ebml_vint(bytes, at, true);
    if (!id) return std::unexpected(id.error());
    auto size = read_ebml_vint(bytes, at + id->length, false);
    if (!size) return std::unexpected(size.error());
    if (elements.size() >= kMediaListLimit) return fail("public-archive-inspection-limit");
    const std::size_t start = at + id->length + size->length;
    if (size->unknown || size->value > bytes.size() - start) {
      // Deeper levels must be complete; only the file start and the Segment's content are read
      // leniently.
      if (!lenient) return container_unverified();
      // A probe ends inside the Segment (or a cluster in it): the rest is what there is.
      if (id->value == kSegment) elements.push_back({kSegment, bytes.subspan(start)});
      // A cut element other than the Segment is dropped. If the bytes end inside Tracks, the later
      // search does not find it and the file is refused.
      break;
    }
    elements.push_back({static_cast<std::uint32_t>(id->value), bytes.subspan(start, static_cast<std::size_t>(size->value))});
    at = start + static_cast<std::size_t>(size->value);
  }
  return elements;
}

Result<MediaBytes> find_ebml_child(const std::vector<Element>& list, std::uint32_t id) {
  const Element* found = nullptr;
  for (const auto& element : list) {
    if (element.id != id) continue;
    if (found != nullptr) return codec_unverified();
    found = &element;
  }
  if (found == nullptr) return codec_unverified();
  return found->payload;
}

Result<std::uint64_t> read_ebml_uint(MediaBytes bytes) {
  // The upper bound of eight bytes keeps the value from losing its high bits; an empty field is
  // refused, not read as 0.
  if (bytes.empty() || bytes.size() > 8) return codec_unverified();
  std::uint64_t value = 0;
  for (const auto byte : bytes) value = value << 8 | byte;
  return value;
}

Result<void> check_doc_type(MediaBytes header) {
  auto list = parse_ebml_list(header, false);
  if (!list) return std::unexpected(list.error());
  auto doc_type = find_ebml_child(*list, kDocType);
  if (!doc_type) return std::unexpected(doc_type.error());
  // The size is compared too, since `bytes_are` alone would accept a longer name starting with
  // "webm".
  if (doc_type->size() != 4 || !bytes_are(*doc_type, 0, "webm")) return container_unverified();
  return {};
}

// The kind and codec name of one TrackEntry; an empty kind for a track of another type.
Result<std::pair<int, std::string>> webm_track(MediaBytes entry) {
  auto fields = parse_ebml_list(entry, false);
  if (!fields) return std::unexpected(fields.error());
  auto type_bytes = find_ebml_child(*fields, kTrackType);
  if (!type_bytes) return std::unexpected(type_bytes.error());
  auto type = read_ebml_uint(*type_bytes);
  if (!type) return std::unexpected(type.error());
  // Type 1 is video and 2 is audio. Other tracks are let through before their codec is read.
  if (*type != 1 && *type != 2) return std::pair<int, std::string>{0, ""};
  auto codec = find_ebml_child(*fields, kCodecId);
  if (!codec) return std::unexpected(codec.error());
  const std::string id(codec->begin(), codec->end());
  if (*type == 1) {
    if (id == "V_VP8") return std::pair<int, std::string>{1, "vp8"};
    if (id == "V_VP9") return std::pair<int, std::string>{1, "vp9"};
    return fail("public-archive-video-codec-unsupported");
  }
  if (id != "A_OPUS" && id != "A_VORBIS") return fail("public-archive-audio-codec-unsupported");
  // Both audio codecs keep their decoder headers in this element, so a track without it cannot be
  // verified.
  auto codec_private = find_ebml_child(*fields, kCodecPrivate);
  if (!codec_private) return std::unexpected(codec_private.error());
  auto checked = id == "A_OPUS" ? check_opus_head(*codec_private) : check_vorbis_private(*codec_private);
  if (!checked) return std::unexpected(checked.error());
  return std::pair<int, std::string>{2, id == "A_OPUS" ? "opus" : "vorbis"};
}

// The three Xiph-laced packets of a Vorbis private block.
Result<std::array<MediaBytes, 3>> vorbis_packets(MediaBytes block) {
  // The first byte is the packet count minus one, so 2 stands for three packets.
  if (block.empty() || block.size() > kMediaConfigLimit || block[0] != 2) return codec_unverified();
  std::size_t at = 1;
  std::array<std::size_t, 2> sizes{};
  for (auto& size : sizes) {
    while (true) {
      if (at >= block.size()) return codec_unverified();
      const auto byte = block[at++];
      // A size is the sum of its bytes up to the first one below 255: 255 followed by 45 is 300.
      size += byte;
      if (byte < 255) break;
    }
  }
  // The last packet has no stored size and takes what is left. Subtracting step by step keeps the
  // comparison from wrapping.
  if (sizes[0] > block.size() - at || sizes[1] > block.size() - at - sizes[0]) return codec_unverified();
  return std::array<MediaBytes, 3>{block.subspan(at, sizes[0]), block.subspan(at + sizes[0], sizes[1]),
                                   block.subspan(at + sizes[0] + sizes[1])};
}

Result<void> check_vorbis_identification(MediaBytes id) {
  if (id.size() != 30 || id[0] != 1 || !bytes_are(id, 1, "vorbis") || le32(id, 7) != 0 || id[11] == 0 ||
      le32(id, 12) == 0) {
    return codec_unverified();
  }
  // The two halves are powers of two for the short and long block sizes, from 64 to 8192. 0xB8
  // gives 256 and 2048; the short one must not be larger.
  const unsigned low = id[28] & 0x0F, high = id[28] >> 4;
  if (low < 6 || low > 13 || high < 6 || high > 13 || low > high || (id[29] & 1) == 0) return codec_unverified();
  return {};
}

Result<void> check_vorbis_comments(MediaBytes comment) {
  if (comment.size() < 12 || comment[0] != 3 || !bytes_are(comment, 1, "vorbis")) return codec_unverified();
  const std::uint64_t vendor = le32(comment, 7);
  // 15 is the 7-byte signature plus the vendor length and comment count of 4 bytes each. The
  // 64-bit `vendor` keeps the sum from wrapping.
  if (15 + vendor > comment.size()) return codec_unverified();
  std::uint64_t at = 11 + vendor;
  const auto count = le32(comment, static_cast<std::size_t>(at));
  if (count > 4096) return codec_unverified();
  at += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 4 > comment.size()) return codec_unverified();
    const auto length = le32(comment, static_cast<std::size_t>(at));
    at += 4 + static_cast<std::uint64_t>(length);
    // Reaching the end is already a failure, because a framing byte has to follow the last
    // comment.
    if (at >= comment.size()) return codec_unverified();
  }
  if (comment.size() - at != 1 || (comment[static_cast<std::size_t>(at)] & 1) == 0) return codec_unverified();
  return {};
}

}  // namespace

// Does not check that the box fits into `bytes`, so it can be given a header alone; the callers
// here compare the size themselves. A size field of 1 means that a 64-bit size follows and the
// header is 16 bytes long. A field of 0, which in MP4 means up to the end of the file, is refused.
Result<BoxHeader> parse_box_header(MediaBytes bytes) {
  if (bytes.size() < 8) return container_unverified();
  BoxHeader header;
  std::copy(bytes.begin() + 4, bytes.begin() + 8, reinterpret_cast<std::uint8_t*>(header.type.data()));
  const auto size = be32(bytes, 0);
  if (size == 1) {
    if (bytes.size() < 16) return container_unverified();
    header.size = static_cast<std::uint64_t>(be32(bytes, 8)) << 32 | be32(bytes, 12);
    header.header_length = 16;
    if (header.size < 16) return container_unverified();
    return header;
  }
  if (size < 8) return container_unverified();
  header.size = size;
  return header;
}

// The bytes must be one whole moov box with the size and header length the caller already knows; a
// mismatch is reported as a changed container.
Result<MediaBytes> check_moov_box(MediaBytes bytes, std::uint8_t header_length, std::uint64_t size) {
  auto header = parse_box_header(bytes);
  if (!header) return std::unexpected(header.error());
  if (!type_is(header->type, "moov") || header->size != bytes.size() || header->size != size ||
      header->header_length != header_length) {
    return fail("public-archive-container-changed");
  }
  return bytes.subspan(header->header_length);
}

Result<CodecReport> inspect_mp4_codecs(MediaBytes moov_payload) {
  auto children = parse_box_list(moov_payload);
  if (!children) return std::unexpected(children.error());
  bool video = false, audio = false;
  std::size_t tracks = 0;
  for (const auto& child : *children) {
    if (!type_is(child.type, "trak")) continue;
    if (++tracks > kMediaTrackLimit) return fail("public-archive-inspection-limit");
    auto handler = check_track(child.payload);
    if (!handler) return std::unexpected(handler.error());
    video = video || *handler == "vide";
    audio = audio || *handler == "soun";
  }
  if (!video) return fail("public-archive-video-codec-unverified");
  // Fixed names are enough, because `check_track` has refused any video entry that is not H.264
  // and any audio entry that is not AAC.
  return CodecReport{"h264", audio ? std::optional<std::string>("aac") : std::nullopt};
}

Result<CodecReport> inspect_webm_codecs(MediaBytes first_bytes) {
  auto top = parse_ebml_list(first_bytes, true);
  if (!top) return std::unexpected(top.error());
  auto header = find_ebml_child(*top, kEbmlHeader);
  if (!header) return std::unexpected(header.error());
  if (auto doc_type = check_doc_type(*header); !doc_type) return std::unexpected(doc_type.error());
  auto segment = find_ebml_child(*top, kSegment);
  if (!segment) return std::unexpected(segment.error());
  auto segment_list = parse_ebml_list(*segment, true);
  if (!segment_list) return std::unexpected(segment_list.error());
  auto tracks = find_ebml_child(*segment_list, kTracks);
  if (!tracks) return std::unexpected(tracks.error());
  // Strict from here on, since Tracks is in the list only when all of it was within the bytes.
  auto entries = parse_ebml_list(*tracks, false);
  if (!entries) return std::unexpected(entries.error());
  std::optional<std::string> video, audio;
  std::size_t count = 0;
  for (const auto& element : *entries) {
    if (element.id != kTrackEntry) continue;
    if (++count > kMediaTrackLimit) return fail("public-archive-inspection-limit");
    auto track = webm_track(element.payload);
    if (!track) return std::unexpected(track.error());
    // With several tracks of a kind the last one is reported, though each had to pass its checks.
    if (track->first == 1) video = track->second;
    if (track->first == 2) audio = track->second;
  }
  if (!video) return fail("public-archive-video-codec-unverified");
  return CodecReport{*video, audio};
}

Result<void> check_opus_head(MediaBytes block) {
  if (block.size() < 19 || !bytes_are(block, 0, "OpusHead") || block[8] != 1 || block[9] == 0) return codec_unverified();
  const unsigned channels = block[9];
  // Byte 18 is the channel mapping family. Family 0 has no mapping table, so the header is exactly
  // 19 bytes and holds one or two channels.
  if (block[18] == 0) {
    if (block.size() != 19 || channels > 2) return codec_unverified();
    return {};
  }
  // Other families add a stream count, a coupled count and one byte per channel: six channels need
  // 27 bytes.
  if (block.size() != 21 + channels) return codec_unverified();
  const unsigned streams = block[19], coupled = block[20];
  if (streams == 0 || coupled > streams || streams + coupled > 255) return codec_unverified();
  for (std::size_t i = 21; i < block.size(); ++i) {
    // 255 marks a silent channel. Otherwise the index must name a decoded channel: 4 streams of
    // which 2 are coupled give 6, so 0 to 5 are valid.
    if (block[i] != 255 && block[i] >= streams + coupled) return codec_unverified();
  }
  return {};
}

Result<void> check_vorbis_private(MediaBytes block) {
  auto packets = vorbis_packets(block);
  if (!packets) return std::unexpected(packets.error());
  if (auto id = check_vorbis_identification((*packets)[0]); !id) return id;
  if (auto comments = check_vorbis_comments((*packets)[1]); !comments) return comments;
  const auto setup = (*packets)[2];
  // The setup packet must have its type and signature and at least one byte after them.
  if (setup.size() < 8 || setup[0] != 5 || !bytes_are(setup, 1, "vorbis")) return codec_unverified();
  return {};
}

}  // namespace zorvex::archives
