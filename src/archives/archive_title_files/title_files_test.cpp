// A title's files and the resolution of file references, against a real library whose rows are
// written through the library's write operation: the page and its refusals, the row rules of a
// resolved file, the sameness check, the resolutions at a revision and the dead-file removal.
#include "archives/archive_title_files/title_files.h"

#include <gtest/gtest.h>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "archives/archive_library_store/archive_namespace.h"

namespace zorvex::archives {
namespace {

using database::Connection;
using testing::code_of;

// Rows and queries both take their title reference from here, so a query for an item finds the
// title that write() stored for the same item id.
std::string title_ref_of(const std::string& item_id) {
  return archive_download_store::archive_title_reference(item_id);
}

// One stored file. The defaults form a row that resolves, so a test case sets just the field it is
// about. Rows with the same item id share a title, and rows that also share a file name get the
// same computed reference, which is why cases that must coexist use different item ids.
struct FileRow {
  std::string item_id = "film_1";
  std::string file_name = "film.mp4";
  std::string size = "1000";
  // Raw JSON text, bound to the column as it stands, so a case can store an object or a list of
  // numbers where host names belong.
  std::string servers = R"(["ia800100.us.archive.org","ia600200.us.archive.org"])";
  std::optional<std::string> sha1 = std::string(40, 'a');
  std::optional<std::string> file_title;
  int eligible = 1;
  std::optional<std::string> stored_ref;  // another reference than the computed one
  // A set stored_ref wins over the computed reference, and both the insert and the later lookups
  // call this, so a test looks a row up under the key it was really stored with.
  std::string ref() const { return stored_ref.value_or(archive_file_ref(item_id, file_name)); }
};

// Each test works on a library of its own. The helpers below wrap every access in
// archive_library_read or archive_library_write on its handle, so the functions under test get a
// connection opened for one operation, as they do in production use.
class TitleFiles : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_ready_library(ready_); }

  // One write: `sql` and the rows, the revision raised by one.
  Result<std::int64_t> write(const std::vector<FileRow>& rows, const std::string& sql = {}) {
    return archive_library_write<std::int64_t>(
        ready_.handle, {}, {}, [&](Connection& c, const LibraryCheck& check) -> Result<std::int64_t> {
          // An immediate transaction takes SQLite's write lock at the start instead of at the
          // first insert. Rows, extra SQL, raised revision and namespace advance then commit
          // together.
          auto transaction = database::Transaction::begin(c, "BEGIN IMMEDIATE");
          if (!transaction) return library_failure(transaction.error());
          for (const FileRow& row : rows) {
            const std::string title_ref = title_ref_of(row.item_id);
            // OR IGNORE lets several files of one item share a title: the first row inserts it and
            // later ones leave it as it is. The concatenated title text is a temporary that lives
            // until the end of this full expression, so the view into it holds for the call.
            auto title = database::execute_with_params(
                c, "INSERT OR IGNORE INTO archive_title_v1 VALUES(?1,?2,?3,'movie',1950,0,1,NULL,5,1000,'')",
                {std::string_view(title_ref), std::string_view(row.item_id),
                 std::string_view("Title of " + row.item_id)});
            if (!title) return library_failure(title.error());
            const std::string ref = row.ref();
            // Both start as null, so an absent optional is stored as NULL. When set they view
            // strings owned by the row, which outlives the insert.
            database::Param sha1 = nullptr, file_title = nullptr;
            if (row.sha1) sha1 = std::string_view(*row.sha1);
            if (row.file_title) file_title = std::string_view(*row.file_title);
            // The literals come back in the page test: 'h.264' as format, 120.5 as durationSeconds
            // and 77 as observedMs. Changing one here means changing the JSON expected there.
            auto file = database::execute_with_params(
                c, "INSERT INTO archive_file_v1 VALUES(?1,?2,?3,?4,'h.264',?5,120.5,?6,?7,77,?8,NULL,NULL,?9)",
                {std::string_view(ref), std::string_view(title_ref), std::string_view(row.item_id),
                 std::string_view(row.file_name), std::string_view(row.size), sha1, std::string_view(row.servers),
                 std::int64_t{row.eligible}, file_title});
            if (!file) return library_failure(file.error());
          }
          // The extra SQL runs after the rows, so it can refer to them, and before the revision is
          // raised, so a revision it sets is still increased by one.
          if (!sql.empty()) {
            if (auto done = c.execute_batch(sql); !done) return library_failure(done.error());
          }
          if (auto raised = c.execute_batch("UPDATE archive_catalog_meta_v1 SET revision=revision+1"); !raised) {
            return library_failure(raised.error());
          }
          // The advance runs inside the open transaction with the operation's own check. Its error
          // is passed on unchanged, while the database errors around it go through
          // library_failure.
          if (auto advanced = advance_archive_namespace(c, false, check); !advanced) {
            return std::unexpected(advanced.error());
          }
          if (auto committed = transaction->commit(); !committed) return library_failure(committed.error());
          // Read after the commit, so the caller gets the revision that queries must now name.
          return read_archive_catalog_revision(c);
        });
  }

