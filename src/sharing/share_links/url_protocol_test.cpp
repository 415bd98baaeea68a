/*
 * Checks the registration from its parts up to the whole: the rule for when to register, the
 * escaping of the program path, the rewriting of the handler list as text, and last the two files
 * on disk. The first three touch no files. The last works below a temporary directory named after
 * the process, so the user's own settings stay as they are.
 */
#include "sharing/share_links/url_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zorvex::sharing::share_links {
namespace {

namespace fs = std::filesystem;

TEST(UrlProtocol, OnlyTheInstalledProgramWithoutADataDirectoryRegisters) {
  EXPECT_TRUE(should_register_url_protocol("/opt/zorvex/zorvex", false));
  EXPECT_FALSE(should_register_url_protocol("/opt/zorvex/zorvex", true));
  EXPECT_FALSE(should_register_url_protocol("/opt/zorvex/Zorvex", false));
  EXPECT_FALSE(should_register_url_protocol("/opt/zorvex/zorvex-dev", false));
}

TEST(UrlProtocol, ExecValuesAreQuotedAndEscaped) {
  EXPECT_EQ(desktop_exec_value("/opt/zorvex/zorvex"), R"("/opt/zorvex/zorvex" %u)");
  // The C++ literal stands for $x`y"z\w. The $, backquote and quote each end with two backslashes
  // before them and the backslash becomes four, while the space needs nothing inside the quotes.
  EXPECT_EQ(desktop_exec_value("/home/a b/$x`y\"z\\w/zorvex"), R"("/home/a b/\\$x\\`y\\"z\\\\w/zorvex" %u)");
  EXPECT_EQ(desktop_exec_value("/bad\npath/zorvex"), std::nullopt);
}

TEST(UrlProtocol, TheDefaultHandlerIsSetAndEverythingElseKept) {
  // The rows cover an empty text, a defaults section followed by another section, an old handler
  // replaced in its place, and a file without the section, which gets a blank line and then a new
  // one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "[Default Applications]\nx-scheme-handler/zorv=zorvex-link.desktop\n"},
      {"[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\nimage/png=gimp.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zorv=zorvex-link.desktop\n"
       "[Added Associations]\nimage/png=gimp.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/zorv=other.desktop\ntext/html=firefox.desktop\n",
       "[Default Applications]\nx-scheme-handler/zorv=zorvex-link.desktop\ntext/html=firefox.desktop\n"},
      {"[Added Associations]\nimage/png=gimp.desktop\n",
       "[Added Associations]\nimage/png=gimp.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/zorv=zorvex-link.desktop\n"},
  };
  // The input is streamed so that a failure shows which row it came from.
  for (const auto& [before, after] : cases) EXPECT_EQ(with_default_zorv_handler(before), after) << before;
}

TEST(UrlProtocol, RegistrationWritesBothFiles) {
  const fs::path home = fs::temp_directory_path() / ("zorvex-protocol-" + std::to_string(::getpid()));
  // Only config is created; data/applications is left for the registration to make.
  fs::create_directories(home / "config");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // registration reads it.
  std::ofstream(home / "config" / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";
  // ASSERT stops the test here on failure, as the checks below would only read files that were not
  // written.
  ASSERT_TRUE(register_url_protocol("/opt/zorvex/zorvex", home / "data", home / "config").has_value());
  std::ifstream entry(home / "data" / "applications" / "zorvex-link.desktop");
  const std::string text{std::istreambuf_iterator<char>(entry), {}};
  EXPECT_NE(text.find("Exec=\"/opt/zorvex/zorvex\" %u\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/zorv;\n"), std::string::npos);
  std::ifstream mimeapps(home / "config" / "mimeapps.list");
  // Compares the whole file: the existing line is kept, and the entry is added at the end because
  // no other section follows.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mimeapps), {}),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zorv=zorvex-link.desktop\n");
  fs::remove_all(home);
}

}  // namespace
}  // namespace zorvex::sharing::share_links
