#include "database/maintenance.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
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

// The limit is inclusive: 1024 schema rows pass and the 1025th fails.
constexpr std::size_t kSchemaRowLimit = 1024;
// Counts the text bytes of the four selected columns, summed over all schema rows rather than per
// row.
constexpr std::uint64_t kSchemaTextLimit = 1'048'576;
// Indexed directly by the phase number without a range check, so callers must pass 0, 1 or 2.
constexpr const char* kPhaseNames[] = {"exclusive", "vacuum", "verify"};

// One "[Zorv maintenance]" start line now and the end line with the elapsed time when it goes.
class PhaseLog {
 public:
  explicit PhaseLog(int phase) : timer_(log_maintenance_phase(phase)) {}
  ~PhaseLog() { log_maintenance_elapsed(timer_); }
  // A copy would write a second end line for the same phase from its own destructor.
  PhaseLog(const PhaseLog&) = delete;
  PhaseLog& operator=(const PhaseLog&) = delete;

 private:
  MaintenancePhaseTimer timer_;
};

Error mapped(const SqliteFailure& failure) { return map_operation_error(failure); }

// --- The typed encoding of the logical digest (integers little-endian).

void add_u64(Sha256& digest, std::uint64_t value) {
  // Shifting the bytes out one by one makes the digest independent of the host's byte order: 258
  // becomes 02 01 followed by six zero bytes.
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.add(bytes.data(), bytes.size());
}

// The length in front keeps neighbouring values apart: without it, "ab" then "c" would feed nearly
// the same bytes as "a" then "bc".
void add_tagged_bytes(Sha256& digest, std::uint8_t tag, const void* bytes, std::size_t size) {
  digest.add(&tag, 1);
  add_u64(digest, size);
  digest.add(bytes, size);
}

// Each SQL type has its own tag, so the integer 1, the real 1.0 and the text "1" give different
// digests. Changing a tag or the encoding changes the digests, but both sides of a comparison are
// computed in the same run.
void hash_sql_value(Sha256& digest, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          const std::uint8_t tag = 0x00;
          digest.add(&tag, 1);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          const std::uint8_t tag = 0x01;
          digest.add(&tag, 1);
          add_u64(digest, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<V, double>) {
          const std::uint8_t tag = 0x02;
          digest.add(&tag, 1);
          // The raw bit pattern is hashed, so no rounding or formatting can hide a change; 0.0 and
          // -0.0 count as different.
          add_u64(digest, std::bit_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<V, std::string>) {
          add_tagged_bytes(digest, 0x03, v.data(), v.size());
        } else {
          // Takes whatever alternative remains, which must have a bytes member; a new type added
          // to Value would land here and share this tag.
          add_tagged_bytes(digest, 0x04, v.bytes.data(), v.bytes.size());
        }
      },
      value);
}

// Adds a digest to a multiset sum: both read as 256-bit little-endian numbers, modulo 2^256.
void multiset_add(LogicalDigest& sum, const LogicalDigest& digest) {
  // Works like addition by hand from the lowest byte up: 200 + 100 is 300, which stores 44 and
  // carries 1. The carry out of the last byte is dropped, and that gives the modulo.
  unsigned carry = 0;
  for (std::size_t i = 0; i < sum.size(); ++i) {
    const unsigned total = unsigned{sum[i]} + unsigned{digest[i]} + carry;
    sum[i] = static_cast<std::uint8_t>(total & 0xFF);
    carry = total >> 8;
  }
}

// Names cannot be bound as parameters, so they enter the SQL text quoted, with inner quotes
// doubled: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  return quoted;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct DigestTable {
  std::string name;
  bool fts5 = false;
};

