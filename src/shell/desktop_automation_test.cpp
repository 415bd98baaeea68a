/*
 * Checks page_storage_script as plain text, with no web view: refused input gives an empty string,
 * accepted input a script carrying its JSON.
 */
#include "shell/desktop_automation.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvex::shell {
namespace {

TEST(PageStorageScript, OnlyAnObjectOfStringsBecomesAScript) {
  for (const char* refused : {"", "not json", "[\"a\"]", "\"text\"", "{\"a\":1}", "{\"a\":\"b\",\"c\":null}",
                              "{\"a\":\"b\"} trailing", "{\"a\":\"b\""}) {
    EXPECT_EQ(page_storage_script(refused), "") << refused;
  }
  // No entry fails the string check, so a script around {} still comes back.
  EXPECT_NE(page_storage_script("{}"), "");
}

TEST(PageStorageScript, CarriesTheEntriesAsEscapedJson) {
  // Parsing turns a\"b\\c into a"b\c, so serialising has to escape it again.
  const std::string script = page_storage_script(R"({"zorvex.origin":"https://127.0.0.1:9","quote":"a\"b\\c"})");
  EXPECT_NE(script.find(R"("zorvex.origin":"https://127.0.0.1:9")"), std::string::npos) << script;
  // The value stays inside its string literal.
  EXPECT_NE(script.find(R"("quote":"a\"b\\c")"), std::string::npos) << script;
}

}  // namespace
}  // namespace zorvex::shell
