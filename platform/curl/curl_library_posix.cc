// libcurl on Linux: opened with the dynamic loader on first use.
#include <dlfcn.h>

#include "platform/curl_library.h"

#ifndef BRIM_CURL_LIBRARY
#define BRIM_CURL_LIBRARY "libcurl.so.4"
#endif

namespace brim::platform {

namespace {

Error LoadError(const std::string& reason) {
  return MakeError("libcurl could not be loaded: " + reason);
}

template <typename Function>
bool Resolve(void* library, const char* name, Function& out) {
  // The loader hands out functions as object pointers; POSIX guarantees the round trip.
  out = reinterpret_cast<Function>(dlsym(library, name));  // NOLINT(*-reinterpret-cast)
  return out != nullptr;
}

}  // namespace

const char* DefaultCurlLibraryName() { return BRIM_CURL_LIBRARY; }

CurlLibrary::CurlLibrary(std::string library_name) : library_name_(std::move(library_name)) {}

Result<const CurlApi*> CurlLibrary::Api() {
  std::lock_guard lock(mutex_);
  if (loaded_) return &api_;
  if (library_name_.empty()) return LoadError("no library name");
  // Never closed (see the destructor); a second object's open only counts up the loader's use.
  void* library = dlopen(library_name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();  // NOLINT(concurrency-mt-unsafe): under the loader's lock
    return LoadError(reason != nullptr ? reason : library_name_);
  }
  CurlApi api;
  const struct {
    const char* name;
    bool found;
  } symbols[] = {
      {"curl_global_init", Resolve(library, "curl_global_init", api.global_init)},
      {"curl_easy_init", Resolve(library, "curl_easy_init", api.easy_init)},
      {"curl_easy_cleanup", Resolve(library, "curl_easy_cleanup", api.easy_cleanup)},
      {"curl_easy_setopt", Resolve(library, "curl_easy_setopt", api.easy_setopt)},
      {"curl_easy_getinfo", Resolve(library, "curl_easy_getinfo", api.easy_getinfo)},
      {"curl_easy_perform", Resolve(library, "curl_easy_perform", api.easy_perform)},
      {"curl_easy_strerror", Resolve(library, "curl_easy_strerror", api.easy_strerror)},
      {"curl_slist_append", Resolve(library, "curl_slist_append", api.slist_append)},
      {"curl_slist_free_all", Resolve(library, "curl_slist_free_all", api.slist_free_all)},
      {"curl_multi_init", Resolve(library, "curl_multi_init", api.multi_init)},
      {"curl_multi_cleanup", Resolve(library, "curl_multi_cleanup", api.multi_cleanup)},
      {"curl_multi_add_handle", Resolve(library, "curl_multi_add_handle", api.multi_add_handle)},
      {"curl_multi_remove_handle",
       Resolve(library, "curl_multi_remove_handle", api.multi_remove_handle)},
      {"curl_multi_perform", Resolve(library, "curl_multi_perform", api.multi_perform)},
      {"curl_multi_info_read", Resolve(library, "curl_multi_info_read", api.multi_info_read)},
      {"curl_multi_poll", Resolve(library, "curl_multi_poll", api.multi_poll)},
      {"curl_multi_wakeup", Resolve(library, "curl_multi_wakeup", api.multi_wakeup)},
  };
  for (const auto& symbol : symbols) {
    if (!symbol.found) return LoadError(library_name_ + " has no " + symbol.name);
  }
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return LoadError("curl_global_init failed: " + std::string(api.easy_strerror(rc)));
  }
  api_ = api;
  loaded_ = true;
  return &api_;
}

}  // namespace brim::platform