// The schema rows go into the digest first, so two databases with other schemas never agree;
// answers the tables to read, in schema order.
Result<std::vector<DigestTable>> digest_schema(Connection& connection, Sha256& main,
                                               const InterruptCheck& check) {
  // The sort makes the digest independent of the physical row order in sqlite_schema. The rootpage
  // column is left out because VACUUM may move root pages without any logical change.
  auto rows = connection.prepare("SELECT type,name,tbl_name,sql FROM sqlite_schema ORDER BY type,name");
  if (!rows) return std::unexpected(mapped(rows.error()));
  std::vector<DigestTable> tables;
  std::size_t count = 0;
  std::uint64_t text_bytes = 0;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(mapped(row.error()));
    if (!*row) break;
    if (auto checked = ask_check(check); !checked) return std::unexpected(checked.error());
    if (++count > kSchemaRowLimit) return fail("sqlite-maintenance-schema-limit");
    std::array<Value, 4> values;
    for (int i = 0; i < 4; ++i) {
      auto value = rows->column_value(i);
      if (!value) return std::unexpected(mapped(value.error()));
      if (const auto* text = std::get_if<std::string>(&*value)) {
        text_bytes += text->size();
        // Tested before the value is hashed, and the running total covers earlier rows too, so
        // many small texts can reach the limit as well as one large one.
        if (text_bytes > kSchemaTextLimit) return fail("sqlite-maintenance-schema-limit");
      }
      // Must come before the move below, which takes the value's contents away.
      hash_sql_value(main, *value);
      values[static_cast<std::size_t>(i)] = std::move(*value);
    }
    const auto* type = std::get_if<std::string>(&values[0]);
    // Indexes, views and triggers are covered by their schema row alone; only tables go on to have
    // their rows read.
    if (!type || *type != "table") continue;
    const auto* name = std::get_if<std::string>(&values[1]);
    const auto* sql = std::get_if<std::string>(&values[3]);
    // A NULL sql column becomes an empty text, which then counts as an ordinary table.
    const std::string lowered = ascii_lower(sql ? *sql : std::string());
    DigestTable table{name ? *name : std::string(), false};
    if (lowered.size() >= 20 && lowered.starts_with("create virtual table")) {
      // A virtual table's rows come from its module, so only the one kind handled here is accepted
      // and any other stops the whole digest. The tables FTS5 keeps behind it are listed in the
      // schema too and are digested as ordinary ones.
      if (lowered.find("using fts5") == std::string::npos) {
        return fail("sqlite-maintenance-virtual-table-unsupported", table.name);
      }
      table.fts5 = true;
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

// The order clause the table's key allows, so equal contents digest equally; empty when its rows are read without order.
Result<std::string> order_clause(Connection& connection, const DigestTable& table) {
  if (table.fts5) return std::string(" ORDER BY rowid");
  // Of the columns table_info returns, 1 is the name, 2 the declared type, 3 the NOT NULL flag and
  // 5 the place in the primary key, counted from 1, with 0 for columns outside the key.
  auto info = connection.prepare("PRAGMA table_info(" + quote_identifier(table.name) + ")");
  if (!info) return std::unexpected(mapped(info.error()));
  struct KeyColumn {
    std::int64_t position;
    std::string name, type;
    bool not_null;
  };
  std::vector<KeyColumn> keys;
  while (true) {
    auto row = info->step();
    if (!row) return std::unexpected(mapped(row.error()));
    if (!*row) break;
    auto name = info->column_text(1);
    auto type = info->column_value(2);
    auto not_null = info->column_int(3);
    auto position = info->column_int(5);
    if (!name || !type || !not_null || !position) return fail("sqlite-operation-failed", table.name);
    if (*position <= 0) continue;
    const auto* declared = std::get_if<std::string>(&*type);
    keys.push_back({*position, *name, declared ? *declared : std::string(), *not_null != 0});
  }
  // Without a primary key no column is known to be unique, so the caller falls back to an
  // order-free sum.
  if (keys.empty()) return std::string();
  // table_info lists columns in table order, which may differ from key order: for PRIMARY KEY(b,a)
  // the clause must be "b","a".
  std::sort(keys.begin(), keys.end(),
            [](const KeyColumn& a, const KeyColumn& b) { return a.position < b.position; });
  const bool all_not_null =
      std::all_of(keys.begin(), keys.end(), [](const KeyColumn& k) { return k.not_null; });
  // SQLite lets most primary key columns hold NULL unless declared otherwise, and several NULL
  // keys would tie and come back in no fixed order. A single INTEGER key normally stands for the
  // rowid, so it is accepted without NOT NULL; a type such as INT is not.
  const bool integer_key = keys.size() == 1 && ascii_lower(keys[0].type) == "integer";
  if (!all_not_null && !integer_key) return std::string();
  std::string clause = " ORDER BY ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) clause += ',';
    clause += quote_identifier(keys[i].name);
  }
  return clause;
}

// One table's name, rows and row count into the digest.
Result<void> digest_table(Connection& connection, const DigestTable& table, Sha256& main,
                          const InterruptCheck& check) {
  if (auto checked = ask_check(check); !checked) return checked;
  hash_sql_value(main, Value(table.name));
  auto order = order_clause(connection, table);
  if (!order) return std::unexpected(order.error());
  const bool ordered = !order->empty();
  // The star does not include the rowid, so FTS5 tables ask for it by name. For ordinary tables it
  // stays out, since VACUUM may renumber rowids that no INTEGER PRIMARY KEY fixes.
  auto rows = connection.prepare(std::string("SELECT ") + (table.fts5 ? "rowid," : "") +
                                 "* FROM " + quote_identifier(table.name) + *order);
  if (!rows) return std::unexpected(mapped(rows.error()));
  LogicalDigest unordered_sum{};
  LogicalDigest tagged_sum{};
  std::uint64_t count = 0;
  const auto columns = static_cast<std::uint64_t>(rows->column_count());
  while (true) {
    // Asks at rows 0, 64, 128 and so on, which keeps the cost of the check low while a long table
    // can still be stopped.
    if (count % 64 == 0) {
      if (auto checked = ask_check(check); !checked) return checked;
    }
    auto row = rows->step();
    if (!row) return std::unexpected(mapped(row.error()));
    if (!*row) break;
    if (count == std::numeric_limits<std::uint64_t>::max()) return fail("sqlite-maintenance-row-limit");
    ++count;
    Sha256 row_state;
    // Each row gets its own digest, opened by the column count, so rows enter the table's result
    // as units of fixed size.
    add_u64(row_state, columns);
    for (int i = 0; i < rows->column_count(); ++i) {
      auto value = rows->column_value(i);
      if (!value) return std::unexpected(mapped(value.error()));
      hash_sql_value(row_state, *value);
    }
    const LogicalDigest row_digest = row_state.finish();
    // With a fixed order the row digests go straight into the main digest, where their sequence
    // matters.
    if (ordered) {
      main.add(row_digest.data(), row_digest.size());
      continue;
    }
    // Addition gives the same sum in any row order, and a duplicate row counts twice instead of
    // cancelling out as it would with XOR.
    multiset_add(unordered_sum, row_digest);
    // A second sum over rehashed row digests: two different sets of rows would have to agree in
    // both sums at once to go unnoticed.
    Sha256 tagged;
    tagged.add("multiset-v1");
    tagged.add(row_digest.data(), row_digest.size());
    multiset_add(tagged_sum, tagged.finish());
  }
  // Written after the rows because the count is known only now; an empty table still contributes
  // its name and a zero.
  add_u64(main, count);
  if (!ordered) {
    main.add(unordered_sum.data(), unordered_sum.size());
    main.add(tagged_sum.data(), tagged_sum.size());
  }
  return {};
}

}  // namespace

