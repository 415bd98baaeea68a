// The account form and the account credentials: what their readers accept and refuse, message
// for message, and the exact text the credentials are written as.
#include "accounts/account_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/command_arguments.h"
#include "discovery/url.h"

namespace zorvex::accounts {
namespace {

// The reader's message, or "<read>" when it read.
template <class Read>
std::string message_of(const Read& read) {
  // Success and failure both come back as plain text, so a table of cases can compare either one
  // with a single EXPECT_EQ.
  return read ? "<read>" : read.error().message;
}

// boost::json::parse throws on malformed text, so the argument must be well-formed JSON; the cases
// test how the reader treats its shape.
std::string form_message(std::string_view json) {
  return message_of(record::read_value<Put>(boost::json::parse(json)));
}

TEST(AccountRecords, AccountFormReadsItsRevisionTextStrictly) {
  // accountId is an explicit null, while expectedRevision and playlistUrl are missing altogether;
  // both ways must leave the optional empty.
  const auto form = record::read_value<Put>(boost::json::parse(
      R"({"schemaVersion":1,"accountId":null,"name":"Home","kind":"xtream","serverUrl":"https://p.test",)"
      R"("username":"u","password":"p","allowHttp":false})"));
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_FALSE(form->account_id || form->expected_revision || form->playlist_url);
  EXPECT_EQ(form->kind, AccountKind::Xtream);
  ASSERT_TRUE(form->password.has_value());
  EXPECT_EQ(form->password->reveal(), "p");

  // Splices the revision into the JSON as raw text, so a case brings its own quotes: "5" arrives
  // as a string and a bare 5 as a number. A case that reads must hold a revision, because the
  // optional is dereferenced without a test.
  const auto with_revision = [](std::string_view revision) {
    // Kept as a named object because CommandArguments is given its address.
    const boost::json::object args = boost::json::parse(
        R"({"request":{"schemaVersion":1,"accountId":"a","name":"n","kind":"playlist","playlistUrl":"https://p.test",)"
        R"("allowHttp":true,"expectedRevision":)" + std::string(revision) + "}}").as_object();
    const auto read = record::CommandArguments("save_iptv_account", &args).required<Put>("request");
    // Failures are compared by code here, since the command reader's code carries the whole
    // sentence with the argument and command names.
    return read ? std::to_string(read->expected_revision->value) : read.error().code;
  };
  const std::string refused = "invalid args `request` for command `save_iptv_account`: account-revision-invalid";
  struct Case {
    std::string_view revision;
    std::string outcome;
  };
  // The largest accepted value and the refused one above it both have 19 digits, so that pair
  // tests the value and not the length. The bare 5 fails on its JSON type before the revision rule
  // is reached, hence its different message.
  const Case cases[] = {
      {R"("0")", "0"},
      {R"("9223372036854775807")", "9223372036854775807"},
      {R"("007")", refused},
      {R"("-1")", refused},
      {R"("12a")", refused},
      {R"("")", refused},
      {R"(" 5")", refused},
      {R"("9223372036854775808")", refused},
      {"5", "invalid args `request` for command `save_iptv_account`: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_revision(c.revision), c.outcome) << c.revision;

  EXPECT_EQ(form_message(R"({"kind":"m3u"})"), "unknown variant `m3u`, expected `xtream` or `playlist`");
  EXPECT_EQ(form_message(R"("form")"), "invalid type: string \"form\", expected struct Put");
  // An array is read by position: these five elements reach as far as `kind` in the field order
  // listed below, so the message sets 5 found against 10 wanted.
  EXPECT_EQ(form_message(R"([1,null,null,"n","playlist"])"), "invalid length 5, expected struct Put with 10 elements");
  EXPECT_EQ(form_message(R"({"secret":1})"),
            "unknown field `secret`, expected one of `schemaVersion`, `accountId`, `expectedRevision`, `name`, `kind`, "
            "`serverUrl`, `username`, `password`, `playlistUrl`, `allowHttp`");
}

TEST(AccountRecords, SecretIsTaggedByKind) {
  // `kind` stands last here, so the reader cannot rely on meeting the tag before the variant's
  // fields.
  const auto xtream =
      record::read_text<Secret>(R"({"server_url":"https://p.test","username":"u","password":"pw","kind":"xtream"})");
  ASSERT_TRUE(xtream.has_value()) << xtream.error().text();
  EXPECT_EQ(std::get<Xtream>(*xtream).password.reveal(), "pw");
  const Secret playlist = Playlist{SensitiveString("https://p.test/list.m3u")};
  const std::string written = record::write_text(playlist);
  EXPECT_EQ(written, R"({"kind":"playlist","url":"https://p.test/list.m3u"})");
  // A failed read compares unequal to the secret, so this line checks both that the text reads and
  // what it holds.
  EXPECT_EQ(record::read_text<Secret>(written), playlist);

  struct Case {
    std::string_view json;
    std::string message;
  };
  // The allowed fields depend on the variant: `user` under playlist is told of `url` alone. In the
  // array form the first element is the tag and is not counted, so ["xtream","s"] holds 1 of 3
  // elements. A repeated field is refused rather than letting the last one win.
  const Case cases[] = {
      {R"({"kind":"m3u","url":"x"})", "unknown variant `m3u`, expected `xtream` or `playlist`"},
      {R"({"kind":7,"url":"x"})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"url":"x"})", "missing field `kind`"},
      {R"({"kind":"playlist","url":"x","user":"u"})", "unknown field `user`, expected `url`"},
      {R"({"kind":"playlist","url":"x","url":"y"})", "duplicate field `url`"},
      {R"({"kind":"xtream","server_url":"s","username":"u","password":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"xtream","server_url":"s","username":"u"})", "missing field `password`"},
      {R"(["xtream","s"])", "invalid length 1, expected struct variant Secret::Xtream with 3 elements"},
      {R"("xtream")", "invalid type: string \"xtream\", expected internally tagged enum Secret"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(record::read_text<Secret>(c.json)), c.message) << c.json;
}

TEST(AccountRecords, SecureTransportAndOrigins) {
  struct Case {
    std::string address;
    bool allow_http;
    std::string outcome;
  };
  const Case cases[] = {
      {"https://TV.Example.test:443/path?q=1", false, "https://tv.example.test"},
      {"https://tv.example.test:8443/", false, "https://tv.example.test:8443"},
      {"http://tv.example.test/list", true, "http://tv.example.test"},
      {"http://tv.example.test:80/list", true, "http://tv.example.test"},
      {"http://tv.example.test/list", false, "account-secure-transport-required"},
      {"https://tv.example.test/list#", false, "account-address-invalid"},
      {"https://tv.example.test/list#top", false, "account-address-invalid"},
      {"https://user@tv.example.test/", false, "account-address-invalid"},
      {"https://:pw@tv.example.test/", false, "account-address-invalid"},
      {"ftp://tv.example.test/", true, "account-address-invalid"},
      {"tv.example.test/list", false, "account-address-invalid"},
      {"", false, "account-address-invalid"},
      {"https://tv.example.test/\x01", false, "account-address-invalid"},
      {"https://tv.example.test/\u0085", false, "account-address-invalid"},
      {"https://tv.example.test/a\tb", false, "account-address-invalid"},
      {"https://tv.example.test/" + std::string(12264, 'a'), false, "https://tv.example.test"},
      {"https://tv.example.test/" + std::string(12265, 'a'), false, "account-address-invalid"},
  };
  for (const Case& c : cases) {
    const auto origin = check_secure_transport(c.address, c.allow_http);
    EXPECT_EQ(origin ? *origin : origin.error().code, c.outcome) << c.address;
  }

  // An address that does not parse also gives false, so the EXPECT_FALSE lines below prove
  // something only with addresses that parse.
  const auto matches = [](std::string_view address, std::string_view origin, bool allow_http) {
    const auto url = discovery::parse_url(address);
    return url && matches_account_origin(*url, origin, allow_http);
  };
  EXPECT_TRUE(matches("https://tv.example.test/live/1.ts", "https://tv.example.test", false));
  EXPECT_TRUE(matches("https://tv.example.test:443/x", "https://tv.example.test", false));
  EXPECT_FALSE(matches("https://tv.example.test:8443/x", "https://tv.example.test", false));
  // Address and origin agree here; allow_http alone decides, as the next line shows with the flag
  // set.
  EXPECT_FALSE(matches("http://tv.example.test/x", "http://tv.example.test", false));
  EXPECT_TRUE(matches("http://tv.example.test/x", "http://tv.example.test", true));
  // Scheme, host and port match the origin, so it is the user information that causes the refusal.
  EXPECT_FALSE(matches("https://u:p@tv.example.test/x", "https://tv.example.test", false));
  EXPECT_FALSE(matches("https://other.test/x", "https://tv.example.test", false));
}

TEST(AccountRecords, IdentifiersAndTheAccountForms) {
  // Lengths 31 and 33 sit on either side of the one valid length; the last two cases have the
  // right length but a character outside 0-9 and a-f.
  for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
           {std::string(32, 'a'), true}, {"0123456789abcdef0123456789abcdef", true}, {std::string(31, 'a'), false},
           {std::string(33, 'a'), false}, {"0123456789ABCDEF0123456789abcdef", false}, {std::string(32, 'g'), false}}) {
    EXPECT_EQ(is_lower_hex_32(text), valid) << text;
  }
  const auto first = new_account_identifier();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_lower_hex_32(*first));
  EXPECT_NE(*first, new_account_identifier().value());

  EXPECT_EQ(account_kind_from_name("playlist"), AccountKind::Playlist);
  EXPECT_EQ(account_kind_from_name("Playlist"), std::nullopt);
  const auto removal = [](std::string_view json) {
    const auto read = record::read_value<Remove>(boost::json::parse(json));
    return read ? std::to_string(read->expected_revision.value) : read.error().message;
  };
  EXPECT_EQ(removal(R"({"schemaVersion":1,"accountId":"a","expectedRevision":"3"})"), "3");
  // The revision is required in a removal, so null is a type error, whereas the account form above
  // reads without one.
  EXPECT_EQ(removal(R"({"schemaVersion":1,"accountId":"a","expectedRevision":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(removal(R"({"schemaVersion":1,"accountId":"a","expectedRevision":"03"})"), "account-revision-invalid");
  // Reading an InspectRequest does not apply the revision rule: "x1" passes here, though the same
  // field is refused in a removal unless it is a proper decimal.
  EXPECT_EQ(message_of(record::read_value<InspectRequest>(
                boost::json::parse(R"({"schemaVersion":1,"accountId":"a","expectedRevision":"x1"})"))),
            "<read>");

  AccountSaveResult saved;
  // The values are matched to fields by position, so reordering the metadata's fields changes
  // their meaning here. The final "ref" must not appear in the written text below, and revision 12
  // must come out as a string.
  saved.metadata = {1, std::string(32, 'a'), "Home", AccountKind::Xtream, "https://x.test", true, {12}, false, "ref"};
  EXPECT_EQ(record::write_text(saved),
            R"({"schemaVersion":1,"committed":true,"metadata":{"schemaVersion":1,"id":")" + std::string(32, 'a') +
                R"(","name":"Home","kind":"xtream","serverOrigin":"https://x.test","allowHttp":true,"revision":"12",)"
                R"("requiresSignIn":false},"cleanupPending":false})");
  EXPECT_EQ(record::write_text(AccountRemoveResult{1, true, true}),
            R"({"schemaVersion":1,"committed":true,"cleanupPending":true})");
}

// The sealed plaintext is the Secret's compact form, the address exactly as sent; its size rule
// counts the escaped bytes.
TEST(AccountRecords, RequestSecretSerialization) {
  Put put;
  put.kind = AccountKind::Xtream;
  put.server_url = SensitiveString(" https://x.test/p ");
  put.username = SensitiveString("u\u00e9");
  put.password = SensitiveString("p\"\\w");
  const auto xtream = serialize_request_secret(put);
  ASSERT_TRUE(xtream.has_value());
  EXPECT_EQ(xtream->reveal(),
            R"({"kind":"xtream","server_url":" https://x.test/p ","username":")"
            "u\u00e9"
            R"(","password":"p\"\\w"})");
  EXPECT_EQ(record::read_text<Secret>(xtream->reveal()).value(),
            (Secret{Xtream{*put.server_url, *put.username, *put.password}}));

  Put playlist;
  playlist.kind = AccountKind::Playlist;
  // The fixed text around an empty address, 28 bytes; an address of the limit less this amount
  // fills the secret exactly, which is still accepted.
  const std::size_t overhead = std::string_view(R"({"kind":"playlist","url":""})").size();
  playlist.playlist_url = SensitiveString(std::string(kAccountSecretBytes - overhead, 'a'));
  EXPECT_EQ(serialize_request_secret(playlist).value().size(), kAccountSecretBytes);
  // The address has as many characters as before, but its closing quote is escaped to two bytes,
  // so the text ends one byte over the limit.
  playlist.playlist_url = SensitiveString(std::string(kAccountSecretBytes - overhead - 1, 'a') + "\"");
  EXPECT_EQ(serialize_request_secret(playlist).error().code, "account-secret-too-large");
  // A playlist without its address is refused as invalid, a different code from the one for size.
  playlist.playlist_url.reset();
  EXPECT_EQ(serialize_request_secret(playlist).error().code, "account-secret-invalid");
}

}  // namespace
}  // namespace zorvex::accounts
