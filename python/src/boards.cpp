#include "boards.h"

#include <vxapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace vxpy {
namespace {

// One global of the library and where its bytes lie in a board's state set aside.
struct Span {
  unsigned char* address;
  size_t size;
  size_t offset;
};

template <typename G>
void Add(std::vector<Span>& spans, size_t& total, G& global) {
  spans.push_back({reinterpret_cast<unsigned char*>(&global), sizeof(G), total});
  constexpr size_t kAlign = alignof(std::max_align_t);
  total += (sizeof(G) + kAlign - 1) / kAlign * kAlign;
}

struct Layout {
  std::vector<Span> spans;
  size_t total = 0;
  std::unique_ptr<unsigned char[]> pristine;  // the globals before any start
};

Layout& Globals() {
  static Layout* layout = [] {
    auto* made = new Layout();
    std::vector<Span>& spans = made->spans;
    size_t& total = made->total;
    Add(spans, total, VxNodesMainDirectory);
    Add(spans, total, VxNode1sMainDirectory);
    Add(spans, total, VxNumberOfMessageAreas);
    Add(spans, total, VxNumberOfFileAreas);
    Add(spans, total, VxSysDat1_Dat);
    Add(spans, total, VxSysDat2_Dat);
    Add(spans, total, VxNode_Dat);
    Add(spans, total, VxUsers_Dat);
    Add(spans, total, VxUsers_Idx);
    Add(spans, total, VxAlias_Idx);
    Add(spans, total, VxUsers_Spm);
    Add(spans, total, VxUsers_Spf);
    Add(spans, total, VxMconf_Dat);
    Add(spans, total, VxNetwork_Dat);
    Add(spans, total, VxMnnnn_Hdr);
    Add(spans, total, VxFarea_Dat);
    Add(spans, total, VxDoors_Tmp);
    Add(spans, total, VxWhoson_Dat);
    Add(spans, total, VxEvents_Dat);
    return made;
  }();
  return *layout;
}

std::vector<BoardState*>& Boards() {
  static auto* boards = new std::vector<BoardState*>();
  return *boards;
}

// The board whose state is in the globals; null before the first start.
std::atomic<BoardState*> gCurrent{nullptr};
// Calls of the library under way on the thread that holds the library lock.
int gDepth = 0;

thread_local BoardState* tCalling = nullptr;

// Swaps the globals' bytes with `aside`.
void Swap(unsigned char* aside) {
  for (const Span& span : Globals().spans) {
    std::swap_ranges(span.address, span.address + span.size, aside + span.offset);
  }
}

BoardState& NoBoard() {
  static auto* none = new BoardState();
  return *none;
}

}  // namespace

BoardState& Board() {
  return tCalling != nullptr ? *tCalling : NoBoard();
}

BoardState* CallingBoard() {
  return tCalling;
}

void UseBoard(BoardState* board) {
  tCalling = board;
}

void KeepPristineState() {
  Layout& layout = Globals();
  layout.pristine.reset(new unsigned char[layout.total]());
  for (const Span& span : layout.spans) {
    std::memcpy(layout.pristine.get() + span.offset, span.address, span.size);
  }
}

BoardState* NewBoard() {
  Layout& layout = Globals();
  auto* board = new BoardState();
  board->aside.reset(new unsigned char[layout.total]);
  std::memcpy(board->aside.get(), layout.pristine.get(), layout.total);
  Boards().push_back(board);
  return board;
}

BoardState* FindBoard(const std::string& directory) {
  for (BoardState* board : Boards()) {
    if (board->directory == directory) return board;
  }
  return nullptr;
}

const BoardState* CurrentBoard() {
  return gCurrent.load(std::memory_order_relaxed);
}

bool EnterLibrary() {
  BoardState* calling = tCalling;
  BoardState* current = gCurrent.load(std::memory_order_relaxed);
  if (calling != nullptr && calling != current) {
    if (gDepth > 0) return false;
    // The globals go aside as the current board's (before the first start they are the
    // library's state before any start, which nothing needs back), the calling board's come in.
    if (current != nullptr) Swap(current->aside.get());
    Swap(calling->aside.get());
    gCurrent.store(calling, std::memory_order_relaxed);
  }
  ++gDepth;
  return true;
}

void LeaveLibrary() {
  --gDepth;
}

void* StateAddress(const BoardState* board, const void* global) {
  if (board == gCurrent.load(std::memory_order_relaxed) || board == nullptr) {
    return const_cast<void*>(global);
  }
  const auto* at = static_cast<const unsigned char*>(global);
  for (const Span& span : Globals().spans) {
    if (at >= span.address && at < span.address + span.size) {
      return board->aside.get() + span.offset + (at - span.address);
    }
  }
  return const_cast<void*>(global);
}

}  // namespace vxpy
