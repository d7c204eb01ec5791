// vxboard repair: mends what vxboard check finds, where the board's own data can mend it, and
// says which findings it cannot mend and why: the library's plan and repair (vxapi/check.h), told
// as they go. Before changing anything it looks for every other opener of the files it would
// change, also those outside the library (holders.h).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <vxapi.h>

#include "board_check.h"
#include "holders.h"
#include "messages.h"
#include "vxboard.h"

namespace vxboard {
namespace {

// The repair's steps as they happen, for the sysop: files named below the board's directory.
class RepairTeller {
 public:
  explicit RepairTeller(const FindingPrinter& printer) : printer_(printer) {}

  void operator()(const vx::RepairEvent& event) const {
    using What = vx::RepairEvent::What;
    switch (event.what) {
      case What::kBackup:
        std::printf("backup: %s\n", vxtools::Escaped(event.file).c_str());
        break;
      case What::kSaved:
        std::printf("saved %s to %s\n", printer_.Named(event.file).c_str(),
                    vxtools::Escaped(event.copy).c_str());
        break;
      case What::kRemoved:
        std::printf("removed %s, an unfinished copy of a repair that was killed\n",
                    vxtools::Escaped(event.file).c_str());
        break;
      case What::kMended:
        std::printf("mended %s: %s\n", printer_.Named(event.file).c_str(), event.doing.c_str());
        break;
      case What::kNotIndexed:
        std::printf("%ld user records could not be indexed (all %ld slots are taken)\n",
                    event.count, static_cast<long>(vx::index::kSlots));
        break;
      case What::kRefused:
      case What::kFailed:
        vxtools::Complain(event.file, event.text);
        break;
    }
  }

 private:
  const FindingPrinter& printer_;
};

// A rebuild's progress on a terminal, in place on one line of standard error.
void ShowProgress(const std::string& file, long done, long total) {
  if (done >= total) {
    std::fprintf(stderr, "\r%*s\r", 40, "");
    return;
  }
  std::fprintf(stderr, "\r%s: %ld of %ld users", vxtools::Escaped(file).c_str(), done, total);
}

// What is left that repair cannot mend, and the exit code it makes.
int Left(const vx::RepairPlan& plan, int result) {
  const size_t left = plan.unmendable.size();
  if (left == 0) return result;
  std::printf("%s left that repair cannot mend from the board's own data (see above)\n",
              left == 1 ? "1 problem is" : (std::to_string(left) + " problems are").c_str());
  return kFailed;
}

// The plan said: what cannot be mended, and with --dry-run what would be done.
void SayPlan(const vx::RepairPlan& plan, FindingPrinter& printer) {
  printer.Print(plan.unmendable, [](const Finding&) { return "cannot mend: "; });
  if (!gOptions.dryRun) return;
  for (const vx::RepairStep& step : plan.steps) {
    for (const Finding& mend : step.mends) {
      std::printf("would %s: %s\n", vx::MendDoing(mend.mend), printer.Named(step.host).c_str());
    }
  }
}

vx::RepairOptions OptionsFor(const FindingPrinter& printer) {
  vx::RepairOptions options;
  options.backup = gOptions.backup;
  options.tell = RepairTeller(printer);
  if (isatty(2) != 0) options.progress = ShowProgress;
  // Samba's clients are asked of the configuration the sysop names, as 'vxboard locks' asks.
  options.openedElsewhere = [](const std::vector<std::string>& hosts) {
    return OpenedElsewhere(hosts, gOptions.smbConf);
  };
  return options;
}

// A node whose SYSDAT2.DAT was cut: finished first, so that the rest of the board can be seen.
// False when the repair must stop with `*code`.
bool MendNodeRecord(const char* node, const Examination& examination, int* code) {
  const vx::RepairPlan plan = vx::PlanRepair(examination, node);
  FindingPrinter printer(examination.board, gOptions.verbose);
  printer.Heading();
  if (gOptions.dryRun) {
    SayPlan(plan, printer);
    std::printf("dry run: nothing was changed\n");
    *code = kOk;
    return false;
  }
  const vx::RepairResult result = vx::ApplyRepair(plan, OptionsFor(printer));
  *code = result == vx::RepairResult::kBusy ? kBusy : kFailed;
  return result == vx::RepairResult::kDone;
}

int ExitCode(vx::RepairResult result, const vx::RepairPlan& plan) {
  switch (result) {
    case vx::RepairResult::kDone:
      return Left(plan, kOk);
    case vx::RepairResult::kBusy:
      return kBusy;
    case vx::RepairResult::kRefused:
    case vx::RepairResult::kFailed:
      break;
  }
  Left(plan, kFailed);
  return kFailed;
}

}  // namespace

int RepairCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs(
        "Usage: vxboard repair NODEDIR [--backup DIR] [--dry-run] [--force] [--verbose] "
        "[--smb-conf FILE]\n",
        stderr);
    return kUsage;
  }
  const char* node = argv[0];
  Examination examination = Examine(node);
  const bool nodeRecord = !examination.loaded && !examination.findings.empty() &&
                          examination.findings.front().mend == Mend::kFinishNodeRecord;
  if (nodeRecord) {
    int code = kOk;
    if (!MendNodeRecord(node, examination, &code)) return code;
  }
  if (!LoadNodeDirectories(node)) return kFailed;
  if (nodeRecord) examination = Examine(node);
  FindingPrinter printer(examination.board, gOptions.verbose);
  printer.Heading();
  const vx::RepairPlan plan = vx::PlanRepair(examination, node);
  if (plan.busy) {
    printer.Print(plan.busyFindings, [](const Finding&) { return "busy: "; });
    vxtools::Say("other programs hold the board's records: nothing was changed; try again");
    return kBusy;
  }
  SayPlan(plan, printer);
  if (plan.steps.empty()) {
    if (!nodeRecord) std::printf("nothing to repair\n");
    return Left(plan, kOk);
  }
  if (gOptions.dryRun) {
    std::printf("dry run: nothing was changed\n");
    return kOk;
  }
  return ExitCode(vx::ApplyRepair(plan, OptionsFor(printer)), plan);
}

}  // namespace vxboard
