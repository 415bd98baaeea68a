#include "database/maintenance.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/sha256.h"
#include "database/connections.h"
#include "database/migrations.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"

namespace zorvex::database {
namespace {

using Clock = std::chrono::steady_clock;
using Status = Compaction::Status;

constexpr std::int64_t kSchemaLimit = 10'000;
constexpr std::int64_t kRowLimit = 50'000'000;
constexpr const char* kPhaseNames[] = {"exclusive", "vacuum", "verify"};

// One "[Zorv maintenance]" start line now and the end line with the elapsed time when it goes.
class PhaseLog {
 public:
  explicit PhaseLog(int phase) : phase_(phase), start_(Clock::now()) {
    std::fprintf(stderr, "[Zorv maintenance] phase=%s event=start\n", kPhaseNames[phase_]);
  }
  ~PhaseLog() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    std::fprintf(stderr, "[Zorv maintenance] phase=%s event=end elapsed_ms=%lld\n",
                 kPhaseNames[phase_], static_cast<long long>(elapsed));
  }
  PhaseLog(const PhaseLog&) = delete;
  PhaseLog& operator=(const PhaseLog&) = delete;

 private:
  int phase_;
  Clock::time_point start_;
};

Error mapped(const SqliteFailure& failure) { return storage_operation_error(failure); }

// Length-prefixed so that no two different field sequences hash the same bytes.
void add_field(Sha256& digest, std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  digest.add(&size, sizeof size);
  digest.add(bytes);
}

void add_value(Sha256& digest, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        const char tag = std::is_same_v<V, std::nullptr_t> ? 'n'
                         : std::is_same_v<V, std::int64_t> ? 'i'
                         : std::is_same_v<V, double>       ? 'r'
                         : std::is_same_v<V, std::string>  ? 't'
                                                           : 'b';
        digest.add(&tag, 1);
        if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double>) {
          digest.add(&v, sizeof v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          add_field(digest, v);
        } else if constexpr (std::is_same_v<V, Blob>) {
          add_field(digest, std::string_view(reinterpret_cast<const char*>(v.bytes.data()),
                                            v.bytes.size()));
        }
      },
      value);
}

// The rows of one table as a sorted list of row digests, so storage order does not matter.
Result<void> add_table(Connection& connection, const std::string& table, Sha256& digest,
                       std::int64_t& rows_seen, const InterruptCheck& check) {
  // Names come from sqlite_schema; quoted as identifiers.
  std::string quoted = "\"";
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  auto rows = connection.prepare("SELECT * FROM " + quoted);
  if (!rows) return std::unexpected(mapped(rows.error()));
  std::vector<LogicalDigest> row_digests;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(mapped(row.error()));
    if (!*row) break;
    if (++rows_seen > kRowLimit) return fail("sqlite-maintenance-row-limit");
    if (rows_seen % 4096 == 0) {
      if (auto checked = ask_check(check); !checked) return checked;
    }
    Sha256 row_digest;
    for (int i = 0; i < rows->column_count(); ++i) add_value(row_digest, *rows->column_value(i));
    row_digests.push_back(row_digest.finish());
  }
  std::sort(row_digests.begin(), row_digests.end());
  add_field(digest, table);
  for (const auto& row : row_digests) digest.add(row.data(), row.size());
  return {};
}

struct SchemaEntry {
  std::string type, name, table, sql;
};