// SQLite keeps a raw pointer to this state, so it lives on the heap at a fixed address. The two
// flags are only pointed to and must outlive the progress object.
struct MaintenanceProgress::State {
  const std::atomic<bool>* cancel;
  std::atomic<bool>* deadline_hit;
  Clock::time_point deadline;
};

// The deadline is counted from construction, so each new object starts a fresh time span. SQLite
// holds one progress handler per connection, so two of these objects must not overlap on the same
// one.
MaintenanceProgress::MaintenanceProgress(Connection& connection, const std::atomic<bool>& cancel,
                                         std::atomic<bool>& deadline_hit,
                                         std::chrono::nanoseconds deadline)
    : connection_(connection),
      state_(std::make_unique<State>(State{&cancel, &deadline_hit, Clock::now() + deadline})) {
  // SQLite calls the handler about every 1000 virtual machine instructions; a nonzero answer ends
  // the running statement with SQLITE_INTERRUPT.
  sqlite3_progress_handler(
      connection_.handle(), 1000,
      [](void* context) {
        auto& state = *static_cast<State*>(context);
        if (Clock::now() >= state.deadline) {
          // An interrupted statement reports the same code for either cause, so this flag lets the
          // caller tell a deadline from a cancellation.
          state.deadline_hit->store(true);
          return 1;
        }
        return state.cancel->load() ? 1 : 0;
      },
      state_.get());
}

