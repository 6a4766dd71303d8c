/*
 * Builds, writes and reads zsync control files: a text header followed by a weak rolling checksum
 * and a cut MD4 for each block of the target. Creating goes from streamFile through
 * ZsyncInfoBuilder, which gathers blocks and a SHA-1 of the whole file, to zsync_file_text, which
 * cuts the checksums to the lengths chosen in finish(). Reading goes the other way:
 * read_zsync_file compares the file size with what the header needs, then parse_zsync_data checks
 * the fields and splits the block data into records. Errors in the format are thrown through
 * bad(), so they share one message prefix.
 */
#include "blockmend/zsync_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include "blockmend/checksums.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/replace_file.hpp"

namespace blockmend {

namespace fs = std::filesystem;

namespace {

// Together with kMinBlock this bounds the arithmetic below: at most 2^48 / 256 = 2^40 blocks, each
// with a record of at most 4 + 16 bytes, so block counts and data sizes fit easily in 64 bits.
constexpr std::uint64_t kMaxLength = std::uint64_t(1) << 48;  // 256 TiB
constexpr std::uint32_t kMinBlock = 256, kMaxBlock = 1u << 26;
// Highest offset at which the blank line ending the header may begin.
constexpr std::size_t kMaxHeader = 64 * 1024;

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error("Invalid zsync file: " + what); }

// Accepts plain decimal digits only: an empty text, a sign, a space or more than 20 characters is
// refused, and so is a value above `max`.
std::uint64_t parseNumber(const std::string& field, const std::string& text, std::uint64_t max) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    bad(fmt::format("{} '{}' is not a number", field, text));
  std::uint64_t v = 0;
  for (char c : text) {
    // Tests before multiplying, so v never passes `max` or wraps. With max 67108864 and text
    // "67108865", v is 6710886 at the last digit and (67108864 - 5) / 10 is 6710885, so it is
    // refused; a last digit of 4 passes.
    if (v > (max - (c - '0')) / 10) bad(fmt::format("{} {} is too large", field, text));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Rounds up so that a partial last block counts: 4097 bytes in blocks of 2048 give 6144 / 2048 =
// 3. A length of 0 gives no blocks; block_size must not be 0.
std::uint64_t blockCount(std::uint64_t length, std::uint32_t block_size) { return (length + block_size - 1) / block_size; }

// The fixed "+0000" is correct because gmtime_r breaks the time down in UTC.
std::string rfc2822(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace

std::string version() { return "0.6.2"; }

std::uint32_t calc_block_size(std::uint64_t file_size) {
  // A file of 64 MiB has 32768 blocks of 2048 bytes, so the size doubles once to 4096, which
  // leaves exactly 16384 and stops. Past 1 MiB the size no longer grows and the number of blocks
  // does.
  std::uint32_t bs = 2048;
  while (file_size / bs > 16384 && bs < (1u << 20)) bs *= 2;
  return bs;
}

// ---- building ----

struct ZsyncInfoBuilder::State {
  ZsyncFileInfo info;
  bool legacy;
  std::string block;
  Sha1 sha1;
  std::uint64_t fed = 0;

  // Expects `block` to hold exactly block_size bytes. The checksums are stored uncut, since their
  // final lengths are not known until finish() has seen the real length.
  void addBlock() {
    unsigned char digest[16];
    md4_into(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
    info.block_info.push_back({rsum(block), std::string(reinterpret_cast<char*>(digest), 16)});
    block.clear();
  }
};

ZsyncInfoBuilder::ZsyncInfoBuilder(std::string filename, std::uint64_t expected_size, bool legacy_mode)
    : s_(std::make_shared<State>()) {
  s_->legacy = legacy_mode;
  s_->info.filename = filename;
  s_->info.url = filename;
  // The block size is fixed here from the expected size and is not revised if a different number
  // of bytes is fed; the recorded length comes from the bytes counted in feed().
  s_->info.block_size = calc_block_size(expected_size);
  s_->info.block_info.reserve(blockCount(expected_size, s_->info.block_size));
  s_->block.reserve(s_->info.block_size);
}

void ZsyncInfoBuilder::feed(const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  // The SHA-1 runs over the bytes as given, before any are grouped, so the zero padding of the
  // last block never enters it.
  s_->sha1.update(p, size);
  s_->fed += size;
  const std::size_t bs = s_->info.block_size;
  while (size > 0) {
    // Takes no more than the current block still lacks. With blocks of 2048 and 2000 bytes
    // waiting, a feed of 100 completes the block with 48 and starts the next one with 52, so
    // callers may split the data anywhere.
    std::size_t take = std::min(size, bs - s_->block.size());
    s_->block.append(p, take);
    p += take;
    size -= take;
    if (s_->block.size() == bs) s_->addBlock();
  }
}

ZsyncFileInfo ZsyncInfoBuilder::finish(std::optional<std::int64_t> mtime) {
  // Pads a partial last block with zeros. `fed` is not raised, so the length stays that of the
  // real data, and an empty file gets no block at all.
  if (!s_->block.empty()) {
    s_->block.resize(s_->info.block_size, '\0');
    s_->addBlock();
  }
  // Moves the gathered data out, so the builder is spent: finish() may be called once, after the
  // last feed().
  ZsyncFileInfo info = std::move(s_->info);
  info.length = s_->fed;
  info.sha1 = s_->sha1.digest();
  // Checksum lengths grow with the number of blocks, so that a false match
  // stays unlikely while the control file stays small; with two blocks
  // matched in sequence each block needs fewer bytes.
  const double len = static_cast<double>(std::max<std::uint64_t>(info.length, 1));
  const double bs = info.block_size;
  // For 1 MiB in blocks of 2048: two matches in sequence; (20 + 11 - 8.6) / 2 / 8 = 1.4 rounds up
  // to 2 rolling bytes; (20 + 20 + 9.0) / 2 / 8 = 3.06 rounds up to 4 checksum bytes, and the
  // second formula also gives 4. The clamps keep the results within what parse_zsync_data accepts.
  info.seq_matches = info.length > info.block_size ? 2 : 1;
  info.rsum_bytes = std::clamp(static_cast<int>(std::ceil(((std::log2(len) + std::log2(bs)) - 8.6) / info.seq_matches / 8)), 2, 4);
  info.checksum_bytes = std::clamp(
      std::max(static_cast<int>(std::ceil((20 + std::log2(len) + std::log2(1 + len / bs)) / info.seq_matches / 8)),
               static_cast<int>((7.9 + 20 + std::log2(1 + len / bs)) / 8)),
      3, 16);
  if (s_->legacy && mtime) info.mtime = rfc2822(*mtime);
  return info;
}

namespace {

// Streams `file` through `sink` in blocks of 1 MiB, with progress.
template <typename Sink>
void streamFile(const fs::path& file, const ProgressCallback& progress, Sink&& sink) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Cannot read '{}': {}", file.string(), std::strerror(errno)));
  std::uint64_t total = fs::file_size(file), done = 0;
  std::vector<char> buf(1 << 20);
  while (in) {
    // Gives a waiting interruption a chance once per chunk, before the next read.
    zuvo::interruptionPoint();
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::size_t n = static_cast<std::size_t>(in.gcount());
    // A file whose size is a multiple of the buffer reaches its end with a read of 0 bytes; the
    // sink is not called for that.
    if (n == 0) break;
    sink(buf.data(), n);
    done += n;
    // The callback runs after the sink has taken the chunk, and a true result ends the work by an
    // exception, so no partial result is returned.
    if (progress && progress(done, total)) throw std::runtime_error("Aborted by progress callback");
  }
}

}  // namespace

ZsyncFileInfo create_zsync_info(const fs::path& file, bool legacy_mode, const ProgressCallback& progress_callback) {
  ZsyncInfoBuilder builder(file.filename().string(), fs::file_size(file), legacy_mode);
  streamFile(file, progress_callback, [&](const char* d, std::size_t n) { builder.feed(d, n); });
  struct stat st {};
  std::optional<std::int64_t> mtime;
  // When stat fails, the time stays absent and finish() leaves the MTime out instead of failing.
  if (::stat(file.c_str(), &st) == 0) mtime = st.st_mtime;
  return builder.finish(mtime);
}

void create_zsync_file(const fs::path& file, const fs::path& zsync_file, bool legacy_mode,
                       const ProgressCallback& progress_callback) {
  write_zsync_file(create_zsync_info(file, legacy_mode, progress_callback), zsync_file);
}

std::vector<BlockInfo> calc_block_infos(const fs::path& file, std::uint32_t block_size, int rsum_bytes,
                                        int checksum_bytes, const ProgressCallback& progress_callback) {
  // With a block size of 0 the loop below would take 0 bytes each time and never end.
  if (block_size == 0) throw std::invalid_argument("block size 0");
  std::vector<BlockInfo> out;
  std::string block;
  auto add = [&] {
    unsigned char digest[16];
    md4_into(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
    out.push_back({rsum(block, static_cast<std::size_t>(rsum_bytes)),
                   std::string(reinterpret_cast<char*>(digest), static_cast<std::size_t>(checksum_bytes))});
    block.clear();
  };
  streamFile(file, progress_callback, [&](const char* d, std::size_t n) {
    while (n > 0) {
      std::size_t take = std::min<std::size_t>(n, block_size - block.size());
      block.append(d, take);
      d += take;
      n -= take;
      if (block.size() == block_size) add();
    }
  });
  // The same zero padding as in ZsyncInfoBuilder::finish, so that the last blocks of both compare
  // equal.
  if (!block.empty()) {
    block.resize(block_size, '\0');
    add();
  }
  return out;
}

// ---- text form ----

std::string zsync_file_text(const ZsyncFileInfo& info) {
  std::string out = "zsync: " + info.version + "\n";
  out += "Filename: " + info.filename + "\n";
  if (info.mtime) out += "MTime: " + *info.mtime + "\n";
  out += fmt::format("Blocksize: {}\nLength: {}\nHash-Lengths: {},{},{}\n", info.block_size, info.length,
                     info.seq_matches, info.rsum_bytes, info.checksum_bytes);
  out += "URL: " + info.url + "\n";
  out += "SHA-1: " + to_hex(info.sha1) + "\n\n";
  const int rb = info.rsum_bytes, cb = info.checksum_bytes;
  out.reserve(out.size() + info.block_info.size() * static_cast<std::size_t>(rb + cb));
  for (const auto& b : info.block_info) {
    unsigned char be[4] = {static_cast<unsigned char>(b.rsum >> 24), static_cast<unsigned char>(b.rsum >> 16),
                           static_cast<unsigned char>(b.rsum >> 8), static_cast<unsigned char>(b.rsum)};
    // Keeps the low-order bytes: with rb = 2, a checksum of 0x11223344 is written as 33 44.
    out.append(reinterpret_cast<char*>(be) + 4 - rb, static_cast<std::size_t>(rb));
    std::string c = b.checksum;
    // Cuts a full MD4 to cb bytes. A shorter one is filled with zeros, because the reader relies
    // on records of equal size.
    c.resize(static_cast<std::size_t>(cb), '\0');
    out += c;
  }
  return out;
}

void write_zsync_file(const ZsyncFileInfo& info, const fs::path& path) {
  zuvo::common::writeFileWhole(path.string(), zsync_file_text(info));
}

// ---- reading ----

ZsyncFileInfo parse_zsync_data(const std::string& data) {
  // The first blank line ends the header. Searching from the start matters, since the binary block
  // data may contain the same two bytes.
  std::size_t end = data.find("\n\n");
  if (end == std::string::npos || end > kMaxHeader) bad("no end of the header");
  ZsyncFileInfo info;
  info.mtime.reset();
  bool haveLength = false, haveBlock = false, haveSha = false, haveVersion = false;
  std::size_t pos = 0;
  // `end` is the line feed of the last header line, so after that line pos is end + 1 and the loop
  // stops before the blank line. Keys not named below are skipped, and a repeated key overwrites
  // the earlier value.
  while (pos <= end) {
    std::size_t nl = data.find('\n', pos);
    std::string line = data.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) bad(fmt::format("header line '{}' has no ':'", line));
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (key == "zsync") {
      info.version = value;
      haveVersion = true;
    } else if (key == "Filename") {
      info.filename = value;
    } else if (key == "MTime") {
      info.mtime = value;
    } else if (key == "Blocksize") {
      std::uint64_t bs = parseNumber("Blocksize", value, kMaxBlock);
      // A power of two shares no bit with its predecessor: 2048 & 2047 is 0, while 3072 & 3071 is
      // 2048 and is refused.
      if (bs < kMinBlock || (bs & (bs - 1)) != 0) bad(fmt::format("Blocksize {} is no power of two from {} to {}", bs, kMinBlock, kMaxBlock));
      info.block_size = static_cast<std::uint32_t>(bs);
      haveBlock = true;
    } else if (key == "Length") {
      info.length = parseNumber("Length", value, kMaxLength);
      haveLength = true;
    } else if (key == "Hash-Lengths") {
      int v[3];
      char extra;
      // The trailing %c catches leftovers: "2,2,4" converts three items, "2,2,4x" converts four
      // and is refused. Without a Hash-Lengths line the defaults of ZsyncFileInfo stay in force.
      if (std::sscanf(value.c_str(), "%d,%d,%d%c", &v[0], &v[1], &v[2], &extra) != 3 || v[0] < 1 || v[0] > 2 ||
          v[1] < 1 || v[1] > 4 || v[2] < 3 || v[2] > 16)
        bad(fmt::format("Hash-Lengths '{}' out of range", value));
      info.seq_matches = v[0];
      info.rsum_bytes = v[1];
      info.checksum_bytes = v[2];
    } else if (key == "URL") {
      info.url = value;
    } else if (key == "SHA-1") {
      if (value.size() != 40 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        bad(fmt::format("SHA-1 '{}' is not 40 hex digits", value));
      info.sha1.clear();
      for (std::size_t i = 0; i < 40; i += 2) info.sha1 += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
      haveSha = true;
    } else if (key == "Z-Filename" || key == "Z-Map2" || key == "Recompress") {
      bad("it describes a compressed target, which is not supported");
    }
  }
  if (!haveVersion) bad("no zsync header");
  if (!haveLength) bad("no Length");
  if (!haveBlock) bad("no Blocksize");
  if (!haveSha) bad("no SHA-1");
  const std::uint64_t blocks = blockCount(info.length, info.block_size);
  const std::size_t record = static_cast<std::size_t>(info.rsum_bytes + info.checksum_bytes);
  const std::size_t offset = end + 2;
  // The size must match exactly. This ties the number of blocks to bytes already in memory, so the
  // resize below cannot be driven by the header alone and the record loop stays within `data`.
  if (data.size() - offset != blocks * record)
    bad(fmt::format("block data holds {} bytes, {} blocks need {}", data.size() - offset, blocks, blocks * record));
  info.block_info.resize(blocks);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
  for (auto& b : info.block_info) {
    std::uint32_t r = 0;
    // Rebuilds the number from its big-endian bytes: 33 44 becomes 0x3344, the low part of the
    // full checksum.
    for (int i = 0; i < info.rsum_bytes; ++i) r = r << 8 | *p++;
    b.rsum = r;
    b.checksum.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(info.checksum_bytes));
    p += info.checksum_bytes;
  }
  return info;
}

ZsyncFileInfo read_zsync_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Cannot read '{}': {}", path.string(), std::strerror(errno)));
  // The header is read first; the block data only once its size is known
  // to match the header.
  std::string head(kMaxHeader + 2, '\0');
  // The two extra bytes let a blank line that begins exactly at kMaxHeader still be found. A
  // shorter file simply yields fewer bytes.
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t end = head.find("\n\n");
  if (end == std::string::npos) bad("no end of the header");
  std::string headerOnly = head.substr(0, end + 2);
  std::uint64_t fileSize = fs::file_size(path);
  // Every header field is checked (with no block data, only the data size
  // can be wrong) before the block data is read.
  try {
    parse_zsync_data(headerOnly);
  } catch (const std::runtime_error& e) {
    // Parsing the header without its data is expected to fail on the data size; that one message
    // is dropped and all others are passed on. A Length of 0 needs no data and does not throw.
    if (std::string(e.what()).find("block data holds") == std::string::npos) throw;
  }
  // Reading a file shorter than the buffer leaves the stream in a failed state, which must be
  // cleared before seeking back.
  in.clear();
  in.seekg(0);
  std::string all;
  {
    std::size_t pos = 0;
    std::uint64_t length = 0, bs = 0;
    // The same lengths as the defaults in ZsyncFileInfo, for a header without Hash-Lengths; both
    // places must agree.
    int rb = 4, cb = 16;
    while (pos < end) {
      std::size_t nl = headerOnly.find('\n', pos);
      std::string line = headerOnly.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind("Length: ", 0) == 0) length = parseNumber("Length", line.substr(8), kMaxLength);
      else if (line.rfind("Blocksize: ", 0) == 0) bs = parseNumber("Blocksize", line.substr(11), kMaxBlock);
      else if (line.rfind("Hash-Lengths: ", 0) == 0) std::sscanf(line.c_str() + 14, "%*d,%d,%d", &rb, &cb);
    }
    std::uint64_t expected = end + 2 + blockCount(length, static_cast<std::uint32_t>(bs ? bs : 1)) * std::uint64_t(rb + cb);
    // Compares sizes before `all` is allocated, so a wrong Length costs no more memory than the
    // header.
    if (fileSize != expected) bad(fmt::format("block data holds {} bytes, the header needs {}", fileSize - (end + 2), expected - (end + 2)));
  }
  all.resize(static_cast<std::size_t>(fileSize));
  in.read(all.data(), static_cast<std::streamsize>(all.size()));
  return parse_zsync_data(all);
}

}  // namespace blockmend
