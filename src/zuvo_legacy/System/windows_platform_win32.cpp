// The Windows layer's platform over the Windows API (built only for
// Windows). Texts cross the boundary as UTF-8 on our side and UTF-16 on the
// platform's; every failing call throws WindowsError with the platform's
// error code and its system message, as the in-memory platform of the tests
// does for the same failures.
#ifndef _WIN32
#error "windows_platform_win32.cpp is built for Windows only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <winnetwk.h>
#include <lm.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <wtsapi32.h>
#include <userenv.h>
#include <iphlpapi.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <objbase.h>
#include <wbemcli.h>
#include <io.h>
#include <fcntl.h>
#include <wincrypt.h>
// clang-format on

#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvo_legacy/System/windows_command_line.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/windows_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace zuvo::legacy::windows {

namespace {

// ---- texts ----

std::wstring wide(std::string_view text) {
  // MultiByteToWideChar fails on a length of 0, so an empty text returns before it.
  if (text.empty()) return {};
  // The first call only measures and the second writes. With an explicit length the count holds no
  // closing zero: the two bytes of "é" give n = 1. Flags of 0 let malformed UTF-8 through as
  // U+FFFD instead of failing, which is why texts for a child go through exactWide.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The reverse of wide(), measured and written in the same two steps. Zeros inside the view are
// kept, which getLogicalDriveStrings relies on. A lone surrogate comes out as U+FFFD; exactNarrow
// is for texts where that would lose something.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The last two arguments have to stay null: the API refuses a default character for CP_UTF8.
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// For zero-terminated texts from the platform; a null pointer counts as an empty text.
std::string narrow(const wchar_t* text) { return text ? narrow(std::wstring_view(text)) : std::string(); }

// What a child is started with passes unchanged or not at all: the
// program's own lone surrogates go back as they came, other text that is
// not UTF-8 is refused by the callers (never made U+FFFD).
std::wstring exactWide(std::string_view text) {
  const std::u16string units = zuvo::common::windows::utf16Of(text);
  return std::wstring(units.begin(), units.end());
}

// Takes environment entries into our texts with the same library pair that exactWide uses on the
// way back, so a name or value read from a block can be handed to a child again.
std::string exactNarrow(std::wstring_view text) {
  return zuvo::common::windows::textOfUtf16(std::u16string(text.begin(), text.end()));
}

// Each field is cut to 16 bits and no range is checked here; setLocalTime and setSystemTime rely
// on the platform to refuse an impossible date.
SYSTEMTIME toNative(const SystemTime& time) {
  SYSTEMTIME native{};
  native.wYear = static_cast<WORD>(time.year);
  native.wMonth = static_cast<WORD>(time.month);
  native.wDayOfWeek = static_cast<WORD>(time.dayOfWeek);
  native.wDay = static_cast<WORD>(time.day);
  native.wHour = static_cast<WORD>(time.hour);
  native.wMinute = static_cast<WORD>(time.minute);
  native.wSecond = static_cast<WORD>(time.second);
  native.wMilliseconds = static_cast<WORD>(time.milliseconds);
  return native;
}

// ---- errors ----

std::string trimmed(std::wstring text) {
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

/// The system's message for `code` (network codes from the network
/// message module), "Windows error <code>" when it has none.
std::string systemMessage(DWORD code) {
  // With ALLOCATE_BUFFER the function allocates the text itself and writes its address into this
  // pointer, hence the cast of &buffer and the LocalFree below.
  wchar_t* buffer = nullptr;
  // IGNORE_INSERTS is needed because no arguments are passed: a message with a placeholder such as
  // %1 would otherwise ask for them. Only the US English text is requested here, while the module
  // lookup below passes language 0 and takes what the module offers.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) {
    HMODULE module = nullptr;
    // The code's range picks the module to ask. NERR_UserNotFound, 2221, lies between NERR_BASE
    // and MAX_NERR and goes to netmsg.dll. PDH_MORE_DATA, 0x800007D2, masks to 0x80000000 and goes
    // to pdh.dll. An HRESULT such as 0x80070005 masks to 0x80070000 and asks neither.
    if (code >= NERR_BASE && code <= MAX_NERR)
      module = ::LoadLibraryExW(L"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    else if ((code & 0xFFFF0000u) == 0x80000000u || (code & 0xFFFF0000u) == 0xC0000000u)
      module = ::LoadLibraryExW(L"pdh.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // The module is loaded as data, for its message table alone, and the text is copied into the
    // allocated buffer, so the module can be released at once.
    if (module) {
      n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
      ::FreeLibrary(module);
    }
  }
  // Reached for a code with no message anywhere; the number in the text is then all the reader
  // gets.
  if (n == 0 || !buffer) return "Windows error " + std::to_string(code);
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  return trimmed(std::move(text));
}

// The code is stored as an int, so codes from 0x80000000 up, such as PDH statuses and HRESULTs,
// show up negative in WindowsError: 0x800007D2 becomes -2147481646.
[[noreturn]] void fail(DWORD code) { throw WindowsError(systemMessage(code), static_cast<int>(code)); }
// GetLastError is read before systemMessage runs, since the calls made there would overwrite the
// thread's last error.
[[noreturn]] void failLast() { fail(::GetLastError()); }
// For calls that report failure through GetLastError. Wrapping the call itself matters:
// temporaries such as wide(name) are destroyed only after check has run, so freeing them cannot
// disturb the error code first.
void check(BOOL ok) {
  if (!ok) failLast();
}
// For calls that return their error code, as the registry and PDH functions do; GetLastError says
// nothing reliable about those.
void checkStatus(LONG status) {
  if (status != ERROR_SUCCESS) fail(static_cast<DWORD>(status));
}

// ---- handles ----

template <typename T>
T as(Handle handle) {
  // Handle is the layer's plain number for any native handle. This and handleOf change the type
  // only; neither duplicates, checks nor closes anything, so ownership stays with whoever holds
  // the number.
  return reinterpret_cast<T>(handle);
}
template <typename T>
Handle handleOf(T native) {
  return reinterpret_cast<Handle>(native);
}

// On 64-bit Windows HKEY_CURRENT_USER is 0xFFFFFFFF80000001, while the layer passes 0x80000001.
// Casting that number directly would name a different handle, so each root is matched first. Every
// registry call of Win32Platform sends its key through here.
HKEY registryKey(Handle key) {
  // The layer's root keys are the platform's numbers without the sign
  // extension of the 64-bit handles.
  if (key == 0x80000000u) return HKEY_CLASSES_ROOT;
  if (key == 0x80000001u) return HKEY_CURRENT_USER;
  if (key == 0x80000002u) return HKEY_LOCAL_MACHINE;
  if (key == 0x80000003u) return HKEY_USERS;
  // Other numbers are keys that regOpenKeyEx, regCreateKeyEx or regCreateKey returned, and go back
  // as they came.
  return as<HKEY>(key);
}

/// Frees what the network management calls hand out.
struct NetBuffer {
  // Declare the object before the call that fills this pointer: the buffer is then released on
  // every way out, including a fail() on the call's status and an exception while its rows are
  // copied.
  LPBYTE data = nullptr;
  ~NetBuffer() {
    if (data) ::NetApiBufferFree(data);
  }
};

/// A SID from its text form, freed with LocalFree.
struct Sid {
  PSID sid = nullptr;
  // Text that is no SID throws here. The destructor does not run then, and nothing was allocated.
  explicit Sid(const std::string& text) { check(::ConvertStringSidToSidW(wide(text).c_str(), &sid)); }
  ~Sid() {
    if (sid) ::LocalFree(sid);
  }
  // A copy would free the same SID twice. This is also why nativeAcl keeps its SIDs behind
  // unique_ptr.
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
};

// Gives the "S-1-..." form in which the layer holds SIDs; Sid turns it back. The platform
// allocates the text, so it is copied and then released with LocalFree.
std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  check(::ConvertSidToStringSidW(sid, &text));
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// Keeps a missing text apart from an empty one, since the connection call treats a null pointer
// and "" differently. The caller owns `storage`, so a pointer taken from it stays valid during the
// call.
std::wstring optionalWide(const std::optional<std::string>& text, std::wstring& storage, bool& present) {
  present = text.has_value();
  storage = present ? wide(*text) : std::wstring();
  return storage;
}

// ---- children with pipes ----

/// One end of a pipe, closed with the object.
struct PipeEnd {
  // Null means there is no pipe, or that it was closed or handed over. close() resets it, so
  // closing twice, or closing and then destroying, releases the handle once.
  HANDLE handle = nullptr;
  ~PipeEnd() { close(); }
  void close() {
    if (handle) ::CloseHandle(handle);
    handle = nullptr;
  }
};

/// A pipe whose `child` end is inherited and whose `ours` end is not.
void makePipe(PipeEnd& ours, PipeEnd& child, bool childReads) {
  // TRUE makes both ends inheritable at creation; ours is taken out of inheritance below. If the
  // child inherited our writing end of its own input, it would hold that pipe open itself and not
  // see the end of the input when we close ours.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  check(::CreatePipe(&readEnd, &writeEnd, &sa, 0));
  // For a child's standard input childReads is true, so we keep the writing end. For its output
  // and error it is false and we keep the reading end.
  ours.handle = childReads ? writeEnd : readEnd;
  child.handle = childReads ? readEnd : writeEnd;
  ::SetHandleInformation(ours.handle, HANDLE_FLAG_INHERIT, 0);
}

/// What is in the pipe now, without waiting.
std::string drainPipe(HANDLE pipe) {
  std::string out;
  // Without a pipe, or after its handle was released to a descriptor, there is nothing to read and
  // the result is empty.
  if (!pipe) return out;
  for (;;) {
    DWORD available = 0;
    // PeekNamedPipe returns at once with the number of bytes waiting. Asking ReadFile for exactly
    // that many keeps it from blocking on a child that is running but silent.
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return out;  // the child closed its end
      fail(error);
    }
    // The loop goes round again after each read, so output that arrived meanwhile is taken too. An
    // empty result means "nothing now"; it does not tell a silent child from one that closed its
    // end.
    if (available == 0) return out;
    std::string chunk(available, '\0');
    DWORD read = 0;
    if (!::ReadFile(pipe, chunk.data(), available, &read, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return out;
      fail(error);
    }
    out.append(chunk.data(), read);
  }
}

/// The platform's environment block: NAME=value entries sorted by name
/// ignoring case, each ended by a zero, and a final zero.
std::wstring environmentBlock(const Environment& env) {
  // The check comes before any conversion, so a refused environment throws before a block exists.
  zuvo::common::checkWindowsEnvironment(env);
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : env) entries.push_back(exactWide(name) + L"=" + exactWide(value));
  // CompareStringOrdinal compares code units without regard to locale, so the order is the same on
  // every machine. TRUE asks it to ignore case.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  // A block ends with two zeros in a row. {A=1, B=2} gives "A=1", zero, "B=2", zero, zero. With no
  // entries there is no entry's zero to count on, so one is added here.
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The reverse of environmentBlock, also used on the block made for a user's token. It copies
// everything, so the block may be freed afterwards; a null block gives an empty environment.
Environment parseEnvironmentBlock(const wchar_t* block) {
  Environment env;
  // Each step skips one entry and its zero. The empty entry at the end stops the loop.
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\" keep their leading '='.
    const std::size_t eq = entry.find(L'=', 1);
    // The search starts at the second character: "PATH=x" splits at 4, and "=C:=C:\dir" splits
    // into "=C:" and "C:\dir". An entry with no such sign has no name to store and is passed over.
    if (eq == std::wstring_view::npos) continue;
    env[exactNarrow(entry.substr(0, eq))] = exactNarrow(entry.substr(eq + 1));
  }
  return env;
}

/// This program's own environment block as it is, the drive entries
/// ("=C:") included.
Environment ownEnvironmentBlock() {
  wchar_t* block = ::GetEnvironmentStringsW();
  Environment env = parseEnvironmentBlock(block);
  // The strings are the platform's copy and are freed with their own function once parsed.
  if (block) ::FreeEnvironmentStringsW(block);
  return env;
}

// A path that does not exist or cannot be queried counts as no file, and so does a directory.
bool isFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

/// "X:\..." or "\\server\...": a path that names the same file from any
/// working directory.
bool isAbsolute(std::wstring_view path) {
  // Both slashes count as separators. "C:\x" and "\\server\share" pass. "C:x" fails because it
  // depends on the drive's current directory, "\x" because it depends on the current drive, and
  // "\\\x" because no server name follows.
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && separator(path[2]))
    return true;
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

/// The command interpreter: ComSpec when it is an absolute path to an
/// existing file, else the system directory's cmd.exe. Never a relative
/// name, which Windows would look for in the working directory first.
/// Throws WindowsError naming the interpreter when there is none.
std::wstring commandInterpreter() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"ComSpec", buffer, MAX_PATH);
  // The return value is the length without the zero when the text fits, and the needed size when
  // it does not. A result of MAX_PATH or more therefore means the buffer holds no usable text, and
  // the system directory is taken instead; 0 means unset or empty.
  if (n > 0 && n < MAX_PATH) {
    const std::wstring comSpec(buffer, n);
    if (isAbsolute(comSpec) && isFile(comSpec)) return comSpec;
  }
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (length == 0) failLast();
  // As above, a length that reaches the buffer's size is a required size and not a written one.
  // There is no further place to look, so it is an error here.
  if (length >= MAX_PATH) fail(ERROR_BUFFER_OVERFLOW);
  std::wstring path(buffer, length);
  // The directory comes without a closing backslash unless it is a drive's root.
  if (path.back() != L'\\') path.push_back(L'\\');
  path += L"cmd.exe";
  if (!isFile(path))
    throw WindowsError(fmt::format("The command interpreter '{}' does not exist", narrow(path)), ERROR_FILE_NOT_FOUND);
  return path;
}

// Passes both native handles on without closing them: the receiver has to close the process handle
// and the thread handle.
ProcessInformation started(const PROCESS_INFORMATION& pi) {
  return {handleOf(pi.hProcess), handleOf(pi.hThread), pi.dwProcessId, pi.dwThreadId};
}

/// CreateProcess's and CreateProcessAsUser's common arguments. A child
/// given its standard handles inherits those and no other handle (another
/// thread's pipe ends, open while that thread starts its own child, stay
/// out of it).
struct Creation {
  // CreateProcessW may write into the command line it is given, so the text is kept in a buffer of
  // our own and passed through data().
  std::wstring line;
  std::wstring desktop;
  // Empty means the child gets this program's environment, through the null from env(). A present
  // but empty environment is different: it makes a block with no variables.
  std::optional<std::wstring> environment;
  std::optional<std::wstring> directory;
  // Holds pointers into `desktop` and `attributes`, and the attribute list in turn points into
  // `inherited`. The object therefore has to stay in place, unchanged, until the process has been
  // created.
  STARTUPINFOEXW si{};
  DWORD flags = 0;
  BOOL inherit = FALSE;
  std::vector<HANDLE> inherited;
  std::vector<unsigned char> attributes;
  // The texts are checked before they are converted. The flags are copied before inheritOnly runs,
  // because it adds to them and may switch inheritance off again.
  explicit Creation(const ProcessCreation& creation) {
    // The platform reads the line up to the first zero, so a NUL inside would silently cut off the
    // rest.
    if (creation.commandLine.find('\0') != std::string::npos)
      throw ValueError("Cannot start a command line holding a NUL character");
    if (!zuvo::common::windows::isWindowsText(creation.commandLine))
      throw ValueError("Cannot start a command line that is not valid Unicode");
    line = exactWide(creation.commandLine);
    // The limit is counted in UTF-16 units after conversion, not in bytes of our text: 100 times
    // "é" is 200 bytes but counts as 100.
    if (line.size() > kMaxCommandLine)
      throw ValueError(fmt::format("Cannot start a command line longer than {} characters", kMaxCommandLine));
    // The size of the plain structure is announced first. inheritOnly raises it when the extended
    // part with the handle list is in use.
    si.StartupInfo.cb = sizeof si.StartupInfo;
    desktop = wide(creation.startupInfo.desktop);
    // With no desktop named the pointer stays null and the child starts on this program's desktop.
    if (!desktop.empty()) si.StartupInfo.lpDesktop = desktop.data();
    si.StartupInfo.dwFlags = creation.startupInfo.flags;
    si.StartupInfo.wShowWindow = static_cast<WORD>(creation.startupInfo.showWindow);
    si.StartupInfo.hStdInput = as<HANDLE>(creation.startupInfo.stdInput);
    si.StartupInfo.hStdOutput = as<HANDLE>(creation.startupInfo.stdOutput);
    si.StartupInfo.hStdError = as<HANDLE>(creation.startupInfo.stdError);
    flags = creation.creationFlags;
    inherit = creation.inheritHandles;
    // Only children given explicit standard handles get the handle list. Another caller asking for
    // inheritance gets the platform's usual rule, where every inheritable handle passes on.
    if (inherit && (creation.startupInfo.flags & STARTF_USESTDHANDLES)) inheritOnly(si.StartupInfo);
    if (creation.environment) {
      // A block built here replaces the whole of what the child would
      // inherit: the current directories of the other drives go on as
      // Windows passes them, unless the caller gives them itself.
      Environment env = *creation.environment;
      addDriveDirectories(env, ownEnvironmentBlock());
      environment = environmentBlock(env);
      // The block is UTF-16; without this flag the platform would read it as ANSI text.
      flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    if (creation.currentDirectory) {
      if (!zuvo::common::windows::isWindowsText(*creation.currentDirectory))
        throw ValueError(fmt::format("Cannot start in the directory '{}': it is not valid Unicode",
                                     *creation.currentDirectory));
      directory = exactWide(*creation.currentDirectory);
    }
  }
  ~Creation() {
    // `attributes` is filled only while it holds an initialised list, so its size tells whether
    // there is something to release.
    if (!attributes.empty()) ::DeleteProcThreadAttributeList(list());
  }
  // A copy would keep pointers into the original's buffers and release the attribute list twice.
  Creation(const Creation&) = delete;
  Creation& operator=(const Creation&) = delete;
  void* env() { return environment ? environment->data() : nullptr; }
  const wchar_t* dir() const { return directory ? directory->c_str() : nullptr; }
  STARTUPINFOW* startupInfo() { return &si.StartupInfo; }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data()); }
  /// The handle list of the standard handles that can be inherited; none
  /// inherited at all when there is no such handle.
  void inheritOnly(const STARTUPINFOW& start) {
    // Null or invalid handles, and those not marked inheritable, are left out, because one
    // unusable entry in the list makes the whole creation fail. A handle that appears twice, as
    // when error output is merged into standard output, is listed once.
    for (HANDLE handle : {start.hStdInput, start.hStdOutput, start.hStdError}) {
      DWORD info = 0;
      if (!handle || handle == INVALID_HANDLE_VALUE || !::GetHandleInformation(handle, &info) ||
          !(info & HANDLE_FLAG_INHERIT) || std::find(inherited.begin(), inherited.end(), handle) != inherited.end())
        continue;
      inherited.push_back(handle);
    }
    // With nothing to list, inheritance has to be off: leaving it on without a list would pass on
    // every inheritable handle of this program.
    if (inherited.empty()) {
      inherit = FALSE;
      return;
    }
    // This first call is expected to fail; it only reports how many bytes a list with one
    // attribute needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    check(::InitializeProcThreadAttributeList(list(), 1, 0, &size));
    // The attribute list keeps a pointer to the array and not a copy, so `inherited` must not grow
    // or go away after this step.
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      // The error is saved before the clean-up can change it. The list is released here because
      // the destructor does not run for an object whose constructor throws.
      const DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list());
      attributes.clear();
      fail(error);
    }
    // These three belong together: the pointer to the list, the size of the extended structure,
    // and the flag that tells the platform to look past the plain one.
    si.lpAttributeList = list();
    si.StartupInfo.cb = sizeof si;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
};

