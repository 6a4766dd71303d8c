// Windows form of the decoding of child output
// (zuvocommon/system/subprocess.cpp, decodeOutput), whose product source
// converts with iconv, of which Debian has no MinGW build, and lives beside
// the POSIX process runner: here the system's MultiByteToWideChar converts
// the code pages the Windows layer reads ("CP<n>", "UTF-8", "UTF-16LE"),
// each undecodable byte (for UTF-16LE: each lone surrogate and a last odd
// byte) becoming U+FFFD as with the product's decoder.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common::subprocess {

namespace {

const std::string kReplacement = "\xef\xbf\xbd";

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

/// UTF-16 units as UTF-8; each lone surrogate becomes U+FFFD.
std::string fromUtf16(const std::wstring& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size();) {
    const wchar_t u = units[i];
    std::size_t length = 1;
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff)
      length = 2;
    else if (u >= 0xd800 && u <= 0xdfff) {
      out += kReplacement;
      ++i;
      continue;
    }
    char buffer[8];
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, units.data() + i, static_cast<int>(length), buffer, sizeof buffer,
                                        nullptr, nullptr);
    out.append(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
    i += length;
  }
  return out;
}

/// Bytes of a code page as UTF-8, one undecodable byte at a time replaced.
std::string fromCodePage(std::string_view bytes, UINT codePage) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The longest run from i that converts without error, shrinking by one
    // byte until it does; a byte that converts in no run is replaced.
    std::size_t length = bytes.size() - i;
    int units = 0;
    while (length > 0 &&
           (units = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data() + i, static_cast<int>(length),
                                          nullptr, 0)) <= 0)
      length = length > 4 ? (length + 1) / 2 : length - 1;
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(codePage, 0, bytes.data() + i, static_cast<int>(length), wide.data(), units);
    out += fromUtf16(wide);
    i += length;
  }
  return out;
}

}  // namespace

std::string decodeOutput(std::string_view bytes, std::string_view encoding) {
  const std::string name = lowerAscii(encoding);
  if (name == "utf-16le" || name == "utf-16-le" || name == "utf16le") {
    std::wstring units(bytes.size() / 2, L'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return fromUtf16(units) + (bytes.size() % 2 ? kReplacement : "");
  }
  UINT codePage = 0;
  if (name == "utf-8" || name == "utf8") codePage = CP_UTF8;
  else if (name.starts_with("cp") && name.size() > 2 && name.size() <= 7 &&
           name.find_first_not_of("0123456789", 2) == std::string::npos)
    codePage = static_cast<UINT>(std::stoul(name.substr(2)));
  CPINFO info;
  if (codePage == 0 || !::GetCPInfo(codePage, &info)) throw LookupError("unknown encoding: " + std::string(encoding));
  return fromCodePage(bytes, codePage);
}

}  // namespace zuvo::common::subprocess
