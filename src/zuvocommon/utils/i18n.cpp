/*
 * Looks up translations through gettext and remembers which domains already have a catalog
 * directory. A lookup binds an unknown domain to the default place first, while an explicit
 * binding takes effect at once and is recorded in the same mutex-guarded set, so later lookups
 * leave it alone.
 */
#include "zuvocommon/utils/i18n.hpp"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <mutex>
#include <set>

namespace zuvo::common::i18n {

namespace {

std::mutex g_mutex;
std::set<std::string, std::less<>> g_bound;

std::string programDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the catalogs are looked for relative to the working directory.
  return ec ? std::string(".") : exe.parent_path().string();
}

// The caller must hold g_mutex.
void bindLocked(const std::string& domain, const std::string& directory) {
  ::bindtextdomain(domain.c_str(), directory.c_str());
  ::bind_textdomain_codeset(domain.c_str(), "UTF-8");
  g_bound.insert(domain);
}

// Binds `domain` to its catalogs beside the program unless it is bound.
void ensureBound(const std::string& domain) {
  std::lock_guard lock(g_mutex);
  if (!g_bound.contains(domain)) bindLocked(domain, programDir() + "/" + domain + "_data/locale");
}

}  // namespace

void bindDomain(std::string_view domain, const std::string& directory) {
  std::lock_guard lock(g_mutex);
  bindLocked(std::string(domain), directory);
}

std::string catalogDirectory(std::string_view domain) {
  const std::string d(domain);
  ensureBound(d);
  // A null directory asks for the current binding without changing it.
  const char* dir = ::bindtextdomain(d.c_str(), nullptr);
  return dir ? std::string(dir) : std::string();
}

void initLocale() { std::setlocale(LC_ALL, ""); }

std::string translate(std::string_view domain, std::string_view message) {
  const std::string d(domain);
  ensureBound(d);
  std::string msg(message);
  // Without a translation gettext returns the pointer it was given, so msg must live until the
  // copy is made.
  const char* out = ::dgettext(d.c_str(), msg.c_str());
  return out ? std::string(out) : msg;
}

}  // namespace zuvo::common::i18n