Result<std::vector<SchemaEntry>> read_schema(Connection& connection) {
  auto rows = connection.prepare(
      "SELECT type,name,tbl_name,coalesce(sql,'') FROM sqlite_schema ORDER BY type,name");
  if (!rows) return std::unexpected(mapped(rows.error()));
  std::vector<SchemaEntry> entries;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(mapped(row.error()));
    if (!*row) break;
    if (static_cast<std::int64_t>(entries.size()) >= kSchemaLimit) {
      return fail("sqlite-maintenance-schema-limit");
    }
    SchemaEntry entry;
    for (int i = 0; i < 4; ++i) {
      auto text = rows->column_text(i);
      if (!text) return std::unexpected(mapped(text.error()));
      (i == 0 ? entry.type : i == 1 ? entry.name : i == 2 ? entry.table : entry.sql) = *text;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

struct MaintenanceProgress::State {
  const std::atomic<bool>* cancel;
  std::atomic<bool>* deadline_hit;
  Clock::time_point deadline;
};

MaintenanceProgress::MaintenanceProgress(Connection& connection, const std::atomic<bool>& cancel,
                                         std::atomic<bool>& deadline_hit,
                                         std::chrono::nanoseconds deadline)
    : connection_(connection),
      state_(std::make_unique<State>(State{&cancel, &deadline_hit, Clock::now() + deadline})) {
  sqlite3_progress_handler(
      connection_.handle(), 1000,
      [](void* context) {
        auto& state = *static_cast<State*>(context);
        if (Clock::now() >= state.deadline) {
          state.deadline_hit->store(true);
          return 1;
        }
        return state.cancel->load() ? 1 : 0;
      },
      state_.get());
}

MaintenanceProgress::~MaintenanceProgress() {
  sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr);
}

Result<PageStats> read_page_stats(Connection& connection, const std::filesystem::path& database) {
  std::int64_t values[3] = {};
  const char* statements[3] = {"PRAGMA page_size", "PRAGMA page_count", "PRAGMA freelist_count"};
  for (int i = 0; i < 3; ++i) {
    auto value = query_value<std::int64_t>(connection, statements[i]);
    if (!value) return std::unexpected(mapped(value.error()));
    values[i] = *value;
  }
  if (values[0] < 0 || values[1] < 0 || values[2] < 0 || values[2] > values[1]) {
    return fail("sqlite-storage-stat-invalid");
  }
  struct stat info {};
  if (::stat(database.c_str(), &info) != 0) return fail("sqlite-maintenance-stat-failed");
  return PageStats{static_cast<std::uint64_t>(values[0]), static_cast<std::uint64_t>(values[1]),
                   static_cast<std::uint64_t>(values[2]),
                   static_cast<std::uint64_t>(info.st_size)};
}

namespace {

template <class T>
Result<T> read_pragma(Connection& connection, const char* statement) {
  auto value = query_value<T>(connection, statement);
  if (!value) {
    if (value.error().kind == SqliteFailure::Kind::Storage) {
      return std::unexpected(mapped(value.error()));
    }
    return fail("sqlite-maintenance-mode-invalid", statement);
  }
  return std::move(*value);
}

}  // namespace

Result<StoragePragmas> read_storage_pragmas(Connection& connection) {
  static constexpr const char* kNumbers[] = {
      "PRAGMA user_version", "PRAGMA application_id", "PRAGMA page_size",
      "PRAGMA max_page_count", "PRAGMA auto_vacuum",  "PRAGMA synchronous",
      "PRAGMA foreign_keys", "PRAGMA trusted_schema"};
  static constexpr const char* kTexts[] = {"PRAGMA encoding", "PRAGMA journal_mode",
                                           "PRAGMA locking_mode"};
  StoragePragmas pragmas;
  for (std::size_t i = 0; i < pragmas.numbers.size(); ++i) {
    auto value = read_pragma<std::int64_t>(connection, kNumbers[i]);
    if (!value) return std::unexpected(value.error());
    pragmas.numbers[i] = *value;
  }
  for (std::size_t i = 0; i < pragmas.texts.size(); ++i) {
    auto value = read_pragma<std::string>(connection, kTexts[i]);
    if (!value) return std::unexpected(value.error());
    pragmas.texts[i] = std::move(*value);
  }
  return pragmas;
}

Result<LogicalDigest> inspect_storage_schema(Connection& connection, const InterruptCheck& check) {
  auto schema = read_schema(connection);
  if (!schema) return std::unexpected(schema.error());
  Sha256 digest;
  add_field(digest, "zorv-main-maintenance-logical-v1");
  for (const auto& entry : *schema) {
    for (const auto* field : {&entry.type, &entry.name, &entry.table, &entry.sql}) {
      add_field(digest, *field);
    }
  }
  std::int64_t rows_seen = 0;
  for (const auto& entry : *schema) {
    if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
    if (entry.type != "table" || entry.name.starts_with("sqlite_")) continue;
    if (entry.sql.starts_with("CREATE VIRTUAL TABLE")) {
      // FTS5 keeps its contents in shadow tables, which are digested as ordinary tables.
      if (entry.sql.find("USING fts5(") == std::string::npos) {
        return fail("sqlite-maintenance-virtual-table", entry.name);
      }
      continue;
    }
    if (auto added = add_table(connection, entry.name, digest, rows_seen, check); !added) {
      return std::unexpected(added.error());
    }
  }
  return digest.finish();
}

std::string maintenance_error_code(const SqliteFailure& failure, bool cancel, bool deadline) {
  const int primary = failure.kind == SqliteFailure::Kind::Storage ? failure.sqlite_code & 0xFF : -1;
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "sqlite-maintenance-busy";
    case SQLITE_INTERRUPT:
      if (cancel) return "sqlite-maintenance-cancelled";
      if (deadline) return "sqlite-maintenance-deadline";
      return "sqlite-maintenance-failed";
    case SQLITE_FULL:
      return "sqlite-storage-full";
    default:
      return "sqlite-maintenance-failed";
  }
}

