// Puts one Internet Archive item into the archive library of a data directory, as the item's file
// listing step does: the item's metadata document (the file named on the command line, the same
// document the test's loopback archive serves) read by the core's metadata reader and written by
// the core's apply transaction in item mode. Run it only while no program uses the directory.
// argv: data directory, item identifier, metadata document file. Prints the new catalog revision.
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <variant>

#include "archives/archive_item_reader/item_metadata_reader.h"
#include "archives/archive_library_store/archive_apply.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_provider_net/provider_network.h"
#include "database/connections.h"

namespace {

namespace archives = zorvex::archives;

int refuse(const std::string& what, const zorvex::Error& error) {
  std::cerr << "archive_library_seed: " << what << ": " << error.code << ' ' << error.context << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: archive_library_seed DATA_DIRECTORY ITEM_ID METADATA_FILE\n";
    return 2;
  }
  const std::filesystem::path data = argv[1];
  std::ifstream in(argv[3], std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  boost::system::error_code parse_error;
  auto document = boost::json::parse(text, parse_error);
  if (parse_error) {
    std::cerr << "archive_library_seed: the metadata document is not JSON\n";
    return 1;
  }

  auto main_database = zorvex::database::open_main_database(data / std::string(zorvex::database::kDatabaseFileName), true, 2);
  if (!main_database) return refuse("main database", main_database.error());
  auto handle = archives::load_archive_library_handle(data, *main_database);
  if (!handle) return refuse("library", handle.error());

  auto item = archives::parse_archive_item_metadata({.item_id = argv[2]}, std::move(document));
  if (!item) return refuse("metadata", item.error());
  auto* record = std::get_if<archives::ItemRecord>(&*item);
  if (record == nullptr) {
    std::cerr << "archive_library_seed: the metadata reader refused the item\n";
    return 1;
  }

  auto revision = archives::archive_library_read<std::int64_t>(
      *handle, [](zorvex::database::Connection& c) { return archives::read_archive_catalog_revision(c); });
  if (!revision) return refuse("revision", revision.error());
  archives::ApplyRequest request;
  request.items = {*record};
  request.examined = 1;
  request.item_mode = true;
  request.observed_at = archives::archive_clock_ms().value_or(0);
  auto applied = archives::archive_library_apply_items(*handle, {}, std::to_string(*revision), {}, request);
  if (!applied) return refuse("apply", applied.error());
  std::cout << applied->revision << std::endl;
  return 0;
}