MaintenanceProgress::~MaintenanceProgress() {
  // Runs before state_ is destroyed, so SQLite never calls the handler with a dangling pointer.
  sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr);
}

Error map_operation_error(const SqliteFailure& failure) { return storage_operation_error(failure); }

Result<std::int64_t> read_pragma_integer(Connection& connection, std::string_view name) {
  auto value = query_value<std::int64_t>(connection, "PRAGMA " + std::string(name));
  if (!value) return std::unexpected(map_operation_error(value.error()));
  return *value;
}

Result<std::int64_t> max_pages_for_page_size(std::int64_t page_size) {
  // A power of two has a single bit set, so ANDing it with itself minus one gives 0: 4096 & 4095
  // is 0, while 5000 & 4999 is not.
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return fail("sqlite-page-size-invalid", std::to_string(page_size));
  }
  // Caps the database at 1 GiB whatever the page size: 4096-byte pages give 262144 pages.
  return std::int64_t{1'073'741'824} / page_size;
}

namespace {

// Page size, pages and free pages, checked against each other; the file size is left at 0.
Result<PageStats> read_page_counts(Connection& connection) {
  auto page_size = read_pragma_integer(connection, "page_size");
  if (!page_size) return std::unexpected(page_size.error());
  if (auto checked = max_pages_for_page_size(*page_size); !checked) {
    return std::unexpected(checked.error());
  }
  auto pages = read_pragma_integer(connection, "page_count");
  if (!pages) return std::unexpected(pages.error());
  auto free_pages = read_pragma_integer(connection, "freelist_count");
  if (!free_pages) return std::unexpected(free_pages.error());
  // Tested while the values are still signed; after the casts a negative count would look huge,
  // and more free pages than pages would wrap the subtraction in database_used_bytes.
  if (*pages < 0 || *free_pages < 0 || *free_pages > *pages) {
    return fail("sqlite-storage-stat-invalid");
  }
  return PageStats{static_cast<std::uint64_t>(*page_size), static_cast<std::uint64_t>(*pages),
                   static_cast<std::uint64_t>(*free_pages), 0};
}

}  // namespace

Result<PageStats> read_page_stats(Connection& connection, const std::filesystem::path& database) {
  auto stats = read_page_counts(connection);
  if (!stats) return stats;
  struct stat info {};
  // The size comes from the file system rather than SQLite, which gives verify_vacuum_result an
  // independent figure to compare with the page count.
  if (::stat(database.c_str(), &info) != 0) return fail("sqlite-maintenance-stat-failed");
  stats->file_bytes = static_cast<std::uint64_t>(info.st_size);
  return stats;
}

Result<std::uint64_t> database_used_bytes(Connection& connection) {
  auto stats = read_page_counts(connection);
  if (!stats) return std::unexpected(stats.error());
  const std::uint64_t used_pages = stats->pages - stats->free_pages;
  // The first test also guards the division against zero. With 100 pages, 20 of them free, at 4096
  // bytes, the answer is 80 * 4096 = 327680.
  if (used_pages != 0 && stats->page_size > std::numeric_limits<std::uint64_t>::max() / used_pages) {
    return fail("sqlite-storage-stat-invalid");
  }
  return stats->page_size * used_pages;
}

