#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace brim::platform {

void NameThisThread(std::string_view name) {
  // The kernel's limit is 16 bytes with the terminator; a longer name is refused, not cut.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string ThisThreadName() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace brim::platform
