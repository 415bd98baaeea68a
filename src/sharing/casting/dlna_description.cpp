/*
 * Turns the bytes a renderer sent into a flat list of element texts and, for a device description,
 * into a record with a checked control address. parse_dlna_description() goes over the same text
 * three times, each with its own PullReader: to count devices, to collect the texts, and to find
 * the AVTransport service, whose type and address must come from the same element. The passes must
 * stay in this order, because the last one has no checks for document types, entity nodes or depth
 * and relies on the earlier ones. The first failure ends the work and its code goes to the caller.
 */
#include "sharing/casting/dlna_description.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <memory>

#include "discovery/text_scan.h"

namespace zorvex::sharing::casting {

namespace {

// One pass of libxml2's pull reader over the text, in its default, well-formedness-checking
// configuration (no entity substitution, no DTD loading, no network). The first error it
// reports is kept: references are judged by their error codes, so a custom entity and a bad
// character reference get their own codes instead of the generic one.
class PullReader {
 public:
  // The cast to int holds because the callers refuse texts over kMaxDlnaBody before building a
  // reader. The error handler receives `this`, so the object must stay at its address.
  explicit PullReader(std::string_view text)
      : reader_(xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET),
                &xmlFreeTextReader) {
    if (reader_) xmlTextReaderSetStructuredErrorHandler(reader_.get(), &PullReader::on_error, this);
  }

  // 1: a node, 0: the end, -1: an error (see failure()).
  int next() {
    // A reader that could not be created gives -1 here, and failure() then falls back to
    // "dlna-xml-invalid".
    if (!reader_) return -1;
    const int read = xmlTextReaderRead(reader_.get());
    // A recorded error outranks the result of the read and is never cleared, so later calls also
    // give -1 even if libxml2 still delivers nodes.
    return error_ ? -1 : read;
  }
  int type() const { return xmlTextReaderNodeType(reader_.get()); }
  bool empty_element() const { return xmlTextReaderIsEmptyElement(reader_.get()) == 1; }
  // The name without its prefix, so <u:device> and <device> count as the same element. It is
  // copied because libxml2 owns the string.
  std::string local_name() const {
    const xmlChar* name = xmlTextReaderConstLocalName(reader_.get());
    return name ? reinterpret_cast<const char*>(name) : "";
  }
  std::string value() const {
    const xmlChar* value = xmlTextReaderConstValue(reader_.get());
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  std::string failure() const {
    switch (error_code_) {
      case XML_ERR_UNDECLARED_ENTITY:
      case XML_WAR_UNDECLARED_ENTITY:
      case XML_ERR_ENTITY_NOT_FINISHED:
        return "dlna-xml-entity-refused";
      case XML_ERR_INVALID_CHARREF:
      case XML_ERR_INVALID_DEC_CHARREF:
      case XML_ERR_INVALID_HEX_CHARREF:
      case XML_ERR_INVALID_CHAR:
        // Depends on on_error(), which sets the flag for all codes but XML_ERR_INVALID_CHAR. A
        // malformed reference such as &#xZZ; gives "dlna-xml-entity", while a character XML
        // forbids gives "dlna-xml-invalid".
        return error_in_reference_ ? "dlna-xml-entity" : "dlna-xml-invalid";
      default:
        return "dlna-xml-invalid";
    }
  }

 private:
  static void on_error(void* self, xmlError* error) {
    auto* reader = static_cast<PullReader*>(self);
    // Warnings do not end the read. Of several errors the first is kept, because later ones may
    // merely follow from it.
    if (error == nullptr || error->level < XML_ERR_ERROR || reader->error_) return;
    reader->error_ = true;
    reader->error_code_ = error->code;
    reader->error_in_reference_ = error->code != XML_ERR_INVALID_CHAR;
  }

  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader_;
  bool error_ = false;
  int error_code_ = 0;
  bool error_in_reference_ = false;
};

std::string trimmed(std::string_view text) { return std::string(discovery::trim_white_space(text)); }

struct OpenElement {
  std::string name;
  std::string text;
};

// One element's text can arrive as several nodes, white space and CDATA among them. Leaving a kind
// out would join words wrongly: Living<![CDATA[ ]]>Room must become "Living Room".
bool is_text_node(int type) {
  return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
         type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE;
}

// Counts elements named "device" at any depth, so a device nested in another one's list is refused
// too. The flat list of read_dlna_xml() could not tell which device a name or UDN belongs to. A
// text without a device passes here.
Result<void> check_one_device(std::string_view text) {
  PullReader reader(text);
  int devices = 0;
  for (int read; (read = reader.next()) != 0;) {
    if (read < 0) return fail(reader.failure());
    if (reader.type() == XML_READER_TYPE_DOCUMENT_TYPE) return fail("dlna-xml-dtd-refused");
    if (reader.type() == XML_READER_TYPE_ELEMENT && reader.local_name() == "device" && ++devices > 1) {
      return fail("dlna-embedded-device-identity-unsupported");
    }
  }
  return {};
}

bool is_http_without_credentials(const boost::urls::url_view& url) {
  return url.scheme_id() == boost::urls::scheme::http && !url.has_userinfo();
}

struct AvTransport {
  std::string control_url;
  std::string service_type;
};

Result<AvTransport> find_av_transport(std::string_view text, std::string_view location) {
  // Judged only once an AVTransport service is found, so a description without one reports
  // "dlna-avtransport-missing" even when the location is unusable.
  const auto base = boost::urls::parse_absolute_uri(location);
  PullReader reader(text);
  bool in_service = false;
  std::string service_type;
  std::string control_url;
  std::string current;  // the innermost open element inside the service
  for (int read; (read = reader.next()) != 0;) {
    if (read < 0) return fail(reader.failure());
    const int type = reader.type();
    if (type == XML_READER_TYPE_ELEMENT) {
      current = reader.local_name();
      if (current == "service") {
        in_service = true;
        service_type.clear();
        control_url.clear();
      }
      // libxml2 sends no end event for an element like <controlURL/>, so it is closed here;
      // otherwise the text after it would be taken for its content.
      if (reader.empty_element()) current.clear();
    } else if (type == XML_READER_TYPE_TEXT && in_service) {
      if (current == "serviceType") service_type += reader.value();
      if (current == "controlURL") control_url += reader.value();
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      // Text between the end of one child and the start of the next belongs to neither.
      current.clear();
      if (reader.local_name() != "service" || !in_service) continue;
      in_service = false;
      const std::string kind = trimmed(service_type);
      // Something must follow the prefix: "AVTransport:1" at the end passes, a bare "AVTransport:"
      // does not. Other services are skipped, and the first match decides, even when its address
      // is then refused.
      if (kind.size() <= kAvTransportPrefix.size() || !kind.starts_with(kAvTransportPrefix)) continue;
      const std::string target = trimmed(control_url);
      if (!base) return fail("dlna-control-url");
      auto reference = boost::urls::parse_uri_reference(target);
      if (!reference) return fail("dlna-control-url");
      boost::urls::url resolved;
      if (!boost::urls::resolve(*base, *reference, resolved)) return fail("dlna-control-url");
      if (target.empty() || resolved.encoded_host() != base->encoded_host() || !is_http_without_credentials(resolved)) {
        return fail("dlna-control-policy");
      }
      return AvTransport{std::string(resolved.buffer()), kind};
    }
  }
  return fail("dlna-avtransport-missing");
}

}  // namespace

// Keeps a stack of open elements, each gathering its own text, and lists an element when it
// closes. A child's text is not added to its parent: <a>1<b>2</b>3</a> gives (b, "2") and then (a,
// "13").
Result<DlnaElements> read_dlna_xml(std::string_view text) {
  if (text.size() > kMaxDlnaBody) return fail("dlna-xml-limit");
  PullReader reader(text);
  std::vector<OpenElement> open;
  DlnaElements elements;
  for (int read; (read = reader.next()) != 0;) {
    if (read < 0) return fail(reader.failure());
    const int type = reader.type();
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) return fail("dlna-xml-dtd-refused");
    if (type == XML_READER_TYPE_ELEMENT) {
      // Has no text and no end event, so pushing it would leave the stack out of step with the
      // closing tags.
      if (reader.empty_element()) continue;
      // Tested before the push: 32 open elements are accepted and the 33rd is refused.
      if (open.size() >= kMaxDlnaDepth) return fail("dlna-xml-depth");
      open.push_back({reader.local_name(), {}});
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (open.empty()) return fail("dlna-xml-invalid");
      std::string own = trimmed(open.back().text);
      if (!own.empty()) elements.emplace_back(std::move(open.back().name), std::move(own));
      open.pop_back();
    } else if (type == XML_READER_TYPE_ENTITY_REFERENCE) {
      // Entities are not substituted, so a reference can arrive as a node of its own. The five
      // predefined ones come as ordinary text.
      return fail("dlna-xml-entity-refused");
    } else if (is_text_node(type) && !open.empty()) {
      open.back().text += reader.value();
    }
  }
  if (!open.empty()) return fail("dlna-xml-invalid");
  return elements;
}

