// The discovery layer: the core's outbound network for everything the front end asks it to look
// at (playlists, pages, media, health checks), under one address policy and one failure
// vocabulary. It owns the URL reading every address goes through (url.h, url_host.h), the
// address policy (address_policy.h), the fetch failures (fetch_failure.h), name resolution and
// its process-wide cache (name_resolution.h), the libcurl client with pinned addresses and
// hand-judged redirects (http_client.h), the generic GET and the playlist readers
// (discovery_fetch.h), the HLS playlist reader (hls_playlist_reader.h), the media container
// extension filter (media_extension.h), and the work of the network commands: the media fetch
// and its frame (media_fetch.h), source reachability and health checks
// (source_checks.h), the media probe (probe_resource.h, media_probe.h), discovery page
// inspection (discovery_page.h), the source directory (source_directory.h), local stations
// (local_streams.h) and the discovery-unavailable list (discovery_unavailable.h).
//
// Read address_policy.h first, then discovery_fetch.h. Parsers here are pure functions; the
// network functions block the calling thread and stop when their stop token fires, so command
// handlers run them on the runtime's network pool. Failures are `Result` errors: the code, with
// the evidence document when the caller asked for one. The records of the types declared here
// sit at the end of their headers. The command handlers live in src/commands/sources.
#pragma once

#include "discovery/address_policy.h"
#include "discovery/discovery_fetch.h"
#include "discovery/discovery_page.h"
#include "discovery/discovery_unavailable.h"
#include "discovery/fetch_failure.h"
#include "discovery/hls_playlist_reader.h"
#include "discovery/local_streams.h"
#include "discovery/media_extension.h"
#include "discovery/media_fetch.h"
#include "discovery/media_probe.h"
#include "discovery/source_checks.h"
#include "discovery/source_directory.h"
