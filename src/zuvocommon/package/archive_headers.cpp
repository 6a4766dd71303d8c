// The headers in front of a tar member, read again from the bytes the
// reader took: libarchive reads pax global headers but applies none of
// them, GNU tar applies them to every later member; and the member's own
// header, where GNU tar's readings differ from each other.
#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive_detail.hpp"
#include "zuvocommon/package/archive_member.hpp"

namespace zuvo::common::package {

RecentBytes::Block& RecentBytes::next(std::size_t size) {
  Block& block = blocks_[(first_ + count_) % kKept];
  if (count_ == kKept) first_ = (first_ + 1) % kKept;
  else ++count_;
  block.start = end_;
  end_ += static_cast<std::int64_t>(size);
  return block;
}

void RecentBytes::took(const void* data, std::size_t size) {
  if (size == 0) return;
  Block& block = next(size);
  block.copy.assign(static_cast<const char*>(data), size);
  block.bytes = block.copy;
}

void RecentBytes::kept(const void* data, std::size_t size) {
  if (size == 0) return;
  next(size).bytes = std::string_view(static_cast<const char*>(data), size);
}

std::optional<std::string_view> RecentBytes::at(std::int64_t offset, std::size_t size) const {
  joined_.clear();
  std::int64_t next = offset;
  for (std::size_t i = 0; i < count_; ++i) {
    const Block& block = blocks_[(first_ + i) % kKept];
    const std::int64_t stop = block.start + static_cast<std::int64_t>(block.bytes.size());
    if (next < block.start || next >= stop) continue;
    const std::size_t from = static_cast<std::size_t>(next - block.start);
    const std::size_t take = std::min(block.bytes.size() - from, size - joined_.size());
    // Within one block: the block's own bytes.
    if (joined_.empty() && take == size) return block.bytes.substr(from, take);
    joined_.append(block.bytes.substr(from, take));
    next += static_cast<std::int64_t>(take);
    if (joined_.size() == size) return std::string_view(joined_);
  }
  return std::nullopt;
}

namespace {

// A tar number field: octal digits between blanks and NULs, or base-256
// when its first byte has the high bit set. -1 when unreadable.
std::int64_t tarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    std::int64_t value = static_cast<unsigned char>(field[0]) & 0x3F;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (value > (INT64_MAX >> 8)) return -1;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::int64_t value = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (INT64_MAX >> 3)) return -1;
    value = value * 8 + (field[i] - '0');
  }
  return value;
}

// The keys of the pax records "<length> <key>=<value>\n" in `body`.
std::vector<std::string> paxKeys(std::string_view body) {
  std::vector<std::string> keys;
  while (!body.empty()) {
    const std::size_t blank = body.find(' ');
    if (blank == std::string_view::npos || blank == 0 || blank > 18) break;
    std::size_t length = 0;
    for (char c : body.substr(0, blank)) {
      if (c < '0' || c > '9') return keys;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= blank || length > body.size()) break;
    const std::string_view record = body.substr(blank + 1, length - blank - 1);
    keys.emplace_back(record.substr(0, record.find('=')));
    body.remove_prefix(length);
  }
  return keys;
}

}  // namespace

void check_tar_header_chain(const RecentBytes& recent, std::int64_t offset, const std::string& shown) {
  auto refuse = [&](const std::string& why) {
    throw ValueError(fmt::format("Refusing archive '{}': {}", escaped_utf8(shown), why));
  };
  // Extension headers come before the member's own header: pax local and
  // global ones, Solaris ones, GNU long names and long link targets.
  bool paxSize = false;  // a local pax header gives the member a size
  for (int headers = 0; headers < 64; ++headers) {
    const std::optional<std::string_view> header = recent.at(offset, 512);
    if (!header) refuse("the headers before a member cannot be read again");
    const char type = (*header)[156];
    const std::int64_t size = tarNumber(std::string_view(*header).substr(124, 12));
    if (type != 'g' && type != 'x' && type != 'X' && type != 'L' && type != 'K') {
      // GNU tar passes over a symbolic link's data when it lists the
      // archive and reads it as headers when it extracts: its two readings
      // (and so the two ways) would take different members.
      if (type == '2' && (size != 0 || paxSize)) refuse("a symbolic link carries data");
      return;
    }
    if (size < 0 || size > (64 << 20)) refuse("an extension header of unreadable size");
    if (type == 'g' || type == 'x' || type == 'X') {
      // The header's view ends here: the body may take its place.
      const std::optional<std::string_view> body = recent.at(offset + 512, static_cast<std::size_t>(size));
      if (!body) refuse("the headers before a member cannot be read again");
      for (const std::string& key : paxKeys(*body)) {
        if (type == 'g' && (key == "size" || key == "path" || key == "linkpath"))
          refuse(fmt::format("a pax global header sets '{}'", escaped_utf8(key)));
        if (type != 'g' && key == "size") paxSize = true;
      }
    }
    offset += 512 + (size + 511) / 512 * 512;
  }
  refuse("too many extension headers before a member");
}

}  // namespace zuvo::common::package
