// The accounts' loopback test provider as a program of its own, for end-to-end tests that run the
// player as a separate process: it serves one user (argv: user name, password, streams) and prints
// its port, the panel's address and the playlist account's address on its first line, then serves
// until its standard input closes. A fifth argument names a directory of live media files (see
// TestProviderSettings::media_directory): the panel then offers transport streams only and the
// playlist account lists HLS addresses; a sixth names the title of the fourth channel's
// programmes (TestProviderSettings::replay_title), a seventh the title of every other programme of
// the third channel (TestProviderSettings::sports_title). An argument "--stream-token=T", anywhere,
// signs the playlist's stream addresses with that token (TestProviderSettings::stream_token).
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/testing/test_provider.h"

int main(int argc, char** argv) {
  constexpr std::string_view kTokenOption = "--stream-token=";
  std::string token;
  std::vector<char*> positional;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(kTokenOption)) {
      token = argument.substr(kTokenOption.size());
    } else {
      positional.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(positional.size());
  argv = positional.data();
  if (argc < 4 || argc > 7) {
    std::cerr << "usage: account_provider_host USER PASSWORD STREAMS [MEDIA_DIRECTORY [REPLAY_TITLE [SPORTS_TITLE]]] "
                 "[--stream-token=TOKEN]\n";
    return 2;
  }
  zorvex::accounts::testing::TestProviderSettings settings;
  settings.stream_token = token;
  settings.username = argv[1];
  settings.password = argv[2];
  settings.streams = std::stoul(argv[3]);
  settings.categories = 6;
  if (argc >= 5) {
    // One container per account kind: the panel's channels as transport streams, the playlist's as HLS.
    settings.media_directory = argv[4];
    settings.output_formats = {"ts"};
    settings.playlist_container = "m3u8";
  }
  if (argc >= 6) settings.replay_title = argv[5];
  if (argc == 7) settings.sports_title = argv[6];
  zorvex::accounts::testing::TestProvider provider(settings);
  std::cout << provider.port() << ' ' << provider.server_url() << ' ' << provider.playlist_url() << std::endl;
  for (int c; (c = std::getchar()) != EOF;) {
  }
  return 0;
}
