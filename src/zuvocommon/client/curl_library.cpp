// libcurl is loaded when the first transfer is set up, not when a tool
// starts: its chain of some thirty shared libraries (TLS, name lookup,
// HTTP/2, compression, directory and Kerberos clients) would otherwise be
// mapped and relocated by every tool start, also for `--version`, `--help`
// and the tools that never speak HTTP. The functions below stand in for
// libcurl's entry points that the project calls; each passes its arguments
// on to libcurl's own function, found once by name.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "zuvocommon/exceptions.hpp"

namespace {

/// The SONAME of libcurl 4, as the loader would have looked it up.
constexpr const char* kLibrary = "libcurl.so.4";

struct CurlEntries {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLcode (*easy_pause)(CURL*, int);
  void (*easy_reset)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

template <typename F>
void bind(void* handle, F& slot, const char* name) {
  void* address = ::dlsym(handle, name);
  if (!address) throw zuvo::RuntimeError(std::string("Failed to load ") + kLibrary + ": no function " + name);
  slot = reinterpret_cast<F>(address);
}

CurlEntries load() {
  // Kept for the process's life: handles and callbacks of libcurl may live
  // until its end.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw zuvo::RuntimeError(std::string("Failed to load ") + kLibrary + ": " + (why ? why : "unknown error"));
  }
  CurlEntries e{};
  bind(handle, e.global_init, "curl_global_init");
  bind(handle, e.easy_init, "curl_easy_init");
  bind(handle, e.easy_setopt, "curl_easy_setopt");
  bind(handle, e.easy_perform, "curl_easy_perform");
  bind(handle, e.easy_cleanup, "curl_easy_cleanup");
  bind(handle, e.easy_getinfo, "curl_easy_getinfo");
  bind(handle, e.easy_strerror, "curl_easy_strerror");
  bind(handle, e.easy_pause, "curl_easy_pause");
  bind(handle, e.easy_reset, "curl_easy_reset");
  bind(handle, e.slist_append, "curl_slist_append");
  bind(handle, e.slist_free_all, "curl_slist_free_all");
  bind(handle, e.url, "curl_url");
  bind(handle, e.url_set, "curl_url_set");
  bind(handle, e.url_get, "curl_url_get");
  bind(handle, e.url_cleanup, "curl_url_cleanup");
  bind(handle, e.free, "curl_free");
  bind(handle, e.multi_init, "curl_multi_init");
  bind(handle, e.multi_add_handle, "curl_multi_add_handle");
  bind(handle, e.multi_remove_handle, "curl_multi_remove_handle");
  bind(handle, e.multi_perform, "curl_multi_perform");
  bind(handle, e.multi_poll, "curl_multi_poll");
  bind(handle, e.multi_info_read, "curl_multi_info_read");
  bind(handle, e.multi_cleanup, "curl_multi_cleanup");
  return e;
}

const CurlEntries& curl() {
  static const CurlEntries entries = load();
  return entries;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init(flags); }

CURL* curl_easy_init() { return curl().easy_init(); }

// The option's number says the type of its one argument, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().easy_perform(handle); }

void curl_easy_cleanup(CURL* handle) { curl().easy_cleanup(handle); }

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* target = va_arg(ap, void*);
  va_end(ap);
  return curl().easy_getinfo(handle, info, target);
}

const char* curl_easy_strerror(CURLcode code) { return curl().easy_strerror(code); }

CURLcode curl_easy_pause(CURL* handle, int bitmask) { return curl().easy_pause(handle, bitmask); }

void curl_easy_reset(CURL* handle) { curl().easy_reset(handle); }

curl_slist* curl_slist_append(curl_slist* list, const char* text) { return curl().slist_append(list, text); }

void curl_slist_free_all(curl_slist* list) { curl().slist_free_all(list); }

CURLU* curl_url() { return curl().url(); }

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return curl().url_set(handle, what, part, flags);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return curl().url_get(handle, what, part, flags);
}

void curl_url_cleanup(CURLU* handle) { curl().url_cleanup(handle); }

void curl_free(void* p) { curl().free(p); }

CURLM* curl_multi_init() { return curl().multi_init(); }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) { return curl().multi_add_handle(multi, easy); }

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) { return curl().multi_remove_handle(multi, easy); }

CURLMcode curl_multi_perform(CURLM* multi, int* running) { return curl().multi_perform(multi, running); }

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready) {
  return curl().multi_poll(multi, extra, count, timeoutMs, ready);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) { return curl().multi_info_read(multi, left); }

CURLMcode curl_multi_cleanup(CURLM* multi) { return curl().multi_cleanup(multi); }

}  // extern "C"
