// The program file swap in a scratch folder: programs are small shell scripts, so "working"
// means the file still runs and says which version it is.
#include "platform/update_install.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/hex.h"
#include "common/sha256.h"
#include "platform/update_owner.h"

namespace zorvex::platform {
namespace {

namespace fs = std::filesystem;

// Builds a program whose output identifies it: script("new") prints "new" when run.
std::string script(std::string_view says) { return "#!/bin/sh\necho " + std::string(says) + "\n"; }

// Each test starts with an executable program that prints "old" and a separate source file that
// prints "new", with `digest_` matching the source. The process id in the paths keeps parallel
// test processes apart.
class UpdateInstallTest : public ::testing::Test {
 protected:
  UpdateInstallTest() {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    write(program_, script("old"));
    fs::permissions(program_, fs::perms(0755));
    write(source_, script("new"));  // as downloaded: not executable
    // Without execute permission here, a runnable result proves that the mode came from the
    // replaced program and not from the source.
    fs::permissions(source_, fs::perms(0600));
  }
  ~UpdateInstallTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    // The source lies outside `folder_`, so it needs its own removal and never shows up in
    // `siblings`.
    fs::remove(source_, ignored);
  }

  static void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  // What the program file prints when run, or "missing".
  static std::string runs(const fs::path& program) {
    if (!fs::exists(program)) return "missing";
    FILE* pipe = ::popen(program.c_str(), "r");
    if (!pipe) return "unstartable";
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // Cuts the line at its newline, so the result compares equal to the bare word given to
    // `script`.
    return got ? std::string(line, std::strcspn(line, "\n")) : "silent";
  }
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::ranges::sort(names);
    return names;
  }

  // Must stay declared before `program_`, whose initializer uses it.
  fs::path folder_ = fs::path(::testing::TempDir()) / ("zorvex-install-" + std::to_string(::getpid()));
  fs::path program_ = folder_ / "zorvex";
  fs::path source_ = fs::path(::testing::TempDir()) / ("zorvex-download-" + std::to_string(::getpid()));
  std::string digest_ = lower_hex(sha256(script("new")));
};

TEST_F(UpdateInstallTest, TheNewProgramTakesThePlaceAndTheOldOneIsKeptAside) {
  // The copy is created exclusively, so this leftover would make the install fail if it weren't
  // removed first.
  write(folder_ / "zorvex.new", "left by an earlier attempt");
  ASSERT_TRUE(install_update(source_, program_, digest_).has_value());
  EXPECT_EQ(runs(program_), "new");
  EXPECT_EQ(runs(folder_ / "zorvex.old"), "old");
  EXPECT_EQ(siblings(), (std::vector<std::string>{"zorvex", "zorvex.old"}));
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));

  // A later install (the previous one was restarted into) removes the left-over first.
  write(source_, script("newer"));
  ASSERT_TRUE(install_update(source_, program_, lower_hex(sha256(script("newer")))).has_value());
  EXPECT_EQ(runs(program_), "newer");
  EXPECT_EQ(runs(folder_ / "zorvex.old"), "new");
}

// Every refusal before the swap leaves the program as it was and no copy beside it.
TEST_F(UpdateInstallTest, RefusalsBeforeTheSwapTouchNothing) {
  const fs::path development = folder_ / "zorvex-dev";
  fs::copy_file(program_, development);
  EXPECT_EQ(install_update(source_, development, digest_).error().code, "update-development-build");
  // This file needn't exist: the name is compared, with case, before anything is opened.
  EXPECT_EQ(install_update(source_, folder_ / "Zorvex", digest_).error().code, "update-development-build");
  // The digest is compared after the copy was written, so this case also checks that the finished
  // copy is removed again.
  EXPECT_EQ(install_update(source_, program_, std::string(64, '0')).error().code, "update-digest-mismatch");
  // The source is opened before the target is created, so a missing source leaves no ".new" file
  // behind.
  EXPECT_EQ(install_update(folder_ / "absent", program_, digest_).error().code, "update-file-missing");
  const auto refuse_first = [](const fs::path&, const fs::path&) { return false; };
  EXPECT_EQ(install_update(source_, program_, digest_, refuse_first).error().code, "update-in-use");
  EXPECT_EQ(runs(program_), "old");
  // The list holds neither "zorvex.new" nor "zorvex.old" after all five refusals.
  EXPECT_EQ(siblings(), (std::vector<std::string>{"zorvex", "zorvex-dev"}));
}