namespace {

Result<void> check_maintenance_interrupt(const InterruptCheck& check,
                                         const std::atomic<bool>& cancel) {
  if (auto checked = ask_check(check); !checked) return checked;
  if (cancel.load()) return fail("sqlite-maintenance-cancelled");
  return {};
}

struct Before {
  PageStats pages;
  StoragePragmas pragmas;
  LogicalDigest digest;
};

// Verification after VACUUM, without progress handler and with a check that always passes.
Result<PageStats> verify_vacuum_result(Connection& connection, const Before& before,
                                       const std::filesystem::path& database, bool vacuumed) {
  PhaseLog log(2);
  const auto failed = [] { return fail("sqlite-maintenance-verification-failed"); };
  if (!connection.autocommit()) return fail("sqlite-maintenance-open-transaction");
  if (auto checked = check_database_integrity(connection); !checked) {
    return std::unexpected(checked.error());
  }
  auto pragmas = read_storage_pragmas(connection);
  if (!pragmas) return std::unexpected(pragmas.error());
  if (*pragmas != before.pragmas) return failed();
  auto digest = inspect_storage_schema(connection, {});
  if (!digest) return std::unexpected(digest.error());
  if (*digest != before.digest) return failed();
  auto pages = read_page_stats(connection, database);
  if (!pages) return std::unexpected(pages.error());
  if (pages->page_size != before.pages.page_size ||
      pages->file_bytes != pages->page_size * pages->pages || (vacuumed && pages->free_pages != 0)) {
    return failed();
  }
  return *pages;
}

Compaction deferred(std::string reason, std::optional<PageStats> pages) {
  return Compaction{Status::Deferred, std::move(reason), std::move(pages), {}, {}};
}

}  // namespace

MaintenanceReport vacuum_database(Connection& connection, const RetentionSummary& summary,
                                  const std::filesystem::path& database,
                                  const std::atomic<bool>& cancel, const InterruptCheck& check,
                                  std::chrono::nanoseconds deadline) {
  MaintenanceReport report{summary, deferred("sqlite-maintenance-not-started", std::nullopt), {}};
  if (!connection.autocommit()) {
    report.fatal_verification = "sqlite-maintenance-open-transaction";
    return report;
  }
  Before before;
  auto pages = read_page_stats(connection, database);
  if (!pages) {
    report.fatal_verification = pages.error().code;
    return report;
  }
  before.pages = *pages;
  if (auto checked = ask_check(check); !checked) {
    report.compaction = deferred(checked.error().code, before.pages);
    return report;
  }
  if (cancel.load()) {
    report.compaction = deferred("sqlite-maintenance-cancelled", before.pages);
    return report;
  }
  if (before.pages.free_pages == 0) {
    report.compaction = Compaction{Status::Skipped, {}, before.pages, {}, {}};
    return report;
  }
  auto pragmas = read_storage_pragmas(connection);
  if (!pragmas) {
    report.fatal_verification = pragmas.error().code;
    return report;
  }
  before.pragmas = *pragmas;
  std::atomic<bool> deadline_hit{false};
  const InterruptCheck interrupt = [&] { return check_maintenance_interrupt(check, cancel); };
  {
    MaintenanceProgress progress(connection, cancel, deadline_hit, deadline);
    auto digest = inspect_storage_schema(connection, interrupt);
    if (!digest) {
      report.compaction = deferred(cancel.load()         ? "sqlite-maintenance-cancelled"
                                   : deadline_hit.load() ? "sqlite-maintenance-deadline"
                                                         : digest.error().code,
                                   before.pages);
      return report;
    }
    before.digest = *digest;
  }
  if (auto checked = interrupt(); !checked) {
    report.compaction = deferred(checked.error().code, before.pages);
    return report;
  }
  SqlResult<void> vacuumed;
  {
    MaintenanceProgress progress(connection, cancel, deadline_hit, deadline);
    PhaseLog log(1);
    vacuumed = connection.execute_batch("VACUUM main;");
  }
  auto verified = verify_vacuum_result(connection, before, database, vacuumed.has_value());
  if (!verified) {
    auto after = read_page_stats(connection, database);
    report.fatal_verification = verified.error().code;
    report.compaction = Compaction{Status::Failed, verified.error().code, {}, before.pages,
                                   after ? std::optional<PageStats>(*after) : std::nullopt};
    return report;
  }
  if (vacuumed) {
    report.compaction = Compaction{Status::Compacted, {}, {}, before.pages, *verified};
  } else {
    report.compaction = Compaction{Status::Failed,
                                   maintenance_error_code(vacuumed.error(), cancel.load(),
                                                          deadline_hit.load()),
                                   {}, before.pages, *verified};
  }
  return report;
}

