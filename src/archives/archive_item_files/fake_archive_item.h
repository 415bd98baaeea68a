// Test-only: one Internet Archive item as the metadata service serves it, whole and in parts:
// "/metadata/ID", its header parts ("metadata", "files_count", "item_last_updated",
// "workable_servers", "dir", "files/N") and its file pages ("files?start=S&count=C"). A test
// changes the item between requests, makes pages over a count too large, and reads which
// targets were asked for.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/test_http_server.h"

namespace zorvex::archives::testing {

struct FakeArchiveItem {
  std::string id = "long_reel_1950";
  boost::json::object metadata;
  std::vector<boost::json::value> files;
  boost::json::value last_updated = 1700000000;
  boost::json::array servers{"ia800100.us.archive.org", "ia600100.us.archive.org"};
  std::optional<boost::json::value> files_count;  // overrides the number of files
  std::uint32_t oversize_above = UINT32_MAX;      // pages asking for more files answer 2 MiB + 1
  bool deleted = false;                           // every answer reports the item gone (104)
  std::function<void(const std::string& target)> on_request;  // runs before each answer

  FakeArchiveItem() {
    metadata = boost::json::parse(R"({"identifier":"long_reel_1950","mediatype":"movies","title":"Long Reel",
      "year":"1950","language":"eng","collection":"feature_films"})")
                   .as_object();
    metadata["identifier"] = id;
  }

  // `count` eligible MP4 files "reel-0000.mp4" onwards.
  void add_files(std::size_t count) {
    for (std::size_t i = files.size(), end = files.size() + count; i < end; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "reel-%04zu.mp4", i);
      files.push_back(boost::json::object{{"name", name}, {"format", "h.264"}, {"size", std::to_string(1000 + i)}});
    }
  }

  boost::json::value count_value() const { return files_count ? *files_count : boost::json::value(files.size()); }

  boost::json::object whole() const {
    boost::json::object document{{"metadata", metadata}, {"files_count", count_value()},
                                 {"item_last_updated", last_updated}, {"files", boost::json::array(files.begin(), files.end())}};
    const char* keys[] = {"d1", "d2", "server"};
    for (std::size_t i = 0; i < servers.size() && i < 3; ++i) document[keys[i]] = servers[i];
    return document;
  }

  static std::string ok(const boost::json::value& body) {
    return discovery::testing::TestHttpServer::response(200, boost::json::serialize(body),
                                                        "Content-Type: application/json\r\n");
  }
  static std::string result(const boost::json::value& value) { return ok(boost::json::object{{"result", value}}); }

  // The answer to one request target, or absent for a target of another item.
  std::optional<std::string> answer(const std::string& target) const {
    const std::string base = "/metadata/" + id;
    if (deleted) return ok(boost::json::object{{"error", "Item is dark"}, {"errcode", 104}});
    if (target == base + "?extended_err=1") return ok(whole());
    if (target.rfind(base + "/", 0) != 0) return std::nullopt;
    const std::string rest = target.substr(base.size() + 1);
    const auto query = rest.find('?');
    const std::string part = rest.substr(0, query);
    if (part == "metadata") return result(metadata);
    if (part == "files_count") return result(count_value());
    if (part == "item_last_updated") return result(last_updated);
    if (part == "workable_servers") return result(servers);
    if (part == "dir") return result(boost::json::string("/7/items/" + id));
    if (part.rfind("files/", 0) == 0) {
      const auto index = std::stoul(part.substr(6));
      return index < files.size() ? result(files[index]) : result(nullptr);
    }
    if (part == "files") {
      unsigned long start = 0, count = 0;
      std::sscanf(rest.c_str() + query, "?start=%lu&count=%lu", &start, &count);
      if (count > oversize_above) {
        return "HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\nConnection: close\r\n\r\n{}";
      }
      boost::json::array page;
      for (auto i = start; i < start + count && i < files.size(); ++i) page.push_back(files[i]);
      return result(page);
    }
    return std::nullopt;
  }
};

// The item's answers behind a lock, with every target asked for kept in order.
class FakeArchive {
 public:
  template <class Change>
  void change(Change&& edit) {
    std::lock_guard lock(mutex_);
    edit(item_);
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  void serve(const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& connection) {
    std::optional<std::string> reply;
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
      hook = item_.on_request;
    }
    if (hook) hook(request.target);
    {
      std::lock_guard lock(mutex_);
      reply = item_.answer(request.target);
    }
    connection.send(reply ? *reply : discovery::testing::TestHttpServer::response(404, "{}"));
  }

 private:
  mutable std::mutex mutex_;
  FakeArchiveItem item_;
  std::vector<std::string> targets_;
};

}  // namespace zorvex::archives::testing