  // For tests that need the write to succeed. A failure is recorded without ending the test, since
  // ASSERT macros cannot be used in a function that returns a value, and -1 stands for the missing
  // revision. The error is streamed only when the expectation fails.
  std::int64_t write_ok(const std::vector<FileRow>& rows, const std::string& sql = {}) {
    auto revision = write(rows, sql);
    EXPECT_TRUE(revision.has_value()) << revision.error().code << " " << revision.error().context;
    return revision.value_or(-1);
  }

  // T cannot be deduced from a lambda passed as a std::function, so callers name it explicitly, as
  // in read<bool>.
  template <class T>
  Result<T> read(const std::function<Result<T>(Connection&)>& action) {
    return archive_library_read<T>(ready_.handle, action);
  }

  Result<ArchiveTitleFilesPage> list(FilesQuery query, const LibraryCheck& admission = {},
                                     const ProviderFileCatalog& providers = {}) {
    return read<ArchiveTitleFilesPage>(
        [&](Connection& c) { return list_archive_title_files(c, query, admission, providers); });
  }

  Result<ResolvedArchiveFile> file_of(const std::string& ref, const ProviderFileCatalog& providers = {}) {
    return read<ResolvedArchiveFile>([&](Connection& c) { return read_archive_file(c, ref, providers); });
  }

  // The clock is a constant, so the age of a proof is exactly now_ms minus the time in the proof
  // and the limits can be tested to the millisecond. The admission is the check that the write
  // operation hands to its action.
  Result<DeadFileRemoval> remove_dead(const std::string& ref, std::int64_t revision, const DeadFileProof& proof,
                                      std::int64_t now_ms) {
    return archive_library_write<DeadFileRemoval>(
        ready_.handle, {}, {}, [&](Connection& c, const LibraryCheck& check) {
          return remove_dead_archive_file(c, ref, std::to_string(revision), proof, check,
                                          [now_ms]() -> Result<std::int64_t> { return now_ms; });
        });
  }

  // Opens a read of its own, so it sees what earlier operations committed. A failed query gives
  // -1, which no row count can equal.
  std::int64_t count(const std::string& sql) {
    auto value = read<std::int64_t>([&](Connection& c) {
      return database::map_sqlite_failed(database::query_value<std::int64_t>(c, sql));
    });
    EXPECT_TRUE(value.has_value());
    return value.value_or(-1);
  }

  // A valid query by default: 50 is the largest page size accepted, and the revision is written as
  // plain decimal text.
  FilesQuery query_for(const std::string& item_id, std::int64_t revision, std::uint64_t offset = 0,
                       std::uint64_t page_size = 50) {
    return FilesQuery{"request-1", 1, title_ref_of(item_id), std::to_string(revision), offset, page_size};
  }

  testing::ReadyLibrary ready_;
};

std::vector<std::string> names_of(const ArchiveTitleFilesPage& page) {
  std::vector<std::string> names;
  for (const auto& file : page.files) names.push_back(file.file_name);
  return names;
}