Result<StoragePragmas> read_storage_pragmas(Connection& connection) {
  StoragePragmas pragmas;
  // The array positions are fixed by the list below, and the mode test further down relies on
  // them.
  auto& n = pragmas.numbers;
  auto& t = pragmas.texts;
  // In the table's order: user_version, application_id, page_size, max_page_count,
  // auto_vacuum, encoding, journal_mode, synchronous, foreign_keys, trusted_schema,
  // locking_mode.
  const std::pair<const char*, std::int64_t*> numbers_before[] = {
      {"user_version", &n[0]}, {"application_id", &n[1]}, {"page_size", &n[2]},
      {"max_page_count", &n[3]}, {"auto_vacuum", &n[4]}};
  for (const auto& [name, target] : numbers_before) {
    auto value = read_pragma_integer(connection, name);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  const auto read_text = [&](const char* name, std::string& target) -> Result<void> {
    auto value = query_value<std::string>(connection, std::string("PRAGMA ") + name);
    if (!value) return std::unexpected(map_operation_error(value.error()));
    target = std::move(*value);
    return {};
  };
  if (auto read = read_text("encoding", t[0]); !read) return std::unexpected(read.error());
  if (auto read = read_text("journal_mode", t[1]); !read) return std::unexpected(read.error());
  const std::pair<const char*, std::int64_t*> numbers_after[] = {
      {"synchronous", &n[5]}, {"foreign_keys", &n[6]}, {"trusted_schema", &n[7]}};
  for (const auto& [name, target] : numbers_after) {
    auto value = read_pragma_integer(connection, name);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  if (auto read = read_text("locking_mode", t[2]); !read) return std::unexpected(read.error());
  // The required mode is a rollback journal that is deleted, trusted_schema off, foreign_keys on,
  // synchronous FULL (2) and exclusive locking. A connection opened or configured otherwise is
  // refused, before VACUUM as well as after it.
  const bool mode = t[1] == "delete" && n[7] == 0 && n[6] == 1 && n[5] == 2 && t[2] == "exclusive";
  if (!mode) return fail("sqlite-maintenance-mode-invalid");
  auto max_pages = max_pages_for_page_size(n[2]);
  if (!max_pages) return std::unexpected(max_pages.error());
  // The limit must match the page size exactly, for example 262144 at 4096 bytes.
  if (n[3] != *max_pages) return fail("sqlite-maintenance-mode-invalid", "max_page_count");
  return pragmas;
}

MaintenancePhaseTimer log_maintenance_phase(int phase) {
  std::fprintf(stderr, "[Zorv maintenance] phase=%s event=start\n", kPhaseNames[phase]);
  return MaintenancePhaseTimer{phase, Clock::now()};
}

void log_maintenance_elapsed(const MaintenancePhaseTimer& timer) {
  // Uses the steady clock, so a change of the system time cannot distort it; fractions of a
  // millisecond are cut off.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - timer.start);
  std::fprintf(stderr, "[Zorv maintenance] phase=%s event=end elapsed_ms=%lld\n",
               kPhaseNames[timer.phase], static_cast<long long>(elapsed.count()));
}

Result<void> maintenance_cancel_check(const InterruptCheck& check, const std::atomic<bool>& cancel) {
  // The caller's check is asked first, so its error wins when the cancel flag is set as well.
  if (auto checked = ask_check(check); !checked) return checked;
  if (cancel.load()) return fail("sqlite-maintenance-cancelled");
  return {};
}

Result<LogicalDigest> logical_database_digest(Connection& connection, const InterruptCheck& check) {
  Sha256 main;
  // A fixed label opens the digest, so changing it for a new encoding keeps old and new results
  // from matching.
  main.add("zorv-main-maintenance-logical-v1");
  auto tables = digest_schema(connection, main, check);
  if (!tables) return std::unexpected(tables.error());
  for (const auto& table : *tables) {
    if (auto added = digest_table(connection, table, main, check); !added) {
      return std::unexpected(added.error());
    }
  }
  return main.finish();
}

std::string maintenance_error_code(const SqliteFailure& failure, bool cancel, bool deadline) {
  // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xFF is 5, SQLITE_BUSY. Failures of another kind get -1, which matches no case and ends
  // in the default.
  const int primary = failure.kind == SqliteFailure::Kind::Storage ? failure.sqlite_code & 0xFF : -1;
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "sqlite-maintenance-busy";
    case SQLITE_INTERRUPT:
      // Cancellation is named before the deadline when both flags are set.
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

// The state measured before VACUUM; verification compares the result with it, so all three parts
// must be filled first.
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
  // A transaction still open here would mean that the state read below is not settled yet.
  if (!connection.autocommit()) return fail("sqlite-maintenance-open-transaction");
  if (auto checked = check_database_integrity(connection); !checked) {
    return std::unexpected(checked.error());
  }
  auto pragmas = read_storage_pragmas(connection);
  if (!pragmas) return std::unexpected(pragmas.error());
  if (*pragmas != before.pragmas) return failed();
  auto digest = logical_database_digest(connection, {});
  if (!digest) return std::unexpected(digest.error());
  if (*digest != before.digest) return failed();
  auto pages = read_page_stats(connection, database);
  if (!pages) return std::unexpected(pages.error());
  // The file must be exactly as long as its pages, say 80 * 4096 = 327680 bytes. An empty free
  // list is demanded only after a successful VACUUM, since a failed one leaves the free pages in
  // place.
  if (pages->page_size != before.pages.page_size ||
      pages->file_bytes != pages->page_size * pages->pages || (vacuumed && pages->free_pages != 0)) {
    return failed();
  }
  return *pages;
}

// Deferred means that VACUUM was not started; the current pages are reported and the slots for
// sizes before and after stay empty.
Compaction deferred(std::string reason, std::optional<PageStats> pages) {
  return Compaction{Status::Deferred, std::move(reason), std::move(pages), {}, {}};
}

}  // namespace

MaintenanceReport vacuum_database(Connection& connection, const RetentionSummary& summary,
                                  const std::filesystem::path& database,
                                  const std::atomic<bool>& cancel, const InterruptCheck& check,
                                  std::chrono::nanoseconds deadline) {
  // Early exits that set only fatal_verification keep this not-started result.
  MaintenanceReport report{summary, deferred("sqlite-maintenance-not-started", std::nullopt), {}};
  // SQLite refuses to run VACUUM inside a transaction.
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
  // With no free pages there is nothing to give back, so the costly digest and VACUUM are skipped.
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
  const InterruptCheck interrupt = [&] { return maintenance_cancel_check(check, cancel); };
  {
    // The handler can stop a single long SQLite step, while the interrupt check acts between rows;
    // both are active during this digest.
    MaintenanceProgress progress(connection, cancel, deadline_hit, deadline);
    auto digest = logical_database_digest(connection, interrupt);
    if (!digest) {
      // An interrupted step surfaces as a general storage error, so the flags are asked first for
      // the real cause. Nothing has been vacuumed yet, hence deferred rather than failed.
      report.compaction = deferred(cancel.load()         ? "sqlite-maintenance-cancelled"
                                   : deadline_hit.load() ? "sqlite-maintenance-deadline"
                                                         : digest.error().code,
                                   before.pages);
      return report;
    }
    before.digest = *digest;
  }
  // The last chance to stop before VACUUM starts; from here on the outcome is compacted or failed.
  if (auto checked = interrupt(); !checked) {
    report.compaction = deferred(checked.error().code, before.pages);
    return report;
  }
  SqlResult<void> vacuumed;
  {
    // A new object gives VACUUM the full deadline again, whatever the digest used up. The block
    // ends before verification, so neither a late cancel nor the deadline can interrupt that.
    MaintenanceProgress progress(connection, cancel, deadline_hit, deadline);
    PhaseLog log(1);
    vacuumed = connection.execute_batch("VACUUM main;");
  }
  // Runs after a failed VACUUM too, to show that the database was left as it was.
  auto verified = verify_vacuum_result(connection, before, database, vacuumed.has_value());
  if (!verified) {
    // Read for the report only; if this fails as well, the after size is simply left empty.
    auto after = read_page_stats(connection, database);
    report.fatal_verification = verified.error().code;
    report.compaction = Compaction{Status::Failed, verified.error().code, {}, before.pages,
                                   after ? std::optional<PageStats>(*after) : std::nullopt};
    return report;
  }
  if (vacuumed) {
    report.compaction = Compaction{Status::Compacted, {}, {}, before.pages, *verified};
  } else {
    // VACUUM failed but the database checked out, so fatal_verification stays empty and only the
    // compaction counts as failed.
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
    // A first look without the exclusive lock, so a run with nothing to delete and no free pages
    // ends early. The block drops this connection before the writer asks for exclusive access,
    // which an open reader could hold up.
    auto reader = open_main_database(database, true, kBusySeconds);
    if (!reader) return std::unexpected(reader.error());
    auto plan = steps.confirm_plan(*reader);
    if (!plan) return std::unexpected(plan.error());
    auto pages = read_page_stats(*reader, database);
    if (!pages) return std::unexpected(pages.error());
    if (auto checked = maintenance_cancel_check(check, cancel); !checked) {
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
  // Setting the locking mode takes no lock by itself. This empty transaction takes it, and in
  // exclusive mode SQLite keeps it after COMMIT.
  if (auto probe = writer->execute_batch("BEGIN EXCLUSIVE;COMMIT;"); !probe) {
    // Needed when BEGIN succeeded but COMMIT did not, which would leave a transaction open.
    writer->rollback_if_open();
    return fail(maintenance_error_code(probe.error(), cancel.load(), false));
  }
  // Lives until the function returns, so the exclusive phase's time includes the vacuum and verify
  // phases, whose log lines appear inside it.
  PhaseLog log(0);
  const InterruptCheck interrupt = [&] { return maintenance_cancel_check(check, cancel); };
  if (auto checked = interrupt(); !checked) return std::unexpected(checked.error());
  // The first plan may be out of date, because other connections could write before the lock was
  // held; plan and pages are therefore read again, and only this plan is used.
  auto plan = steps.confirm_plan(*writer);
  if (!plan) return std::unexpected(plan.error());
  auto pages = read_page_stats(*writer, database);
  if (!pages) return std::unexpected(pages.error());
  if (!plan->deletes && pages->free_pages == 0) {
    return MaintenanceReport{plan->summary, Compaction{Status::Skipped, {}, *pages, {}, {}}, {}};
  }
  // Comes before any delete or VACUUM; if it fails, the run ends with the data untouched.
  if (auto gated = backup_and_verify_database(storage.root.data_directory, *writer, interrupt);
      !gated) {
    return std::unexpected(gated.error());
  }
  RetentionSummary summary = plan->summary;
  if (plan->deletes) {
    if (auto checked = interrupt(); !checked) return std::unexpected(checked.error());
    auto applied = steps.apply_retention(*writer, cancel, interrupt);
    if (!applied) return std::unexpected(applied.error());
    // What was actually applied replaces the planned figures in the report.
    summary = *applied;
  }
  return vacuum_database(*writer, summary, database, cancel, interrupt);
}

Result<MaintenanceReport> locked_storage_maintenance(StorageWriterLock& writer,
                                                     const ReadyStorage& storage,
                                                     const GuideRetentionSteps& steps,
                                                     const std::atomic<bool>& cancel,
                                                     const InterruptCheck& admission) {
  // The guard lives until the function returns, so the whole maintenance run happens under the
  // writer lock. The callback lets a refused admission or a cancellation end the wait.
  auto guard = writer.lock_polling([&]() -> Result<void> {
    if (auto admitted = ask_check(admission); !admitted) return admitted;
    if (cancel.load()) return fail("canceled");
    return {};
  });
  if (!guard) return std::unexpected(guard.error());
  return run_guide_retention_maintenance(storage, steps, cancel, admission);
}

}  // namespace zorvex::database
