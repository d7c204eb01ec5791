// The files of the areas and of a node: MCONF.DAT, NETWORK.DAT, the message headers, FAREA.DAT,
// DOORS.TMP and the event files.
#include <pybind11/pybind11.h>
#include <vxapi.h>

#include <string>

#include "bindings.h"
#include "datafile.h"

namespace vxpy {

// Registers the Python classes of the area and node files; files with a fixed name get the plain
// open, while message headers and event files need an argument to tell which file is meant. Their
// opens check and convert that argument, refuse to run inside the object's own hold, then give
// OpenAs both the relative name and the library call that opens that same file. The three header
// searches share one helper, which turns the library's record number and Data into a tuple, None
// or an exception.
void BindAreaFiles(py::module_& module) {
  auto mconf = BindFile<MCONFDATA>(module, "MCONF_DAT", "MWORK\\MCONF.DAT: the message areas.");
  BindPlainOpen(mconf);
  auto network = BindFile<NETWORKDATA>(module, "NETWORK_DAT", "MWORK\\NETWORK.DAT: networks.");
  BindPlainOpen(network);
  auto headers = BindFile<MHDRDATA>(module, "MNNNN_HDR",
                                    "MWORK\\Mnnnn.HDR: an area's message headers, ascending.");
  headers.def(
      "open",
      [](File<MHDRDATA>& self, py::handle area) {
        const SHORT number = ShortArgument(area, "an area");
        self.RequireBoard();
        const SHORT areas = CallLibrary([] { return VxNumberOfMessageAreas; });
        // On a board of 12 areas, 0 and 13 both raise ValueError here, before a file name is built
        // or the open file is touched.
        if (number < 1 || number > areas) {
          throw py::value_error("the board's message areas are 1 to " + std::to_string(areas) +
                                " (MCONF.DAT), not " + std::to_string(number));
        }
        char relative[32];
        VxMnnnnFileName(relative, sizeof relative, number, "HDR");
        self.RefuseInsideOwnHold("open");
        // The name and the lambda must stand for the same area: for 7, the name is MWORK\M0007.HDR
        // and the lambda calls Open(7).
        self.OpenAs(relative, [number] { VxMnnnn_Hdr.Open(number); });
      },
      py::arg("area"),
      "open(self, /, area)\n--\n\nOpens the header file of the area (MWORK\\M0007.HDR for area "
      "7).");
  auto lookup = [](File<MHDRDATA>& self, auto&& call) -> py::object {
    self.EnsureOpen();
    Record<MHDRDATA> found;
    const SHORT n = CallLibrary([&] {
      const SHORT record = call();
      // The header is copied in the same CallLibrary call as the search, because Data belongs to
      // the one shared VxMnnnn_Hdr and another operation on it could replace the record.
      if (record > 0) found.value = VxMnnnn_Hdr.Data;
      return record;
    });
    if (n <= 0) {
      // This returns normally when no failure was recorded, so None means that no header matched.
      RaiseRecordedFailure();
      return py::none();
    }
    return py::make_tuple(n, found);
  };
  headers.def(
      "search",
      [lookup](File<MHDRDATA>& self, py::handle number) {
        const LONG wanted = LongArgument(number, "a message number");
        return lookup(self, [wanted] { return VxMnnnn_Hdr.Search(wanted); });
      },
      py::arg("number"),
      "search(self, /, number)\n--\n\n(record number, header) of the message numbered so; None "
      "when none.");
  headers.def(
      "get_next",
      [lookup](File<MHDRDATA>& self, py::handle number) {
        const LONG wanted = LongArgument(number, "a message number");
        return lookup(self, [wanted] { return VxMnnnn_Hdr.GetNext(wanted); });
      },
      py::arg("number"),
      "get_next(self, /, number)\n--\n\n(record number, header) of the first message numbered so "
      "or higher; None when none.");
  headers.def(
      "get_your_next",
      [lookup](File<MHDRDATA>& self, py::handle hash, py::handle number) {
        const LONG wanted = LongArgument(number, "a message number");
        const LONG to = LongArgument(hash, "a name hash");
        // Both values are LONG, so the compiler would accept them swapped; the hash goes first.
        return lookup(self, [wanted, to] { return VxMnnnn_Hdr.GetYourNext(to, wanted); });
      },
      py::arg("hash"), py::arg("number"),
      "get_your_next(self, /, hash, number)\n--\n\n"
      "(record number, header) of the first message numbered so or higher to the name hash; None "
      "when none.");
  auto farea = BindFile<FAREADATA>(module, "FAREA_DAT", "MWORK\\FAREA.DAT: the file areas.");
  BindPlainOpen(farea);
  auto doors = BindFile<DOORSTMPDATA>(module, "DOORS_TMP", "NWORK\\DOORS.TMP: the door file.");
  BindPlainOpen(doors);
}

void BindEventFiles(py::module_& module) {
  auto events = BindFile<EVENTSDATA>(module, "EVENTS_DAT", "NWORK\\<name>: an event file.");
  events.def(
      "open",
      [](File<EVENTSDATA>& self, py::handle name) {
        const std::string text = BoardText(name, VX_MAX_PATH, "an event file's name");
        if (text.empty() || text == "." || text == ".." ||
            text.find_first_of("\\/:") != std::string::npos) {
          throw py::value_error(
              "an event file's name is a name in NWORK, without \\, / or : "
              "and not . or ..: " +
              std::string(py::repr(name)));
        }
        self.RefuseInsideOwnHold("open");
        // The lambda holds its own copy of the text, which keeps the c_str() pointer valid
        // throughout Open.
        self.OpenAs("NWORK\\" + text, [text] { VxEvents_Dat.Open(text.c_str()); });
      },
      py::arg("name") = py::str("EVENTS.DAT"),
      "open(self, /, name='EVENTS.DAT')\n--\n\nOpens the event file NWORK\\<name>.");
}

}  // namespace vxpy
