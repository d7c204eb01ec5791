// A board's examination and its repair (vxapi/check.h): vxapi.check and vxapi.repair, their
// findings as Python values.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <vxapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "bindings.h"
#include "runtime.h"

namespace vxpy {

namespace {

// The node directories of the process, put back after a look at another board: a board this
// process has started keeps its own.
class KeptDirectories {
 public:
  // Both arrays are copied whole, by their sizeof and not up to a terminating zero, so the
  // destructor gives back exactly the bytes that were there.
  KeptDirectories() {
    std::memcpy(nodes_, VxNodesMainDirectory, sizeof nodes_);
    std::memcpy(node1_, VxNode1sMainDirectory, sizeof node1_);
  }
  // Runs however the scope ends, by a return or by an exception, so a failed examination leaves
  // the process's directories as they were too.
  ~KeptDirectories() {
    std::memcpy(VxNodesMainDirectory, nodes_, sizeof nodes_);
    std::memcpy(VxNode1sMainDirectory, node1_, sizeof node1_);
  }
  // A copy would put the directories back a second time, at the end of its own life, over whatever
  // had been set since.
  KeptDirectories(const KeptDirectories&) = delete;
  KeptDirectories& operator=(const KeptDirectories&) = delete;

 private:
  // Sized from the library's own arrays, so the buffers follow if those change. This holds only
  // while they are arrays: sizeof a pointer would keep just a few bytes.
  char nodes_[sizeof VxNodesMainDirectory];
  char node1_[sizeof VxNode1sMainDirectory];
};

// What vxapi.repair did, or would do.
struct RepairReport {
  // The dry run sets this itself in Repair; after a real run the word comes from ResultName.
  std::string result;  // "planned" (dry run), "done", "busy", "refused", "failed"
  std::vector<vx::RepairStep> steps;
  std::vector<vx::Finding> unmendable;
  std::vector<std::string> events;
};

// The words are part of the Python interface: scripts compare RepairReport.result with them, and
// its docstring lists them.
const char* ResultName(vx::RepairResult result) {
  // Without a default label a compiler can warn of a new enumerator left out here. Until it gets a
  // case, such a value falls through to "failed", never to "done".
  switch (result) {
    case vx::RepairResult::kDone:
      return "done";
    case vx::RepairResult::kBusy:
      return "busy";
    case vx::RepairResult::kRefused:
      return "refused";
    case vx::RepairResult::kFailed:
      break;
  }
  return "failed";
}

// One event of a repair as a line: what was done, to which file.
std::string EventLine(const vx::RepairEvent& event) {
  using What = vx::RepairEvent::What;
  // kRefused and kFailed leave the switch for the last line, which gives the event's own text
  // after the file. An event kind without a case would be shown that way too.
  switch (event.what) {
    case What::kBackup:
      return "backup: " + event.file;
    case What::kSaved:
      return "saved " + event.file + " to " + event.copy;
    case What::kRemoved:
      return "removed " + event.file + ", an unfinished copy of a repair that was killed";
    case What::kMended:
      return "mended " + event.file + ": " + event.doing;
    case What::kNotIndexed:
      return event.file + ": " + std::to_string(event.count) +
             " user records could not be indexed (all slots are taken)";
    case What::kRefused:
    case What::kFailed:
      break;
  }
  return event.file + ": " + event.text;
}

// Examines, plans and, unless dryRun is set, applies the plan. A dry run and a real one share all
// steps up to the plan, so the dry run's report shows the steps the real one would start from.
RepairReport Repair(const std::string& node, bool dryRun, const std::string& backup, bool force) {
  // Declared first so that it is destroyed last: the directories go back only after the
  // examination, the plan and the repair are done with.
  KeptDirectories kept;
  RepairReport report;
  vx::ExamineOptions examine;
  // force goes into the examination, not into RepairOptions: it bears on what is found, and so on
  // what the plan holds.
  examine.force = force;
  vx::Examination examination = vx::ExamineBoard(node.c_str(), examine);
  vx::RepairPlan plan = vx::PlanRepair(examination, node.c_str());
  // Copied before the dry run returns, so both kinds of report carry the steps and the unmendable
  // findings, even when the result is "busy".
  report.unmendable = plan.unmendable;
  report.steps = plan.steps;
  // Returns before ApplyRepair, so events stays empty. A plan that met a busy file says "busy"
  // here as well, not "planned".
  if (dryRun) {
    report.result = plan.busy ? "busy" : "planned";
    return report;
  }
  vx::RepairOptions options;
  options.backup = backup;
  // Captures the report by reference, which holds because options does not outlive this function.
  // It builds only C++ strings, so it can run inside a library call without touching Python
  // objects.
  options.tell = [&](const vx::RepairEvent& event) { report.events.push_back(EventLine(event)); };
  report.result = ResultName(vx::ApplyRepair(plan, options));
  return report;
}

void BindFinding(py::module_& module) {
  py::class_<vx::Finding>(module, "Finding",
                          "One thing vxapi.check found on a board: what, where and what to do.")
      .def_property_readonly(
          "kind", [](const vx::Finding& f) { return vx::FindingKindName(f.kind); },
          "What it is about: 'file', 'access', 'busy', 'lost-users', 'shared-name', "
          "'index-entry', 'unindexed-user', 'supplement', 'headers', 'node-number', 'case-twin', "
          "'locking'.")
      .def_readonly("problem", &vx::Finding::problem, "A problem; False for a note.")
      .def_readonly("file", &vx::Finding::file,
                    "The host path of the file or directory it is about; '' for the board.")
      .def_readonly("record", &vx::Finding::record,
                    "The record, or the index slot, it is about; 0 for none.")
      .def_readonly("text", &vx::Finding::text, "What is wrong.")
      .def_readonly("advice", &vx::Finding::advice, "What to do about it ('' for nothing).")
      .def_property_readonly(
          "mend",
          [](const vx::Finding& f) -> py::object {
            // None rather than a name, so that a script can tell by `if f.mend` whether repair has
            // a way to mend the finding.
            if (f.mend == vx::Mend::kNone) return py::none();
            return py::str(vx::MendName(f.mend));
          },
          "How repair mends it ('rebuild-index', 'sort-headers', 'cut-partial', 'extend', "
          "'finish-config', 'finish-node-record'), or None when the board's data cannot.")
      .def_property_readonly(
          "line", [](const vx::Finding& f) { return vx::FindingLine(f); },
          "The text and the advice as one sentence, as vxboard check prints it after the file.")
      .def(
          "__repr__",
          [](const vx::Finding& f) {
            // A finding of kind 'busy' about /b/NODE.DAT shows as "<vxapi.Finding busy
            // /b/NODE.DAT: ...>", with its line in place of the dots. For one about the whole
            // board the file is '', so the colon follows the space.
            return std::string("<vxapi.Finding ") + vx::FindingKindName(f.kind) + " " + f.file +
                   ": " + vx::FindingLine(f) + ">";
          },
          "__repr__(self, /)\n--\n\nThe kind, the file and the line.");
}

// The vectors reach Python through pybind11/stl.h, which builds a new list at each access:
// appending to e.findings changes that list, not the Examination.
void BindResults(py::module_& module) {
  py::class_<vx::Examination>(module, "Examination", "What vxapi.check found on a board.")
      .def_readonly("board", &vx::Examination::board,
                    "The directory that holds the board's node directories.")
      .def_readonly("loaded", &vx::Examination::loaded,
                    "False when the node's SYSDAT2.DAT could not be read (the one finding says "
                    "why): nothing else was looked at.")
      .def_readonly("busy", &vx::Examination::busy,
                    "Some file could not be read for another program's lock.")
      .def_readonly("findings", &vx::Examination::findings, "Every finding, in order.")
      .def_property_readonly("problems", &vx::Examination::Problems,
                             "The findings that are problems.")
      .def(
          "__len__", [](const vx::Examination& e) { return e.findings.size(); },
          "__len__(self, /)\n--\n\nThe number of findings.")
      .def(
          "__iter__",
          [](const vx::Examination& e) {
            // The iterator walks the Examination's own vector without copying it. The keep_alive
            // below ties the Examination to the iterator, so `for f in vxapi.check(d)` works
            // although nothing else holds the result.
            return py::make_iterator(e.findings.begin(), e.findings.end());
          },
          py::keep_alive<0, 1>(), "__iter__(self, /)\n--\n\nThe findings, in order.");
  py::class_<vx::RepairStep>(module, "RepairStep", "One file a repair changes.")
      .def_readonly("file", &vx::RepairStep::host, "Its host path.")
      .def_readonly("mends", &vx::RepairStep::mends,
                    "The findings it mends there, in the order it mends them (none: it is only "
                    "held, so that no node writes it while the repair reads it).");
  py::class_<RepairReport>(module, "RepairReport", "What vxapi.repair did, or would do.")
      .def_readonly(
          "result", &RepairReport::result,
          "'planned' for a dry run; else 'done', 'busy' (another program has a file open: "
          "nothing was changed), 'refused' (no room, no backup: nothing was changed) or "
          "'failed'.")
      .def_readonly("steps", &RepairReport::steps, "The files it changes, in order.")
      .def_readonly("unmendable", &RepairReport::unmendable,
                    "The problems the board's own data cannot mend.")
      .def_readonly("events", &RepairReport::events, "What it did, a line each, in order.");
}

}  // namespace

void BindCheck(py::module_& module) {
  BindFinding(module);
  BindResults(module);
  module.def(
      "check",
      [](py::handle path, bool probeLocking) {
        // Python arguments become C++ strings before the library call, so a bad path is raised
        // before anything is examined and the call's body needs no Python object.
        const std::string node = PathArgument(path);
        return CallLibrary([&] {
          // Inside the call's body, so that saving, examining and putting back all happen within
          // one library call.
          KeptDirectories kept;
          vx::ExamineOptions options;
          options.probeLocking = probeLocking;
          return vx::ExamineBoard(node.c_str(), options);
        });
      },
      py::arg("directory"), py::kw_only(), py::arg("probe_locking") = true,
      "check(directory, *, probe_locking=True)\n--\n\nExamines the board of the node whose main "
      "directory this is, as vxboard check does (without its look at the file system's mounts, "
      "Samba's shares and other programs' opens), and returns the Examination. Only reads. "
      "probe_locking=False leaves out the probe of whether locks hold there, which takes write "
      "locks of its own. The process's node directories are kept as they were.");
  module.def(
      "repair",
      [](py::handle path, bool dryRun, py::handle backup, bool force) {
        const std::string node = PathArgument(path);
        // None becomes an empty string, which Repair passes on as options.backup; a given path is
        // converted as the directory is.
        const std::string into = backup.is_none() ? std::string() : PathArgument(backup);
        // No KeptDirectories here, since Repair holds its own for its whole length.
        return CallLibrary([&] { return Repair(node, dryRun, into, force); });
      },
      py::arg("directory"), py::arg("dry_run") = true, py::kw_only(),
      py::arg("backup") = py::none(), py::arg("force") = false,
      "repair(directory, dry_run=True, *, backup=None, force=False)\n--\n\nMends what check "
      "finds that the board's own data can mend, as vxboard repair does, and returns the "
      "RepairReport; with dry_run (the default) it only plans. Every file it changes is saved "
      "first into backup (default: a dated directory beside node 1's). It sees only the opens "
      "made through the library, not those of programs outside it (vxboard repair looks for "
      "those too). force rebuilds the indexes even from a USERS.DAT that looks emptied.");
}

}  // namespace vxpy
