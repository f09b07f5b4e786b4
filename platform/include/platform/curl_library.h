// libcurl, reached through one table of the functions the service calls. On Linux the library is
// loaded on its first use, so a start that makes no HTTPS call does not load it and its many
// dependencies; the Windows build links it statically and fills the same table at compile time.
// curl_global_init runs once per library object, when its table is first handed out.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "platform/result.h"

namespace brim::platform {

// The libcurl functions in use, under their names without the "curl_" prefix. Setting an option
// or reading an item goes through the variadic entry as in C: long values must be passed as long.
struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL* handle) = nullptr;
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* handle) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle) = nullptr;
  CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued) = nullptr;
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM* multi) = nullptr;
};

// The name of the shared library the build links against (Linux: its soname, set by the build).
const char* DefaultCurlLibraryName();

class CurlLibrary {
 public:
  // `library_name` is the file the dynamic loader looks for (Linux); the Windows build has the
  // library inside the program and ignores it.
  explicit CurlLibrary(std::string library_name = DefaultCurlLibraryName());
  // The library stays loaded: libcurl and the TLS library it initialised cannot be unloaded safely
  // while a handle or a TLS context they made may still be in use.
  ~CurlLibrary() = default;
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  // The table, loading and initialising the library on the first call from any thread. An error
  // "libcurl could not be loaded: ..." when it cannot be loaded, lacks a function or fails to
  // initialise; a later call tries again.
  Result<const CurlApi*> Api();

 private:
  std::string library_name_;
  std::mutex mutex_;
  CurlApi api_{};
  bool loaded_ = false;
};

}  // namespace brim::platform