/// The platform's own CreateProcess.
ProcessInformation createProcessW(const ProcessCreation& creation) {
  // The object outlives the call below, as the pointers passed to it require.
  Creation c(creation);
  PROCESS_INFORMATION pi{};
  // With no application name the platform takes the program from the start of the command line, so
  // a program path with spaces has to be quoted there.
  check(::CreateProcessW(nullptr, c.line.data(), nullptr, nullptr, c.inherit, c.flags, c.env(), c.dir(),
                         c.startupInfo(), &pi));
  return started(pi);
}

/// A C runtime descriptor owning a pipe end; -1 when there is none.
int descriptorOf(PipeEnd& end, int mode) {
  // Hands a pipe end from the object to a C descriptor. Afterwards the caller closes it with
  // _close, which also closes the handle.
  if (!end.handle) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(end.handle), mode | _O_BINARY);
  // The handle was not taken over on failure: it stays in the PipeEnd and is closed with it.
  if (fd < 0) return -1;
  end.handle = nullptr;  // the descriptor owns it now
  return fd;
}

class Win32Child : public ChildProcess {
 public:
  // Makes the pipes, starts the child suspended, puts it into a job and only then lets it run.
  // `create` does the actual start, so a caller can supply one that starts the child as another
  // user.
  Win32Child(const ChildStart& start, const ProcessCreator& create) {
    // The child's ends are local on purpose. They close when the constructor ends, and the child's
    // own copies are then the ones that count: when those close, our reads report a broken pipe.
    PipeEnd childIn, childOut, childErr;
    if (start.pipeStdin) makePipe(stdin_, childIn, true);
    if (start.pipeStdout) makePipe(stdout_, childOut, false);
    if (start.err == ChildStart::Err::pipe) makePipe(stderr_, childErr, false);
    // Kept in a variable because error output uses the same handle when it is merged into standard
    // output.
    const HANDLE output = start.pipeStdout ? childOut.handle : ::GetStdHandle(STD_OUTPUT_HANDLE);

    ProcessCreation creation;
    // With this flag the platform takes all three handles from the structure, so each one is
    // filled in below: with a pipe end, or with this program's own handle where no pipe was asked
    // for.
    creation.startupInfo.flags = STARTF_USESTDHANDLES;
    creation.startupInfo.stdInput = handleOf(start.pipeStdin ? childIn.handle : ::GetStdHandle(STD_INPUT_HANDLE));
    creation.startupInfo.stdOutput = handleOf(output);
    creation.startupInfo.stdError = handleOf(start.err == ChildStart::Err::pipe    ? childErr.handle
                                             : start.err == ChildStart::Err::merge ? output
                                                                                   : ::GetStdHandle(STD_ERROR_HANDLE));
    // A non-empty line wins over argv. Through the interpreter, the line "a b.exe" "c d" (with its
    // quotes) is passed as /s /c ""a b.exe" "c d"": the outer pair is stripped and the inner ones
    // remain.
    if (!start.line.empty()) {
      // A command line given as text. With /s the interpreter takes
      // everything between the first and the last quote as the line, so a
      // line that starts with a quoted program and ends with a quoted
      // argument keeps both pairs of quotes.
      creation.commandLine =
          start.shell ? quoteArgument(narrow(commandInterpreter())) + " /s /c \"" + start.line + "\"" : start.line;
    } else {
      // An argument vector starts its program directly, never through the
      // interpreter (which would run "&", "|", "<", ">", "^" and "%" inside
      // an item); a batch program, which only the interpreter runs, gets
      // the interpreter's quoting.
      creation.commandLine = commandLineOf(start.argv, narrow(commandInterpreter()));
    }
    // Together with STARTF_USESTDHANDLES this makes Creation narrow inheritance to the three
    // standard handles.
    creation.inheritHandles = true;
    // The child is held before its first instruction, so that it is in the job before it can start
    // a process of its own, which would otherwise stay outside. CREATE_NO_WINDOW keeps a console
    // program from opening a window.
    creation.creationFlags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    creation.environment = start.env;
    // An empty directory means the child starts in this program's current one.
    if (!start.cwd.empty()) creation.currentDirectory = start.cwd;
    const ProcessInformation pi = create(creation);
    // The process handle is kept until the destructor; the thread handle is needed only to resume
    // the child and is closed right after.
    process_ = as<HANDLE>(pi.process);
    processId_ = pi.processId;
    // Everything the child starts belongs to its job, which kill() ends as
    // a whole and which ends with its last handle: with this object, or
    // with the program however it ends (a second Ctrl-C, a closed console).
    job_ = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A job without its limit, or without the process in it, would be of no use, so it is dropped.
    // The child still runs, and kill() then ends the process alone and not what it started.
    if (job_ && (!::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
                 !::AssignProcessToJobObject(job_, process_))) {
      ::CloseHandle(job_);
      job_ = nullptr;
    }
    ::ResumeThread(as<HANDLE>(pi.thread));
    ::CloseHandle(as<HANDLE>(pi.thread));
  }
  ~Win32Child() override {
    // This is the job's last handle, so closing it ends whatever still runs in the job. A child
    // that should go on has to be waited for before its object goes away.
    if (job_) ::CloseHandle(job_);
    if (process_) ::CloseHandle(process_);
  }
  std::optional<int> exitCode() override {
    // A wait of 0 only asks whether the process has ended. The exit code alone could not tell,
    // because 259 is both STILL_ACTIVE and a value a program may return.
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    check(::GetExitCodeProcess(process_, &code));
    // Codes with the top bit set come out negative: 0xC0000005 gives -1073741819.
    return static_cast<int>(code);
  }
  // Without a value it waits until the child ends; 0 only asks. A given 0xFFFFFFFF, which is
  // INFINITE, is lowered to 0xFFFFFFFE. The result is false when the time ran out first.
  bool waitFor(std::optional<std::uint32_t> milliseconds) override {
    // A given time never means "no limit" (INFINITE).
    const DWORD rc = ::WaitForSingleObject(process_, milliseconds ? std::min<DWORD>(*milliseconds, INFINITE - 1) : INFINITE);
    if (rc == WAIT_FAILED) fail(::GetLastError());
    return rc == WAIT_OBJECT_0;
  }
  std::uint32_t processId() override { return processId_; }
  // The handle stays this object's own: it may be waited on while the object lives but must not be
  // closed.
  void* waitHandle() override { return process_; }
  std::string readStdout() override { return drainPipe(stdout_.handle); }
  std::string readStderr() override { return drainPipe(stderr_.handle); }
  void writeStdin(std::string_view data) override {
    // WriteFile may take less than it was given, so the rest is offered again. It blocks while the
    // pipe is full, until the child reads. After closeStdin or releaseStdin the handle is null and
    // the data is dropped without an error.
    while (!data.empty() && stdin_.handle) {
      DWORD written = 0;
      if (!::WriteFile(stdin_.handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
        const DWORD error = ::GetLastError();
        // A child that ended or closed its input early is no failure of ours: what is left of the
        // data is discarded.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return;  // the child does not read its input
        fail(error);
      }
      data.remove_prefix(written);
    }
  }
  // Closing our end is how the child sees the end of its input; a program that reads to the end
  // does not finish before this.
  void closeStdin() override { stdin_.close(); }
  // Ends the job with everything in it, then the process itself, which covers a child that has no
  // job. Both results are ignored because the process may be gone already. The call does not wait;
  // waitFor tells when the child has ended.
  void kill() override {
    if (job_) ::TerminateJobObject(job_, 1);
    ::TerminateProcess(process_, 1);
  }
  // Each release leaves its PipeEnd empty, so the read and write methods above do nothing for that
  // stream afterwards, and a second release returns -1.
  int releaseStdin() override { return descriptorOf(stdin_, _O_WRONLY); }
  int releaseStdout() override { return descriptorOf(stdout_, _O_RDONLY); }
  int releaseStderr() override { return descriptorOf(stderr_, _O_RDONLY); }

 private:
  // Our ends of the pipes, closed with the object; null for a stream that was not piped.
  PipeEnd stdin_, stdout_, stderr_;
  HANDLE process_ = nullptr;
  // Null when no job could be set up for the child.
  HANDLE job_ = nullptr;
  std::uint32_t processId_ = 0;
};

// ---- access-control lists ----

std::wstring guidText(const GUID& guid) {
  // The text form with braces and its zero takes 39 characters, so the buffer is large enough.
  wchar_t buffer[64];
  ::StringFromGUID2(guid, buffer, 64);
  return buffer;
}

GUID guidOf(const std::string& text) {
  GUID guid{};
  // Takes the form with braces that guidText writes. A text it cannot read is reported as an
  // invalid parameter and not with the HRESULT, as the other refused arguments of nativeAcl are.
  if (FAILED(::CLSIDFromString(wide(text).c_str(), &guid))) fail(ERROR_INVALID_PARAMETER);
  return guid;
}

// Copies a native list into ours, entry by entry and in order, because Windows evaluates entries
// in the order they stand. The result holds no pointer into `acl`, so the caller may free its
// buffer.
Acl aclOf(PACL acl) {
  Acl out;
  ACL_REVISION_INFORMATION revision{};
  if (::GetAclInformation(acl, &revision, sizeof revision, AclRevisionInformation))
    out.revision = static_cast<int>(revision.AclRevision);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    check(::GetAce(acl, i, &raw));
    const auto* header = static_cast<ACE_HEADER*>(raw);
    Ace ace;
    ace.type = header->AceType;
    ace.flags = header->AceFlags;
    // The type in the header decides how the bytes after it are laid out, so it is read before the
    // entry is cast to a structure.
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_DENIED_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE: {
        // Allowed, denied and audit entries share one layout, a header, a mask and then the SID,
        // so one structure reads all three.
        const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        ace.mask = entry->Mask;
        // SidStart is only the first four bytes of the SID; its address is where the whole SID
        // begins.
        ace.sid = sidText(const_cast<DWORD*>(&entry->SidStart));
        if (header->AceType == SYSTEM_AUDIT_ACE_TYPE) {
          // Audit entries keep what they record in two bits of the header's flags. nativeAcl
          // writes these two fields back through separate arguments.
          ace.auditSuccess = (header->AceFlags & SUCCESSFUL_ACCESS_ACE_FLAG) != 0;
          ace.auditFailure = (header->AceFlags & FAILED_ACCESS_ACE_FLAG) != 0;
        }
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_OBJECT_ACE_TYPE: {
        const auto* entry = static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(raw);
        ace.mask = entry->Mask;
        // The two GUIDs are optional and take no space when absent, so the SID does not sit at the
        // structure's SidStart but 0, 16 or 32 bytes after the place of ObjectType. `sid` starts
        // there and moves past each GUID that the flags announce.
        const BYTE* sid = reinterpret_cast<const BYTE*>(&entry->ObjectType);
        if (entry->Flags & ACE_OBJECT_TYPE_PRESENT) {
          ace.objectType = narrow(guidText(entry->ObjectType));
          sid += sizeof(GUID);
        }
        if (entry->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) {
          // Read from the moving position and not from the structure's field: with no object type
          // before it, this GUID stands in ObjectType's place.
          const GUID* inherited = reinterpret_cast<const GUID*>(sid);
          ace.inheritedObjectType = narrow(guidText(*inherited));
          sid += sizeof(GUID);
        }
        ace.sid = sidText(const_cast<BYTE*>(sid));
        if (header->AceType == SYSTEM_AUDIT_OBJECT_ACE_TYPE) {
          ace.auditSuccess = (header->AceFlags & SUCCESSFUL_ACCESS_ACE_FLAG) != 0;
          ace.auditFailure = (header->AceFlags & FAILED_ACCESS_ACE_FLAG) != 0;
        }
        break;
      }
      default:
        // The entry stays in the list with its type and flags, so count and positions match the
        // native one. nativeAcl has no form for such a type and refuses a list that holds one.
        ace.sid.clear();  // an entry type the layer does not read
    }
    out.entries.push_back(std::move(ace));
  }
  return out;
}

