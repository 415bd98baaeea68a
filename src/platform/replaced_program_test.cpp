/*
 * Runs the removal in a scratch directory under several program names and checks whether the old
 * file survives.
 */
#include "platform/replaced_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zorvex::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReplacedProgram, OnlyTheInstalledProgramRemovesItsOldFile) {
  // The process id in the name keeps simultaneous runs from deleting each other's files.
  const fs::path directory = fs::temp_directory_path() / ("zorvex-replaced-" + std::to_string(::getpid()));
  fs::create_directories(directory);
  std::ofstream(directory / "zorvex.old") << "previous";
  remove_replaced_program(directory / "Zorvex");  // another name: nothing happens
  remove_replaced_program(directory / "zorvex-call");
  EXPECT_TRUE(fs::exists(directory / "zorvex.old"));
  // No file "zorvex" exists here: the name in the path alone decides.
  remove_replaced_program(directory / "zorvex");
  EXPECT_FALSE(fs::exists(directory / "zorvex.old"));
  remove_replaced_program(directory / "zorvex");  // nothing to remove: no failure
  fs::remove_all(directory);
  EXPECT_FALSE(running_program().empty());
}

}  // namespace
}  // namespace zorvex::platform
