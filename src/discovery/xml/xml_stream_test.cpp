// The streamed reading against the whole-text reading of the same text: the same events and the
// same outcome whatever the source's read size (so wherever the window's end cuts a token), and
// hostile streams (one tag of very many attributes or namespace declarations, a huge comment)
// read to their end or cancelled within them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/xml/xml_events.h"

namespace zorvex::discovery::xml {
namespace {

// Events written down as one text; adjacent character data joined, since the readings may
// deliver it in different pieces.
class Recorder final : public XmlHandler {
 public:
  std::string log;
  mutable std::size_t polls = 0;
  std::size_t cancel_after = static_cast<std::size_t>(-1);  // polls answered "not cancelled"
  std::size_t starts = 0;

  bool declaration(std::string_view version, std::optional<std::string_view> encoding) override {
    flush();
    log += "<?" + std::string(version) + "," + std::string(encoding.value_or("-")) + ">";
    return true;
  }
  bool doctype(std::string_view name, bool internal_subset) override {
    flush();
    log += "<!" + std::string(name) + (internal_subset ? "[" : "") + ">";
    return true;
  }
  bool start(std::string_view name, std::span<const XmlAttribute> attributes, bool self_closing) override {
    flush();
    ++starts;
    log += "<" + std::string(name);
    for (const auto& attribute : attributes) log += " " + std::string(attribute.name) + "=[" + std::string(attribute.value) + "]";
    log += self_closing ? "/>" : ">";
    return true;
  }
  bool end(std::string_view name) override {
    flush();
    log += "</" + std::string(name) + ">";
    return true;
  }
  bool text(std::string_view piece) override {
    text_ += piece;
    return true;
  }
  bool cancelled() const override { return ++polls > cancel_after; }
  std::string finished() {
    flush();
    return log;
  }

 private:
  void flush() {
    if (!text_.empty()) log += "{" + text_ + "}";
    text_.clear();
  }
  std::string text_;
};

// The text handed out at most `step` bytes a read.
class Pieces final : public XmlSource {
 public:
  Pieces(std::string_view text, std::size_t step) : text_(text), step_(step) {}
  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t count = std::min({size, step_, text_.size() - at_});
    std::copy_n(text_.data() + at_, count, buffer);
    at_ += count;
    return count;
  }

