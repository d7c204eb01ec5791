// WHOSON.DAT: who is on each node, and the nodes' chat rings.
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <string>

#include "bindings.h"
#include "datafile.h"

namespace vxpy {

namespace {

// The node of a chat call, checked: from 1 to the records of WHOSON.DAT.
SHORT AddressedNode(File<WHOSONDATA>& self, py::handle node) {
  const SHORT number = ShortArgument(node, "a node");
  if (number < 1) throw py::value_error("nodes are numbered from 1");
  if (number > self.Length()) {
    Attempt attempt{"chat", self.Name()};
    attempt.kind = vx::FailureKind::kNoRecord;
    attempt.offset = static_cast<int64_t>(number - 1) * sizeof(WHOSONDATA);
    attempt.length = sizeof(WHOSONDATA);
    vx::ClearLastFailure();
    RaiseFailure(attempt);
  }
  return number;
}

// What goes into a node's ring: a text, a character.
void BindChatWrites(py::class_<File<WHOSONDATA>>& whoson) {
  whoson.def(
      "puts",
      [](File<WHOSONDATA>& self, py::handle node, py::handle text) {
        const std::string bytes = BoardText(text, 32767, "the text");
        const SHORT number = AddressedNode(self, node);
        self.RefuseLookOnly(number);
        // The ring has no full state: more than it has room for would overwrite unread text.
        // Its room is measured under a hold, which the library's own hold of puts shares.
        LONG room = -1;
        CallChecked({{&VxWhoson_Dat, number}}, self.Waiting(number), [&] {
          vx::RecordHold hold(VxWhoson_Dat, number);
          if (!hold.Acquired() || !VxWhoson_Dat.Read(number)) return;
          const WHOSONDATA& ring = VxWhoson_Dat.Data;
          const LONG size = sizeof ring.ChatBuffer;
          const LONG unread = VxChatRingIntact(ring) ? (ring.Head - ring.Tail + size) % size : 0;
          room = size - 1 - unread;
          if (static_cast<LONG>(bytes.size()) <= room) VxWhoson_Dat.puts(number, bytes.c_str());
        });
        if (room >= 0 && static_cast<LONG>(bytes.size()) > room) {
          throw py::value_error("node " + std::to_string(number) + "'s chat ring has room for " +
                                std::to_string(room) + " more characters, not " +
                                std::to_string(bytes.size()) + ": nothing was written");
        }
      },
      py::arg("node"), py::arg("text"),
      "puts(self, /, node, text)\n--\n\nAppends the text to the node's chat ring in one held "
      "read and write; InvalidValue, and nothing written, when the ring has not room for all of "
      "it.");
  whoson.def(
      "putch",
      [](File<WHOSONDATA>& self, py::handle node, py::handle ch) {
        const SHORT number = AddressedNode(self, node);
        SHORT c;
        if (PyUnicode_Check(ch.ptr())) {
          const std::string byte = BoardText(ch, 1, "a character");
          if (byte.size() != 1) throw py::value_error("putch takes one character");
          c = static_cast<unsigned char>(byte[0]);
        } else {
          c = ShortArgument(ch, "a character");
          if (c < 0 || c > 255) throw py::value_error("a character is 0 to 255");
        }
        self.RefuseLookOnly(number);
        CallChecked({{&VxWhoson_Dat, number}}, self.Waiting(number),
                    [&] { VxWhoson_Dat.putch(number, c); });
      },
      py::arg("node"), py::arg("ch"),
      "putch(self, /, node, ch)\n--\n\nAppends one character (a str of one, or 0 to 255).");
}

// What comes out of it: a character, whether there is one, every unread character.
void BindChatReads(py::class_<File<WHOSONDATA>>& whoson) {
  whoson.def(
      "getch",
      [](File<WHOSONDATA>& self, py::handle node) -> py::object {
        const SHORT number = AddressedNode(self, node);
        self.RefuseLookOnly(number);
        const SHORT c = CallLibraryAvoiding({{&VxWhoson_Dat, number}}, self.Waiting(number),
                                            [&] { return VxWhoson_Dat.getch(number); });
        if (c < 0) {
          RaiseRecordedFailure();
          return py::none();
        }
        return py::int_(c);
      },
      py::arg("node"),
      "getch(self, /, node)\n--\n\nTakes the next character (0 to 255) out of the node's ring; "
      "None if none.");
  whoson.def(
      "kbhit",
      [](File<WHOSONDATA>& self, py::handle node) {
        const SHORT number = AddressedNode(self, node);
        return CallLibrary([&] { return VxWhoson_Dat.kbhit(number); }) != 0;
      },
      py::arg("node"),
      "kbhit(self, /, node)\n--\n\nTrue when the node's ring holds an unread character.");
  whoson.def(
      "read_chat",
      [](File<WHOSONDATA>& self, py::handle node) {
        const SHORT number = AddressedNode(self, node);
        self.RefuseLookOnly(number);
        std::string text;
        CallLibraryAvoiding({{&VxWhoson_Dat, number}}, self.Waiting(number), [&] {
          for (SHORT c; (c = VxWhoson_Dat.getch(number)) >= 0;) text += static_cast<char>(c);
          return 0;
        });
        // A take that failed before any character came out is no empty ring; after some did,
        // they are given, and the next take meets the failure again.
        if (text.empty()) RaiseRecordedFailure();
        return DecodeBoardText(text.data(), text.size());
      },
      py::arg("node"),
      "read_chat(self, /, node)\n--\n\nTakes every unread character out of the node's ring, as a "
      "str.");
}

}  // namespace

void BindChatFile(py::module_& module) {
  auto whoson = BindFile<WHOSONDATA>(module, "WHOSON_DAT",
                                     "MWORK\\WHOSON.DAT: who is on each node, with its chat ring.");
  BindPlainOpen(whoson);
  BindChatWrites(whoson);
  BindChatReads(whoson);
}

}  // namespace vxpy