TEST_F(TitleFiles, PagesTheEligibleFilesOfATitleInNameOrder) {
  // Inserted out of name order, so the sorted pages cannot come from insertion order. The
  // ineligible file and the file of another title must show up neither in the pages nor in the
  // total of 4.
  std::vector<FileRow> rows;
  for (const char* name : {"c.mp4", "a.mp4", "b.mp4", "d.mp4"}) rows.push_back(FileRow{.file_name = name});
  rows.push_back(FileRow{.file_name = "hidden.mp4", .eligible = 0});
  rows.push_back(FileRow{.item_id = "other", .file_name = "x.mp4"});
  const std::int64_t revision = write_ok(rows);

  struct Case {
    std::uint64_t offset, page_size;
    std::vector<std::string> names;
    bool more;
  };
  // With 4 files, offset 0 and size 2 end at 2, so more follow; offset 2 and size 2 end exactly at
  // 4, so none do. An offset at or past the total gives an empty page that still carries the
  // total, and 1000 is the largest offset accepted.
  for (const Case& c : std::vector<Case>{{0, 2, {"a.mp4", "b.mp4"}, true},
                                         {2, 2, {"c.mp4", "d.mp4"}, false},
                                         {3, 50, {"d.mp4"}, false},
                                         {4, 50, {}, false},
                                         {1000, 1, {}, false}}) {
    auto page = list(query_for("film_1", revision, c.offset, c.page_size));
    ASSERT_TRUE(page.has_value()) << page.error().code;
    EXPECT_EQ(names_of(*page), c.names) << c.offset;
    EXPECT_EQ(page->more, c.more) << c.offset;
    EXPECT_EQ(page->total_count, 4u);
    EXPECT_EQ(page->revision, std::to_string(revision));
  }

  auto page = list(query_for("film_1", revision, 0, 1));
  ASSERT_TRUE(page.has_value());
  // Pins the member order and spelling of the JSON. The size stays a string, the title falls back
  // to the file name because no file title is stored, and the unset providerFacts is left out
  // instead of being written as null.
  EXPECT_EQ(write_archive_title_files_json(*page),
            R"({"schemaVersion":1,"revision":")" + std::to_string(revision) + R"(","titleRef":")" +
                title_ref_of("film_1") + R"(","totalCount":4,"offset":0,"files":[{"fileRef":")" +
                archive_file_ref("film_1", "a.mp4") +
                R"(","title":"a.mp4","fileName":"a.mp4","itemId":"film_1","format":"h.264","durationSeconds":120.5,)"
                R"("sizeBytes":"1000","availability":"unverified","observedMs":77}],"more":true})");

  // A well-formed reference to a title the library does not hold is an empty page, not an error.
  auto unknown = list(query_for("no_such_title", revision));
  ASSERT_TRUE(unknown.has_value()) << unknown.error().code;
  EXPECT_EQ(unknown->total_count, 0u);
  EXPECT_TRUE(unknown->files.empty());
  EXPECT_FALSE(unknown->more);
}

