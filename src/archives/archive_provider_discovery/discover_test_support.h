// Test-only: the provider services a discover step talks to, played by one loopback HTTPS
// server in the documented JSON shapes (NASA search pages and asset lists, Library of Congress
// search pages and item documents), answer by answer, with every request it saw kept.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/test_http_server.h"

namespace zorvex::archives::testing {

namespace bj = boost::json;

inline bj::value nasa_record(const std::string& id, const std::string& title) {
  bj::object data{{"nasa_id", id}, {"media_type", "video"}, {"title", title}, {"keywords", bj::array{"moon"}},
                  {"date_created", "1969-07-16T13:32:00Z"}, {"rights", "Public domain"}};
  return bj::object{{"href", "https://images-assets.nasa.gov/video/" + id + "/collection.json"},
                    {"data", bj::array{data}}};
}

// A search page of the records; `next` is the number of the following page.
inline std::string nasa_search_body(const std::vector<bj::value>& records, std::optional<int> next = {}) {
  bj::array items(records.begin(), records.end());
  bj::object collection{{"items", std::move(items)}};
  if (next) {
    collection["links"] = bj::array{bj::object{
        {"rel", "next"},
        {"href", "https://images-api.nasa.gov/search?q=apollo&media_type=video&page=" + std::to_string(*next)}}};
  }
  return bj::serialize(bj::object{{"collection", std::move(collection)}});
}

inline std::string nasa_assets_body(const std::string& id) {
  const std::string own = "https://images-api.nasa.gov/asset/" + id;
  bj::array items{bj::object{{"href", "https://images-assets.nasa.gov/video/" + id + "/" + id + "~orig.mp4"}}};
  return bj::serialize(bj::object{{"collection", bj::object{{"href", own}, {"items", std::move(items)}}}});
}

// A Library of Congress search page of the items (id and title), without a next page.
inline std::string loc_search_body(const std::vector<std::pair<std::string, std::string>>& items) {
  bj::array results;
  for (const auto& [id, title] : items) {
    results.push_back(bj::object{{"id", "https://www.loc.gov/item/" + id + "/"}, {"title", title}});
  }
  return bj::serialize(bj::object{{"results", std::move(results)}});
}

// What a Library of Congress item document says of the item and its one media file.
struct LocItemFacts {
  std::string id;
  std::string title;
  std::string media_url;
  std::optional<std::uint64_t> size;   // the file's listed size
  std::uint64_t version = 1;           // the item's revision
  bool restricted = false;
};

inline std::string loc_item_body(const LocItemFacts& facts) {
  bj::object file{{"url", facts.media_url}, {"mimetype", "video/mp4"}};
  if (facts.size) file["size"] = std::to_string(*facts.size);
  bj::object item{{"id", "https://www.loc.gov/item/" + facts.id + "/"},
                  {"title", facts.title},
                  {"_version_", facts.version},
                  {"access_restricted", facts.restricted}};
  bj::array resources{bj::object{{"uuid", facts.id + "-film"}, {"files", bj::array{bj::array{std::move(file)}}}}};
  return bj::serialize(bj::object{{"item", std::move(item)}, {"resources", std::move(resources)}});
}

inline std::string ok(const std::string& body) { return discovery::testing::TestHttpServer::response(200, body); }

// Answers by key: "nasa-search:<page>", "loc-search:<page>", or the request's path (an asset
// list "/asset/<id>", a Library of Congress item "/item/<id>/"); anything else is 404.
class FakeProviders {
 public:
  void set(const std::string& key, std::string response) {
    std::lock_guard lock(mutex_);
    responses_[key] = std::move(response);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  void serve(const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& connection) {
    const auto key = key_of(request.target);
    std::string response = discovery::testing::TestHttpServer::response(404, "{}");
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(key);
      if (auto found = responses_.find(key); found != responses_.end()) response = found->second;
    }
    connection.send(response);
  }

 private:
  static std::string parameter(const std::string& target, const std::string& name) {
    const auto at = target.find(name + "=");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 1;
    return target.substr(start, target.find('&', start) - start);
  }
  static std::string key_of(const std::string& target) {
    if (target.rfind("/search?", 0) == 0) return "nasa-search:" + parameter(target, "page");
    if (target.rfind("/film-and-videos/", 0) == 0) return "loc-search:" + parameter(target, "sp");
    return target.substr(0, target.find('?'));
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> responses_;
  std::vector<std::string> seen_;
};

}  // namespace zorvex::archives::testing
