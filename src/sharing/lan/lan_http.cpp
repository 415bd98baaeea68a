#include "sharing/lan/lan_http.h"

#include <map>

#include "discovery/text_scan.h"
#include "sharing/lan/lan_records.h"

namespace zorvex::sharing::lan {

namespace {

bool header_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

}  // namespace

RequestReader::Step RequestReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  return examine();
}

RequestReader::Step RequestReader::examine() {
  if (!head_end_) {
    if (buffer_.size() < 4) return Step::More;
    const auto blank = buffer_.find("\r\n\r\n");
    if (blank == std::string::npos) return buffer_.size() > kRequestHeadLimit ? Step::Refused : Step::More;
    const auto end = blank + 4;
    if (end > kRequestHeadLimit) return Step::Refused;
    if (!parse_head(std::string_view(buffer_).substr(0, end))) return Step::Refused;
    head_end_ = end;
  }
  const auto wanted = *head_end_ + body_length_;
  if (buffer_.size() > wanted) return Step::Refused;  // pipelined or surplus bytes
  if (buffer_.size() < wanted) return Step::More;
  request_.body = buffer_.substr(*head_end_);
  return Step::Complete;
}

bool RequestReader::parse_head(std::string_view head) {
  if (!discovery::is_valid_utf8(head)) return false;
  auto lines = split_all(head, "\r\n");
  const auto request_line = lines.front();
  const auto parts = split_all(request_line, " ");
  if (parts.size() != 3) return false;
  const auto method = parts[0];
  const auto target = parts[1];
  if (parts[2] != "HTTP/1.1") return false;
  if (method != "GET" && method != "POST") return false;
  if (target.empty() || target.size() > kRequestTargetLimit || target.front() != '/') return false;
  if (target.find_first_of("%\\?#") != std::string_view::npos) return false;

  std::map<std::string, std::string, std::less<>> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto name = line.substr(0, colon);
    for (const char c : name) {
      if (!header_name_char(c)) return false;
    }
    const auto value = discovery::trim_white_space(line.substr(colon + 1));
    if (!headers.emplace(lower_ascii(name), std::string(value)).second) return false;  // duplicate
  }
  if (headers.contains("transfer-encoding")) return false;
  if (const auto length = headers.find("content-length"); length != headers.end()) {
    const auto parsed = discovery::parse_decimal_u64(length->second);
    if (!parsed || *parsed > kRequestBodyLimit) return false;
    body_length_ = static_cast<std::size_t>(*parsed);
  }
  request_.method = std::string(method);
  request_.target = std::string(target);
  auto take = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return std::move(found->second);
  };
  request_.origin = take("origin");
  request_.cookie = take("cookie");
  request_.range = take("range");
  return true;
}

std::string_view lan_reason_text(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    default: return "Service Unavailable";
  }
}

std::string lan_response_head(const LanResponse& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(lan_reason_text(response.status)) + "\r\n";
  head += "Content-Type: " + response.content_type + "\r\n";
  if (!response.stream) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "Connection: close\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

LanResponse lan_error_response(std::uint16_t status, std::string_view code) {
  return lan_json_response(status, record::write_text(LanErrorBody{std::string(code)}));
}

LanResponse lan_json_response(std::uint16_t status, std::string json) {
  LanResponse response;
  response.status = status;
  response.content_type = "application/json";
  response.body = std::move(json);
  return response;
}

}  // namespace zorvex::sharing::lan
