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
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cctype>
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
  if (mode == "child-detach") {
    std::wstring line = L"\"";
    for (char ch : ownPath()) line.push_back(static_cast<wchar_t>(ch));
    line += L"\" child-sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 98;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
  }
  if (mode == "child-touch" && argc > 2) {
    std::ofstream(argv[2]) << "touched\n";
    return 0;
  }
  return 99;
}

}  // namespace zuvo::test::windows
