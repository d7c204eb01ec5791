// Standard streams over a StreamDevice, made with glibc's fopencookie.
#include "platform/stream.h"

#include <cerrno>
#include <cstdio>

namespace vx::platform {
namespace {

ssize_t DeviceRead(void* cookie, char* buffer, size_t size) {
  return static_cast<ssize_t>(static_cast<StreamDevice*>(cookie)->Read(buffer, size));
}

// A failed write gives 0, never -1: stdio takes the result as a count of bytes, and after a
// negative one it moves its buffer pointers backwards and writes bytes that were never given to it.
ssize_t DeviceWrite(void* cookie, const char* buffer, size_t size) {
  const int64_t put = static_cast<StreamDevice*>(cookie)->Write(buffer, size);
  return put < 0 ? 0 : static_cast<ssize_t>(put);
}

int DeviceSeek(void* cookie, off64_t* offset, int whence) {
  const int64_t position = static_cast<StreamDevice*>(cookie)->Seek(*offset, whence);
  if (position < 0) return -1;
  *offset = position;
  return 0;
}

int DeviceClose(void* cookie) {
  static_cast<StreamDevice*>(cookie)->Closed();
  return 0;
}

constexpr cookie_io_functions_t kDeviceFunctions = {DeviceRead, DeviceWrite, DeviceSeek,
                                                    DeviceClose};

}  // namespace

FILE* MakeDeviceStream(StreamDevice* device, const char* mode, int fd) {
  FILE* stream = fopencookie(device, mode, kDeviceFunctions);
  if (stream == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // Unbuffered: every read comes from the device and every write is in it when the call returns.
  setvbuf(stream, nullptr, _IONBF, 0);
#ifdef __GLIBC__
  // A cookie stream has no descriptor of its own to report; give fileno() the real one.
  stream->_fileno = fd;
#else
  (void)fd;
#endif
  return stream;
}

void SetDeviceDescriptor(FILE* stream, int fd) {
#ifdef __GLIBC__
  stream->_fileno = fd;
#else
  (void)stream;
  (void)fd;
#endif
}

}  // namespace vx::platform