TEST_F(TitleFiles, RefusesMalformedQueriesAndStaleRevisions) {
  const std::int64_t revision = write_ok({FileRow{}});
  auto base = query_for("film_1", revision);
  // Each change is applied to a fresh copy of a valid query, so the code returned can be put down
  // to that one change.
  struct Case {
    const char* name;
    std::function<void(FilesQuery&)> change;
    std::string code;
  };
  // The limits are tried from both sides where it matters: a request id of 256 bytes passes and
  // one of 257 does not. U+3000 is a space outside ASCII, so blankness is judged on Unicode text.
  // "01" is malformed because of its leading zero, while a well-formed older number is stale, and
  // the two have different codes.
  const std::vector<Case> cases{
      {"offset 1001", [](FilesQuery& q) { q.offset = 1001; }, "archive-query-invalid"},
      {"page size 0", [](FilesQuery& q) { q.page_size = 0; }, "archive-query-invalid"},
      {"page size 51", [](FilesQuery& q) { q.page_size = 51; }, "archive-query-invalid"},
      {"schema 2", [](FilesQuery& q) { q.schema_version = 2; }, "archive-query-invalid"},
      {"blank request id", [](FilesQuery& q) { q.request_id = " \u3000"; }, "archive-query-invalid"},
      {"control in request id", [](FilesQuery& q) { q.request_id = "a\x7f"; }, "archive-query-invalid"},
      {"request id of 257 bytes", [](FilesQuery& q) { q.request_id = std::string(257, 'r'); }, "archive-query-invalid"},
      {"upper-case reference",
       [](FilesQuery& q) {
         // The cast to unsigned char is needed because toupper is undefined for negative values,
         // which a plain char can hold.
         for (char& c : q.title_ref) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "archive-query-invalid"},
      {"stale revision", [&](FilesQuery& q) { q.expected_revision = std::to_string(revision - 1); },
       "archive-revision-stale"},
      {"malformed revision", [](FilesQuery& q) { q.expected_revision = "01"; }, "archive-revision-invalid"},
      {"request id of 256 bytes", [](FilesQuery& q) { q.request_id = std::string(256, 'r'); }, "ok"},
  };
  for (const Case& c : cases) {
    FilesQuery query = base;
    c.change(query);
    EXPECT_EQ(code_of(list(query)), c.code) << c.name;
  }
}

TEST_F(TitleFiles, AnAdmissionThatFailsMidwayEndsTheListing) {
  const std::int64_t revision = write_ok({FileRow{.file_name = "a.mp4"}, FileRow{.file_name = "b.mp4"}});
  // Shared by both checks through their captures and set back to zero between them, so each
  // listing counts its calls from one.
  int calls = 0;
  const LibraryCheck second_row_refused = [&]() -> Result<void> {
    if (++calls == 2) return fail("canceled");
    return {};
  };
  // The refusal comes through with its own code, and the caller gets no partial page holding the
  // first file.
  EXPECT_EQ(code_of(list(query_for("film_1", revision), second_row_refused)), "canceled");
  calls = 0;
  const LibraryCheck closing_at_end = [&]() -> Result<void> {
    // With two files, a third call is still made once the first two have passed, so a listing can
    // be refused even when its last check is all that fails.
    if (++calls == 3) return fail("application-closing");
    return {};
  };
  EXPECT_EQ(code_of(list(query_for("film_1", revision), closing_at_end)), "application-closing");
}

TEST_F(TitleFiles, DisplayTitlesAreBoundedTo512Bytes) {
  const std::string long_name = std::string(300, 'h') + std::string(300, 't');
  // A stored title over 512 bytes cannot reach the table (its CHECK refuses it); a blank one can.
  const std::string blank_title = " \t ";
  const std::string title_512(512, 'y');
  // Three ways to a display title: the blank title falls back to the 600-byte file name, which is
  // then shortened; the title of exactly 512 bytes is kept; the one with a control character falls
  // back to "c.mp4".
  const std::int64_t revision =
      write_ok({FileRow{.file_name = long_name, .file_title = blank_title}, FileRow{.file_name = "b.mp4",
                                                                                  .file_title = title_512},
                FileRow{.file_name = "c.mp4", .file_title = std::string("bad\x01title")}});
  auto page = list(query_for("film_1", revision));
  ASSERT_TRUE(page.has_value()) << page.error().code;
  ASSERT_EQ(page->files.size(), 3u);
  // Name order is b.mp4, c.mp4, then the name starting with h, so the indexes below differ from
  // the order of the rows above.
  const std::string& shortened = page->files[2].title;  // the long name sorts last
  // 384 bytes of head, 3 bytes for the ellipsis in UTF-8 and 125 bytes of tail make exactly 512.
  // The tail starts at byte 600 - 125 = 475.
  EXPECT_EQ(shortened, long_name.substr(0, 384) + "\xE2\x80\xA6" + long_name.substr(600 - 125));
  EXPECT_EQ(shortened.size(), 512u);
  // Shortening applies to the display title; the file name is reported whole.
  EXPECT_EQ(page->files[2].file_name, long_name);
  EXPECT_EQ(page->files[0].title, title_512);
  EXPECT_EQ(page->files[1].title, "c.mp4");

  // Cuts land on character boundaries: a two-byte character straddling byte 384 leaves the head,
  // one straddling the tail's first byte leaves the tail.
  const std::string wide = std::string(383, 'a') + "\xC3\xA9" + std::string(200, 'b') + "\xC3\xA9" +
                           std::string(124, 'c');
  // The text has 383 + 2 + 200 + 2 + 124 = 711 bytes. A head of 384 would split the first two-byte
  // character, so it ends at 383. A tail of 125 would start at byte 586, the second byte of the
  // other one, so it moves on to 587 and keeps 124. The result is 383 + 3 + 124 = 510 bytes.
  const std::string cut = archive_file_row_text(wide);
  EXPECT_EQ(cut, std::string(383, 'a') + "\xE2\x80\xA6" + std::string(124, 'c'));
  EXPECT_LE(cut.size(), 512u);
  // 512 bytes is still within the limit, so the text comes back without an ellipsis.
  EXPECT_EQ(archive_file_row_text(std::string(512, 'z')), std::string(512, 'z'));
}

TEST_F(TitleFiles, AResolvedFileMustKeepEveryRowRule) {
  const std::string ok_servers = R"(["ia800100.us.archive.org"])";
  struct Case {
    const char* name;
    FileRow row;
    std::string code;
  };
  // The item ids differ because most cases share the default file name and would otherwise have
  // the same reference. 68719476736 is 2^36, the last size allowed. An empty server list is
  // accepted, while a fourth server makes the row invalid instead of being dropped. The row stored
  // under another reference is found by that key but refused, since its item and name do not yield
  // it. An ineligible row counts as unavailable, not as invalid.
  const std::vector<Case> cases{
      {"plain", FileRow{.item_id = "i01"}, "ok"},
      {"size at 2^36", FileRow{.item_id = "i02", .size = "68719476736"}, "ok"},
      {"size with a plus", FileRow{.item_id = "i03", .size = "+5"}, "ok"},
      {"no servers", FileRow{.item_id = "i04", .servers = "[]"}, "ok"},
      {"four servers",
       FileRow{.item_id = "i05",
               .servers = R"(["ia1.us.archive.org","ia2.us.archive.org","ia3.us.archive.org","ia4.us.archive.org"])"},
       "archive-file-invalid"},
      {"size 0", FileRow{.item_id = "i06", .size = "0"}, "archive-file-invalid"},
      {"size past 2^36", FileRow{.item_id = "i07", .size = "68719476737"}, "archive-file-invalid"},
      {"size not a number", FileRow{.item_id = "i08", .size = "12a"}, "archive-file-invalid"},
      {"server of another domain", FileRow{.item_id = "i09", .servers = R"(["ia800100.example.org"])"},
       "archive-file-invalid"},
      {"server not ia", FileRow{.item_id = "i10", .servers = R"(["dn800100.us.archive.org"])"}, "archive-file-invalid"},
      {"servers not an array", FileRow{.item_id = "i11", .servers = R"({"a":1})"}, "archive-file-invalid"},
      {"server not text", FileRow{.item_id = "i12", .servers = "[1]"}, "archive-file-invalid"},
      {"dot-dot segment", FileRow{.item_id = "i13", .file_name = "a/../b.mp4", .servers = ok_servers},
       "archive-file-invalid"},
      {"stored under another reference",
       FileRow{.item_id = "i14", .stored_ref = archive_file_ref("i14", "another.mp4")}, "archive-file-invalid"},
      {"item id with a space", FileRow{.item_id = "i 15"}, "archive-file-invalid"},
      {"not eligible", FileRow{.item_id = "i16", .eligible = 0}, "archive-file-unavailable"},
  };
  std::vector<FileRow> rows;
  for (const Case& c : cases) rows.push_back(c.row);
  // The table takes all of these rows, so the refusals below come from resolving the file and not
  // from the insert.
  write_ok(rows);
  for (const Case& c : cases) EXPECT_EQ(code_of(file_of(c.row.ref())), c.code) << c.name;

  auto plain = file_of(cases[0].row.ref());
  ASSERT_TRUE(plain.has_value());
  const auto& file = std::get<ArchiveFileRecord>(*plain);
  // The servers keep their stored order, which the sameness check relies on.
  EXPECT_EQ(file.servers, (std::vector<std::string>{"ia800100.us.archive.org", "ia600200.us.archive.org"}));
  EXPECT_EQ(file.size_bytes, "1000");
  EXPECT_EQ(file.duration_seconds, 120.5);
  EXPECT_EQ(file.sha1, std::string(40, 'a'));
  // A well-formed reference that no row holds is unavailable, the same answer as for an ineligible
  // row.
  EXPECT_EQ(code_of(file_of(std::string(64, '0'))), "archive-file-unavailable");
}

TEST_F(TitleFiles, RemovalsOfTheFileOrItsTitleMakeItUnavailable) {
  const FileRow by_file{.item_id = "removed_file"};
  const FileRow by_title{.item_id = "removed_title"};
  const FileRow kept{.item_id = "kept"};
  // The file rows stay in place and eligible, so the removal records alone make them unavailable.
  // A 'file' record is keyed by the file reference; a 'title' record is keyed by the title
  // reference, has no file name and covers the files of that title.
  write_ok({by_file, by_title, kept},
           "INSERT INTO archive_removal_v1 VALUES('file','" + by_file.ref() + "','removed_file','" +
               title_ref_of("removed_file") + "','x','film.mp4',0);"
               "INSERT INTO archive_removal_v1 VALUES('title','" + title_ref_of("removed_title") +
               "','removed_title','" + title_ref_of("removed_title") + "','x',NULL,0);");
  EXPECT_EQ(code_of(file_of(by_file.ref())), "archive-file-unavailable");
  EXPECT_EQ(code_of(file_of(by_title.ref())), "archive-file-unavailable");
  EXPECT_EQ(code_of(file_of(kept.ref())), "ok");
}

TEST_F(TitleFiles, SamenessComparesWhatIdentifiesTheFile) {
  const FileRow row;
  write_ok({row});
  auto captured = file_of(row.ref());
  ASSERT_TRUE(captured.has_value());
  // Alters the remembered copy and leaves the stored row alone, so each call asks whether that one
  // difference counts as a change. The Result<void> of the check is wrapped in a Result<bool> with
  // its error passed on.
  auto same = [&](const std::function<void(ArchiveFileRecord&)>& change, const std::string& ref) {
    ResolvedArchiveFile expected = *captured;
    change(std::get<ArchiveFileRecord>(expected));
    return code_of(read<bool>([&](Connection& c) -> Result<bool> {
      if (auto checked = resolve_archive_file(c, ref, expected); !checked) return std::unexpected(checked.error());
      return true;
    }));
  };
  EXPECT_EQ(same([](ArchiveFileRecord&) {}, row.ref()), "ok");
  // Duration and provider index describe the file without identifying it, so a difference in
  // either is accepted.
  EXPECT_EQ(same([](ArchiveFileRecord& f) { f.duration_seconds = 9.0; }, row.ref()), "ok");
  EXPECT_EQ(same([](ArchiveFileRecord& f) { f.provider_index = 3; }, row.ref()), "ok");
  // Servers are compared in order: the same two hosts swapped count as a changed file.
  EXPECT_EQ(same([](ArchiveFileRecord& f) { std::swap(f.servers[0], f.servers[1]); }, row.ref()),
            "archive-file-changed");
  // A digest missing on one side differs from one that is present; it is not treated as unknown
  // and let through.
  EXPECT_EQ(same([](ArchiveFileRecord& f) { f.sha1.reset(); }, row.ref()), "archive-file-changed");
  EXPECT_EQ(same([](ArchiveFileRecord& f) { f.size_bytes = "1001"; }, row.ref()), "archive-file-changed");
  std::string upper = row.ref();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The form of the reference is checked before any lookup, so this is invalid and not merely
  // unavailable, although the expected record matches the row.
  EXPECT_EQ(same([](ArchiveFileRecord&) {}, upper), "archive-file-invalid");
  // A provider file expected where the library now has an Internet Archive one is a change.
  const ResolvedArchiveFile provider = ProviderFileRecord{row.ref(), "digest", std::string(64, 't')};
  ProviderFileCatalog catalog;
  catalog.resolve_file = [](Connection&, std::string_view ref) -> Result<ProviderFileRecord> {
    return ProviderFileRecord{std::string(ref), "other digest", std::string(64, 't')};
  };
  EXPECT_EQ(code_of(read<bool>([&](Connection& c) -> Result<bool> {
              if (auto checked = resolve_archive_file(c, row.ref(), provider, catalog); !checked) {
                return std::unexpected(checked.error());
              }
              return true;
            })),
            "archive-file-changed");
}

TEST_F(TitleFiles, ResolvesForPlaybackAndDownloadAtTheExpectedRevision) {
  // Both files belong to one item and therefore to one title; they differ in having a stored file
  // title or not.
  const FileRow titled{.item_id = "film_1", .file_name = "titled.mp4", .file_title = std::string("Part one")};
  const FileRow plain{.item_id = "film_1", .file_name = "plain.mp4"};
  const std::int64_t revision = write_ok({titled, plain});
  auto for_download = [&](const std::string& ref, const std::string& expected,
                          const ProviderFileCatalog& providers = {}) {
    return read<ArchiveDownloadSource>(
        [&](Connection& c) { return resolve_download_source(c, ref, expected, providers); });
  };
  auto source = for_download(titled.ref(), std::to_string(revision));
  ASSERT_TRUE(source.has_value()) << source.error().code;
  EXPECT_EQ(source->title_ref, title_ref_of("film_1"));
  EXPECT_EQ(source->title, "Title of film_1");
  EXPECT_EQ(source->file_title, "Part one");
  EXPECT_EQ(source->file_ref, titled.ref());
  EXPECT_EQ(source->file.file_name, "titled.mp4");
  // Without a stored file title the download takes the file name.
  auto fallback = for_download(plain.ref(), std::to_string(revision));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->file_title, "plain.mp4");

  // A revision ahead of the library's is stale too: the match must be exact, not just recent
  // enough.
  EXPECT_EQ(code_of(for_download(plain.ref(), std::to_string(revision + 1))), "archive-revision-stale");
  EXPECT_EQ(code_of(for_download("ABC", std::to_string(revision))), "archive-file-invalid");
  auto playback = read<ResolvedArchiveFile>(
      [&](Connection& c) { return check_archive_file_revision(c, plain.ref(), std::to_string(revision)); });
  ASSERT_TRUE(playback.has_value());
  EXPECT_EQ(std::get<ArchiveFileRecord>(*playback).file_name, "plain.mp4");
  EXPECT_EQ(code_of(read<ResolvedArchiveFile>(
                [&](Connection& c) { return check_archive_file_revision(c, plain.ref(), "x"); })),
            "archive-revision-invalid");

  // Provider files resolve through the provider catalog; a download of one is refused only after
  // it resolved.
  const std::string provider_ref(64, 'c');
  ProviderFileCatalog catalog;
  // Decides which side answers: a reference known here goes to resolve_file, and any other is
  // looked up in the library's own rows.
  catalog.file_known = [&](Connection&, std::string_view ref) -> Result<bool> { return ref == provider_ref; };
  catalog.resolve_file = [](Connection&, std::string_view ref) -> Result<ProviderFileRecord> {
    return ProviderFileRecord{std::string(ref), "selection", std::string(64, 't')};
  };
  EXPECT_EQ(code_of(for_download(provider_ref, std::to_string(revision), catalog)),
            "public-archive-download-unsupported");
  // With the resolver now failing, its own code comes back in place of the download refusal, which
  // shows that the file is resolved before its kind is judged.
  catalog.resolve_file = [](Connection&, std::string_view) -> Result<ProviderFileRecord> {
    return fail("public-archive-format-unsupported");
  };
  EXPECT_EQ(code_of(for_download(provider_ref, std::to_string(revision), catalog)),
            "public-archive-format-unsupported");
  // Passing a provider catalog does not change the result for an Internet Archive file, because
  // file_known answers false for it.
  EXPECT_EQ(code_of(for_download(plain.ref(), std::to_string(revision), catalog)), "ok");
}

