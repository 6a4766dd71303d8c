// getFileVersionInfo: the string tables of an executable's version
// resource, read from the file itself. Every offset and length is checked
// against the bytes that are there, so a truncated or damaged file gives a
// warning, never a read past the end.
//
// Layout read (all numbers little-endian):
//   DOS header: "MZ", at 0x3c the offset of the PE header.
//   PE header: "PE\0\0", then the 20-byte file header (section count at 2,
//     optional header size at 16), then the optional header (magic 0x10b or
//     0x20b) whose data directory 2 is the resource table (address, size),
//     then the section table (40 bytes a section: virtual size at 8,
//     virtual address at 12, raw size at 16, raw offset at 20).
//   Resource directory: 16-byte header (named entries at 12, id entries at
//     14), then 8-byte entries (name or id, offset; a set high bit marks a
//     subdirectory); three levels: type (16 = version), name, language; a
//     leaf is a data entry (address, size).
//   Version block: length, value length, type (2 bytes each), a zero-ended
//     UTF-16 key, padding to 4, the value, padding to 4, child blocks.
#include <fmt/format.h>
#include <fstream>
#include <iterator>

#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::Windows {

namespace {

using system_log::logger;

struct Malformed {};

class ByteView {
 public:
  explicit ByteView(std::string_view data) : data_(data) {}
  std::size_t size() const { return data_.size(); }
  std::uint32_t u16(std::size_t at) const { return u(at, 2); }
  std::uint32_t u32(std::size_t at) const { return u(at, 4); }
  std::string_view slice(std::size_t at, std::size_t length) const {
    if (at > data_.size() || length > data_.size() - at) throw Malformed{};
    return data_.substr(at, length);
  }

 private:
  std::uint32_t u(std::size_t at, std::size_t width) const {
    const std::string_view part = slice(at, width);
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(part[i]);
    return value;
  }
  std::string_view data_;
};

struct Section {
  std::uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

struct PeImage {
  std::vector<Section> sections;
  std::uint32_t resourceAddress = 0;
  std::uint32_t resourceSize = 0;
};

// The headers; Malformed when the bytes are no PE file.
PeImage readHeaders(const ByteView& file) {
  if (file.slice(0, 2) != "MZ") throw Malformed{};
  const std::uint32_t pe = file.u32(0x3c);
  if (file.slice(pe, 4) != std::string_view("PE\0\0", 4)) throw Malformed{};
  const std::size_t header = std::size_t(pe) + 4;
  const std::uint32_t sectionCount = file.u16(header + 2);
  const std::uint32_t optionalSize = file.u16(header + 16);
  const std::size_t optional = header + 20;
  const std::uint32_t magic = file.u16(optional);
  std::size_t directories;
  if (magic == 0x10b) {
    directories = 96;
  } else if (magic == 0x20b) {
    directories = 112;
  } else {
    throw Malformed{};
  }
  PeImage image;
  const std::uint32_t directoryCount = file.u32(optional + directories - 4);
  if (directoryCount > 2 && directories + 3 * 8 <= optionalSize) {
    image.resourceAddress = file.u32(optional + directories + 2 * 8);
    image.resourceSize = file.u32(optional + directories + 2 * 8 + 4);
  }
  const std::size_t table = optional + optionalSize;
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const std::size_t at = table + std::size_t(i) * 40;
    image.sections.push_back({file.u32(at + 12), file.u32(at + 8), file.u32(at + 20), file.u32(at + 16)});
  }
  return image;
}

// The file bytes at a virtual address; Malformed when no section holds it.
std::string_view atAddress(const ByteView& file, const PeImage& image, std::uint32_t address, std::uint32_t length) {
  for (const auto& section : image.sections) {
    const std::uint64_t start = section.virtualAddress;
    const std::uint64_t extent = std::max(section.virtualSize, section.rawSize);
    if (address < start || std::uint64_t(address) + length > start + extent) continue;
    const std::uint64_t offset = address - start;
    if (offset + length > section.rawSize) throw Malformed{};
    return file.slice(std::size_t(section.rawOffset + offset), length);
  }
  throw Malformed{};
}

constexpr std::uint32_t kVersionType = 16;
constexpr std::uint32_t kSubdirectory = 0x80000000u;

// The leaf data entries below the version type, in directory order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> versionResources(const ByteView& resources) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;
  const auto entries = [&](std::uint32_t directory) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
    const std::uint32_t count = resources.u16(std::size_t(directory) + 12) + resources.u16(std::size_t(directory) + 14);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = std::size_t(directory) + 16 + std::size_t(i) * 8;
      list.emplace_back(resources.u32(at), resources.u32(at + 4));
    }
    return list;
  };
  for (const auto& [type, typeOffset] : entries(0)) {
    if (type != kVersionType || !(typeOffset & kSubdirectory)) continue;
    for (const auto& [name, nameOffset] : entries(typeOffset & ~kSubdirectory)) {
      if (!(nameOffset & kSubdirectory)) continue;
      for (const auto& [language, leaf] : entries(nameOffset & ~kSubdirectory)) {
        if (leaf & kSubdirectory) continue;
        leaves.emplace_back(resources.u32(leaf), resources.u32(std::size_t(leaf) + 4));
      }
    }
  }
  return leaves;
}

