/*
 * Checks that a secret's text survives copies, moves and self-assignment, and that its bytes
 * disappear once it is released or moved from. Two tests build the object with placement new
 * inside a byte array, so its raw memory can be searched after a move or after the destructor.
 * They use short secrets, because a long one would sit on the heap, outside that array.
 */
#include "common/sensitive_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>
#include <sstream>

namespace zorvex {
namespace {

// True when `secret` appears anywhere in the raw bytes.
bool holds(std::span<const unsigned char> bytes, std::string_view secret) {
  // An empty secret would match at the first byte, so callers pass real text.
  return std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()) != bytes.end();
}

TEST(SensitiveString, CopiesMovesAndSelfAssignmentKeepTheText) {
  const std::string long_text(100, 'p');  // beyond the small-string buffer
  for (const std::string& text : {std::string("pw"), long_text}) {
    SensitiveString original(text);
    SensitiveString copy = original;
    EXPECT_EQ(copy.reveal(), text);
    SensitiveString moved = std::move(original);
    EXPECT_EQ(moved.reveal(), text);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    // The alias makes the next two lines self-assignments; without the identity check in the
    // operators, wipe() would clear the text before it was read.
    SensitiveString& alias = moved;
    moved = alias;
    moved = std::move(alias);
    EXPECT_EQ(moved.reveal(), text);
    copy = SensitiveString("other");
    EXPECT_EQ(copy.reveal(), "other");
    EXPECT_EQ(moved, SensitiveString(text));
  }
}

TEST(SensitiveString, ItsBytesAreGoneAfterRelease) {
  const std::string_view secret = "pw-7Qx!";  // short: kept inside the object itself
  alignas(SensitiveString) std::array<unsigned char, sizeof(SensitiveString)> storage{};
  auto* value = new (storage.data()) SensitiveString(std::string(secret));
  EXPECT_EQ(value->reveal(), secret);
  // Shows that the search can find the secret here, so the later negative result means something.
  EXPECT_TRUE(holds(storage, secret));
  // Called by hand because the array does not destroy what was built in it; the array outlives the
  // object and can still be searched.
  value->~SensitiveString();
  EXPECT_FALSE(holds(storage, secret));
}

TEST(SensitiveString, MovingAndAssigningLeaveNoCopyBehind) {
  const std::string_view secret = "tok-91";
  alignas(SensitiveString) std::array<unsigned char, sizeof(SensitiveString)> storage{};
  auto* source = new (storage.data()) SensitiveString(std::string(secret));
  SensitiveString moved(std::move(*source));
  EXPECT_FALSE(holds(storage, secret));
  EXPECT_TRUE(source->empty());
  EXPECT_EQ(moved.reveal(), secret);
  SensitiveString other(std::string("another"));
  other = std::move(moved);
  EXPECT_EQ(other.reveal(), secret);
  EXPECT_TRUE(moved.empty());
  source->~SensitiveString();
}

TEST(SensitiveString, NeverPrintsItsContentsAndComparesByValue) {
  const SensitiveString a(std::string("user:secret@host"));
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "[sensitive]");
  EXPECT_TRUE(a == SensitiveString(std::string("user:secret@host")));
  // Same length, 16 characters, with a difference in the last byte, so the byte comparison
  // decides. The next case has 17 characters and is settled by size.
  EXPECT_FALSE(a == SensitiveString(std::string("user:secret@hosT")));
  EXPECT_FALSE(a == SensitiveString(std::string("user:secret@host2")));
}

}  // namespace
}  // namespace zorvex