Result<MaintenanceReport> run_guide_retention_maintenance(const ReadyStorage& storage,
                                                          const GuideRetentionSteps& steps,
                                                          const std::atomic<bool>& cancel,
                                                          const InterruptCheck& admission) {
  const InterruptCheck check = [&]() -> Result<void> {
    if (auto admitted = ask_check(admission); !admitted) return admitted;
    if (cancel.load()) return fail("canceled");
    return {};
  };
  if (auto checked = check(); !checked) return std::unexpected(checked.error());
  const auto database = storage.root.database();
  {
    auto reader = open_main_database(database, true, kBusySeconds);
    if (!reader) return std::unexpected(reader.error());
    auto plan = steps.confirm_plan(*reader);
    if (!plan) return std::unexpected(plan.error());
    auto pages = read_page_stats(*reader, database);
    if (!pages) return std::unexpected(pages.error());
    if (auto checked = check_maintenance_interrupt(check, cancel); !checked) {
      return std::unexpected(checked.error());
    }
    if (!plan->deletes && pages->free_pages == 0) {
      return MaintenanceReport{plan->summary, Compaction{Status::Skipped, {}, *pages, {}, {}}, {}};
    }
  }
  auto writer = open_main_database(database, false, kBusySeconds);
  if (!writer) return std::unexpected(writer.error());
  if (auto exclusive = writer->execute_batch("PRAGMA locking_mode=EXCLUSIVE;"); !exclusive) {
    return std::unexpected(mapped(exclusive.error()));
  }
  if (auto probe = writer->execute_batch("BEGIN EXCLUSIVE;COMMIT;"); !probe) {
    writer->rollback_if_open();
    return fail(maintenance_error_code(probe.error(), cancel.load(), false));
  }
  PhaseLog log(0);
  const InterruptCheck interrupt = [&] { return check_maintenance_interrupt(check, cancel); };
  if (auto checked = interrupt(); !checked) return std::unexpected(checked.error());
  auto plan = steps.confirm_plan(*writer);
  if (!plan) return std::unexpected(plan.error());
  auto pages = read_page_stats(*writer, database);
  if (!pages) return std::unexpected(pages.error());
  if (!plan->deletes && pages->free_pages == 0) {
    return MaintenanceReport{plan->summary, Compaction{Status::Skipped, {}, *pages, {}, {}}, {}};
  }
  if (auto gated = backup_and_verify_database(storage.root.data_directory, *writer, interrupt);
      !gated) {
    return std::unexpected(gated.error());
  }
  RetentionSummary summary = plan->summary;
  if (plan->deletes) {
    if (auto checked = interrupt(); !checked) return std::unexpected(checked.error());
    auto applied = steps.apply_retention(*writer, cancel, interrupt);
    if (!applied) return std::unexpected(applied.error());
    summary = *applied;
  }
  return vacuum_database(*writer, summary, database, cancel, interrupt);
}

Result<MaintenanceReport> locked_storage_maintenance(StorageWriterLock& writer,
                                                     const ReadyStorage& storage,
                                                     const GuideRetentionSteps& steps,
                                                     const std::atomic<bool>& cancel,
                                                     const InterruptCheck& admission) {
  auto guard = writer.lock_polling([&]() -> Result<void> {
    if (auto admitted = ask_check(admission); !admitted) return admitted;
    if (cancel.load()) return fail("canceled");
    return {};
  });
  if (!guard) return std::unexpected(guard.error());
  return run_guide_retention_maintenance(storage, steps, cancel, admission);
}

}  // namespace zorvex::database