// The last rename fails: the old program goes back; only when that fails too is the folder
// left without one, and the code says so.
TEST_F(UpdateInstallTest, AFailedSwapIsRolledBack) {
  int renames = 0;
  // Rename 1 moves the program aside, rename 2 would put the copy in place and is refused, rename
  // 3 is the rollback and goes through.
  const auto second_fails = [&](const fs::path& from, const fs::path& to) { return ++renames != 2 && rename_file(from, to); };
  EXPECT_EQ(install_update(source_, program_, digest_, second_fails).error().code, "update-install-failed");
  EXPECT_EQ(runs(program_), "old");
  EXPECT_EQ(siblings(), std::vector<std::string>{"zorvex"});

  // The counter is shared by both lambdas through capture by reference, so it has to start again
  // at zero for the second install.
  renames = 0;
  // Here renames 2 and 3 are both refused, so the swap and its rollback fail. The refused calls
  // never reach `rename_file`, and the files stay where rename 1 left them.
  const auto only_first = [&](const fs::path& from, const fs::path& to) { return ++renames == 1 && rename_file(from, to); };
  EXPECT_EQ(install_update(source_, program_, digest_, only_first).error().code, "update-install-incomplete");
  EXPECT_EQ(runs(program_), "missing");
  EXPECT_EQ(runs(folder_ / "zorvex.old"), "old");
}

// An exit status that must differ from the 0, 1 and 2 used for the install's outcome, so that the
// parent can tell a skipped test from a failed one.
constexpr int kMountRefused = 77;

// In a private mount namespace the folder is bound read-only onto itself; the install answers
// there, and its code comes back as the exit status.
int install_in_read_only_folder(const fs::path& folder, const fs::path& source, const std::string& digest) {
  // The mounts are made private first, so that nothing done here spreads to the parent's
  // namespace. The bind and the read-only step are separate calls because a plain bind mount
  // ignores the read-only flag.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return kMountRefused;
  }
  const auto installed = install_update(source, folder / "zorvex", digest);
  // 0 is the expected refusal, 1 means the install went through, 2 stands for some other error
  // code.
  return installed ? 1 : installed.error().code == "update-folder-read-only" ? 0 : 2;
}

TEST_F(UpdateInstallTest, AReadOnlyFolderKeepsTheRunningProgram) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the fixture's destructor doesn't run there and delete the
  // folder the parent is about to examine.
  if (child == 0) ::_exit(install_in_read_only_folder(folder_, source_, digest_));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Creating the namespace and mounts takes privileges that many environments withhold, so their
  // refusal skips the test.
  if (WEXITSTATUS(status) == kMountRefused) GTEST_SKIP() << "a read-only bind mount is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: installed, 2: another code";
  // The parent never entered the child's namespace, so it looks at the real folder through its
  // ordinary mount.
  EXPECT_EQ(runs(program_), "old");
  EXPECT_EQ(siblings(), std::vector<std::string>{"zorvex"});
}

TEST(UpdateRestart, TheProgramToReplaceAndTheRestartArguments) {
  // These paths needn't exist, since `program_to_replace` looks at the text of the path only.
  EXPECT_EQ(program_to_replace("/opt/z/zorvex.old").error().code, "update-restart-pending");
  EXPECT_EQ(program_to_replace("").error().code, "update-install-failed");
  EXPECT_EQ(*program_to_replace("/opt/z/zorvex"), "/opt/z/zorvex");

  const std::vector<std::string> bridge = {"/opt/z/zorvex.old", "--serve", "--port", "8123", "--zorv-after-update",
                                           "77", "zorv://channel/x"};
  EXPECT_EQ(restart_arguments(bridge, 4242),
            (std::vector<std::string>{"--serve", "--port", "8123", "--zorv-after-update", "4242"}));
  // With nothing but the program path, the result is just the flag and its number.
  EXPECT_EQ(restart_arguments(std::vector<std::string>{"/opt/z/zorvex"}, 9),
            (std::vector<std::string>{"--zorv-after-update", "9"}));
}

}  // namespace
}  // namespace zorvex::platform
