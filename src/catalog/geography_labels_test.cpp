// Countries and subdivisions by code and by name: the embedded documents' tables, the folded
// name lookups and their refusals of faulty documents.
#include "catalog/geography_labels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/embedded_documents.h"
#include "catalog/text_folding.h"

namespace zorvex::catalog {
namespace {

TEST(GeographyLabels, TheShippedDocumentsHaveTheirShape) {
  const auto countries = country_label_document_text();
  EXPECT_EQ(countries.size(), 12943u);
  EXPECT_TRUE(countries.starts_with("[\n  {\n    \"code\": \"AF\",\n"));
  EXPECT_TRUE(countries.ends_with("]\n"));
  const auto& tables = geography_label_tables();
  EXPECT_EQ(tables.country_labels.size(), 250u);
  EXPECT_EQ(country_lookup_tables().code_to_name.size(), 250u);
  EXPECT_GT(tables.subdivision_labels.size(), 4000u);
  for (const auto& [code, name] : tables.subdivision_labels) {
    ASSERT_TRUE(tables.country_labels.contains(code.substr(0, 2))) << code;
    ASSERT_EQ(code[2], '-') << code;
    ASSERT_FALSE(name.empty()) << code;
  }
  const std::pair<std::string_view, std::string_view> labels[] = {
      {"US-AK", "Alaska"}, {"UK-ABD", "Aberdeenshire"}, {"CA-BC", "British Columbia"}, {"AD-02", "Canillo"}};
  for (const auto& [code, name] : labels) EXPECT_EQ(tables.subdivision_labels.at(std::string(code)), name);
  EXPECT_FALSE(tables.subdivision_labels.contains("GB-ABD"));
  EXPECT_FALSE(tables.subdivision_labels.contains("US-ZZ"));
}

TEST(GeographyLabels, NameTable) {
  const auto& names = country_lookup_tables().name_to_code;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"greatbritain", "UK"}, {"gbr", "UK"}, {"england", "UK"}, {"britain", "UK"}, {"uk", "UK"}, {"gb", "UK"},
      {"unitedkingdom", "UK"}, {"unitedstatesofamerica", "US"}, {"unitedstates", "US"}, {"usa", "US"},
      {"saintbarthelemy", "BL"}, {"cocoskeelingislands", "CC"}, {"iran", "IR"}, {"newzealand", "NZ"},
      {"turkiye", "TR"}, {"ivorycoast", "CI"}, {"cotedivoire", "CI"}, {"laos", "LA"}, {"kosovo", "XK"},
  };
  for (const auto& [name, code] : cases) {
    const auto found = names.find(std::string(name));
    ASSERT_NE(found, names.end()) << name;
    EXPECT_EQ(found->second, code) << name;
  }
  EXPECT_FALSE(country_lookup_tables().code_to_name.contains("GB"));
  EXPECT_EQ(lookup_static_name_table("UK"), "United Kingdom");
  EXPECT_EQ(lookup_static_name_table("BL"), "Saint Barth\xC3\xA9lemy");
  EXPECT_EQ(lookup_static_name_table("GB"), std::nullopt);
  EXPECT_EQ(lookup_static_name_table("uk"), std::nullopt);
}

TEST(GeographyLabels, FoldNameKey) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"US", "US"},
      {"GB", "UK"},
      {"UK | Sports", "UK"},
      {"DE: Sport", "DE"},
      {"FR \xC2\xBB Cinema", "FR"},
      {"IT \xE2\x9E\xBE Rai", "IT"},
      {"AR", std::nullopt},        // Arabic, not Argentina
      {"AR | Sports", std::nullopt},
      {"Argentina", "AR"},
      {"LA", std::nullopt},
      {"EX | Movies", std::nullopt},
      {"ZZ", std::nullopt},
      {"us", std::nullopt},        // lower case is no code, and "us" is no name
      {"Deutschland", "DE"},
      {"United Kingdom / News", "UK"},
      {"  Espa\xC3\xB1" "a  ", "ES"},
      {"C\xC3\xB4te d'Ivoire", "CI"},
      {"Saint Barth\xC3\xA9lemy", "BL"},
      {"Sports", std::nullopt},
      {"", std::nullopt},
      {" \t\xE3\x80\x80", std::nullopt},  // white space only, U+3000 included
      {"UK: Sports", "UK"},
      {"GB Sports", "UK"},
      {"AR: Sports", std::nullopt},    // answered at once, later words unread
      {"EX YU Kids", std::nullopt},
      {"LA | Movies", std::nullopt},
      {"EX-YU Kids", std::nullopt},    // a five-byte first word goes to the name lookups
      {"TV: Movies", "TV"},            // Tuvalu, taken at face value
      {"SD Series", "SD"},
      {"HD: Movies", std::nullopt},    // no such code, no such name
      {"XX: News", std::nullopt},
      {"Deutschland HD", "DE"},        // through the first word only
      {"France \xE2\x96\xBA Movies", "FR"},  // through the prefix
      {"/France", "FR"},               // empty prefix, found through the full text
  };
  for (const auto& [text, code] : cases) {
    const auto found = country_code_of_name(text);
    EXPECT_EQ(found, code ? std::optional<std::string>(*code) : std::nullopt) << text;
  }
}

