// What the check programs of the Windows cross build share: their own path
// and user, and the child modes by which each program is its own child
// process:
//   child-exit N        ends with N (0 to 4294967295)
//   child-copy          copies standard input to standard output as it
//                       reads it, ends at the end of its input
//   child-sleep         waits (a minute) until it is killed
//   child-echo          copies standard input to standard output in upper
//                       case, prints ZUVO_CHECK from its environment and a
//                       line on standard error, ends with 3
//   child-args A...     prints each argument on a line of its own
//   child-env NAME...   prints its working directory, then NAME=value of
//                       each variable, or NAME alone when it is not set
//   child-touch FILE    creates FILE
//   child-detach        starts child-sleep with this program's standard
//                       handles and ends at once
//   child-env-hex NAME...  prints NAME=<hex> of each variable's value as
//                       the system holds it (UTF-16, written as UTF-8 in
//                       hexadecimal digits), or NAME alone when it is not set
//   child-env-utf16 NAME...  prints, for each argument as the system hands
//                       it over (UTF-16), the hexadecimal units of the name,
//                       then "=" and those of the variable's value when it is
//                       set; a line each
//   child-tree FILE     starts child-sleep as its own child, writes
//                       "<own id> <that child's id>" to FILE and sleeps
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace zuvo::test::windows {

/// Wide text of ASCII names and paths as narrow text.
inline std::string asciiText(const wchar_t* text, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(text[i]));
  return out;
}

inline std::string ownPath() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return asciiText(buffer, n);
}

/// The directory of this program, with its final backslash.
inline std::string ownDirectory() {
  const std::string self = ownPath();
  return self.substr(0, self.rfind('\\') + 1);
}

inline std::string userName() {
  wchar_t user[128];
  DWORD size = 128;
  ::GetUserNameW(user, &size);
  return asciiText(user, size > 0 ? size - 1 : 0);
}

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

/// Bytes as lower-case hexadecimal digits.
inline std::string hexText(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

/// Runs the child mode named by argv[1].
inline int childMain(int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "child-exit") return argc > 2 ? static_cast<int>(std::strtoul(argv[2], nullptr, 10)) : 0;
  if (mode == "child-copy") {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    char buffer[4096];
    DWORD n = 0, written = 0;
    while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0)
      if (!::WriteFile(out, buffer, n, &written, nullptr)) return 1;
    return 0;
  }
  if (mode == "child-sleep") {
    ::Sleep(60000);
    return 0;
  }
  if (mode == "child-echo") {
    std::string line, all;
    while (std::getline(std::cin, line)) all += line + "\n";
    for (char& c : all) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* value = std::getenv("ZUVO_CHECK");
    std::cout << all << "env=" << (value ? value : "(none)") << std::endl;
    std::cerr << "to stderr" << std::endl;
    return 3;
  }
  if (mode == "child-args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "child-env") {
    wchar_t directory[MAX_PATH];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, directory);
    std::printf("%s\n", asciiText(directory, n).c_str());
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      std::printf("%s%s%s\n", argv[i], value ? "=" : "", value ? value : "");
    }
    return 0;
  }
  if (mode == "child-env-hex") {
    for (int i = 2; i < argc; ++i) {
      std::wstring name;
      for (const char* p = argv[i]; *p; ++p) name.push_back(static_cast<wchar_t>(*p));
      std::wstring value(32767, L'\0');
      const DWORD n = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        std::printf("%s\n", argv[i]);
        continue;
      }
      value.resize(n);
      std::string utf8(static_cast<std::size_t>(n) * 4, '\0');
      utf8.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n),
                                                                  utf8.data(), static_cast<int>(utf8.size()), nullptr,
                                                                  nullptr)));
      std::printf("%s=%s\n", argv[i], hexText(utf8).c_str());
    }
    return 0;
  }
  if (mode == "child-env-utf16") {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    const auto units = [](const wchar_t* text, std::size_t size) {
      std::string out;
      char unit[8];
      for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(static_cast<std::uint16_t>(text[i])));
        out += unit;
      }
      return out;
    };
    for (int i = 2; args && i < count; ++i) {
      std::wstring value(32767, L'\0');
      ::SetLastError(0);
      const DWORD n = ::GetEnvironmentVariableW(args[i], value.data(), static_cast<DWORD>(value.size()));
      const bool set = n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
      std::printf("%s%s%s\n", units(args[i], std::wcslen(args[i])).c_str(), set ? "=" : "", set ? units(value.data(), n).c_str() : "");
    }
    if (args) ::LocalFree(args);
    return 0;
  }
  if (mode == "child-detach" || (mode == "child-tree" && argc > 2)) {
    std::wstring line = L"\"";
    for (char ch : ownPath()) line.push_back(static_cast<wchar_t>(ch));
    line += L"\" child-sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 98;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    if (mode == "child-detach") return 0;
    // Written whole before anyone reads it: renamed into place.
    const std::string ids = std::to_string(::GetCurrentProcessId()) + " " + std::to_string(pi.dwProcessId);
    std::ofstream(std::string(argv[2]) + ".new") << ids;
    ::MoveFileExA((std::string(argv[2]) + ".new").c_str(), argv[2], MOVEFILE_REPLACE_EXISTING);
    ::Sleep(60000);
    return 0;
  }
  if (mode == "child-touch" && argc > 2) {
    std::ofstream(argv[2]) << "touched\n";
    return 0;
  }
  return 99;
}

}  // namespace zuvo::test::windows
