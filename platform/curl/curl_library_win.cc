// libcurl in the Windows build: linked into the program, so the table is filled at compile time.
#include "platform/curl_library.h"

namespace brim::platform {

namespace {

// Members must stand in the order CurlApi declares them, as C++ designated initializers require;
// one left out still compiles and is null unless CurlApi gives it a default.
constexpr CurlApi kLinked{
    .global_init = &curl_global_init,
    .easy_init = &curl_easy_init,
    .easy_cleanup = &curl_easy_cleanup,
    .easy_setopt = &curl_easy_setopt,
    .easy_getinfo = &curl_easy_getinfo,
    .easy_perform = &curl_easy_perform,
    .easy_strerror = &curl_easy_strerror,
    .slist_append = &curl_slist_append,
    .slist_free_all = &curl_slist_free_all,
    .multi_init = &curl_multi_init,
    .multi_cleanup = &curl_multi_cleanup,
    .multi_add_handle = &curl_multi_add_handle,
    .multi_remove_handle = &curl_multi_remove_handle,
    .multi_perform = &curl_multi_perform,
    .multi_info_read = &curl_multi_info_read,
    .multi_poll = &curl_multi_poll,
    .multi_wakeup = &curl_multi_wakeup,
};

}  // namespace

const char* DefaultCurlLibraryName() { return "libcurl (linked in)"; }

CurlLibrary::CurlLibrary(std::string library_name) : library_name_(std::move(library_name)) {}

// The lock lets one caller run curl_global_init while others wait. loaded_ is set only after it
// succeeds, so a failure is reported and the next call tries again. The pointer refers to this
// object's own table and dies with it.
Result<const CurlApi*> CurlLibrary::Api() {
  std::lock_guard lock(mutex_);
  if (loaded_) return &api_;
  if (const CURLcode rc = kLinked.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return MakeError("libcurl could not be loaded: curl_global_init failed: " +
                     std::string(kLinked.easy_strerror(rc)));
  }
  api_ = kLinked;
  loaded_ = true;
  return &api_;
}

}  // namespace brim::platform
