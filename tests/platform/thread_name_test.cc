// Thread names on this system's backend: a thread keeps its own name, and other threads' names
// are not touched.
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace brim::platform {
namespace {

TEST(ThreadNameTest, EachThreadKeepsItsOwnName) {
  std::string first;
  std::string second;
  std::thread a([&] {
    NameThisThread("first worker");
    first = ThisThreadName();
  });
  a.join();
  std::thread b([&] {
    NameThisThread("second");
    second = ThisThreadName();
  });
  b.join();
  EXPECT_EQ(first, "first worker");
  EXPECT_EQ(second, "second");
  EXPECT_NE(ThisThreadName(), "second");
}

}  // namespace
}  // namespace brim::platform
