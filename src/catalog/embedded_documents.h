// The reference documents compiled into the program byte for byte (from vocabulary/*.json at
// configure time), and the one way a defect in them is reported. They are read once, on first
// use, into immutable tables (sports_vocabulary.h, geography_labels.h).
#pragma once

#include <string_view>

namespace zorvex::catalog {

// The sports vocabulary document (UTF-8 JSON, CR LF line ends).
std::string_view sports_vocabulary_text();
// The country label document: a JSON array of {code, name}.
std::string_view country_label_document_text();
// The subdivision label document: a JSON object whose `labels` map subdivision codes to names.
std::string_view subdivision_label_document_text();

// The embedded data is part of the build: a document that breaks its rules is a defect of the
// program, not of the input, so first use stops the process with `what` on standard error.
[[noreturn]] void embedded_data_defect(std::string_view what);

}  // namespace zorvex::catalog
