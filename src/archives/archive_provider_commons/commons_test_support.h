// Test-only: one Wikimedia Commons file page as the item request answers it (a WebM original
// with two derivatives and the descriptive metadata the reader takes).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <string>
#include <string_view>

namespace zorvex::archives::testing {

// One file page as the item request answers it.
inline boost::json::object commons_file_page(std::string_view id = "12345") {
  return boost::json::parse(R"({
    "pageid": )" + std::string(id) + R"(, "ns": 6, "title": "File:Moon &amp; Earth.webm", "imagerepository": "local",
    "videoinfo": [{
      "timestamp": "2020-01-01T00:00:00Z", "sha1": "ABCDEF0123456789ABCDEF0123456789ABCDEF01",
      "url": "https://upload.wikimedia.org/wikipedia/commons/a/ab/Moon.webm", "mime": "video/webm",
      "size": 1000, "duration": 12.5, "width": 640, "height": 360, "mediatype": "VIDEO",
      "metadata": [{"name": "video", "value": [{"name": "dataformat", "value": "V_VP9"}]}],
      "extmetadata": {
        "LicenseShortName": {"value": "CC &lt;BY&gt; 4.0"}, "Artist": {"value": "<a href=\"x\">Jane</a>"},
        "Credit": {"value": "Own work"}, "Categories": {"value": "Moon||Space | Earth"},
        "LicenseUrl": {"value": "https://creativecommons.org/licenses/by/4.0"},
        "ImageDescription": {"value": "<p>The Moon</p>"}
      },
      "derivatives": [
        {"src": "https://upload.wikimedia.org/wikipedia/commons/transcoded/a/ab/Moon.webm/Moon.webm.720p.vp9.webm",
         "transcodekey": "720p.vp9.webm", "type": "video/webm; codecs=\"vp9, opus\"", "width": 1280, "height": 720},
        {"src": "https://upload.wikimedia.org/wikipedia/commons/transcoded/a/ab/Moon.webm/Moon.webm.ogv",
         "type": "video/ogg"}
      ]
    }]
  })").as_object();
}

}  // namespace zorvex::archives::testing
