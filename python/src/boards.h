// The boards of one process. The library keeps one board in its globals: the two node
// directories, the area counts and the fifteen data file objects. A process that uses several
// boards keeps the state of each board but one aside, byte for byte, and swaps it into the globals
// under the library lock when a call is for that board. A board's streams, locks and holds stay as
// they are while it is aside: the library's streams point at the global objects, which hold that
// board's state again whenever a call of that board runs, and only such a call touches them.
#ifndef VXAPI_PYTHON_BOARDS_H_
#define VXAPI_PYTHON_BOARDS_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vxpy {

namespace py = pybind11;

struct BoardState {
  bool started = false;   // VxStartNode or VxLoadNodeDirectories has succeeded
  bool lookOnly = false;  // started with load_node: files are opened for reading only
  std::string directory;  // the node directory as given
  py::object object;      // the Python board, kept for the life of the process
  // The globals' bytes of this board while another board's are in the globals.
  std::unique_ptr<unsigned char[]> aside;
};

// The board of the calling thread's calls: every method of a board or of one of its files names
// its board first (UseBoard), and the library calls that follow are for it.
BoardState& Board();
BoardState* CallingBoard();
void UseBoard(BoardState* board);

// A new board, its state the library's before any start. Never freed: its Python objects may
// outlive any use.
BoardState* NewBoard();
// The board of `directory`, started or not (a start that failed leaves one), or null.
BoardState* FindBoard(const std::string& directory);
// The board in the globals. Read without the library lock only as a hint, checked again inside.
const BoardState* CurrentBoard();

// With the library lock held, on the way into the library: swaps the calling board's state into
// the globals. False when the library is inside a call already on this thread (a change function
// of an update using a board other than the update's), where nothing may be swapped.
bool EnterLibrary();
void LeaveLibrary();

// Where `global`, one of the library's globals or a member of one, keeps `board`'s state: the
// global itself while `board` is in the globals, else its bytes aside. Call with the library lock
// held.
void* StateAddress(const BoardState* board, const void* global);
template <typename G>
G& StateOf(const BoardState* board, G& global) {
  return *static_cast<G*>(StateAddress(board, &global));
}

// Keeps the library's state before any start, for the boards made later; call once at import.
void KeepPristineState();

}  // namespace vxpy

#endif  // VXAPI_PYTHON_BOARDS_H_
