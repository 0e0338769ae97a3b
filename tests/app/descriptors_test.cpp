// Every descriptor the program makes for itself stays out of the tools it spawns.
#include "platform/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel {
namespace {

bool closesOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Descriptors, PipesAndSocketsCloseOnExec) {
  int p[2];
  ASSERT_EQ(openPipe(p), 0);
  EXPECT_TRUE(closesOnExec(p[0]));
  EXPECT_TRUE(closesOnExec(p[1]));
  ::close(p[0]);
  ::close(p[1]);

  const int s = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(closesOnExec(s));
  ::close(s);

  int sp[2];
  ASSERT_EQ(openSocketPair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  EXPECT_TRUE(closesOnExec(sp[0]));
  EXPECT_TRUE(closesOnExec(sp[1]));
  ::close(sp[0]);
  ::close(sp[1]);
}

// The macOS form: a descriptor made without the flag gets it afterwards.
TEST(Descriptors, SetsTheFlagOnAnInheritableDescriptor) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(closesOnExec(fd));
  EXPECT_TRUE(setCloseOnExec(fd));
  EXPECT_TRUE(closesOnExec(fd));
  ::close(fd);
}

}  // namespace
}  // namespace tavrel
