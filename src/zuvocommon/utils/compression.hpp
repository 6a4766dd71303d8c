// Compression of byte strings by name: "lz4" (LZ4 frame), "deflate" (zlib
// stream, RFC 1950, level 6), "gz"/"gzip" (gzip, RFC 1952, level 9).
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace zuvo::common {

/// Throws ValueError "Unhandled compression '<name>'" for another name.
std::string compress_data(std::string_view data, std::string_view compression, int compression_level = 0,
                          bool lz4_block_linked = true);
/// Throws ValueError for another name, RuntimeError for corrupt data and for
/// data that decodes to more than `max_size` bytes.
std::string decompress_data(std::string_view data, std::string_view compression,
                            std::size_t max_size = std::numeric_limits<std::size_t>::max());

/// The content of one LZ4 frame, without a log line. Throws RuntimeError
/// for corrupt data or when the output would pass max_size bytes (checked
/// while decompressing, so a small frame cannot expand without bound).
std::string lz4_frame_decompress(std::string_view data, std::size_t max_size);

}  // namespace zuvo::common
