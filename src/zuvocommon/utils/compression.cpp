/*
 * Packs and unpacks whole buffers in memory as LZ4 frames, zlib streams or gzip streams, chosen by
 * a name. The public functions resolve the name first, run the matching codec and then log sizes
 * and time. Decoding works in pieces and checks the caller's size limit before output is appended,
 * while encoding sizes its buffer for the worst case and finishes in one call. Failures surface as
 * exceptions, and no state is kept between calls.
 */
#include "zuvocommon/utils/compression.hpp"

#include <fmt/format.h>
#include <lz4frame.h>
#include <zlib.h>

#include <chrono>
#include <memory>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/huge_pages.hpp"

namespace zuvo::common {

namespace {

// The switches below have no default, so a new kind needs a case in both; without one they would
// return an empty string.
enum class Kind { lz4, deflate, gzip };

// Matching is exact and case-sensitive, and "gz" and "gzip" are synonyms.
Kind kindOf(std::string_view name) {
  if (name == "lz4") return Kind::lz4;
  if (name == "deflate") return Kind::deflate;
  if (name == "gz" || name == "gzip") return Kind::gzip;
  throw ValueError("Unhandled compression '" + std::string(name) + "'");
}

std::string lz4Compress(std::string_view data, int level, bool linked) {
  LZ4F_preferences_t prefs{};
  prefs.compressionLevel = level;
  prefs.frameInfo.blockMode = linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
  // Storing the plain size in the frame header lets lz4Decompress allocate its output once instead
  // of growing it.
  prefs.frameInfo.contentSize = data.size();
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) throw RuntimeError(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

// Appends decoded bytes; stops with an error once `maxSize` is passed, so
// that a small compressed bomb never takes all memory.
void appendCapped(std::string& out, const char* data, std::size_t size, std::size_t maxSize, std::string_view name) {
  // The subtraction is clamped at zero because the sizes are unsigned and would wrap. With a limit
  // of 100 and 90 bytes held, 10 more are accepted and 11 throw; the check comes before the
  // append, so the limit is not passed even briefly.
  if (size > maxSize - std::min(maxSize, out.size()))
    throw RuntimeError(fmt::format("Decompressed {} data exceeds the limit of {} bytes", name, maxSize));
  out.append(data, size);
}

std::string lz4Decompress(std::string_view data, std::size_t maxSize) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) throw RuntimeError("LZ4 context failed");
  // Owns the context from here on, so the throws below release it.
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(raw, &LZ4F_freeDecompressionContext);
  std::string out;
  char buf[65536];
  const char* src = data.data();
  size_t left = data.size();
  size_t hint = 1;
  // A frame that states its content size is decoded straight into a buffer
  // of that size (a forged size reserves at most what the ratio allows).
  LZ4F_frameInfo_t info{};
  size_t headerSize = left;
  // Reads only the frame header and sets headerSize to the bytes it used, so src must advance by
  // that much before decoding goes on. The hint is zero once a frame is fully decoded, and the
  // loops below rely on that.
  hint = LZ4F_getFrameInfo(ctx.get(), &info, src, &headerSize);
  if (LZ4F_isError(hint)) throw RuntimeError(std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(hint));
  src += headerSize;
  left -= headerSize;
  constexpr unsigned long long kMaxRatio = 300;
  if (info.contentSize > maxSize)
    throw RuntimeError(fmt::format("Decompressed lz4 data exceeds the limit of {} bytes", maxSize));
  // A 1000-byte input may claim up to 300 * 1000 + 65536 = 365536 bytes here. A larger claim
  // within maxSize, or a header without a size, goes to the buffered loop below, where memory
  // grows only with bytes really decoded.
  if (info.contentSize > 0 && info.contentSize <= kMaxRatio * data.size() + 65536) {
    out.reserve(static_cast<size_t>(info.contentSize));
    // Comes between reserve and resize because resize writes zeros over the buffer, and the call
    // is to see the memory before it is first touched.
    prefer_huge_pages(out.data(), out.capacity());
    out.resize(static_cast<size_t>(info.contentSize));
    size_t done = 0;
    while (left > 0 && hint != 0 && done < out.size()) {
      size_t dstSize = out.size() - done, srcSize = left;
      hint = LZ4F_decompress(ctx.get(), out.data() + done, &dstSize, src, &srcSize, nullptr);
      if (LZ4F_isError(hint)) throw RuntimeError(std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(hint));
      done += dstSize;
      src += srcSize;
      left -= srcSize;
      if (srcSize == 0 && dstSize == 0) break;
    }
    // Cuts the buffer to what was really decoded, so that the next loop appends directly after it.
    out.resize(done);
  }
  // Decodes frames that skipped the direct path. After the direct path it consumes what is left of
  // the frame, such as the end mark, which can remain when the output is already full.
  while (left > 0 && hint != 0) {
    size_t dstSize = sizeof buf, srcSize = left;
    hint = LZ4F_decompress(ctx.get(), buf, &dstSize, src, &srcSize, nullptr);
    if (LZ4F_isError(hint)) throw RuntimeError(std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(hint));
    appendCapped(out, buf, dstSize, maxSize, "lz4");
    src += srcSize;
    left -= srcSize;
    if (srcSize == 0 && dstSize == 0) break;
  }
  // Drain output still held by the context.
  while (hint != 0) {
    size_t dstSize = sizeof buf, srcSize = 0;
    hint = LZ4F_decompress(ctx.get(), buf, &dstSize, src, &srcSize, nullptr);
    if (LZ4F_isError(hint) || dstSize == 0) break;
    appendCapped(out, buf, dstSize, maxSize, "lz4");
  }
  // Input ran out before the frame ended, so the partial output is discarded.
  if (hint != 0) throw RuntimeError("LZ4 decompression failed: truncated frame");
  return out;
}

// windowBits 15: zlib stream; 15 + 16: gzip stream.
std::string zlibCompress(std::string_view data, int level, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw RuntimeError("zlib initialisation failed");
  // deflateBound covers the worst case for these settings, which lets a single deflate call with
  // Z_FINISH complete the stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Runs before the result check so that the state is freed on failure too; total_out lives in zs
  // itself and stays readable.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw RuntimeError("zlib compression failed");
  out.resize(zs.total_out);
  return out;
}

std::string zlibDecompress(std::string_view data, int windowBits, std::size_t maxSize, std::string_view name) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) throw RuntimeError("zlib initialisation failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      throw RuntimeError("Error -3 while decompressing data: " + msg);
    }
    // zs has no owner that cleans up, so the inflate state is freed by hand before the exception
    // travels on.
    try {
      appendCapped(out, buf, sizeof buf - zs.avail_out, maxSize, name);
    } catch (...) {
      inflateEnd(&zs);
      throw;
    }
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw RuntimeError("Error -5 while decompressing data: incomplete or truncated stream");
  return out;
}

