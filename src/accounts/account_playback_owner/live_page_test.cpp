// The decrypted media page of a live start: every entry is checked, the requested one yields its
// addresses; and the candidates must stay on the account's own server.
#include "accounts/account_playback_owner/live_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/account_catalog_test_support.h"

namespace zorvex::accounts {
namespace {

using testing::kAdmitted;

const std::string kWanted(32, 'a');
const std::string kOther(32, 'b');

std::string entry(const std::string& reference, const std::vector<std::string>& urls) {
  std::string text = R"({"reference":")" + reference + R"(","urls":[)";
  for (std::size_t i = 0; i < urls.size(); ++i) text += (i ? ",\"" : "\"") + urls[i] + "\"";
  return text + "]}";
}

std::string page(const std::vector<std::string>& entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]";
}

std::string outcome(const std::string& plaintext) {
  auto read = read_live_candidates(plaintext, kWanted, kAdmitted);
  if (!read) return read.error().code;
  std::string joined;
  for (const auto& url : *read) joined += (joined.empty() ? "" : " ") + std::string(url.reveal());
  return joined;
}

TEST(AccountLivePage, EveryEntryIsCheckedAndTheRequestedOneAnswers) {
  const std::string ts = "http://tv.example/live/u/p/7.ts";
  const std::string hls = "http://tv.example/live/u/p/7.m3u8";
  const std::vector<std::string> seventeen(17, "http://tv.example/live/u/p/8.ts");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {page({entry(kOther, {"http://tv.example/live/u/p/8.ts"}), entry(kWanted, {ts, hls})}), ts + " " + hls},
      // Another entry's faults refuse the start although the requested entry is fine.
      {page({entry(kWanted, {ts}), entry(kOther, seventeen)}), "account-media-invalid"},
      {page({entry(kWanted, {ts}), entry(kWanted, {hls})}), "account-media-invalid"},
      {page({entry(kWanted, {ts}), entry(kOther, {})}), "account-media-invalid"},
      {page({entry(kWanted, {ts}), entry("B" + kOther.substr(1), {ts})}), "account-media-invalid"},
      {page({entry(kWanted, {ts}), entry(kOther, {"http://u:p@tv.example/live/8.ts"})}), "account-media-https-required"},
      {page({entry(kWanted, {ts}), entry(kOther, {"http://tv.example/live/8.ts#start"})}),
       "account-media-https-required"},
      // A provider's token in the query is part of the address.
      {page({entry(kOther, {ts}), entry(kWanted, {"http://tv.example/live/7.ts?token=1"})}),
       "http://tv.example/live/7.ts?token=1"},
      {page({entry(kOther, {ts})}), "account-media-reference-revoked"},
      {"", "account-sign-in-required"},
      {"{\"reference\":1}", "account-sign-in-required"},
      {"[1]", "account-sign-in-required"},
      {"[{\"reference\":\"" + kWanted + "\",\"urls\":[\"" + ts + "\"]}", "account-sign-in-required"},  // cut short
      {std::string(1048577, ' '), "account-sign-in-required"},
  };
  for (const auto& [plaintext, expected] : cases) EXPECT_EQ(outcome(plaintext), expected) << plaintext.substr(0, 200);

  const auto closing = read_live_candidates(page({entry(kWanted, {ts})}), kWanted,
                                            [] { return Result<void>(fail("application-closing")); });
  EXPECT_EQ(closing.error().code, "application-closing");
}

TEST(AccountLivePage, CandidatesStayOnTheAccountServer) {
  const std::string origin = "http://tv.example";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://tv.example/live/u/p/7.ts", "ok"},
      {"http://tv.example:8080/live/u/p/7.ts", "account-origin-refused"},
      {"http://other.example/live/u/p/7.ts", "account-origin-refused"},
      {"https://tv.example/live/u/p/7.ts", "account-origin-refused"},
      {"ftp://tv.example/live/u/p/7.ts", "account-origin-refused"},
      {"http://u@tv.example/live/u/p/7.ts", "account-origin-refused"},
      {"not an address", "account-media-invalid"},
  };
  for (const auto& [url, expected] : cases) {
    std::vector<SensitiveString> urls;
    urls.emplace_back(std::string("http://tv.example/live/u/p/7.m3u8"));
    urls.emplace_back(url);
    const auto checked = check_candidate_origins(urls, origin, kAdmitted);
    EXPECT_EQ(checked ? "ok" : checked.error().code, expected) << url;
    if (checked) {
      EXPECT_EQ(checked->back(), url);
    }
  }
}

}  // namespace
}  // namespace zorvex::accounts
