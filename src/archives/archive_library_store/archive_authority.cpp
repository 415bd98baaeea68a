/*
 * Turns the authority record into JSON text and back, and puts both directions through the same
 * checks. A read refuses links, bounds the size, parses, validates the binding and compares the
 * checksum, so the caller gets no record, a fully checked one or an error. A write builds the
 * whole text, fills a temporary file, persists it at the target and then goes through that same
 * read to compare the result. The checksum is computed from the binding's JSON, so the record
 * descriptions below shape the stored file and its checksum alike.
 */
#include "archives/archive_library_store/archive_authority.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "archives/archive_library_store/archive_library_files.h"
#include "common/hex.h"
#include "common/record.h"
#include "common/sha256.h"
#include "database/connections.h"

namespace zorvex::record {

template <>
struct RecordInfo<archives::Binding> {
  static constexpr std::string_view name = "Binding";
  // Key names and their order feed binding_json and through it the checksum: after a change here,
  // records already on disk no longer match.
  static constexpr auto members = std::make_tuple(
      field("namespace", &archives::Binding::namespace_token), field("migration_id", &archives::Binding::migration_id),
      field("imported_digest", &archives::Binding::imported_digest),
      field("source_revision", &archives::Binding::source_revision),
      field("source_bookmark_revision", &archives::Binding::source_bookmark_revision));
};

template <>
struct EnumInfo<archives::WitnessPhase> {
  // archive_authority_checksum spells the same two words itself and does not consult this table,
  // so a changed spelling must be made in both places.
  static constexpr std::array<std::pair<archives::WitnessPhase, std::string_view>, 2> spellings{{
      {archives::WitnessPhase::prepared, "prepared"},
      {archives::WitnessPhase::active, "active"},
  }};
};

template <>
struct RecordInfo<archives::Witness> {
  static constexpr std::string_view name = "Witness";
  static constexpr auto members = std::make_tuple(
      field("schema_version", &archives::Witness::schema_version), field("phase", &archives::Witness::phase),
      field("binding", &archives::Witness::binding), field("checksum", &archives::Witness::checksum));
};

}  // namespace zorvex::record

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kRecordLimit = 4096;

}  // namespace

std::string binding_json(const Binding& binding) { return record::write_text(binding); }

Result<Binding> parse_archive_binding(std::string_view text) {
  auto binding = record::read_text<Binding>(text);
  if (!binding) return fail("archive-library-integrity-failed", binding.error().message);
  return std::move(*binding);
}

Result<void> validate_archive_binding(const Binding& binding) {
  // Parsing settles only the shape, so the contents are checked here; a revision of 0 passes.
  if (!is_lower_hex(binding.namespace_token, 64) || !is_lower_hex(binding.migration_id, 64) || !is_lower_hex(binding.imported_digest, 64) ||
      binding.source_revision < 0 || binding.source_bookmark_revision < 0) {
    return fail("archive-library-integrity-failed", "binding");
  }
  return {};
}

std::string archive_authority_checksum(WitnessPhase phase, const Binding& binding) {
  // An active record hashes [1,"active",{...}], so moving from prepared to active changes the
  // checksum even when the binding stays the same. The leading 1 is fixed text, not the record's
  // schema_version, which the read compares separately.
  const std::string text = "[1,\"" + std::string(phase == WitnessPhase::active ? "active" : "prepared") + "\"," +
                           binding_json(binding) + "]";
  return lower_hex(sha256(text));
}

Result<std::optional<Witness>> read_archive_authority(const fs::path& data_directory) {
  // `refused` is true when the check passes, hence the negation.
  if (auto refused = database::ensure_no_storage_links(data_directory); !refused) {
    return std::unexpected(refused.error());
  }
  const fs::path path = data_directory / kArchiveAuthorityName;
  if (auto refused = database::ensure_no_storage_links(path); !refused) return std::unexpected(refused.error());
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // A missing file may also set the error, so that one code is let through and answered below as
  // an empty optional, not a failure.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail("archive-library-storage-failed", error.message());
  }
  if (!fs::exists(status)) return std::optional<Witness>{};
  if (!fs::is_regular_file(status)) return repair_required("record is not a file");
  const auto size = fs::file_size(path, error);
  if (error) return fail("archive-library-storage-failed", error.message());
  if (size > kRecordLimit) return repair_required("record too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("archive-library-storage-failed", "open " + path.string());
  // One byte more than the limit, so a file that grew after file_size is noticed: 4,097 bytes read
  // means too long, while exactly 4,096 is accepted.
  std::vector<char> bytes(kRecordLimit + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the fail and end-of-file bits as a matter of course; only
  // the bad bit means a real read error.
  if (in.bad()) return fail("archive-library-storage-failed", "read " + path.string());
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kRecordLimit) return repair_required("record grew");
  auto witness = record::read_text<Witness>(std::string_view(bytes.data(), got));
  if (!witness) return repair_required(witness.error().message);
  if (!validate_archive_binding(witness->binding)) return repair_required("binding");
  if (witness->schema_version != 1) return repair_required("schema version");
  // Recomputed from the parsed values, not from the raw bytes of the file.
  if (archive_authority_checksum(witness->phase, witness->binding) != witness->checksum) {
    return repair_required("checksum");
  }
  return std::optional<Witness>(std::move(*witness));
}

Result<void> write_archive_authority(const fs::path& data_directory, const Binding& binding, WitnessPhase phase) {
  // The binding must already satisfy validate_archive_binding, because its first check here is the
  // read-back, after the file is in place.
  const Witness witness{1, phase, binding, archive_authority_checksum(phase, binding)};
  const std::string text = record::write_text(witness);
  const fs::path target = data_directory / kArchiveAuthorityName;
  if (auto refused = database::ensure_no_storage_links(target); !refused) return refused;
  auto file = create_archive_temp_file(data_directory);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(text); !written) {
    return fail("archive-library-storage-failed", written.error().context);
  }
  if (auto persisted = persist_archive_file(std::move(*file), target); !persisted) return persisted;
  auto back = read_archive_authority(data_directory);
  if (!back) return std::unexpected(back.error());
  // The inner optional is tested first, since a record absent after the write must not be
  // dereferenced; the comparison then covers every field, checksum included.
  if (!*back || **back != witness) return repair_required("read-back differs");
  return {};
}

}  // namespace zorvex::archives