std::optional<std::string> find_dlna_value(const DlnaElements& elements, std::string_view name, std::size_t limit) {
  for (const auto& [element, text] : elements) {
    if (element != name) continue;
    if (text.empty() || text.size() > limit || has_control_character(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

Result<DlnaDescription> parse_dlna_description(std::string_view text, std::string_view location) {
  if (text.size() > kMaxDlnaBody) return fail("dlna-xml-limit");
  if (auto devices = check_one_device(text); !devices) return std::unexpected(devices.error());
  const auto elements = read_dlna_xml(text);
  if (!elements) return std::unexpected(elements.error());
  DlnaDescription description;
  const auto name = std::find_if(elements->begin(), elements->end(),
                                 [](const auto& element) { return element.first == "friendlyName"; });
  // A missing or overlong name fails the whole description, while the UDN and the model below are
  // simply left unset when unusable. Empty names never reach the list, so an accepted name has 1
  // to 512 bytes.
  if (name == elements->end() || name->second.size() > 512) return fail("dlna-device-name");
  description.friendly_name = name->second;
  description.udn = find_dlna_value(*elements, "UDN", 512);
  description.model_name = find_dlna_value(*elements, "modelName", 128);
  auto transport = find_av_transport(text, location);
  if (!transport) return std::unexpected(transport.error());
  description.control_url = std::move(transport->control_url);
  description.service_type = std::move(transport->service_type);
  description.location = std::string(location);
  return description;
}

Result<std::string> read_dlna_response(std::uint16_t status, std::string body) {
  if (status < 200 || status > 299) return fail("dlna-http-action-failed");
  if (body.size() > kMaxDlnaBody) return fail("dlna-response-limit");
  // Checked here because PullReader tells libxml2 that the text is UTF-8.
  if (!discovery::is_valid_utf8(body)) return fail("dlna-xml-utf8");
  return body;
}

}  // namespace zorvex::sharing::casting
