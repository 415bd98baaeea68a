// What the guide's tests share.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/catalog_projection.h"
#include "database/connections.h"
#include "database/runners.h"

namespace zorvex::guide {

// A result's error code, or "ok": one string to compare in a table of cases.
inline std::string result_code(const auto& result) { return result ? "ok" : result.error().code; }

// The catalog projection rebuilt in one write transaction, as the program rebuilds it: outside
// one, every row written would commit and sync the file by itself. "ok" or the error code.
inline std::string rebuild_projection(database::Connection& c) {
  return result_code(database::run_write_transaction<void>(c, {}, catalog::rebuild_catalog_projection));
}

// One gzip member of `data`, fed to zlib in pieces so that large inputs need no second copy.
inline std::vector<std::uint8_t> gzip_member(const std::vector<std::uint8_t>& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace zorvex::guide