std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t(3); }

std::string utf8(std::string_view utf16) { return common::subprocess::decodeOutput(utf16, "UTF-16LE"); }

struct Block {
  std::string key;
  std::string_view value;  // raw bytes
  std::vector<Block> children;
};

// The zero-ended UTF-16 text at `at` within `block`, and where it ends.
std::pair<std::string_view, std::size_t> utf16Text(std::string_view block, std::size_t at) {
  std::size_t end = at;
  while (end + 1 < block.size() && (block[end] != 0 || block[end + 1] != 0)) end += 2;
  if (end + 1 >= block.size()) throw Malformed{};
  return {block.substr(at, end - at), end + 2};
}

Block parseBlock(std::string_view data, bool textValue, int depth) {
  if (depth > 4) throw Malformed{};
  const ByteView bytes(data);
  const std::uint32_t length = bytes.u16(0);
  const std::uint32_t valueLength = bytes.u16(2);
  const std::uint32_t type = bytes.u16(4);
  if (length < 6 || length > data.size()) throw Malformed{};
  const std::string_view block = data.substr(0, length);
  Block result;
  const auto [key, afterKey] = utf16Text(block, 6);
  result.key = utf8(key);
  std::size_t at = align4(afterKey);
  // A text value's length counts UTF-16 units, a binary one bytes.
  const std::size_t valueBytes = (textValue && type == 1) ? std::size_t(valueLength) * 2 : valueLength;
  if (valueBytes) {
    if (at > block.size()) throw Malformed{};
    result.value = block.substr(at, std::min(valueBytes, block.size() - at));
    at = align4(at + valueBytes);
  }
  while (at + 6 <= block.size()) {
    const std::uint32_t childLength = ByteView(block).u16(at);
    if (childLength == 0) break;
    result.children.push_back(parseBlock(block.substr(at), textValue, depth + 1));
    at = align4(at + childLength);
  }
  return result;
}

const std::vector<std::string>& standardKeys() {
  static const std::vector<std::string> keys = {
      "CompanyName",    "SpecialBuild",   "Comments",         "FileDescription", "FileVersion", "InternalName",
      "LegalCopyright", "LegalTrademarks", "OriginalFilename", "PrivateBuild",    "ProductName", "ProductVersion"};
  return keys;
}

}  // namespace

std::map<std::string, std::string> getFileVersionInfo(const Value& filename) {
  const std::string path = common::forceFilename(filename);
  std::map<std::string, std::string> info;
  for (const auto& key : standardKeys()) info[key] = "";

  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const ByteView file(content);
  PeImage image;
  try {
    image = readHeaders(file);
  } catch (const Malformed&) {
    logger().warning(fmt::format("File {} is not a valid PE file", path));
    return info;
  }

  std::vector<std::string_view> blocks;
  try {
    if (image.resourceAddress && image.resourceSize) {
      const ByteView resources(atAddress(file, image, image.resourceAddress, image.resourceSize));
      for (const auto& [address, size] : versionResources(resources)) {
        blocks.push_back(atAddress(file, image, address, size));
      }
    }
  } catch (const Malformed&) {
    blocks.clear();
  }
  if (blocks.empty()) {
    logger().warning(fmt::format("Could not find file version info in file {}", path));
    return info;
  }

  for (const auto block : blocks) {
    Block root;
    try {
      root = parseBlock(block, true, 0);
    } catch (const Malformed&) {
      break;
    }
    bool hasFileInfo = false;
    for (const auto& child : root.children) {
      if (child.key == "VarFileInfo") hasFileInfo = true;
      if (child.key != "StringFileInfo") continue;
      hasFileInfo = true;
      for (const auto& table : child.children) {
        for (const auto& entry : table.children) {
          std::string_view value = entry.value;
          if (value.size() % 2) value.remove_suffix(1);
          while (value.size() >= 2 && value[value.size() - 2] == 0 && value.back() == 0) value.remove_suffix(2);
          info[entry.key] = utf8(value);
        }
      }
    }
    if (!hasFileInfo) break;
  }
  std::string shown;
  for (const auto& [key, value] : info) shown += (shown.empty() ? "" : ", ") + Value(key).repr() + ": " + Value(value).repr();
  logger().debug(fmt::format("File version info for '{}': {{{}}}", path, shown));
  return info;
}

}  // namespace zuvo::legacy::Windows
