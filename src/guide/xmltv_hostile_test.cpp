// Hostile and broken guides through the whole guide job (decoding, then the reader), each with
// the one code or sentence it ends with.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "guide/guide_input.h"
#include "guide/guide_test_support.h"
#include "guide/xmltv_reader.h"

namespace zorvex::guide {
namespace {

const std::atomic<bool> kNotCancelled{false};

GuideBytes bytes_of(std::string_view text) { return GuideBytes(text.begin(), text.end()); }

std::string job_outcome(GuideBytes bytes) {
  return result_code(run_guide_parse_job(std::move(bytes), "guide.xml", 0, kNotCancelled));
}

constexpr std::string_view kChannel = "<channel id=\"a\"><display-name>A</display-name></channel>";

std::string programme(std::string_view start, std::string_view stop = "20240101010000 +0000") {
  return "<programme channel=\"a\" start=\"" + std::string(start) + "\" stop=\"" + std::string(stop) +
         "\"><title>T</title></programme>";
}

std::string guide_of(std::string_view body) { return "<tv>" + std::string(kChannel) + std::string(body) + "</tv>"; }

// `channels` channels and `programmes` programmes on the first of them.
std::string guide_at_scale(std::size_t channels, std::size_t programmes) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
  text.reserve(channels * 64 + programmes * 96);
  for (std::size_t i = 0; i < channels; ++i)
    text += "<channel id=\"c" + std::to_string(i) + "\"><display-name>C</display-name></channel>\n";
  for (std::size_t i = 0; i < programmes; ++i) {
    const std::size_t minute = i % 60, hour = (i / 60) % 24, day = 1 + (i / 1440) % 28;
    char start[32];
    std::snprintf(start, sizeof start, "202401%02zu%02zu%02zu00 +0000", day, hour, minute);
    text += "<programme channel=\"c0\" start=\"";
    text += start;
    text += "\"><title>P</title></programme>\n";
  }
  return text + "</tv>\n";
}

constexpr std::string_view kBillionLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n<!ENTITY lol \"lol\">\n"
    "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
    "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
    "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
    "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
    "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
    "]>\n<tv><channel id=\"a\"><display-name>&lol9;</display-name></channel></tv>";

// A gzip member of `count` zero bytes, deflated from one small block so that neither the zeros
// nor a buffer of their size is ever held.
GuideBytes gzip_of_zeros(std::size_t count) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  static const GuideBytes block(1u << 20, 0);
  GuideBytes out;
  std::uint8_t piece[1 << 16];
  for (std::size_t left = count;;) {
    const std::size_t take = std::min(left, block.size());
    left -= take;
    stream.next_in = const_cast<Bytef*>(block.data());
    stream.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int status = Z_OK;
    do {
      stream.next_out = piece;
      stream.avail_out = sizeof piece;
      status = deflate(&stream, flush);
      out.insert(out.end(), piece, piece + (sizeof piece - stream.avail_out));
    } while (stream.avail_out == 0);
    if (status == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  return out;
}

// ` a0="" a1="" ...`: `count` distinct attributes named by `prefix` and a number.
std::string attributes(std::size_t count, std::string_view prefix) {
  std::string out;
  out.reserve(count * (prefix.size() + 10));
  for (std::size_t i = 0; i < count; ++i) out.append(" ").append(prefix).append(std::to_string(i)).append("=\"\"");
  return out;
}

// A guide of one channel whose `tv` start tag carries `list`.
std::string guide_with_root_attributes(std::string_view list, std::string_view body = "") {
  return "<tv" + std::string(list) + ">" + std::string(kChannel) + std::string(body) + "</tv>";
}

// A guide of one channel and, after it, `open` + filler + `close` making it exactly `size` bytes.
std::string guide_filled_to(std::size_t size, std::string_view open, std::string_view close, char filler = 'x') {
  std::string text = "<tv>" + std::string(kChannel) + std::string(open);
  const std::size_t tail = close.size() + 5;  // then "</tv>"
  text.append(size - text.size() - tail, filler);
  return text.append(close).append("</tv>");
}

std::string utf16_le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) out += {c, '\0'};
  return out;
}