TEST(GeographyLabels, CountryLookupToleratesFaultyDocuments) {
  EXPECT_TRUE(build_country_lookup_tables("not json").code_to_name.empty());
  EXPECT_TRUE(build_country_lookup_tables("not json").name_to_code.empty());
  EXPECT_TRUE(build_country_lookup_tables(R"({"code":"US"})").name_to_code.empty());
  const auto tables = build_country_lookup_tables(
      R"([{"code":"US","name":"United States"},{"code":"XX"},7,{"code":"FR","name":1},)"
      R"({"code":"US","name":"America First"}])");
  EXPECT_EQ(tables.code_to_name.size(), 1u);
  EXPECT_EQ(tables.code_to_name.at("US"), "America First");  // a later entry replaces
  EXPECT_EQ(tables.name_to_code.at("unitedstates"), "US");
  EXPECT_EQ(tables.name_to_code.at("usa"), "US");
  EXPECT_FALSE(tables.name_to_code.contains("french"));  // alias of a code the table lacks
  EXPECT_FALSE(tables.name_to_code.contains("england"));
}

TEST(GeographyLabels, LabelTablesRefuseFaultyDocuments) {
  const std::string countries = R"([{"code":"US","name":"United States"}])";
  const std::string subdivisions = R"({"schemaVersion":1,"labels":{"US-AK":"Alaska"}})";
  const auto built = build_geography_label_tables(countries, subdivisions);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->subdivision_labels.at("US-AK"), "Alaska");
  const std::tuple<std::string, std::string, std::string_view> cases[] = {
      {"[", subdivisions, "checked-in country labels"},
      {R"({"code":"US","name":"United States"})", subdivisions, "checked-in country labels"},
      {R"([{"code":"US"}])", subdivisions, "checked-in country labels"},
      {R"([{"code":"US","name":2}])", subdivisions, "checked-in country labels"},
      {countries, "{", "checked-in subdivision labels"},
      {countries, R"({"labels":[]})", "checked-in subdivision labels"},
      {countries, R"({"schemaVersion":1})", "checked-in subdivision labels"},
      {countries, R"({"labels":{"US-AK":null}})", "checked-in subdivision labels"},
  };
  for (const auto& [country_text, subdivision_text, context] : cases) {
    const auto result = build_geography_label_tables(country_text, subdivision_text);
    ASSERT_FALSE(result.has_value()) << country_text << subdivision_text;
    EXPECT_EQ(result.error().code, "geography-labels-invalid");
    EXPECT_EQ(result.error().context, context);
  }
}

// The first two fields of each line of a CSV file after its header, split at commas only: a quoted
// field with a comma comes out cut, which the checks below do not mind.
std::vector<std::pair<std::string, std::string>> first_two_fields(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find(',');
    const auto second = line.find(',', first + 1);
    if (first == std::string::npos) continue;
    rows.emplace_back(line.substr(0, first), line.substr(first + 1, second - first - 1));
  }
  return rows;
}

// Real names: every country of the public channel database is found by its name and by its code
// in front of a group title, and channel names fold to plain lower-case letters.
TEST(GeographyLabels, CountryNamesAndChannelNamesFromTheChannelDatabase) {
  const std::filesystem::path data = std::filesystem::path(ZORVEX_SHARED_DATA_DIR) / "database";
  if (!std::filesystem::is_directory(data)) GTEST_SKIP() << "shared test data not found";
  const auto countries = first_two_fields(data / "countries.csv");
  ASSERT_EQ(countries.size(), 250u);
  std::vector<std::string> misses;
  for (const auto& [name, csv_code] : countries) {
    const std::string code = csv_code == "GB" ? "UK" : csv_code;
    if (country_code_of_name(name) != code) misses.push_back(name + " -> " + country_code_of_name(name).value_or("none"));
    // A two-letter prefix is a code unless it is one of the three that group titles use otherwise.
    const auto prefixed = country_code_of_name(csv_code + ": Sports");
    if (csv_code == "AR" || csv_code == "LA" || csv_code == "EX") {
      EXPECT_EQ(prefixed, std::nullopt) << csv_code;
    } else {
      EXPECT_EQ(prefixed, code) << csv_code;
    }
  }
  EXPECT_TRUE(misses.empty()) << misses.size() << " names not found, first: " << misses.front();

  std::size_t folded = 0;
  for (const auto& [id, name] : first_two_fields(data / "channels.csv")) {
    const std::string key = fold_diacritics(name);
    ASSERT_LE(key.size(), name.size()) << name;
    for (char c : key) ASSERT_TRUE(c >= 'a' && c <= 'z') << name;
    if (!key.empty()) ++folded;
  }
  EXPECT_GT(folded, 40000u);  // nearly every name has Latin letters
}

}  // namespace
}  // namespace zorvex::catalog
