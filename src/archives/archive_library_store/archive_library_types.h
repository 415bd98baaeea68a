// The values every piece of the archive library store passes around: the Binding that ties a
// library to the data it was made from, the namespace state one library copy yields, and the
// caller's continuation check.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::archives {

// The caller's continuation test (admission, closing, cancellation): success or the code that
// stops the work, returned unchanged. An empty function always passes.
using LibraryCheck = std::function<Result<void>()>;

inline Result<void> run_check(const LibraryCheck& check) { return check ? check() : Result<void>{}; }

// The library's three most common failures.
inline std::unexpected<Error> repair_required(std::string context = {}) {
  return fail("archive-library-repair-required", std::move(context));
}
inline std::unexpected<Error> integrity_failed(std::string context = {}) {
  return fail("archive-library-integrity-failed", std::move(context));
}
inline std::unexpected<Error> library_storage_failed(std::string context = {}) {
  return fail("archive-library-storage-failed", std::move(context));
}

// Exactly `length` characters, each 0-9 or a-f (tokens, digests, references).
inline bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The five fields that name one library: a fresh namespace and migration token, the domain
// digest of the data it was imported from and that data's two revisions.
struct Binding {
  std::string namespace_token;
  std::string migration_id;
  std::string imported_digest;
  std::int64_t source_revision = 0;
  std::int64_t source_bookmark_revision = 0;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// What reading one library copy yields.
struct ArchiveNamespaceState {
  Binding binding;
  std::string digest;  // the stored namespace digest
  std::int64_t sequence = 0;
  std::int64_t epoch = 0;
  std::int64_t catalog_revision = 0;
  std::int64_t bookmark_revision = 0;
  friend bool operator==(const ArchiveNamespaceState&, const ArchiveNamespaceState&) = default;
};

// The cheap proof that the library files did not change: SHA-256 of both copies and of the
// authority record. A fingerprint that is not stable carries no digests and is never compared.
struct LibraryFingerprint {
  bool stable = false;
  std::array<std::string, 3> digests;
  friend bool operator==(const LibraryFingerprint&, const LibraryFingerprint&) = default;
};

}  // namespace zorvex::archives