/// A native list built from ours with the Add*Ace family.
std::vector<BYTE> nativeAcl(const Acl& acl) {
  std::vector<std::unique_ptr<Sid>> sids;
  DWORD size = sizeof(ACL);
  for (const Ace& ace : acl.entries) {
    sids.push_back(std::make_unique<Sid>(ace.sid));
    // An upper bound that counts each entry as an object entry with two more GUIDs. A SID of 28
    // bytes counts as 48 + 32 + 28 = 108, more than any entry written below needs.
    size += sizeof(ACCESS_ALLOWED_OBJECT_ACE) + 2 * sizeof(GUID) + ::GetLengthSid(sids.back()->sid);
  }
  // Rounds up to a multiple of four, the alignment a list needs: 117 becomes 120 and 116 stays.
  std::vector<BYTE> buffer((size + 3) & ~3u);
  auto* native = reinterpret_cast<PACL>(buffer.data());
  // Object entries need the directory-service revision of the list.
  const bool objectEntries = std::any_of(acl.entries.begin(), acl.entries.end(), [](const Ace& ace) {
    return ace.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || ace.type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           ace.type == SYSTEM_AUDIT_OBJECT_ACE_TYPE;
  });
  // Only two revisions are written. ACL_REVISION_DS is used when the list asks for it or holds an
  // object entry, and ACL_REVISION otherwise, whatever lower number the list carries.
  const DWORD revision = acl.revision >= ACL_REVISION_DS || objectEntries ? ACL_REVISION_DS : ACL_REVISION;
  check(::InitializeAcl(native, static_cast<DWORD>(buffer.size()), revision));
  // Each call adds its entry at the end, so the caller's order is kept. Nothing sorts denials
  // before grants here.
  for (std::size_t i = 0; i < acl.entries.size(); ++i) {
    const Ace& ace = acl.entries[i];
    PSID sid = sids[i]->sid;
    const bool objectEntry = ace.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || ace.type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                             ace.type == SYSTEM_AUDIT_OBJECT_ACE_TYPE;
    GUID objectType{}, inheritedType{};
    if (objectEntry && !ace.objectType.empty()) objectType = guidOf(ace.objectType);
    if (objectEntry && !ace.inheritedObjectType.empty()) inheritedType = guidOf(ace.inheritedObjectType);
    // A null pointer leaves the GUID out of the entry. Passing the address of a zero GUID would
    // instead write one that is present and matches no real type.
    GUID* objectTypePtr = objectEntry && !ace.objectType.empty() ? &objectType : nullptr;
    GUID* inheritedPtr = objectEntry && !ace.inheritedObjectType.empty() ? &inheritedType : nullptr;
    // Keeps the inheritance bits only. The two audit bits would be refused here and go in as the
    // success and failure arguments: flags of 0xC3 are passed as 0x03.
    const DWORD flags = ace.flags & VALID_INHERIT_FLAGS;
    switch (ace.type) {
      case ACCESS_ALLOWED_ACE_TYPE:
        check(::AddAccessAllowedAceEx(native, revision, flags, ace.mask, sid));
        break;
      case ACCESS_DENIED_ACE_TYPE:
        check(::AddAccessDeniedAceEx(native, revision, flags, ace.mask, sid));
        break;
      case SYSTEM_AUDIT_ACE_TYPE:
        check(::AddAuditAccessAceEx(native, revision, flags, ace.mask, sid, ace.auditSuccess, ace.auditFailure));
        break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        check(::AddAccessAllowedObjectAce(native, ACL_REVISION_DS, flags, ace.mask, objectTypePtr, inheritedPtr, sid));
        break;
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
        check(::AddAccessDeniedObjectAce(native, ACL_REVISION_DS, flags, ace.mask, objectTypePtr, inheritedPtr, sid));
        break;
      case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
        check(::AddAuditAccessObjectAce(native, ACL_REVISION_DS, flags, ace.mask, objectTypePtr, inheritedPtr, sid,
                                        ace.auditSuccess, ace.auditFailure));
        break;
      default:
        fail(ERROR_INVALID_PARAMETER);
    }
  }
  // The list begins at the start of the buffer. Moving the vector out keeps its storage, so the
  // list stays intact.
  return buffer;
}