TEST_F(TitleFiles, ADeadFileProofMustBeFreshAndNameTheRow) {
  const FileRow row;
  // The second file keeps the title alive after the first is removed, which gives the titleCount
  // of 1 below.
  const std::int64_t revision = write_ok({row, FileRow{.file_name = "second.mp4"}});
  const DeadFileProof proof{row.item_id, row.file_name, 1'000'000};
  struct Case {
    const char* name;
    DeadFileProof proof;
    std::int64_t now;
    std::string ref;
    std::string code;
  };
  std::string upper = row.ref();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The proof is dated 1000000. At 1120001 it is 120001 ms old, one past the limit, and at 999999
  // it lies 1 ms in the future. A proof must also name the row's own file, so a valid reference
  // with another file name is refused.
  const std::vector<Case> refused{
      {"120001 ms old", proof, 1'120'001, row.ref(), "archive-dead-proof-invalid"},
      {"dated in the future", proof, 999'999, row.ref(), "archive-dead-proof-invalid"},
      {"another file name", DeadFileProof{row.item_id, "other.mp4", 1'000'000}, 1'000'000, row.ref(),
       "archive-dead-proof-invalid"},
      {"upper-case reference", proof, 1'000'000, upper, "archive-dead-proof-invalid"},
  };
  for (const Case& c : refused) EXPECT_EQ(code_of(remove_dead(c.ref, revision, c.proof, c.now)), c.code) << c.name;
  EXPECT_EQ(code_of(remove_dead(row.ref(), revision - 1, proof, 1'000'000)), "archive-revision-stale");
  // The refusals removed nothing. They did not raise the revision either, since the removal below
  // still succeeds with the one from the first write.
  EXPECT_EQ(count("SELECT count(*) FROM archive_file_v1"), 2);

  auto removed = remove_dead(row.ref(), revision, proof, 1'120'000);  // exactly 120000 ms old
  ASSERT_TRUE(removed.has_value()) << removed.error().code;
  EXPECT_EQ(write_dead_file_removal_json(*removed),
            R"({"schemaVersion":1,"committed":true,"revision":")" + std::to_string(revision + 1) +
                R"(","confirmedDead":1,"titleCount":1})");
  EXPECT_EQ(count("SELECT revision FROM archive_catalog_meta_v1"), revision + 1);

  // Already gone: committed with nothing removed and the revision kept.
  auto again = remove_dead(row.ref(), revision + 1, proof, 1'000'000);
  // The call has to name the raised revision, as the old one would now be stale. It succeeds with
  // a count of zero, so a repeated removal is harmless to the caller.
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_EQ(again->confirmed_dead, 0u);
  EXPECT_EQ(again->revision, std::to_string(revision + 1));
  EXPECT_EQ(count("SELECT revision FROM archive_catalog_meta_v1"), revision + 1);
}

