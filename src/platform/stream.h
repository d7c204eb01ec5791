// Standard streams whose transfers the library makes itself.
//
// fsopen hands out standard FILE* streams, but what stdio does with one is up to the library: each
// read, write, seek and close of such a stream goes to a StreamDevice of the library's, not to a
// descriptor. The stream is unbuffered, so no data wait in stdio between the device and the caller,
// and fileno() of it still gives the descriptor behind the device, for callers that want it.
#ifndef VX_PLATFORM_STREAM_H_
#define VX_PLATFORM_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vx::platform {

class StreamDevice {
 public:
  // Up to `size` bytes into `buffer`: the number read, 0 at the end of the file, -1 on error.
  virtual int64_t Read(char* buffer, size_t size) = 0;
  // Up to `size` bytes from `buffer`: the number written, -1 when nothing could be written.
  virtual int64_t Write(const char* buffer, size_t size) = 0;
  // Moves the position to `offset` from the start, the current position or the end (SEEK_SET,
  // SEEK_CUR, SEEK_END): the new position, or -1 with errno set.
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  // The stream is being closed, by whoever closes it: the last call the device gets.
  virtual void Closed() = 0;

 protected:
  ~StreamDevice() = default;
};

// An unbuffered stream over `device` with the standard mode text `mode` ("r", "r+" or "w"), whose
// fileno() gives `fd`; the device lives at least until its Closed. Null, with errno ENOMEM, when no
// stream can be made (the device is then never called).
FILE* MakeDeviceStream(StreamDevice* device, const char* mode, int fd);

// Makes fileno() of a stream MakeDeviceStream made give `fd`, once its device has moved to
// another descriptor.
void SetDeviceDescriptor(FILE* stream, int fd);

}  // namespace vx::platform

#endif  // VX_PLATFORM_STREAM_H_
