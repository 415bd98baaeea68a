// Settings of this build: the addresses of the project's web site and of outside services.
// They are constants of the build, kept in one place so a deployment changes them here.
#pragma once

#include <array>
#include <string_view>

namespace zorvex::settings {

// The project's web host, whose page "/zorvex/watch" opens share links in a browser.
inline constexpr std::string_view kPublicWatchHost = "zorvex-player.example.org";

// The code-hosting service's REST API that the online source directory reads: "https://", the
// API host and "/". Every directory request must begin with it; the page's default API origin
// (web/src/sources/service_addresses.ts) names the same host.
inline constexpr std::string_view kDirectoryApiBase = "https://api.github.com/";

// The public knowledge base's query service (scheme and host; queries go to "/sparql").
inline constexpr std::string_view kKnowledgeBaseQueryBase = "https://query.knowledge.example";

// Three mirrors of the public radio station directory, asked in this order (scheme and host, no
// trailing slash).
inline constexpr std::array<std::string_view, 3> kRadioDirectoryMirrors = {
    "https://de1.radio-directory.example", "https://nl1.radio-directory.example",
    "https://at1.radio-directory.example"};

// The one listing page accepted in ISO-8859-1 when it is not UTF-8 (a conference directory of a
// school athletics association known to be served that way).
inline constexpr std::string_view kSingleBytePageAddress = "https://www.athletics.example/conferences";

// The public TV series service's API host, asked by the series identity lookup over https.
inline constexpr std::string_view kSeriesServiceHost = "api.tv-series.example";

// The public channel database's logo list (a JSON array of logo rows), downloaded at most once a
// day by the channel logos. The database is the page's default channel database too.
inline constexpr std::string_view kChannelLogoListAddress = "https://iptv-org.github.io/api/logos.json";

// The same database's public guides list (a JSON array of grabber listings), for the guide
// grabber's channel list; that command is not built yet.
inline constexpr std::string_view kGuidesListAddress = "https://iptv-org.github.io/api/guides.json";

}  // namespace zorvex::settings