 private:
  std::string_view text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

std::string outcome(const std::expected<XmlEnd, XmlFault>& ended, Recorder& recorder) {
  return recorder.finished() + " => " +
         (ended ? "end " + std::to_string(static_cast<int>(*ended)) : "fault " + std::to_string(static_cast<int>(ended.error())));
}

TEST(XmlStream, ReadsAsTheWholeTextWhereverTheWindowEnds) {
  const std::string big_text(70'000, 'x');
  const std::string texts[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!DOCTYPE tv SYSTEM \"x.dtd\">\n"
      "<tv a=\"1\" b='two &amp; &#x41;&#66;' c=\"\tline\r\nend\"><!-- a -- comment --><?pi some data?>"
      "<x>caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x93\xBA</x><![CDATA[raw <b> ]] \r\n\r]]>&lt;&gt;&apos;&quot;"
      "<\xC3\xA9l\xC3\xA9ment attr=\"\xE2\x82\xAC\"/>line\r\nbreak\rlone]</tv>\n<!-- after -->",
      "<tv>" + big_text + "<![CDATA[" + big_text + "\r\n]]></tv>",
      "<tv><a></b></tv>",
      "<tv>bad ]]> here</tv>",
      "<tv><!-- never closed",
      "<tv><![CDATA[never closed",
      "<tv><?pi never closed",
      "<tv attr=\"open",
      "<tv",
      "<tv/><tv/>",
      "<tv>&unknown;</tv>",
      "<tv>&#1;</tv>",
      "<tv a=\"&#1;\"/>",
      "<tv a=\"1\" a=\"2\"/>",
      "<tv>&amp</tv>",
      "<?xml version=\"2.0\"?><tv/>",
      "<?xml version=\"1.0\" encoding=\"\"?><tv/>",
      "<tv/><?xml version=\"1.0\"?>",
      "<tv><?xml-stylesheet href=\"a\"?></tv>",
      "<!DOCTYPE tv [<!ENTITY a \"b\">]><tv/>",
      "<tv/>text",
      "<tv><!bogus></tv>",
  };
  for (const std::string& text : texts) {
    Recorder whole;
    const auto whole_end = read_xml(text, whole);
    const std::string expected = outcome(whole_end, whole);
    for (const std::size_t step : {1u, 2u, 3u, 5u, 7u, 64u, 4093u}) {
      Recorder streamed;
      Pieces source(text, step);
      const std::string got = outcome(read_xml_stream(source, streamed), streamed);
      if (whole_end) {
        EXPECT_EQ(got, expected) << step << ": " << text.substr(0, 60);
      } else {
        // Character data the window held may reach the handler before a fault further on.
        EXPECT_EQ(got.substr(got.find(" => ")), expected.substr(expected.find(" => "))) << step << ": " << text.substr(0, 60);
      }
    }
  }
}

TEST(XmlStream, RefusesWhatTheWholeTextsCallerWouldHaveRefused) {
  const struct {
    std::string text;
    bool read;
  } cases[] = {
      {"\xEF\xBB\xBF<tv/>", true},  // a byte-order mark is passed over
      {"<tv>\xC3</tv>", false},      // a cut sequence
      {"<tv>\xC0\x80</tv>", false},  // an overlong form
      {"<tv>\xED\xA0\x80</tv>", false},  // a surrogate
      {"<tv>\xEF\xBF\xBE</tv>", false},  // U+FFFE
      {"<tv>\x01</tv>", false},
      {"<tv>\xF0\x9F\x93\xBA</tv>", true},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {1u, 2u, 4096u}) {
      Recorder recorder;
      Pieces source(c.text, step);
      const auto ended = read_xml_stream(source, recorder);
      if (c.read) {
        EXPECT_EQ(ended, XmlEnd::finished) << step << ": " << c.text;
      } else {
        EXPECT_EQ(ended, std::unexpected(XmlFault::malformed)) << step << ": " << c.text;
      }
    }
  }
  // A reference to a non-XML character is refused unless the handler asked for it.
  for (const std::string text : {"<tv>&#1;</tv>", "<tv a=\"&#x1;\"/>"}) {
    Recorder recorder;
    Pieces source(text, 4096);
    ASSERT_EQ(read_xml_stream(source, recorder, {.non_xml_references = true}), XmlEnd::finished) << text;
    EXPECT_NE(recorder.finished().find('\x01'), std::string::npos) << text;
  }
}

class Failing final : public XmlSource {
 public:
  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    if (done_) return std::nullopt;
    done_ = true;
    const std::string_view head = "<tv><a>";
    const std::size_t count = std::min(size, head.size());
    std::copy_n(head.data(), count, buffer);
    return count;
  }

 private:
  bool done_ = false;
};

TEST(XmlStream, AFailedSourceIsTheSourcesFault) {
  Recorder recorder;
  Failing source;
  EXPECT_EQ(read_xml_stream(source, recorder), std::unexpected(XmlFault::source));
}

std::string many_attributes(std::size_t count, std::string_view prefix, bool repeat) {
  std::string text = "<tv";
  for (std::size_t i = 0; i < count; ++i) text += " " + std::string(prefix) + std::to_string(i) + "=\"v\"";
  if (repeat) text += " " + std::string(prefix) + "0=\"again\"";
  return text + "><x/></tv>";
}

// Each is read to its outcome, and a cancel after its first polls ends it inside the hostile
// part, before any element is delivered.
TEST(XmlStream, HostileStreamsEndWithTheirOutcomeOrACancel) {
  const struct {
    std::string name;
    std::string text;
    std::expected<XmlEnd, XmlFault> ended;
  } cases[] = {
      {"200,000 attributes", many_attributes(200'000, "a", false), XmlEnd::finished},
      {"200,000 attributes, one repeated", many_attributes(200'000, "a", true), std::unexpected(XmlFault::attributes)},
      {"50,000 namespace declarations", many_attributes(50'000, "xmlns:p", false), XmlEnd::finished},
      {"a 24 MiB comment", "<!--" + std::string(24u << 20, '-').replace(0, 1, " ") + " --><tv><x/></tv>", XmlEnd::finished},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    Pieces source(c.text, 1u << 16);
    EXPECT_EQ(read_xml_stream(source, recorder), c.ended) << c.name;
    if (c.ended) {
      EXPECT_EQ(recorder.starts, 2u) << c.name;
    }
    Recorder cancelling;
    cancelling.cancel_after = 3;
    Pieces again(c.text, 1u << 16);
    EXPECT_EQ(read_xml_stream(again, cancelling), XmlEnd::cancelled) << c.name;
    EXPECT_EQ(cancelling.starts, 0u) << c.name;
  }
}

}  // namespace
}  // namespace zorvex::discovery::xml