// before and after follow the direction of the call, while plain and packed do not, so both
// directions report the same saving: 1000 plain and 250 packed bytes give 75%. The figure is
// negative when packing made the data larger.
void logRatio(const char* what, std::string_view name, std::size_t before, std::size_t after, std::size_t plain,
              std::size_t packed, std::chrono::steady_clock::time_point start) {
  const auto& log = logging::get_logger();
  if (!log.isEnabledFor(logging::DEBUG)) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Empty plain data would divide by zero, so it reports 0.
  double ratio = plain == 0 ? 0.0 : 100.0 - 100.0 * static_cast<double>(packed) / static_cast<double>(plain);
  log.debug(fmt::format("{} {}: {} => {} = {:0.2f}%, time: {:0.2f}ms", name, what, before, after, ratio, ms));
}

}  // namespace

// compression_level and lz4_block_linked affect only LZ4; deflate is fixed at level 6 and gzip at
// level 9.
std::string compress_data(std::string_view data, std::string_view compression, int compression_level,
                          bool lz4_block_linked) {
  Kind kind = kindOf(compression);
  auto start = std::chrono::steady_clock::now();
  std::string out;
  switch (kind) {
    case Kind::lz4: out = lz4Compress(data, compression_level, lz4_block_linked); break;
    case Kind::deflate: out = zlibCompress(data, 6, 15); break;
    case Kind::gzip: out = zlibCompress(data, 9, 15 + 16); break;
  }
  logRatio("compression ratio", compression, data.size(), out.size(), data.size(), out.size(), start);
  return out;
}

// max_size bounds the decoded bytes, not the input, and output of exactly max_size is accepted.
std::string decompress_data(std::string_view data, std::string_view compression, std::size_t max_size) {
  Kind kind = kindOf(compression);
  auto start = std::chrono::steady_clock::now();
  std::string out;
  switch (kind) {
    case Kind::lz4: out = lz4Decompress(data, max_size); break;
    case Kind::deflate: out = zlibDecompress(data, 15, max_size, compression); break;
    case Kind::gzip: out = zlibDecompress(data, 15 + 16, max_size, compression); break;
  }
  logRatio("decompression ratio", compression, data.size(), out.size(), out.size(), data.size(), start);
  return out;
}

// Takes the same path as "lz4" above, with no name lookup and no log entry.
std::string lz4_frame_decompress(std::string_view data, std::size_t max_size) { return lz4Decompress(data, max_size); }

}  // namespace zuvo::common