TEST_F(TitleFiles, RemovingTheLastEligibleFileRemovesEveryTitleLeftWithout) {
  const FileRow last{.item_id = "single"};
  // This title has no eligible file from the start, so it shows whether a removal cleans up beyond
  // the title it was asked about.
  const FileRow hidden_only{.item_id = "hidden_only", .eligible = 0};
  const FileRow keeps{.item_id = "keeps"};
  const std::int64_t revision = write_ok({last, hidden_only, keeps});
  const DeadFileProof proof{last.item_id, last.file_name, 5'000};

  // A removal that removes nothing leaves the titles without an eligible file alone.
  auto nothing = remove_dead(archive_file_ref("single", "gone.mp4"), revision,
                             DeadFileProof{"single", "gone.mp4", 5'000}, 5'000);
  ASSERT_TRUE(nothing.has_value()) << nothing.error().code;
  // The title count is the number of titles in the library after the call, here all three, and not
  // the number removed.
  EXPECT_EQ(nothing->title_count, 3u);

  auto removed = remove_dead(last.ref(), revision, proof, 5'000);
  ASSERT_TRUE(removed.has_value()) << removed.error().code;
  // Of three titles, "single" loses its last file and "hidden_only" had no eligible one, so both
  // go and "keeps" remains.
  EXPECT_EQ(removed->title_count, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM archive_title_v1 WHERE item_id='keeps'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM archive_file_v1"), 1);  // the hidden file went with its title
  // Raised by one for the whole removal, however many titles went with it. The earlier call that
  // removed nothing left the revision alone, which is why this one could still name it.
  EXPECT_EQ(count("SELECT revision FROM archive_catalog_meta_v1"), revision + 1);
}

TEST_F(TitleFiles, ADeadFileRemovalAtTheLastRevisionIsExhausted) {
  const FileRow row;
  // write() adds one to this value, so the library ends at 9223372036854775807, the largest signed
  // 64-bit integer and the last revision there can be.
  write_ok({row}, "UPDATE archive_catalog_meta_v1 SET revision=9223372036854775806");
  const std::int64_t last = kLastArchiveRevision;
  // Refused even though the file does not exist and no new revision would be used: at the last
  // revision a missing file is not reported as already gone.
  EXPECT_EQ(code_of(remove_dead(archive_file_ref("film_1", "gone.mp4"), last,
                                DeadFileProof{"film_1", "gone.mp4", 10}, 10)),
            "archive-revision-exhausted");
  EXPECT_EQ(code_of(remove_dead(row.ref(), last, DeadFileProof{row.item_id, row.file_name, 10}, 10)),
            "archive-revision-exhausted");
  // The refused removal left the row in place, so no file disappears without a revision to mark
  // it.
  EXPECT_EQ(count("SELECT count(*) FROM archive_file_v1"), 1);
}

}  // namespace
}  // namespace zorvex::archives
