// The status page's files, built into the command from tools/vxboard/serve/page/ (embed.cmake),
// so that the page needs nothing from the network nor from the disk at run time.
#ifndef VXBOARD_SERVE_ASSETS_H_
#define VXBOARD_SERVE_ASSETS_H_

#include <cstddef>

namespace vxboard::serve {

struct Asset {
  const char* path;  // as requested: "/", "/app.js"
  const char* type;  // its Content-Type
  const unsigned char* bytes;
  size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace vxboard::serve

#endif  // VXBOARD_SERVE_ASSETS_H_
