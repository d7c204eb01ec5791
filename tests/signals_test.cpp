// A signal handler that calls the library in the middle of a transfer of the same thread: the
// call is refused (EDEADLK), so that it neither takes nor gives back a lock of the open under the
// interrupted transfer, and the transfer goes on as if nothing had come.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/syscalls.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

struct Counter {
  LONG value;
  char rest[12];
};

DATAFILE<Counter>* gFile = nullptr;
bool gInHandler = false;
bool gHandlerUpdated = true, gHandlerRead = true;
LONG gHandlerAppended = -1;
int gHandlerError = 0;

void CallFromHandler(int) {
  gInHandler = true;
  gHandlerUpdated = gFile->Update(1, [](Counter& counter) {
    ++counter.value;
    return true;
  });
  gHandlerError = vx::LastFailure().error;
  gHandlerRead = gFile->Read(1);
  gHandlerAppended = gFile->Append(Counter{});
}

// The signal comes while the transfer's bytes are locked, just before they move.
long long SignalledPread(int fd, void* buffer, unsigned long long count, long long offset) {
  if (!gInHandler) raise(SIGUSR1);
  return vx::platform::RealOs().pread(fd, buffer, count, offset);
}

using SignalTest = vxtest::BoardTest;

TEST_F(SignalTest, ACallFromAHandlerInTheMiddleOfATransferIsRefused) {
  WriteFile("MWORK/COUNT.DAT", std::string(sizeof(Counter), '\0'));
  DATAFILE<Counter> file;
  file.Open(BoardPath("MWORK\\COUNT.DAT").c_str());
  ASSERT_EQ(file.OpenCloseFlag, 1);
  gFile = &file;
  struct sigaction handler = {}, old = {};
  handler.sa_handler = CallFromHandler;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &old), 0);
  vx::platform::Os().pread = SignalledPread;
  vx::ClearLastFailure();
  const bool read = file.Read(1);
  vx::platform::Os().pread = vx::platform::RealOs().pread;
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(gInHandler);
  EXPECT_TRUE(read);
  EXPECT_FALSE(gHandlerUpdated);
  EXPECT_EQ(gHandlerError, EDEADLK);
  EXPECT_FALSE(gHandlerRead);
  EXPECT_EQ(gHandlerAppended, 0);
  EXPECT_EQ(file.Length(), 1);  // nothing appended
  // Outside the handler the same calls work, the count untouched by the refused update.
  EXPECT_TRUE(file.Update(1, [](Counter& counter) {
    ++counter.value;
    return true;
  }));
  ASSERT_TRUE(file.Read(1));
  EXPECT_EQ(file.Data.value, 1);
}

}  // namespace
