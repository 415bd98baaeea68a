/*
 * Forms each key by writing a query's inputs as compact JSON and hashing that text. The key
 * functions hand a lambda to digest_of, which owns the writer and turns running out of memory into
 * an error; small helpers write the lists, maps and optional values. Inputs are told apart by
 * their position alone, so reordering, adding or dropping a write changes the keys. The search
 * clause functions append each value together with its placeholder, so the numbering in the SQL
 * follows the parameter list.
 */
#include "guide/guide_keys.h"

#include <algorithm>
#include <new>

#include "catalog/embedded_documents.h"
#include "catalog/text_folding.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "database/guide_schema.h"

namespace zorvex::guide {
namespace {

// The writer never fails but by running out of memory, which is the one refusal of a key.
template <class Body>
Result<std::string> digest_of(Body body) {
  // The body runs inside the try as well, so memory that runs out while it copies, sorts or folds
  // its inputs ends in the same error.
  try {
    json::Writer writer;
    body(writer);
    const auto digest = sha256(writer.text());
    return to_lower_hex(digest);
  } catch (const std::bad_alloc&) {
    return fail("guide-invalid-query");
  }
}

// Keeps the container's order and repeats: a vector is written as given, a std::set sorted.
// Quoting each text keeps the one entry "a,b" apart from the two entries "a" and "b"; an empty
// container gives [].
void strings(json::Writer& w, const auto& texts) {
  w.raw('[');
  bool first = true;
  for (const auto& text : texts) {
    if (!first) w.raw(',');
    first = false;
    w.string(text);
  }
  w.raw(']');
}

// Absent gives null and an empty list gives [], so having no filter and having an empty one lead
// to different keys.
void optional_strings(json::Writer& w, const std::optional<std::vector<std::string>>& texts) {
  if (texts) {
    strings(w, *texts);
  } else {
    w.null();
  }
}

void geography(json::Writer& w, const std::map<std::string, boost::json::value>& filter) {
  w.raw('{');
  bool first = true;
  for (const auto& [key, value] : filter) {  // std::map: ascending byte order
    if (!first) w.raw(',');
    first = false;
    w.string(key);
    w.raw(':');
    json::write_value(w, value);
  }
  w.raw('}');
}

void sports(json::Writer& w, const std::optional<catalog::Scope>& scope) {
  if (scope) {
    record::write(w, *scope);
  } else {
    w.null();
  }
}

void comma(json::Writer& w) { w.raw(','); }

// Every token must occur, in any order, since the clauses are joined by AND, so the SQL must
// already hold a condition. The column is pasted in as it stands and must be a fixed name, never
// user text.
void search_clauses(const std::vector<std::string>& tokens, std::string_view column, std::string& sql,
                    catalog::QueryParams& params) {
  for (const auto& token : tokens) {
    // Appended before the clause is written, so that size() is this token's own 1-based number:
    // with three parameters already held, the first token becomes ?4.
    params.emplace_back(token);
    sql += " AND instr(";
    sql += column;
    sql += ",?" + std::to_string(params.size()) + ")>0";
  }
}

}  // namespace

std::string to_lower_hex(std::span<const std::uint8_t> bytes) { return lower_hex(bytes); }

std::vector<std::string> guide_search_tokens(std::string_view text) {
  const std::string folded = catalog::nfkc_normalize(text);
  std::vector<std::string> tokens;
  for (auto run : catalog::letter_number_runs(folded)) tokens.emplace_back(run);
  return tokens;
}

Result<std::string> guide_channel_query_key(std::string_view source_id, std::string_view search) {
  return digest_of([&](json::Writer& w) {
    w.raw('[');
    w.string(source_id);
    comma(w);
    strings(w, guide_search_tokens(search));
    comma(w);
    // Tells a blank search from one that only lacks tokens: "" and "--" both give [], but the flag
    // is true for the first and false for the second.
    w.boolean(catalog::trim_white_space(search).empty());
    w.raw(']');
  });
}

Result<std::string> guide_program_query_key(const ProgramQuery& query, std::int64_t catalog_revision) {
  return digest_of([&](json::Writer& w) {
    // Sorts a copy, so the order in which channels were picked does not reach the key. Repeats are
    // kept and do change it.
    auto channels = query.app_channel_ids;
    std::sort(channels.begin(), channels.end());
    const auto trimmed = catalog::trim_white_space(query.search);
    w.raw('[');
    w.string(query.guide_source_id);
    comma(w);
    strings(w, channels);
    comma(w);
    w.integer(query.window_start_ms);
    comma(w);
    w.integer(query.window_end_ms);
    comma(w);
    if (query.context_at_ms) {
      w.integer(*query.context_at_ms);
    } else {
      w.null();
    }
    comma(w);
    strings(w, guide_search_tokens(query.search));
    comma(w);
    // The tokens alone would merge "a-b" and "a b"; the trimmed text keeps them apart, while
    // blanks around the search still make no difference.
    w.string(database::guide_nfkc(trimmed));
    comma(w);
    w.string(catalog::sports_vocabulary_text());
    comma(w);
    w.boolean(trimmed.empty());
    comma(w);
    geography(w, query.geography);
    comma(w);
    w.boolean(query.ppv);
    comma(w);
    sports(w, query.sports);
    comma(w);
    w.integer(catalog_revision);
    comma(w);
    optional_strings(w, query.history_ids);
    comma(w);
    // Here an absent choice is null and differs from true, unlike in guide_history_scope_key,
    // where absent is written as true.
    if (query.hide_adult) {
      w.boolean(*query.hide_adult);
    } else {
      w.null();
    }
    w.raw(']');
  });
}

Result<std::string> guide_listed_query_key(const ListedKeyInput& input) {
  return digest_of([&](json::Writer& w) {
    w.raw('[');
    w.string(input.scope);
    for (const auto revision : input.revisions) {
      comma(w);
      w.integer(revision);
    }
    comma(w);
    w.string(kListedGroupingPolicy);
    comma(w);
    w.integer(input.start_ms);
    comma(w);
    w.integer(input.end_ms);
    comma(w);
    // Not sorted, unlike the channel ids of the programme key, so the caller must supply the texts
    // in a stable order.
    strings(w, input.texts);
    comma(w);
    // An absent search and an empty one give different keys; the caller has to settle on one form
    // for "no search".
    if (input.search) {
      w.string(*input.search);
    } else {
      w.null();
    }
    comma(w);
    w.string(catalog::sports_vocabulary_text());
    comma(w);
    geography(w, input.geography);
    comma(w);
    w.boolean(input.ppv);
    comma(w);
    sports(w, input.sports);
    comma(w);
    w.string(input.tail);
    w.raw(']');
  });
}

Result<std::string> guide_history_scope_key(const std::optional<std::vector<std::string>>& history_ids,
                                            std::optional<bool> hide_adult) {
  return digest_of([&](json::Writer& w) {
    w.raw('[');
    optional_strings(w, history_ids);
    comma(w);
    w.boolean(hide_adult.value_or(true));
    w.raw(']');
  });
}

Result<std::string> guide_source_fingerprint(std::string_view id, std::string_view second, std::string_view third,
                                             bool allow_http) {
  return digest_of([&](json::Writer& w) {
    w.raw('[');
    w.string(id);
    comma(w);
    w.string(second);
    comma(w);
    w.string(third);
    comma(w);
    w.boolean(allow_http);
    w.raw(']');
  });
}

Result<std::string> source_fingerprint_of(const GuideSource& source) {
  return guide_source_fingerprint(source.id, source.location, source.kind, source.allow_http);
}

// Kind and location trade places compared with source_fingerprint_of, so the two fingerprints of
// one source differ and must not be compared with each other. Name and revision enter neither.
Result<std::string> refresh_fingerprint_of(const GuideSource& source) {
  return guide_source_fingerprint(source.id, source.kind, source.location, source.allow_http);
}

Result<std::string> guide_interest_hash(const std::set<std::string, std::less<>>& channel_ids) {
  return digest_of([&](json::Writer& w) { strings(w, channel_ids); });
}

// Hashes a bare JSON value, not an array. An absent text hashes null, an empty one a pair of
// quotes.
Result<std::string> reviewed_providers_digest(const std::optional<std::string>& reviewed) {
  return digest_of([&](json::Writer& w) {
    if (reviewed) {
      w.string(*reviewed);
    } else {
      w.null();
    }
  });
}

void append_channel_search_clauses(const std::vector<std::string>& tokens, std::string& sql,
                                   catalog::QueryParams& params) {
  search_clauses(tokens, "search_names", sql, params);
}

void append_program_search_clauses(const std::vector<std::string>& tokens, std::string& sql,
                                   catalog::QueryParams& params) {
  search_clauses(tokens, "p.search_text", sql, params);
}

// Numbers run from first_parameter and not from the size of params. Where params is bound from ?1
// in order, first_parameter must equal params.size() + 1 on entry, or the placeholders name other
// values.
void append_location_placeholders(const std::vector<std::string>& texts, std::size_t first_parameter,
                                  catalog::QueryParams& params, std::vector<std::string>& placeholders) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    params.emplace_back(texts[i]);
    placeholders.push_back("?" + std::to_string(first_parameter + i));
  }
}

}  // namespace zorvex::guide
