// The two library copies under damage and under SIGKILL: each copy truncated, flipped or deleted
// is rebuilt from the other, with a line that says so; both damaged are refused and kept; copies
// that disagree are reconciled only in the direction the counters allow; and a writer killed at
// random moments loses no acknowledged title, tears none, and leaves a library that passes its
// checks at the next start.
#include "archives/archive_library_store/archive_library_repair.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "database/bootstrap.h"
#include "database/crash_test_support.h"
#include "database/storage_timings.h"

namespace zorvex::archives {
namespace {

using database::testing::ScratchDirectory;
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::code_of;
using testing::start;
using testing::state_of;

using Library = testing::ReadyLibrary;

// A started library with two written titles, so the copies have pages worth damaging.
void make_library(Library& library) {
  testing::make_ready_library(library);
  if (::testing::Test::HasFatalFailure()) return;
  for (const char* item : {"first", "second"}) ASSERT_EQ(code_of(testing::write_title(library.handle, item)), "ok");
}

void truncate_to(const fs::path& path, std::uintmax_t size) { fs::resize_file(path, size); }

// Flips every byte of the second page: the first page (header and schema) stays readable, so the
// damage is found by the checks rather than at the open.
void flip_second_page(const fs::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string page(4096, '\0');
  file.seekg(4096);
  file.read(page.data(), static_cast<std::streamsize>(page.size()));
  for (char& c : page) c = static_cast<char>(~c);
  file.seekp(4096);
  file.write(page.data(), static_cast<std::streamsize>(page.size()));
}

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> apply;
};
const std::vector<Damage> kDamages = {
    {"truncated", [](const fs::path& p) { truncate_to(p, 100); }},
    {"truncated to nothing", [](const fs::path& p) { truncate_to(p, 0); }},
    {"bytes flipped", flip_second_page},
    {"deleted", [](const fs::path& p) { fs::remove(p); }},
};

TEST(ArchiveLibraryRepair, EachDamagedCopyIsRebuiltFromTheOtherAndSaysSo) {
  for (bool damage_primary : {true, false}) {
    for (const auto& damage : kDamages) {
      SCOPED_TRACE(std::string(damage_primary ? "primary " : "backup ") + damage.name);
      Library library;
      make_library(library);
      const fs::path victim = damage_primary ? library.primary() : library.backup();
      const fs::path sound = damage_primary ? library.backup() : library.primary();
      auto expected = state_of(sound);
      ASSERT_TRUE(expected.has_value());
      const std::string sound_bytes = bytes_of(sound);
      damage.apply(victim);

      ::testing::internal::CaptureStderr();
      auto repaired = repair_archive_library(library.folder(), library.handle.binding, {});
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(repaired.has_value()) << repaired.error().code;
      EXPECT_EQ(*repaired, *expected);
      EXPECT_NE(said.find("[Zorv archive-library] rebuilt=" + victim.filename().string() + " from=" +
                          sound.filename().string()),
                std::string::npos)
          << said;
      EXPECT_NE(said.find(damage.name == std::string("deleted") ? "reason=missing" : "reason=damaged"),
                std::string::npos);
      auto rebuilt = state_of(victim);
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().code;
      EXPECT_EQ(*rebuilt, *expected);
      EXPECT_EQ(bytes_of(sound), sound_bytes) << "the source is never written";
      // The library works on: the next write succeeds and both copies follow it.
      ASSERT_EQ(code_of(testing::write_title(library.handle, "after")), "ok");
      EXPECT_EQ(*state_of(library.primary()), *state_of(library.backup()));
    }
  }
}

TEST(ArchiveLibraryRepair, BothCopiesDamagedAreRefusedAndKept) {
  for (const auto& first : kDamages) {
    for (const auto& second : {kDamages[0], kDamages[2], kDamages[3]}) {
      SCOPED_TRACE(std::string(first.name) + " / " + second.name);
      Library library;
      make_library(library);
      first.apply(library.primary());
      second.apply(library.backup());
      const bool primary_there = fs::exists(library.primary());
      const std::string primary_bytes = bytes_of(library.primary());
      const std::string backup_bytes = bytes_of(library.backup());
      EXPECT_EQ(code_of(repair_archive_library(library.folder(), library.handle.binding, {})),
                "archive-library-repair-required");
      EXPECT_EQ(fs::exists(library.primary()), primary_there);
      EXPECT_EQ(bytes_of(library.primary()), primary_bytes);
      EXPECT_EQ(bytes_of(library.backup()), backup_bytes);
      // Start-up refuses the same way, and so does every write.
      EXPECT_EQ(code_of(start(library.directory)), "archive-library-repair-required");
      EXPECT_EQ(code_of(testing::write_title(library.handle, "refused")), "archive-library-repair-required");
    }
  }
}

// Copies that differ: the one with the higher sequence wins only when no other counter of it is
// lower; otherwise, and at equal sequences with other content, nothing is chosen.
TEST(ArchiveLibraryRepair, DisagreeingCopiesFollowTheCounters) {
  struct Case {
    const char* name;
    std::function<void(Library&)> arrange;
    std::string code;
    bool primary_wins;
  };
  const auto keep_backup = [](Library& l) {
    fs::copy_file(l.backup(), l.directory.path() / "kept", fs::copy_options::overwrite_existing);
  };
  const auto restore_backup = [](Library& l) {
    fs::copy_file(l.directory.path() / "kept", l.backup(), fs::copy_options::overwrite_existing);
  };
  const std::vector<Case> cases = {
      {"backup one write behind", [&](Library& l) {
         keep_backup(l);
         ASSERT_EQ(code_of(testing::write_title(l.handle, "third")), "ok");
         restore_backup(l);
       }, "ok", true},
      {"primary one write behind", [&](Library& l) {
         fs::copy_file(l.primary(), l.directory.path() / "old", fs::copy_options::overwrite_existing);
         ASSERT_EQ(code_of(testing::write_title(l.handle, "third")), "ok");
         fs::copy_file(l.directory.path() / "old", l.primary(), fs::copy_options::overwrite_existing);
       }, "ok", false},
      {"newer primary with a lower catalog revision", [&](Library& l) {
         keep_backup(l);
         // A write that lowers the revision it carries while advancing the namespace.
         auto connection = open_archive_library_connection(l.primary(), false, false);
         ASSERT_TRUE(connection.has_value());
         database::testing::exec(*connection, "BEGIN IMMEDIATE;UPDATE archive_catalog_meta_v1 SET revision=revision-1;"
                                              "INSERT INTO archive_title_v1 VALUES('" + std::string(64, 'c') +
                                                  "','x','X','tv',NULL,0,0,NULL,0,0,'');");
         ASSERT_TRUE(advance_archive_namespace(*connection, false, {}).has_value());
         database::testing::exec(*connection, "COMMIT;");
       }, "archive-library-repair-required", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Library library;
    make_library(library);
    test.arrange(library);
    auto primary = state_of(library.primary());
    auto backup = state_of(library.backup());
    ASSERT_TRUE(primary && backup);
    ASSERT_NE(primary->sequence, backup->sequence);
    auto repaired = repair_archive_library(library.folder(), library.handle.binding, {});
    ASSERT_EQ(code_of(repaired), test.code);
    if (!repaired) continue;
    EXPECT_EQ(*repaired, test.primary_wins ? *primary : *backup);
    EXPECT_EQ(*state_of(library.primary()), *state_of(library.backup()));
  }
}

TEST(ArchiveLibraryRepair, AJournalBesideACopyIsRolledBackOrWithAGarbageHeaderRefused) {
  Library library;
  make_library(library);
  fs::path journal = library.primary();
  journal += "-journal";
  std::ofstream(journal, std::ios::binary) << "";  // an empty journal: nothing to roll back
  EXPECT_EQ(code_of(repair_archive_library(library.folder(), library.handle.binding, {})), "ok");
  std::ofstream(journal, std::ios::binary) << "";
  {
    std::fstream file(library.primary(), std::ios::in | std::ios::out | std::ios::binary);
    file.write("not a header....", 16);
  }
  EXPECT_EQ(code_of(repair_archive_library(library.folder(), library.handle.binding, {})),
            "archive-library-repair-required");
}

// An exclusive holder validates once: a second validation of unchanged files answers from the
// cache (no verifier runs), and any change to a file sends it back to the full repair.
TEST(ArchiveLibraryRepair, ValidationIsCachedWhileTheFilesStayTheSame) {
  Library library;
  make_library(library);
  auto lock = lock_archive_library(library.directory.path(), LibraryAccess::Exclusive, std::chrono::milliseconds{0});
  ASSERT_TRUE(lock.has_value());
  const auto quick_checks = [] {
    return database::storage_timings_snapshot()
        .archive[static_cast<std::size_t>(database::ArchiveOperation::Other)]
                [static_cast<std::size_t>(database::ArchivePhase::QuickCheck)]
        .count;
  };
  auto first = validate_archive_library(*lock, library.handle.binding, {});
  ASSERT_TRUE(first.has_value()) << first.error().code;
  const auto after_first = quick_checks();
  auto second = validate_archive_library(*lock, library.handle.binding, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(quick_checks(), after_first);
  fs::remove(library.backup());
  auto third = validate_archive_library(*lock, library.handle.binding, {});
  ASSERT_TRUE(third.has_value()) << third.error().code;
  EXPECT_GT(quick_checks(), after_first);
  EXPECT_TRUE(fs::exists(library.backup()));
}

TEST(ArchiveLibraryRepair, AFileDigestOfAGrowingFileIsNeverWrong) {
  ScratchDirectory directory;
  const fs::path file = directory.path() / "growing";
  std::ofstream(file, std::ios::binary) << std::string(200'000, 'x');
  int calls = 0;
  auto digest = digest_library_file(file, kArchiveCopyLimit, [&]() -> Result<void> {
    if (++calls == 2) std::ofstream(file, std::ios::binary | std::ios::app) << "more";
    return {};
  });
  ASSERT_TRUE(digest.has_value());
  EXPECT_FALSE(digest->has_value());
  auto steady = digest_library_file(file, kArchiveCopyLimit, {});
  ASSERT_TRUE(steady && *steady);
  EXPECT_EQ(**steady, lower_hex(sha256(bytes_of(file))));
  EXPECT_FALSE(digest_library_file(file, 1000, {})->has_value()) << "above the limit";
}

// --- The crash loop.

TEST(ArchiveLibraryCrashSafety, KilledWritersLoseNoAcknowledgedTitleAndLeaveASoundLibrary) {
  Library library;
  make_library(library);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(5'000, 400'000);
  std::set<std::int64_t> acknowledged;
  std::int64_t next = 1;
  const database::testing::KilledWriter writer = [&](std::int64_t first, int report_fd) {
    for (std::int64_t n = first;; ++n) {
      if (!testing::write_title(library.handle, "t" + std::to_string(n))) _exit(2);
      database::testing::report_write_done(report_fd, n);
    }
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round waits for one acknowledged write first, so commits happen on a loaded
    // machine too; the others may kill inside the first write's repair or copies.
    database::testing::run_kill_round(writer, round % 2 == 1, std::chrono::microseconds(delay_us(random)), 1000, next,
                                      acknowledged);
    if (::testing::Test::HasFatalFailure()) return;

    // The next start proves the library and repairs what the kill left.
    ::testing::internal::CaptureStderr();
    auto restarted = start(library.directory);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(code_of(restarted), "ok");
    for (const auto& entry : fs::directory_iterator(library.folder())) {
      EXPECT_FALSE(is_temporary_file_name(entry.path().filename().string())) << "left behind: " << entry.path();
    }
    auto primary = state_of(library.primary());
    auto backup = state_of(library.backup());
    ASSERT_TRUE(primary.has_value()) << primary.error().code;
    ASSERT_TRUE(backup.has_value()) << backup.error().code;
    EXPECT_EQ(*primary, *backup);
    auto session = open_library_read(library.handle);
    ASSERT_TRUE(session.has_value()) << session.error().code;
    auto rows = session->connection.prepare("SELECT item_id,title,kind,downloads FROM archive_title_v1");
    ASSERT_TRUE(rows.has_value());
    std::set<std::int64_t> stored;
    std::int64_t titles = 0;
    while (rows->step().value_or(false)) {
      ++titles;
      const auto item = *rows->column_text(0);
      EXPECT_EQ(*rows->column_text(1), "Title " + item) << "torn title";
      EXPECT_EQ(*rows->column_text(2), "movie");
      EXPECT_EQ(*rows->column_int(3), 5);
      if (item.starts_with("t")) stored.insert(std::stoll(item.substr(1)));
    }
    for (auto a : acknowledged) ASSERT_TRUE(stored.contains(a)) << "lost title " << a;
    // Each write added one title and one revision in one transaction.
    EXPECT_EQ(primary->catalog_revision, titles);
  }
  EXPECT_GE(acknowledged.size(), 6u);
}

}  // namespace
}  // namespace zorvex::archives