// A listening loopback socket that tells whether anyone connected to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool connected() const {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client >= 0) ::close(client);
    return client >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HostileGuides, EachEndsWithItsSentenceOrCode) {
  // Built one at a time: the large ones are hundreds of megabytes together.
  const auto big_text = [] { return GuideBytes(kGuideExpandedLimit + 1, ' '); };
  // Four times the expanded limit, from about a quarter of a megabyte.
  const GuideBytes bomb_bytes = gzip_of_zeros(std::size_t{256} << 20);
  const auto bomb = [&] { return bomb_bytes; };
  const GuideBytes tiny = bytes_of(guide_of(""));
  const std::string truncated = guide_at_scale(50, 200);
  const auto text = [](std::string value) { return [value = std::move(value)] { return bytes_of(value); }; };
  const auto bytes = [](GuideBytes value) { return [value = std::move(value)] { return value; }; };
  const struct {
    std::string name;
    std::function<GuideBytes()> bytes;
    std::string expected;
  } cases[] = {
      {"malformed markup", text(guide_of("<programme channel=\"a\" start=\"20240101000000\"<title/>")),
       "Guide XML is malformed."},
      {"mismatched tags", text("<tv><channel id=\"a\"></programme></tv>"), "Guide XML closing element is invalid."},
      {"truncated between elements", text(truncated.substr(0, truncated.find("<programme", 4000))),
       "Guide XML root is missing or incomplete."},
      {"truncated inside an attribute value", text(truncated.substr(0, truncated.find("<programme", 4000) + 20)),
       "Guide XML attributes are malformed."},
      {"truncated inside a title", text(truncated.substr(0, truncated.find("<title>", 4000) + 8)),
       "Guide XML root is missing or incomplete."},
      {"entity expansion", text(std::string(kBillionLaughs)), "Guide entity declarations and internal DTD subsets are refused."},
      {"external entity in an internal subset",
       text("<!DOCTYPE tv [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><tv>&x;</tv>"),
       "Guide entity declarations and internal DTD subsets are refused."},
      {"parameter entity", text("<!DOCTYPE tv [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/p\"> %p;]><tv/>"),
       "Guide entity declarations and internal DTD subsets are refused."},
      {"65 MiB text", big_text, "guide-input-too-large"},
      {"65 MiB after gzip", [&] { return gzip_member(big_text()); }, "guide-expanded-too-large"},
      {"gzip bomb", bomb, "guide-expanded-too-large"},
      {"gzip bomb in a second layer", [&] { return gzip_member(bomb()); }, "guide-expanded-too-large"},
      {"two gzip layers", bytes(gzip_member(gzip_member(tiny))), "ok"},
      {"three gzip layers", bytes(gzip_member(gzip_member(gzip_member(tiny)))), "guide-gzip-layers-unsupported"},
      {"corrupt gzip", bytes(GuideBytes{0x1F, 0x8B, 8, 0, 0, 0}), "guide-gzip-invalid"},
      {"100,001 channels", [] { return gzip_member(bytes_of(guide_at_scale(100'001, 0))); }, "Guide exceeds its channel limit."},
      {"500,001 programmes", [] { return gzip_member(bytes_of(guide_at_scale(1, 500'001))); }, "Guide exceeds its program limit."},
      {"100,000 channels and 500,000 programmes", [] { return gzip_member(bytes_of(guide_at_scale(100'000, 500'000))); }, "ok"},
      {"short timestamp", text(guide_of(programme("2024010100000 +0000"))),
       "Guide timestamp requires a complete date and numeric timezone."},
      {"month 13", text(guide_of(programme("20241301000000 +0000"))), "Guide timestamp calendar is invalid."},
      {"offset beyond 14 hours", text(guide_of(programme("20240101000000 +1500"))),
       "Guide timezone offset is invalid."},
      {"named zone", text(guide_of(programme("20240101000000 EST"))),
       "Guide named or malformed timezone is unsupported."},
      {"stop before start", text(guide_of(programme("20240101020000 +0000"))),
       "Guide program end must follow its start."},
      {"stop equal after offsets", text(guide_of(programme("20240101020000 +0100", "20240101010000 +0000"))),
       "Guide program end must follow its start."},
      {"duplicate channel, same names", text(guide_of(kChannel)), "ok"},
      {"duplicate channel, other names",
       text(guide_of("<channel id=\"a\"><display-name>B</display-name></channel>")),
       "Guide repeats a channel ID with conflicting metadata."},
      {"UTF-16 without BOM, declared", text(utf16_le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + guide_of(""))),
       "ok"},
      {"UTF-16 without BOM or declaration", text(utf16_le(guide_of(""))), "Guide contains invalid XML characters."},
      // One tag's attribute list of any length is read in one pass; a repeat anywhere in it is
      // found (the library under the reader compared every pair, hours for a 20 MiB guide).
      {"200,000 distinct attributes on one element", text(guide_with_root_attributes(attributes(200'000, "a"))), "ok"},
      {"a repeat among 200,000 attributes", text(guide_with_root_attributes(attributes(200'000, "a") + " a199999=\"x\"")),
       "Guide XML attributes are malformed."},
      {"a repeat among 200,000 attributes of a skipped element",
       text(guide_of("<icon" + attributes(200'000, "a") + " a0=\"\"/>")), "Guide XML attributes are malformed."},
      {"200,000 namespace declarations and prefixed elements under them",
       text(guide_with_root_attributes(attributes(200'000, "xmlns:p"), [] {
         std::string body;
         for (int i = 0; i < 50'000; ++i) body += "<p0:x p1:y=\"\"/>";
         return body;
       }())),
       "ok"},
      {"a repeated namespace declaration", text(guide_with_root_attributes(attributes(50'000, "xmlns:p") + " xmlns:p7=\"u\"")),
       "Guide XML attributes are malformed."},
      // The reader's limits are its own; a long token is no fault.
      {"64 MiB, one comment", [] { return gzip_member(bytes_of(guide_filled_to(kGuideExpandedLimit, "<!--", "-->"))); },
       "ok"},
      {"64 MiB, one CDATA section in a skipped element",
       [] { return gzip_member(bytes_of(guide_filled_to(kGuideExpandedLimit, "<x><![CDATA[", "]]></x>"))); }, "ok"},
      {"64 MiB and one byte, one comment",
       [] { return gzip_member(bytes_of(guide_filled_to(kGuideExpandedLimit + 1, "<!--", "-->"))); },
       "guide-expanded-too-large"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_outcome(c.bytes()), c.expected) << c.name;
}

// Texts of the whole 64 MiB a guide job reads, each spending its time in one kind of token.
struct HeavyText {
  std::string name;
  std::function<std::string()> text;
  double cancel_at = 0.5;  // of the time the text takes uncancelled
};

std::string attributes_filling(std::size_t size, std::string_view prefix) {
  std::string list;
  for (std::size_t i = 0; list.size() + 128 < size; ++i) list.append(" ").append(prefix).append(std::to_string(i)).append("=\"\"");
  return guide_with_root_attributes(list);
}

// The processor time the thread behind `clock` has used.
std::chrono::nanoseconds processor_time(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A cancel set while the parse runs ends it within 100 ms of the parse's own work, wherever it
// stands. Both the moment the flag is set (halfway, or late, through the work the same text
// takes uncancelled) and what the parse does after it are measured in the processor time of its
// thread, so a busy machine that leaves the thread waiting changes neither, while a parse that
// never looks at the flag spends the rest of its work (and fails). The best of three tries is
// taken.
TEST(HostileGuides, ACancelEndsAnyParseAtTheCapsPromptly) {
  using std::chrono::milliseconds;
  constexpr milliseconds kPrompt(100);
  const HeavyText cases[] = {
      {"100,000 channels and 500,000 programmes", [] { return guide_at_scale(100'000, 500'000); }},
      // Late: in the final check and the sort of the programmes.
      {"100,000 channels and 500,000 programmes, late", [] { return guide_at_scale(100'000, 500'000); }, 0.9},
      {"UTF-16 at the byte limit", [] { return "\xFF\xFE" + utf16_le(guide_at_scale(20'000, 300'000).substr(38)); }},
      {"one element's attributes", [] { return attributes_filling(kGuideExpandedLimit, "a"); }},
      {"namespace declarations", [] { return attributes_filling(kGuideExpandedLimit, "xmlns:p"); }},
      {"one comment", [] { return guide_filled_to(kGuideExpandedLimit, "<!--", "-->"); }},
      {"one CDATA section", [] { return guide_filled_to(kGuideExpandedLimit, "<x><![CDATA[", "]]></x>"); }},
      {"one run of text", [] { return guide_filled_to(kGuideExpandedLimit, "<x>", "</x>"); }},
      {"one processing instruction", [] { return guide_filled_to(kGuideExpandedLimit, "<?pi ", "?>"); }},
  };
  for (const auto& c : cases) {
    const std::string text = c.text();
    ASSERT_LE(text.size(), kGuideExpandedLimit) << c.name;
    std::atomic<bool> cancel{false};
    const auto began = processor_time(CLOCK_THREAD_CPUTIME_ID);
    const auto whole = parse_xmltv_guide(text, kGuideJobParseLimits, cancel);
    auto full = processor_time(CLOCK_THREAD_CPUTIME_ID) - began;
    ASSERT_TRUE(whole) << c.name << ": " << whole.error();
    auto best = std::chrono::nanoseconds::max();
    std::string outcome;
    for (int attempt = 0; attempt < 3 && best > kPrompt; ++attempt) {
      cancel = false;
      std::chrono::nanoseconds at_set{}, at_end{};
      std::atomic<bool> ended{false};
      std::thread parse([&] {
        const auto parsed = parse_xmltv_guide(text, kGuideJobParseLimits, cancel);
        at_end = processor_time(CLOCK_THREAD_CPUTIME_ID);
        outcome = parsed ? "(parsed)" : parsed.error();
        ended = true;
      });
      clockid_t clock{};
      ASSERT_EQ(::pthread_getcpuclockid(parse.native_handle(), &clock), 0);
      // Until the parse has done its share of the work, however long the machine makes that.
      const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(full * c.cancel_at);
      // An ended thread's clock reads nothing, so the wait also ends with the parse.
      while (!ended && (at_set = processor_time(clock)) < due) std::this_thread::sleep_for(milliseconds(1));
      cancel = true;
      parse.join();
      if (outcome == "Guide parsing was cancelled.") best = std::min(best, at_end - at_set);
      // Done before its share: this parse took less than the first (a warm cache); aim by it.
      if (outcome == "(parsed)") full = at_end;
    }
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(best).count(), kPrompt.count())
        << c.name << " (whole parse " << std::chrono::duration_cast<milliseconds>(full).count()
        << " ms, last outcome " << outcome << ")";
  }
}

// A DOCTYPE naming an outside DTD is accepted, but the DTD is never fetched and the entities it
// might declare stay unknown.
TEST(HostileGuides, NeverFetchesAnExternalDtd) {
  Listener listener;
  const std::string address = "http://127.0.0.1:" + std::to_string(listener.port()) + "/evil.dtd";
  const std::string plain = "<!DOCTYPE tv SYSTEM \"" + address + "\">" + guide_of("");
  const std::string with_entity = "<!DOCTYPE tv PUBLIC \"-//x//y\" \"" + address + "\"><tv>&xxe;</tv>";
  EXPECT_EQ(job_outcome(bytes_of(plain)), "ok");
  EXPECT_EQ(job_outcome(bytes_of(with_entity)), "Guide entity is unsupported.");
  EXPECT_FALSE(listener.connected());
}

}  // namespace
}  // namespace zorvex::guide
