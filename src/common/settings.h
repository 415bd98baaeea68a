// Settings of this build: the addresses of the project's web site and of outside services.
// They are constants of the build, kept in one place so a deployment changes them here.
#pragma once

#include <array>
#include <string_view>
#include <utility>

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
// grabber's channel list (guide_grabber_channels).
inline constexpr std::string_view kGuidesListAddress = "https://iptv-org.github.io/api/guides.json";

// The guide's built-in sources. The default guide source: a "url" guide source at exactly this
// address is the one whose interest needs the reviewed crosswalk identities.
inline constexpr std::string_view kDefaultGuideSourceAddress = "https://guide-mirror.example/default/guide.xml.gz";
// The two address prefixes under which the public guide mirror publishes its feeds: its own host
// and a raw-file address on a code-hosting service; a feed is a prefix, its name and ".xml.gz".
inline constexpr std::string_view kGuideMirrorBase = "https://guide-mirror.example/feeds/";
inline constexpr std::string_view kGuideMirrorRawBase = "https://raw.code-host.example/guide-mirror/main/feeds/";
// The one feed of the mirror that reviewed alias documents speak of.
inline constexpr std::string_view kAliasGuideAddress = "https://guide-mirror.example/feeds/PlutoTV/us.xml.gz";
// The two official broadcaster schedule pages. A guide source at exactly one of these addresses
// is that broadcaster's schedule, converted to XMLTV by the program, never fetched as a page.
inline constexpr std::string_view kCometSchedulePageAddress = "https://www.comet-tv.example/schedule";
inline constexpr std::string_view kPbsKidsLivePageAddress = "https://pbskids.example/live";
// The PBS Kids schedule service (GraphQL), asked with a POST to its root.
inline constexpr std::string_view kPbsKidsScheduleService = "https://schedule.pbskids.example/";
// The Comet schedule endpoint that answers the schedule days as JSON (its path is fixed).
inline constexpr std::string_view kCometScheduleEndpoint =
    "https://www.comet-tv.example/wp-json/comet/v1/fetch-all-schedule-days";
// The public channel list the reviewed crosswalk and aliases were reviewed against, and the
// SHA-256 digest of the copy they were reviewed from.
inline constexpr std::string_view kCrosswalkProvenanceAddress =
    "https://raw.code-host.example/channel-database/main/data/channels.csv";
inline constexpr std::string_view kCrosswalkProvenanceSha256 =
    "ed74070c02757381382f2b9eefc103cd47e375d6ee09ee2a0437f8a75c1fbcbf";

// The reviewed crosswalk file (raw file content of the public guide repository), the SHA-256
// digest of the one revision that was reviewed, and the `site` value that file gives every
// channel. They belong together: a new revision needs a new digest. Placeholders in this build.
inline constexpr std::string_view kReviewedCrosswalkAddress =
    "https://raw.code-host.example/guide-epg/master/sites/pluto.tv/pluto.tv_us.channels.xml";
inline constexpr std::string_view kReviewedCrosswalkSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kReviewedCrosswalkSite = "pluto.tv";

// The self-update's release feed on the code-hosting service. The repository ("owner/name") is
// left unnamed in this build, since the project publishes no releases yet: until a deployment
// names it here, update_check answers "update-unavailable" without asking the network. The
// feed is the API base + "/repos/" + the repository + "/releases/latest"; the repository's web
// address is the web base + "/" + the repository.
inline constexpr std::string_view kUpdateRepository = "";
inline constexpr std::string_view kUpdateApiBase = "https://api.github.com";
inline constexpr std::string_view kUpdateWebBase = "https://github.com";
// The hosts a release download may be redirected to: the service's web host, its release-asset
// download host and its object-storage host.
inline constexpr std::array<std::string_view, 3> kUpdateRedirectHosts = {
    "github.com", "release-assets.githubusercontent.com", "objects.githubusercontent.com"};

// The web origin of the cast receiver's default media player: the Origin of the direct-access
// probe of a cast's media, and the one origin (besides "*") whose Access-Control-Allow-Origin lets
// a receiver fetch the media itself. A placeholder in this build, so every Chromecast cast whose
// media does not answer "*" goes through the receiver relay.
inline constexpr std::string_view kCastReceiverOrigin = "https://statics.example";
// The store page of the download helper a television needs to install the program (its
// package identifier is a placeholder in this build; no bridge ever receives it here).
inline constexpr std::string_view kTvDownloaderStoreLink =
    "https://play.store.example/store/apps/details?id=example.downloader";
// The support pages that open_donation opens in the user's browser, by target. This build
// names no account on any of the services, so each is the service's own page; a deployment sets
// the project's pages here.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDonationPages = {{
    {"author", "https://github.com"},
    {"github", "https://github.com/sponsors"},
    {"opencollective", "https://opencollective.com"},
    {"coffee", "https://www.buymeacoffee.com"},
}};

}  // namespace zorvex::settings