/// A security descriptor with the discretionary list of `descriptor`.
struct NativeDescriptor {
  // Points into `acl` after construction. The object has to live through the call that reads the
  // descriptor and is not to be copied.
  SECURITY_DESCRIPTOR sd{};
  std::vector<BYTE> acl;
  explicit NativeDescriptor(const SecurityDescriptor& descriptor) {
    check(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // An access list without entries still fills the buffer with a header, so it is passed as an
    // empty list, which grants nothing. Only a missing list leaves the buffer empty and passes
    // null. With daclPresent set that is a null list, which grants everyone access.
    if (descriptor.dacl) acl = nativeAcl(*descriptor.dacl);
    check(::SetSecurityDescriptorDacl(&sd, descriptor.daclPresent,
                                      acl.empty() ? nullptr : reinterpret_cast<PACL>(acl.data()),
                                      descriptor.daclDefaulted));
  }
};

/// The rows of a WQL query of the management service's namespace ROOT\CIMV2:
/// of each row, the text of every property asked for (empty where it is
/// no text). COM is initialised by the caller.
std::vector<std::vector<std::wstring>> wmiQuery(const wchar_t* wql, std::initializer_list<const wchar_t*> properties) {
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* rows = nullptr;
  // The interfaces are raw pointers, so each way out has to release them by hand, in the reverse
  // order of their creation.
  auto release = [&] {
    if (rows) rows->Release();
    if (services) services->Release();
    if (locator) locator->Release();
  };
  // Releases before it throws. Texts still allocated at that point would be lost, which is why the
  // BSTRs below are freed before their call's result is checked.
  auto checkHr = [&](HRESULT hr) {
    if (FAILED(hr)) {
      release();
      fail(static_cast<DWORD>(hr));
    }
  };
  checkHr(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locator)));
  // COM calls take BSTRs, which carry their length in front of the text; a plain wide literal
  // would not do.
  BSTR space = ::SysAllocString(L"ROOT\\CIMV2");
  HRESULT hr = locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  ::SysFreeString(space);
  checkHr(hr);
  ::CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  BSTR language = ::SysAllocString(L"WQL");
  BSTR query = ::SysAllocString(wql);
  // With these flags the query returns before the rows are ready and they can be walked once,
  // forward. The waiting happens in Next.
  hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows);
  ::SysFreeString(language);
  ::SysFreeString(query);
  checkHr(hr);
  std::vector<std::vector<std::wstring>> out;
  for (;;) {
    IWbemClassObject* row = nullptr;
    ULONG returned = 0;
    // Asks for one row and waits as long as it takes.
    if (rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, &row, &returned) != WBEM_S_NO_ERROR || returned == 0) break;
    std::vector<std::wstring> texts;
    for (const wchar_t* property : properties) {
      VARIANT value;
      ::VariantInit(&value);
      std::wstring text;
      // A missing, null or non-text property leaves the text empty but is still pushed, so each
      // row holds as many texts as were asked for, in the same order. Callers rely on that and
      // index by position.
      if (SUCCEEDED(row->Get(property, 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR && value.bstrVal)
        text = value.bstrVal;
      ::VariantClear(&value);
      texts.push_back(std::move(text));
    }
    row->Release();
    out.push_back(std::move(texts));
  }
  release();
  return out;
}

}  // namespace

/// The platform over the Windows API.
class Win32Platform : public Platform {
 public:
  // A program that is not found gives no value instead of an exception. ".exe" is added only to a
  // name that has no extension.
  std::optional<std::string> searchPath(const std::string& cmd) override {
    const std::wstring name = wide(cmd);
    // Without a buffer the function returns the size with the closing zero, and with one the
    // length without it. For C:\Windows\System32\cmd.exe that is 28 and then 27, and the resize
    // below drops the extra character.
    DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", 0, nullptr, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring path(n, L'\0');
    n = ::SearchPathW(nullptr, name.c_str(), L".exe", n, path.data(), nullptr);
    if (n == 0) return std::nullopt;
    path.resize(n);
    return narrow(path);
  }

  std::unique_ptr<ChildProcess> startProcess(const ChildStart& start) override {
    // The caller's own creator goes first, for instance one that starts the child with another
    // user's token; without one the child starts as this program's user.
    return std::make_unique<Win32Child>(start, start.create ? start.create : ProcessCreator(createProcessW));
  }

  std::optional<std::vector<ProcessEntry>> processSnapshot() override {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // No value means the list could not be taken, which is not the same as an empty list.
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<ProcessEntry> entries;
    PROCESSENTRY32 entry{};
    // The structure's size has to be set before the first call, which fails without it.
    entry.dwSize = sizeof entry;
    if (!::Process32First(snapshot, &entry)) {
      ::CloseHandle(snapshot);
      return std::nullopt;
    }
    do {
      entries.push_back({static_cast<std::uint32_t>(entry.th32ProcessID), entry.szExeFile});
    } while (::Process32Next(snapshot, &entry));
    ::CloseHandle(snapshot);
    return entries;
  }

  std::optional<std::uint32_t> processIdToSessionId(std::uint32_t processId) override {
    DWORD session = 0;
    // A process that has ended or does not exist gives no value and does not throw.
    if (!::ProcessIdToSessionId(processId, &session)) return std::nullopt;
    return session;
  }

  Handle openProcess(std::uint32_t processId) override {
    // Asks for the right to terminate and nothing more, which is what terminateProcess needs;
    // openProcessWithAccess is for other rights. The caller closes the handle with closeHandle.
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, processId);
    if (!process) failLast();
    return handleOf(process);
  }

  std::vector<std::pair<Handle, std::uint32_t>> enumWindows() override {
    std::vector<std::pair<Handle, std::uint32_t>> windows;
    // The callback has no captures, so it converts to a plain function pointer, and the vector's
    // address travels in the LPARAM. It has to return TRUE: FALSE would end the walk and make
    // EnumWindows report failure.
    check(::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          DWORD owner = 0;
          ::GetWindowThreadProcessId(window, &owner);
          reinterpret_cast<std::vector<std::pair<Handle, std::uint32_t>>*>(data)->emplace_back(handleOf(window), owner);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows)));
    return windows;
  }

  // Waits until the window's own thread has handled the message. It is a request: the program may
  // ask its user or refuse, so its end has to be checked separately.
  void sendCloseMessage(Handle window) override { ::SendMessageW(as<HWND>(window), WM_CLOSE, 0, 0); }

  void terminateProcess(Handle process, unsigned exitCode) override {
    // Termination is only started here; waitForSingleObject tells when the process is gone.
    check(::TerminateProcess(as<HANDLE>(process), exitCode));
  }

  // ---- host facts ----
  bool is64BitProgram() override { return sizeof(void*) == 8; }
  // True for a 32-bit program on 64-bit Windows. A 64-bit program gives false, so this has to be
  // read together with is64BitProgram to learn what the system is.
  bool isWow64Process() override {
    BOOL wow = FALSE;
    check(::IsWow64Process(::GetCurrentProcess(), &wow));
    return wow != FALSE;
  }
  std::pair<int, int> systemVersion() override {
    OSVERSIONINFOW info{};
    // The call refuses a structure whose size is not set.
    info.dwOSVersionInfoSize = sizeof info;
    check(::GetVersionExW(&info));
    return {static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion)};
  }
  std::string computerName() override {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1];
    // Passed in as the buffer's size with room for the zero; it comes back as the length without
    // it, which is then used to cut the text.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    check(::GetComputerNameW(buffer, &size));
    return narrow(std::wstring_view(buffer, size));
  }
  std::string fullyQualifiedName() override {
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size);
    // The measuring call reports the size with the closing zero and the second call the length
    // without it, so the resize below removes the zero from the name.
    std::wstring name(size, L'\0');
    check(::GetComputerNameExW(ComputerNameDnsFullyQualified, name.data(), &size));
    name.resize(size);
    return narrow(name);
  }

  // ---- registry ----
  Handle regOpenKeyEx(Handle key, const std::string& subKey, std::uint32_t access) override {
    // `key` may be one of the four root numbers or an opened key. The opened key belongs to the
    // caller, who closes it with regCloseKey.
    HKEY opened = nullptr;
    checkStatus(::RegOpenKeyExW(registryKey(key), wide(subKey).c_str(), 0, access, &opened));
    return handleOf(opened);
  }
  // Reads a value of any type and turns it into the layer's own: numbers into integers, texts
  // without their closing zeros, lists into a List, and everything else into raw bytes.
  Value regQueryValueEx(Handle key, const std::string& valueName) override {
    const std::wstring name = wide(valueName);
    DWORD type = 0, size = 0;
    checkStatus(::RegQueryValueExW(registryKey(key), name.c_str(), nullptr, &type, nullptr, &size));
    // Four zero bytes more than the value needs: the buffer is then not empty even for an empty
    // value, and the REG_DWORD copy below stays inside it whatever size was stored.
    std::vector<BYTE> data(size + 2 * sizeof(wchar_t));
    checkStatus(::RegQueryValueExW(registryKey(key), name.c_str(), nullptr, &type, data.data(), &size));
    switch (type) {
      case REG_DWORD: {
        // Read as unsigned and then widened, so 0xFFFFFFFF gives 4294967295 and not -1. memcpy
        // avoids reading the byte buffer through a pointer of another type.
        DWORD value = 0;
        std::memcpy(&value, data.data(), sizeof value);
        return Value(static_cast<std::int64_t>(value));
      }
      case REG_QWORD: {
        std::uint64_t value = 0;
        std::memcpy(&value, data.data(), sizeof value);
        // A value holds integers of 64 bits with sign: a larger one would
        // read back negative.
        if (value > static_cast<std::uint64_t>(INT64_MAX))
          throw ValueError("Registry value '" + valueName + "' holds " + std::to_string(value) +
                           ", above the largest integer " + std::to_string(INT64_MAX));
        return Value(static_cast<std::int64_t>(value));
      }
      case REG_SZ:
      case REG_EXPAND_SZ: {
        const auto* text = reinterpret_cast<const wchar_t*>(data.data());
        // The size is in bytes and counts closing zeros only if whoever wrote the value stored
        // them. Cutting the zeros off the end handles both cases. Variables in a REG_EXPAND_SZ
        // stay unexpanded.
        std::size_t length = size / sizeof(wchar_t);
        while (length > 0 && text[length - 1] == L'\0') --length;
        return Value(narrow(std::wstring_view(text, length)));
      }
      case REG_MULTI_SZ: {
        List items;
        const auto* text = reinterpret_cast<const wchar_t*>(data.data());
        const std::size_t length = size / sizeof(wchar_t);
        std::size_t start = 0;
        // `start` marks the current item, and each zero ends one. For "a", zero, "b", zero, zero:
        // i = 1 adds "a", i = 3 adds "b", and at i = 4 the item would be empty, which is the end
        // of the list.
        for (std::size_t i = 0; i < length; ++i) {
          if (text[i] != L'\0') continue;
          if (i == start) break;
          items.push_back(Value(narrow(std::wstring_view(text + start, i - start))));
          start = i + 1;
        }
        return Value(std::move(items));
      }
      default:
        // Uses the size the registry gave, without the buffer's extra bytes.
        return Value(Bytes{std::string(reinterpret_cast<const char*>(data.data()), size)});
    }
  }
  Handle regCreateKeyEx(Handle key, const std::string& subKey, std::uint32_t access) override {
    HKEY created = nullptr;
    // Opens the key if it is there already and creates it otherwise; the result does not tell
    // which.
    checkStatus(::RegCreateKeyExW(registryKey(key), wide(subKey).c_str(), 0, nullptr, 0, access, nullptr, &created,
                                  nullptr));
    return handleOf(created);
  }
  // Writes numbers and single texts only. Lists and raw bytes, which regQueryValueEx can read, are
  // refused with ERROR_INVALID_PARAMETER.
  void regSetValueEx(Handle key, const std::string& valueName, std::uint32_t type, const Value& data) override {
    const std::wstring name = wide(valueName);
    if (type == REG_DWORD) {
      // A boolean is written as 1 or 0. The cast keeps the low 32 bits, so both 4294967295 and -1
      // are stored as 0xFFFFFFFF.
      const DWORD value = static_cast<DWORD>(data.isBool() ? data.asBool() : data.asInt());
      checkStatus(::RegSetValueExW(registryKey(key), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value));
    } else if (type == REG_QWORD) {
      // A negative integer is stored as its bit pattern, which lies above the largest value
      // regQueryValueEx accepts for this type: such a value can be written here but is refused
      // when read back.
      const std::uint64_t value = static_cast<std::uint64_t>(data.asInt());
      checkStatus(::RegSetValueExW(registryKey(key), name.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value));
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // The size is given in bytes and includes the closing zero: "ab" is stored with (2 + 1) * 2
      // = 6 bytes.
      const std::wstring text = wide(std::string_view(data.asText()));
      checkStatus(::RegSetValueExW(registryKey(key), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
    } else {
      fail(ERROR_INVALID_PARAMETER);
    }
  }
  Handle regCreateKey(Handle key, const std::string& subKey) override {
    HKEY created = nullptr;
    // Like regCreateKeyEx it opens an existing key or makes a new one, but the caller has no say
    // in the access rights.
    checkStatus(::RegCreateKeyW(registryKey(key), wide(subKey).c_str(), &created));
    return handleOf(created);
  }
  void regCloseKey(Handle key) override { checkStatus(::RegCloseKey(registryKey(key))); }

  // ---- drives and shares ----
  unsigned getDriveType(const std::string& rootPath) override { return ::GetDriveTypeW(wide(rootPath).c_str()); }
  // Returns all roots in one text, separated by zeros, for the caller to split.
  std::string getLogicalDriveStrings() override {
    const DWORD n = ::GetLogicalDriveStringsW(0, nullptr);
    if (n == 0) failLast();
    std::wstring buffer(n, L'\0');
    const DWORD written = ::GetLogicalDriveStringsW(n, buffer.data());
    if (written == 0) failLast();
    buffer.resize(written + 1);  // the list's own closing zero
    return narrow(buffer);
  }
  DiskFreeSpace getDiskFreeSpace(const std::string& path) override {
    DWORD sectors = 0, bytes = 0, freeClusters = 0, total = 0;
    check(::GetDiskFreeSpaceW(wide(path).c_str(), &sectors, &bytes, &freeClusters, &total));
    // Sectors per cluster, bytes per sector, free clusters and all clusters, in that order. The
    // free space is the product of the first three: 8 * 512 * 1000 is 4096000 bytes.
    return {sectors, bytes, freeClusters, total};
  }
  void wnetCancelConnection2(const std::string& name, std::uint32_t flags, bool force) override {
    const DWORD rc = ::WNetCancelConnection2W(wide(name).c_str(), flags, force);
    // The network calls return their code directly, so it is passed to fail() and GetLastError is
    // not asked.
    if (rc != NO_ERROR) fail(rc);
  }
  void wnetAddConnection2(const NetResource& resource, const std::optional<std::string>& password,
                          const std::optional<std::string>& userName, std::uint32_t flags) override {
    // The native structure wants writable pointers and keeps them for the length of the call, so
    // each text gets a local buffer.
    std::wstring local = wide(resource.localName), remote = wide(resource.remoteName), provider, pass, user;
    bool hasProvider = false, hasPassword = false, hasUser = false;
    optionalWide(resource.provider, provider, hasProvider);
    optionalWide(password, pass, hasPassword);
    optionalWide(userName, user, hasUser);
    NETRESOURCEW native{};
    native.dwType = resource.type;
    native.lpLocalName = local.data();
    native.lpRemoteName = remote.data();
    // Null lets Windows find the provider itself. Null for the password or the user name likewise
    // asks for the defaults, while an empty password means that there is none.
    native.lpProvider = hasProvider ? provider.data() : nullptr;
    const DWORD rc =
        ::WNetAddConnection2W(&native, hasPassword ? pass.c_str() : nullptr, hasUser ? user.c_str() : nullptr, flags);
    if (rc != NO_ERROR) fail(rc);
  }

  // ---- accounts and clock ----
  void netUserAdd(const std::string& server, int level, const UserRecord& user) override {
    // Only the level whose structure is filled in below is supported; another number would make
    // the platform read the record as a different structure.
    if (level != 1) fail(ERROR_INVALID_LEVEL);
    std::wstring name = wide(user.name), password = wide(user.password), home, serverName = wide(server);
    USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = password.data();
    info.usri1_priv = user.priv;
    // Without a home directory the pointer stays null. `home` is declared outside this block
    // because the record still points to it when the call is made.
    if (user.home_dir) {
      home = wide(*user.home_dir);
      info.usri1_home_dir = home.data();
    }
    info.usri1_flags = user.flags;
    DWORD badField = 0;
    // An empty server name is passed as null, which means this computer. The same rule holds for
    // the other account calls below.
    const NET_API_STATUS rc = ::NetUserAdd(server.empty() ? nullptr : serverName.c_str(), 1,
                                           reinterpret_cast<LPBYTE>(&info), &badField);
    if (rc != NERR_Success) fail(rc);
  }
  void netLocalGroupAddMembers(const std::string& server, const std::string& group, int level,
                               const std::vector<std::string>& domainAndNames) override {
    if (level != 3) fail(ERROR_INVALID_LEVEL);
    std::vector<std::wstring> names;
    // All names are converted before a pointer to one is taken: a vector that grows moves its
    // strings, and short ones hold their characters inside themselves.
    for (const auto& name : domainAndNames) names.push_back(wide(name));
    std::vector<LOCALGROUP_MEMBERS_INFO_3> members(names.size());
    // Level 3 names members as DOMAIN\name, so the caller needs no SIDs.
    for (std::size_t i = 0; i < names.size(); ++i) members[i].lgrmi3_domainandname = names[i].data();
    const std::wstring serverName = wide(server);
    const NET_API_STATUS rc =
        ::NetLocalGroupAddMembers(server.empty() ? nullptr : serverName.c_str(), wide(group).c_str(), 3,
                                  reinterpret_cast<LPBYTE>(members.data()), static_cast<DWORD>(members.size()));
    if (rc != NERR_Success) fail(rc);
  }
  void netUserDel(const std::string& server, const std::string& userName) override {
    const std::wstring serverName = wide(server);
    // Removes the account only; its profile is removed by deleteProfile, which needs the account's
    // SID. Look that up with lookupAccountName while the account still exists.
    const NET_API_STATUS rc = ::NetUserDel(server.empty() ? nullptr : serverName.c_str(), wide(userName).c_str());
    if (rc != NERR_Success) fail(rc);
  }
  std::vector<std::string> netUserEnum(const std::string& server, int level) override {
    // Level 0 rows hold nothing but the name, and the cast below depends on that.
    if (level != 0) fail(ERROR_INVALID_LEVEL);
    const std::wstring serverName = wide(server);
    NetBuffer buffer;
    DWORD read = 0, total = 0, resume = 0;
    // MAX_PREFERRED_LENGTH asks for the whole list in one buffer, so no resume handle is kept
    // between calls. The filter leaves out computer and trust accounts.
    const NET_API_STATUS rc = ::NetUserEnum(server.empty() ? nullptr : serverName.c_str(), 0, FILTER_NORMAL_ACCOUNT,
                                            &buffer.data, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (rc != NERR_Success && rc != ERROR_MORE_DATA) fail(rc);
    std::vector<std::string> names;
    const auto* users = reinterpret_cast<const USER_INFO_0*>(buffer.data);
    for (DWORD i = 0; i < read; ++i) names.push_back(narrow(users[i].usri0_name));
    return names;
  }
  void deleteProfile(const std::string& sid) override {
    // The profile is found by the SID in text form; the two null arguments let Windows look up its
    // path on this computer.
    check(::DeleteProfileW(wide(sid).c_str(), nullptr, nullptr));
  }
  std::string lookupAccountName(const std::string& accountName) override {
    const std::wstring name = wide(accountName);
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    // The measuring call fails as expected and sets the sizes. If it left the size at 0, the name
    // could not be resolved and the last error says why.
    if (sidSize == 0) failLast();
    std::vector<BYTE> sid(sidSize);
    // The domain is not returned, but the call wants a buffer for it all the same.
    std::wstring domain(domainSize, L'\0');
    check(::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use));
    return sidText(sid.data());
  }
  std::string lookupAccountSid(const std::string& sidText) override {
    // The parameter hides the function sidText inside this method. Sid throws if the text is no
    // SID, and frees it on every way out.
    Sid sid(sidText);
    DWORD nameSize = 0, domainSize = 0;
    SID_NAME_USE use;
    ::LookupAccountSidW(nullptr, sid.sid, nullptr, &nameSize, nullptr, &domainSize, &use);
    if (nameSize == 0) failLast();
    std::wstring name(nameSize, L'\0'), domain(domainSize, L'\0');
    check(::LookupAccountSidW(nullptr, sid.sid, name.data(), &nameSize, domain.data(), &domainSize, &use));
    // The second call gives the length without the closing zero, so the resize leaves just the
    // name. The domain is dropped.
    name.resize(nameSize);
    return narrow(name);
  }
  void setLocalTime(const SystemTime& time) override {
    const SYSTEMTIME native = toNative(time);
    // The time is read as local time, while setSystemTime takes UTC. The platform ignores the day
    // of the week.
    check(::SetLocalTime(&native));
  }
  // Returns one page of names. The caller starts with `resume` at 0 and calls again with the same
  // variable while page.more is true.
  NamePage netLocalGroupEnum(const std::string& server, std::uintptr_t& resume) override {
    const std::wstring serverName = wide(server);
    NetBuffer buffer;
    DWORD read = 0, total = 0;
    DWORD_PTR handle = resume;
    // 4096 is the preferred size of a page in bytes, not a number of groups.
    const NET_API_STATUS rc = ::NetLocalGroupEnum(server.empty() ? nullptr : serverName.c_str(), 0, &buffer.data,
                                                  4096, &read, &total, &handle);
    if (rc != NERR_Success && rc != ERROR_MORE_DATA) fail(rc);
    // Moved on only after success, so a failed call leaves the caller's position as it was.
    resume = handle;
    NamePage page;
    // ERROR_MORE_DATA is a success here: the page is filled and another one follows.
    page.more = rc == ERROR_MORE_DATA;
    const auto* groups = reinterpret_cast<const LOCALGROUP_INFO_0*>(buffer.data);
    for (DWORD i = 0; i < read; ++i) page.items.push_back(narrow(groups[i].lgrpi0_name));
    return page;
  }
  NamePage netLocalGroupGetMembers(const std::string& server, const std::string& group,
                                   std::uintptr_t& resume) override {
    // Pages in the same way as netLocalGroupEnum.
    const std::wstring serverName = wide(server);
    NetBuffer buffer;
    DWORD read = 0, total = 0;
    DWORD_PTR handle = resume;
    const NET_API_STATUS rc = ::NetLocalGroupGetMembers(server.empty() ? nullptr : serverName.c_str(),
                                                        wide(group).c_str(), 0, &buffer.data, 4096, &read, &total,
                                                        &handle);
    if (rc != NERR_Success && rc != ERROR_MORE_DATA) fail(rc);
    resume = handle;
    NamePage page;
    page.more = rc == ERROR_MORE_DATA;
    const auto* members = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_0*>(buffer.data);
    // Level 0 gives members as SIDs and not as names, so the items are SID texts; lookupAccountSid
    // turns one into a name. Here sidText is the function.
    for (DWORD i = 0; i < read; ++i) page.items.push_back(sidText(members[i].lgrmi0_sid));
    return page;
  }

  // ---- network adapters and counters ----
  std::vector<AdapterSlot> getAdaptersInfo(std::size_t slots) override {
    // The rows start out zeroed, so a slot the platform does not fill gives an empty description
    // and gateway. The result has exactly `slots` entries, and the caller tells the used ones by
    // their text.
    std::vector<IP_ADAPTER_INFO> buffer(slots);
    ULONG size = static_cast<ULONG>(slots * sizeof(IP_ADAPTER_INFO));
    ::GetAdaptersInfo(buffer.data(), &size);  // the result is not examined: unfilled slots stay empty
    // Both texts sit in fixed arrays, so their length is limited to the array in case no zero ends
    // them.
    std::vector<AdapterSlot> out;
    for (const auto& adapter : buffer)
      out.push_back({std::string(adapter.Description, ::strnlen(adapter.Description, sizeof adapter.Description)),
                     std::string(adapter.GatewayList.IpAddress.String,
                                 ::strnlen(adapter.GatewayList.IpAddress.String,
                                           sizeof adapter.GatewayList.IpAddress.String))});
    return out;
  }
  std::vector<InterfaceRow> getIfTable(std::size_t capacity) override {
    // Room for exactly `capacity` rows: MIB_IFTABLE itself already holds one.
    const std::size_t room = offsetof(MIB_IFTABLE, table) + capacity * sizeof(MIB_IFROW);
    // Never smaller than the structure itself, so that writing dwNumEntries below is valid even
    // with a capacity of 0. The size announced to the platform is still the exact room.
    std::vector<BYTE> buffer(std::max(room, sizeof(MIB_IFTABLE)));
    auto* table = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
    table->dwNumEntries = 0;
    ULONG size = static_cast<ULONG>(room);
    std::vector<InterfaceRow> rows;
    // A table that does not fit (or cannot be read) is an empty one.
    if (::GetIfTable(table, &size, FALSE) != NO_ERROR) return rows;
    // Bounded by both the reported count and the room there is, so no row beyond the buffer is
    // read.
    for (DWORD i = 0; i < table->dwNumEntries && i < capacity; ++i) {
      const MIB_IFROW& row = table->table[i];
      // The description is a byte array with its own length, limited here to the array's size. The
      // octet counters after it have 32 bits and start again at 0 after 4294967295, which matters
      // when two readings are subtracted.
      const std::size_t length = std::min<std::size_t>(row.dwDescrLen, MAXLEN_IFDESCR);
      rows.push_back({std::string(reinterpret_cast<const char*>(row.bDescr), length), row.dwInOctets, row.dwOutOctets});
    }
    return rows;
  }
  void coInitialize() override {
    // COM is set up for the calling thread, so the WMI methods have to run on the same one.
    // S_FALSE, for a thread that has it already, is no failure and still has to be matched by a
    // coUninitialize.
    const HRESULT hr = ::CoInitialize(nullptr);
    if (FAILED(hr)) fail(static_cast<DWORD>(hr));
  }
  void coUninitialize() override { ::CoUninitialize(); }
  std::vector<WmiInterfaceData> wmiNetworkInterfaces() override {
    std::vector<WmiInterfaceData> out;
    // Each row holds the texts in the order of the names asked for, which the indexes below depend
    // on. coInitialize has to come first.
    for (const auto& row :
         wmiQuery(L"SELECT Name, BytesReceivedPersec, BytesSentPersec FROM Win32_PerfRawData_Tcpip_NetworkInterface",
                  {L"Name", L"BytesReceivedPersec", L"BytesSentPersec"})) {
      WmiInterfaceData data;
      data.name = narrow(row[0]);
      // 64-bit counters come as decimal texts.
      data.bytesReceived = std::wcstoull(row[1].c_str(), nullptr, 10);
      // An empty text, which wmiQuery gives for a property that is no text, converts to 0.
      data.bytesSent = std::wcstoull(row[2].c_str(), nullptr, 10);
      out.push_back(std::move(data));
    }
    return out;
  }
  // Counter names differ with the language of Windows while their index does not, so the name goes
  // to the index and the index back to the local name. Paths given to pdhAddCounter need the local
  // name.
  std::string pdhLocalizedName(const std::string& englishName) override {
    DWORD index = 0;
    PDH_STATUS status = ::PdhLookupPerfIndexByNameW(nullptr, wide(englishName).c_str(), &index);
    checkStatus(status);
    DWORD size = 0;
    ::PdhLookupPerfNameByIndexW(nullptr, index, nullptr, &size);
    // One character of spare room, and the text is cut at its first zero below, so it does not
    // matter whether the reported size counts that zero.
    std::wstring name(size + 1, L'\0');
    size = static_cast<DWORD>(name.size());
    status = ::PdhLookupPerfNameByIndexW(nullptr, index, name.data(), &size);
    checkStatus(status);
    return narrow(name.c_str());
  }
  PdhObjectItems pdhEnumObjectItems(const std::string& objectName, std::uint32_t detailLevel) override {
    const std::wstring object = wide(objectName);
    DWORD counterSize = 0, instanceSize = 0;
    PDH_STATUS status = ::PdhEnumObjectItemsW(nullptr, nullptr, object.c_str(), nullptr, &counterSize, nullptr,
                                              &instanceSize, detailLevel, 0);
    // PDH_MORE_DATA is the expected answer to a call without buffers. The cast is needed because
    // the constant is unsigned and the status is signed.
    if (status != static_cast<PDH_STATUS>(PDH_MORE_DATA) && status != ERROR_SUCCESS) fail(static_cast<DWORD>(status));
    // The extra zero ensures that the walk in `split` finds an end even when a list is empty, as
    // for an object without instances.
    std::wstring counters(counterSize + 1, L'\0'), instances(instanceSize + 1, L'\0');
    status = ::PdhEnumObjectItemsW(nullptr, nullptr, object.c_str(), counters.data(), &counterSize, instances.data(),
                                   &instanceSize, detailLevel, 0);
    checkStatus(status);
    auto split = [](const std::wstring& list) {
      std::vector<std::string> items;
      // Each list is a row of zero-ended names with an empty one at the end: "a", zero, "b", zero,
      // zero gives two items.
      for (const wchar_t* p = list.c_str(); *p; p += std::wcslen(p) + 1) items.push_back(narrow(p));
      return items;
    };
    return {split(counters), split(instances)};
  }
  Handle pdhOpenQuery() override {
    // The query owns the counters added to it and belongs to the caller, who ends it with
    // pdhCloseQuery.
    PDH_HQUERY query = nullptr;
    const PDH_STATUS status = ::PdhOpenQueryW(nullptr, 0, &query);
    checkStatus(status);
    return handleOf(query);
  }
  std::string pdhMakeCounterPath(const PdhCounterPath& path) override {
    std::wstring object = wide(path.objectName), instance = wide(path.instanceName), counter = wide(path.counterName);
    PDH_COUNTER_PATH_ELEMENTS_W elements{};
    elements.szObjectName = object.data();
    // An object without instances needs null here, so that the path is built without the
    // instance's parentheses.
    elements.szInstanceName = instance.empty() ? nullptr : instance.data();
    elements.dwInstanceIndex = static_cast<DWORD>(path.instanceIndex);
    elements.szCounterName = counter.data();
    DWORD size = 0;
    ::PdhMakeCounterPathW(&elements, nullptr, &size, 0);
    std::wstring out(size + 1, L'\0');
    size = static_cast<DWORD>(out.size());
    const PDH_STATUS status = ::PdhMakeCounterPathW(&elements, out.data(), &size, 0);
    checkStatus(status);
    return narrow(out.c_str());
  }
  Handle pdhAddCounter(Handle query, const std::string& counterPath) override {
    PDH_HCOUNTER counter = nullptr;
    // The path has to use the local names of object and counter. The handle belongs to the query
    // and is no longer valid once that is closed.
    const PDH_STATUS status = ::PdhAddCounterW(as<PDH_HQUERY>(query), wide(counterPath).c_str(), 0, &counter);
    checkStatus(status);
    return handleOf(counter);
  }
  void pdhCollectQueryData(Handle query) override {
    // Reads all counters of the query at one moment. A counter that is a rate needs two
    // collections, some time apart, before it has a value.
    const PDH_STATUS status = ::PdhCollectQueryData(as<PDH_HQUERY>(query));
    checkStatus(status);
  }
  std::int64_t pdhGetFormattedCounterValue(Handle counter, std::uint32_t format) override {
    PDH_FMT_COUNTERVALUE value{};
    const PDH_STATUS status = ::PdhGetFormattedCounterValue(as<PDH_HCOUNTER>(counter), format, nullptr, &value);
    checkStatus(status);
    // The value is a union and this member is the one PDH_FMT_LONG fills, so `format` has to ask
    // for that form.
    return value.longValue;
  }
  void pdhRemoveCounter(Handle counter) override {
    // For dropping one counter while its query goes on; pdhCloseQuery drops all that remain.
    const PDH_STATUS status = ::PdhRemoveCounter(as<PDH_HCOUNTER>(counter));
    checkStatus(status);
  }
  void pdhCloseQuery(Handle query) override {
    const PDH_STATUS status = ::PdhCloseQuery(as<PDH_HQUERY>(query));
    checkStatus(status);
  }

  // ---- sessions ----
  std::vector<SessionEntry> wtsEnumerateSessions() override {
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    // The platform allocates the array with the names in it; they are copied into our entries
    // before it is freed.
    check(::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    std::vector<SessionEntry> out;
    for (DWORD i = 0; i < count; ++i)
      out.push_back({sessions[i].SessionId, static_cast<int>(sessions[i].State), narrow(sessions[i].pWinStationName)});
    ::WTSFreeMemory(sessions);
    return out;
  }
  Value wtsQuerySessionInformation(std::uint32_t sessionId, int infoClass) override {
    wchar_t* buffer = nullptr;
    DWORD size = 0;
    check(::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, static_cast<WTS_INFO_CLASS>(infoClass),
                                        &buffer, &size));
    Value out;
    // The protocol type comes as a 16-bit number, and every other class is read as text here. Only
    // classes whose answer is a text may be asked for besides this one.
    if (infoClass == kWTSClientProtocolType) {
      USHORT protocol = 0;
      // A shorter answer leaves the protocol at 0 and reads nothing past the buffer.
      if (size >= sizeof protocol) std::memcpy(&protocol, buffer, sizeof protocol);
      out = Value(static_cast<int>(protocol));
    } else {
      out = Value(narrow(buffer));
    }
    ::WTSFreeMemory(buffer);
    return out;
  }
  std::uint32_t wtsGetActiveConsoleSessionId() override {
    const DWORD id = ::WTSGetActiveConsoleSessionId();
    if (id == 0xFFFFFFFFu) fail(ERROR_NO_SUCH_LOGON_SESSION);  // no session is attached to the console
    return id;
  }
  void wtsLogoffSession(std::uint32_t sessionId, bool wait) override {
    // With `wait` the call returns once the session has logged off; without it, at once, with the
    // logoff still under way.
    check(::WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, sessionId, wait));
  }
  void wtsDisconnectSession(std::uint32_t sessionId, bool wait) override {
    // The session and its programs go on running, unlike after wtsLogoffSession; only the user's
    // connection to it ends.
    check(::WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, sessionId, wait));
  }
  void initiateSystemShutdown(const std::string& message, std::uint32_t timeout, bool forceAppsClosed,
                              bool reboot) override {
    // The message parameter is a pointer to writable text, so a local copy is passed. The null
    // machine name means this computer.
    std::wstring text = wide(message);
    check(::InitiateSystemShutdownW(nullptr, text.data(), timeout, forceAppsClosed, reboot));
  }
  // Has an effect only while the timeout given to initiateSystemShutdown is still running.
  void abortSystemShutdown() override { check(::AbortSystemShutdownW(nullptr)); }

  // ---- tokens and privileges ----
  Handle getCurrentProcess() override { return handleOf(::GetCurrentProcess()); }
  Handle openProcessToken(Handle process, std::uint32_t access) override {
    HANDLE token = nullptr;
    check(::OpenProcessToken(as<HANDLE>(process), access, &token));
    return handleOf(token);
  }
  std::uint64_t lookupPrivilegeValue(const std::string& name) override {
    LUID luid{};
    check(::LookupPrivilegeValueW(nullptr, wide(name).c_str(), &luid));
    // Packs the two halves into one number: a high part of 1 and a low part of 0x14 give
    // 0x100000014. The signed high part is first made an unsigned 32-bit value, so that a negative
    // one does not spread into the other bits.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
  }
  void adjustTokenPrivileges(Handle token, std::uint64_t luid, std::uint32_t attributes) override {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    // Takes the number from lookupPrivilegeValue apart again; both methods have to agree on the
    // order of the halves.
    privileges.Privileges[0].Luid.LowPart = static_cast<DWORD>(luid & 0xFFFFFFFFu);
    privileges.Privileges[0].Luid.HighPart = static_cast<LONG>(luid >> 32);
    privileges.Privileges[0].Attributes = attributes;
    check(::AdjustTokenPrivileges(as<HANDLE>(token), FALSE, &privileges, 0, nullptr, nullptr));
  }
  std::vector<std::pair<std::string, std::uint32_t>> getTokenGroups(Handle token) override {
    DWORD size = 0;
    ::GetTokenInformation(as<HANDLE>(token), TokenGroups, nullptr, 0, &size);
    // The measuring call fails as expected and sets the size; 0 means it failed for another
    // reason.
    if (size == 0) failLast();
    std::vector<BYTE> buffer(size);
    check(::GetTokenInformation(as<HANDLE>(token), TokenGroups, buffer.data(), size, &size));
    // The rows point to SIDs that lie in the same buffer, so they are turned into text while it
    // still exists.
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (DWORD i = 0; i < groups->GroupCount; ++i)
      out.emplace_back(sidText(groups->Groups[i].Sid), groups->Groups[i].Attributes);
    return out;
  }
  // Unlike openProcess, the caller chooses the rights and whether children inherit the handle.
  // Reading a process's token, for one, needs a query right that openProcess does not ask for.
  Handle openProcessWithAccess(std::uint32_t processId, std::uint32_t access, bool inherit) override {
    HANDLE process = ::OpenProcess(access, inherit, processId);
    if (!process) failLast();
    return handleOf(process);
  }
  Handle duplicateTokenEx(Handle token, std::uint32_t access, int impersonationLevel, int tokenType) override {
    HANDLE duplicate = nullptr;
    // The result is a new token with its own handle, to be closed separately. Null attributes make
    // it not inheritable.
    check(::DuplicateTokenEx(as<HANDLE>(token), access, nullptr,
                             static_cast<SECURITY_IMPERSONATION_LEVEL>(impersonationLevel),
                             static_cast<TOKEN_TYPE>(tokenType), &duplicate));
    return handleOf(duplicate);
  }
  void setTokenSessionId(Handle token, std::uint32_t sessionId) override {
    DWORD session = sessionId;
    // Moves the token into a session, so that a process started with it appears there. The calling
    // program needs the privilege to act as part of the operating system.
    check(::SetTokenInformation(as<HANDLE>(token), TokenSessionId, &session, sizeof session));
  }
  // For processes, threads and tokens. Registry keys, window stations, desktops, PDH queries and
  // certificate stores each have their own closing method.
  void closeHandle(Handle handle) override { check(::CloseHandle(as<HANDLE>(handle))); }

  // ---- window stations and desktops ----
  Handle createWindowStation(const std::string& name, std::uint32_t access, bool inheritable) override {
    // The null descriptor gives the station the default access rights; the structure is here for
    // the inheritance setting.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable};
    HWINSTA station = ::CreateWindowStationW(wide(name).c_str(), 0, access, &sa);
    if (!station) failLast();
    return handleOf(station);
  }
  Handle openWindowStation(const std::string& name, bool inherit, std::uint32_t access) override {
    HWINSTA station = ::OpenWindowStationW(wide(name).c_str(), inherit, access);
    if (!station) failLast();
    return handleOf(station);
  }
  Handle getProcessWindowStation() override {
    // This handle is the process's own and is not to be closed by the caller.
    HWINSTA station = ::GetProcessWindowStation();
    if (!station) failLast();
    return handleOf(station);
  }
  // Affects the whole process: desktops created or opened afterwards belong to this station. Keep
  // the handle from getProcessWindowStation to switch back.
  void setProcessWindowStation(Handle winsta) override { check(::SetProcessWindowStation(as<HWINSTA>(winsta))); }
  // Fails for the station the process is using, so another has to be set first.
  void closeWindowStation(Handle winsta) override { check(::CloseWindowStation(as<HWINSTA>(winsta))); }
  Handle createDesktop(const std::string& name, std::uint32_t access, const std::optional<SecurityDescriptor>& descriptor,
                       bool inheritable) override {
    // Built in place, because the descriptor points into its own object, and kept until after the
    // call, which reads it through `sa`. Without a descriptor the desktop gets the default rights.
    std::optional<NativeDescriptor> native;
    if (descriptor) native.emplace(*descriptor);
    SECURITY_ATTRIBUTES sa{sizeof sa, native ? &native->sd : nullptr, inheritable};
    // The desktop is made in the station the process is using now, so setProcessWindowStation has
    // to come first when another is meant.
    HDESK desktop = ::CreateDesktopW(wide(name).c_str(), nullptr, nullptr, 0, access, &sa);
    if (!desktop) failLast();
    return handleOf(desktop);
  }
  Handle openDesktop(const std::string& name, std::uint32_t flags, bool inherit, std::uint32_t access) override {
    // Looks in the process's current window station, as createDesktop does.
    HDESK desktop = ::OpenDesktopW(wide(name).c_str(), flags, inherit, access);
    if (!desktop) failLast();
    return handleOf(desktop);
  }
  Handle openInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override {
    // This is the desktop that receives the user's input now; it changes when Windows or
    // switchDesktop switches to another.
    HDESK desktop = ::OpenInputDesktop(flags, inherit, access);
    if (!desktop) failLast();
    return handleOf(desktop);
  }
  std::string getUserObjectName(Handle object) override {
    DWORD size = 0;
    ::GetUserObjectInformationW(as<HANDLE>(object), UOI_NAME, nullptr, 0, &size);
    if (size == 0) failLast();
    // The size is in bytes and the string counts characters. "Default" with its zero takes 16
    // bytes, so there is room for 16 / 2 + 1 = 9, and the text is cut at the first zero below.
    std::wstring name(size / sizeof(wchar_t) + 1, L'\0');
    check(::GetUserObjectInformationW(as<HANDLE>(object), UOI_NAME, name.data(),
                                      static_cast<DWORD>(name.size() * sizeof(wchar_t)), &size));
    return narrow(name.c_str());
  }
  std::uint32_t getCurrentThreadId() override { return ::GetCurrentThreadId(); }
  Handle getThreadDesktop(std::uint32_t threadId) override {
    // Returns the handle the thread already uses, which needs no closing.
    HDESK desktop = ::GetThreadDesktop(threadId);
    if (!desktop) failLast();
    return handleOf(desktop);
  }
  // Applies to the calling thread alone and fails if that thread already has windows or hooks on
  // its present desktop.
  void setThreadDesktop(Handle desktop) override { check(::SetThreadDesktop(as<HDESK>(desktop))); }
  // Makes the desktop the visible one that gets input, for the user and not just for this thread.
  void switchDesktop(Handle desktop) override { check(::SwitchDesktop(as<HDESK>(desktop))); }
  std::vector<std::string> enumDesktops(Handle winsta) override {
    std::vector<std::string> names;
    // Works as enumWindows does: the vector's address travels in the LPARAM and TRUE keeps the
    // walk going.
    check(::EnumDesktopsW(
        as<HWINSTA>(winsta),
        [](LPWSTR name, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<std::string>*>(data)->push_back(narrow(name));
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&names)));
    return names;
  }
  // Fails while a thread of this process still uses the handle as its desktop.
  void closeDesktop(Handle desktop) override { check(::CloseDesktop(as<HDESK>(desktop))); }
  std::optional<Acl> getUserObjectDacl(Handle object) override {
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    ::GetUserObjectSecurity(as<HANDLE>(object), &what, nullptr, 0, &size);
    // The measuring call fails as expected and sets the size; only a size of 0 is an error.
    if (size == 0) failLast();
    std::vector<BYTE> buffer(size);
    check(::GetUserObjectSecurity(as<HANDLE>(object), &what, buffer.data(), size, &size));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    check(::GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted));
    // Both a missing list and a null one give no value. A list that is there but has no entries is
    // returned as an Acl without entries, which means the opposite: it grants nothing.
    if (!present || !dacl) return std::nullopt;
    // `dacl` points into the buffer, and aclOf copies all of it before the buffer goes away.
    return aclOf(dacl);
  }
  void setUserObjectSecurity(Handle object, const SecurityDescriptor& descriptor) override {
    NativeDescriptor native(descriptor);
    // Only the access list is replaced; owner, group and audit list stay as they are. To add one
    // right, read the list with getUserObjectDacl, extend it with addAce and write the whole back.
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    check(::SetUserObjectSecurity(as<HANDLE>(object), &what, &native.sd));
  }
  void addAce(Acl& acl, int revision, const Ace& ace) override {
    // The entry is checked the way it will be written: a native list with it.
    Acl single{revision, {ace}};
    (void)nativeAcl(single);
    // Changed only after the check has passed, so an entry that is refused leaves the list as it
    // was.
    acl.revision = revision;
    acl.entries.push_back(ace);
  }

  // ---- processes as users, logon, profiles, impersonation ----
  ProcessInformation createProcess(const ProcessCreation& creation) override { return createProcessW(creation); }
  ProcessInformation createProcessAsUser(Handle token, const ProcessCreation& creation) override {
    // The same preparation as in createProcessW, so both ways of starting a process apply the same
    // rules for the line, the environment and inherited handles.
    Creation c(creation);
    PROCESS_INFORMATION pi{};
    check(::CreateProcessAsUserW(as<HANDLE>(token), nullptr, c.line.data(), nullptr, nullptr, c.inherit,
                                 c.flags, c.env(), c.dir(), c.startupInfo(), &pi));
    return started(pi);
  }
  bool waitForSingleObject(Handle object, std::uint32_t milliseconds) override {
    // The time goes through as given, so here 0xFFFFFFFF does mean no limit, unlike in waitFor.
    // The result is false when the time ran out.
    const DWORD rc = ::WaitForSingleObject(as<HANDLE>(object), milliseconds);
    if (rc == WAIT_FAILED) failLast();
    return rc == WAIT_OBJECT_0;
  }
  std::uint32_t getExitCodeProcess(Handle process) override {
    DWORD code = 0;
    // A process that still runs gives 259, STILL_ACTIVE, so wait for its end before taking the
    // code as final.
    check(::GetExitCodeProcess(as<HANDLE>(process), &code));
    return code;
  }
  Handle logonUser(const std::string& user, const std::string& domain, const std::string& password, int logonType,
                   int provider) override {
    std::wstring u = wide(user), d = wide(domain), p = wide(password);
    HANDLE token = nullptr;
    // The result is kept and not checked at once, so that the wide copy of the password is wiped
    // on success and on failure alike. A null domain lets the name carry its own, as in
    // user@domain.
    const BOOL ok = ::LogonUserW(u.c_str(), domain.empty() ? nullptr : d.c_str(), p.c_str(),
                                 static_cast<DWORD>(logonType), static_cast<DWORD>(provider), &token);
    ::SecureZeroMemory(p.data(), p.size() * sizeof(wchar_t));
    if (!ok) failLast();
    return handleOf(token);
  }
  Handle loadUserProfile(Handle token, const std::string& userName) override {
    std::wstring name = wide(userName);
    // The platform checks the size before anything else and writes the handle of the loaded user's
    // registry branch into the structure.
    PROFILEINFOW profile{};
    profile.dwSize = sizeof profile;
    profile.lpUserName = name.data();
    check(::LoadUserProfileW(as<HANDLE>(token), &profile));
    // Give this handle back to unloadUserProfile, with the same token, once the processes using
    // the profile have ended.
    return handleOf(profile.hProfile);
  }
  void unloadUserProfile(Handle token, Handle profile) override {
    // Has to come before the token is closed, and is the only way to give up the handle from
    // loadUserProfile: closing it otherwise leaves the profile loaded.
    check(::UnloadUserProfile(as<HANDLE>(token), as<HANDLE>(profile)));
  }
  Environment createEnvironmentBlock(Handle token, bool inherit) override {
    void* block = nullptr;
    // Builds the variables the token's user would have after logging on; with `inherit` this
    // program's own are included too. The block has the layout parseEnvironmentBlock reads and its
    // own function to free it.
    check(::CreateEnvironmentBlock(&block, as<HANDLE>(token), inherit));
    Environment env = parseEnvironmentBlock(static_cast<const wchar_t*>(block));
    ::DestroyEnvironmentBlock(block);
    return env;
  }
  // Changes the calling thread only, and lasts until revertToSelf is called on that same thread.
  void impersonateLoggedOnUser(Handle token) override { check(::ImpersonateLoggedOnUser(as<HANDLE>(token))); }
  // A failure has to be noticed, because the thread would then go on acting as the other user; so
  // it throws.
  void revertToSelf() override { check(::RevertToSelf()); }

  // ---- the common library's Windows forms ----
  std::vector<std::string> wmiComputerSystemProductUuids() override {
    std::vector<std::string> uuids;
    // Needs coInitialize on this thread first. A row whose property is no text gives an empty
    // item.
    for (const auto& row : wmiQuery(L"SELECT UUID FROM Win32_ComputerSystemProduct", {L"UUID"}))
      uuids.push_back(narrow(row[0]));
    return uuids;
  }
  void setSystemTime(const SystemTime& time) override {
    // The fields are taken as UTC; setLocalTime is the one for local time.
    const SYSTEMTIME native = toNative(time);
    check(::SetSystemTime(&native));
  }
  Handle osfHandle(int fd) override {
    // The handle still belongs to the descriptor: close the descriptor and not this handle. It is
    // meant for calls such as lockFileEx.
    const intptr_t native = ::_get_osfhandle(fd);
    if (native == -1) fail(ERROR_INVALID_HANDLE);
    return static_cast<Handle>(native);
  }
  bool lockFileEx(Handle file, bool exclusive, std::uint64_t offset, std::uint64_t length) override {
    OVERLAPPED at{};
    // Positions have 64 bits and travel in two halves: 0x100000005 becomes an Offset of 5 and an
    // OffsetHigh of 1. The length is split in the same way.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // FAIL_IMMEDIATELY makes this a try: a range held by someone else gives false at once instead
    // of waiting.
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (::LockFileEx(as<HANDLE>(file), flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &at))
      return true;
    // Read into a variable because it is used more than once. A lock violation is the usual answer
    // for a range that is taken; a pending operation is what a handle opened for overlapped use
    // reports.
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    fail(code);
  }
  void unlockFileEx(Handle file, std::uint64_t offset, std::uint64_t length) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // Offset and length have to be exactly those given to lockFileEx; part of a locked range
    // cannot be released.
    check(::UnlockFileEx(as<HANDLE>(file), 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &at));
  }
  Handle certOpenSystemStore(const std::string& name) override {
    const std::wstring storeName = wide(name);
    // Opens the store of the computer and not of the current user. With the OPEN_EXISTING flag a
    // mistyped name fails instead of creating an empty store.
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, storeName.c_str());
    if (!store) failLast();
    return handleOf(store);
  }
  void certAddEncodedCertificate(Handle store, const std::string& der) override {
    // A certificate that is already in the store is replaced and is no error, so adding the same
    // one twice succeeds.
    check(::CertAddEncodedCertificateToStore(as<HCERTSTORE>(store), X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  }
  std::vector<std::string> certEnumCertificates(Handle store) override {
    std::vector<std::string> out;
    PCCERT_CONTEXT context = nullptr;
    // Each step frees the context before it; the last step returns none.
    while ((context = ::CertEnumCertificatesInStore(as<HCERTSTORE>(store), context)) != nullptr)
      out.emplace_back(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
    return out;
  }
  void certDeleteCertificate(Handle store, const std::string& der) override {
    PCCERT_CONTEXT context = nullptr;
    while ((context = ::CertEnumCertificatesInStore(as<HCERTSTORE>(store), context)) != nullptr) {
      // The whole encoding has to match, byte for byte. The sizes are compared first, so memcmp
      // does not run past the shorter one.
      if (context->cbCertEncoded != der.size() || std::memcmp(context->pbCertEncoded, der.data(), der.size()) != 0)
        continue;
      // Deleting frees the context given to it, also on failure; the
      // enumeration's own context is freed here.
      PCCERT_CONTEXT found = ::CertDuplicateCertificateContext(context);
      ::CertFreeCertificateContext(context);
      // The walk ends here, after the first match. The duplicate holds its own reference, so
      // releasing the walk's context above did not invalidate it.
      check(::CertDeleteCertificateFromStore(found));
      return;
    }
    // Reached when the walk found no match; by then the last step has freed its context.
    fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  }
  // With this flag the call reports failure if a certificate context from the store is still held,
  // so a context that was not freed in the methods above would show up here as an error.
  void certCloseStore(Handle store) override { check(::CertCloseStore(as<HCERTSTORE>(store), CERT_CLOSE_STORE_CHECK_FLAG)); }
};

// Win32Platform has no fields of its own, so each object made here behaves the same; what has
// state is the handles that callers keep.
std::shared_ptr<Platform> makeNativePlatform() { return std::make_shared<Win32Platform>(); }

}  // namespace zuvo::legacy::windows
