#include "call_order.h"

#include <filesystem>

namespace qvtest {
namespace {

using reference::Step;

constexpr uint64_t kChunk = 1 << 20;  // the hosted backend's read buffer

bool Present(const memory::Directory& before, bool onTarget) {
  return before.count(memory::Key(onTarget ? reference::kTargetName : reference::kSetupName)) != 0;
}

}  // namespace

int FolderDepth(const std::string& folder) {
  int depth = 0;
  for (const auto& name : std::filesystem::canonical(folder).relative_path()) {
    if (!name.empty()) ++depth;
  }
  return depth;
}

memory::Directory AsDirectory(const Installation& installation, bool upperCase) {
  memory::Directory dir;
  memory::Put(dir, memory::File{upperCase ? "SETUP.QV" : reference::kSetupName, installation.setup,
                                false, false});
  memory::Put(dir, memory::File{upperCase ? "QV.EXE" : reference::kTargetName, installation.target,
                                false, false});
  return dir;
}

std::vector<Call> CallsOf(const memory::Directory& before, const reference::Expected& run,
                          size_t index, bool upperCase, int folderDepth) {
  const Step step = run.steps[index];
  const reference::StepInfo& info = reference::InfoOf(step);
  const uint64_t scanned = run.scannedBefore[index];
  const bool followedByRead =
      index + 1 < run.steps.size() && run.steps[index + 1] == Step::ReadTarget;
  switch (step) {
    case Step::ProbeOpen:
    case Step::OpenSetup:
    case Step::OpenTarget: {
      // The first file operation walks to the folder from the root: a look
      // at the root, then for each name on the way a look at the folder
      // (opened through a descriptor that reads nothing) and the close of
      // the one before. A name not found as
      // it is spelled is looked for in the directory; a file that is not
      // there is not opened. One that is: the look at the file through a
      // descriptor that reads nothing, the open through it and the look at
      // the opened file. That descriptor pins the file for the rest of the
      // run; a file that another file variable has pinned already (the
      // presence test's) gives it back.
      std::vector<Call> calls;
      // Before it, the descriptors that the run's files need are taken
      // and given back (six closes).
      if (step == Step::ProbeOpen) {
        calls.assign(6, Call::Close);
        calls.push_back(Call::Fstat);
        for (int i = 0; i < folderDepth; ++i) {
          calls.push_back(Call::Fstat);
          calls.push_back(Call::Close);
        }
      }
      const bool present = Present(before, info.onTarget);
      if (upperCase || !present) calls.push_back(Call::OpenDir);
      if (present) {
        calls.push_back(Call::Fstat);
        calls.push_back(Call::Open);
        calls.push_back(Call::Fstat);
        if (step == Step::OpenSetup) calls.push_back(Call::Close);
      }
      return calls;
    }
    case Step::ReopenSetupFile:
    case Step::ReopenSetupNoStamp:
    case Step::ReopenSetupUpgraded:
      // The spelling the first open found: no directory read; the
      // descriptor of the look is given back.
      return {Call::Fstat, Call::Open, Call::Fstat, Call::Close};
    case Step::TargetStillStamped:
    case Step::TargetStillScanned:
    case Step::SetupStillRead:
    case Step::TargetScannedUnchanged:
      // The name looked at, then the open file.
      return {Call::Fstat};
    case Step::ReadSetupRecord:
    case Step::ReadOldStamp:
    case Step::ReadTagAgain:
    case Step::ReadSetupAgain:
    case Step::ReadSetupNoStampAgain:
    case Step::ReadSetupUpgradedAgain:
      return {Call::Read};
    case Step::WriteStamp:
    case Step::WriteStampPos:
      // The file looked at before and after: what the write left is what
      // the run compares with from then on.
      return {Call::Fstat, Call::Write, Call::Fstat};
    case Step::SeekOldStamp:
    case Step::SeekTargetStart:
    case Step::SeekTagFound:
    case Step::SeekStampPos:
      return {Call::Seek};
    case Step::CommitTargetUpgraded:
    case Step::CommitStamp:
    case Step::CommitSetupRecord:
      return {Call::Fstat, Call::Sync, Call::Fstat};
    case Step::EraseSetupNoStamp:
    case Step::EraseSetupUpgraded:
      return {Call::Unlink};
    case Step::CloseProbedFile:
    case Step::CloseSetupNoStamp:
    case Step::CloseSetupFile:
    case Step::CloseSetupNoStampAgain:
    case Step::CloseSetupUpgradedAgain:
    case Step::CloseSetupAfter:
    case Step::CloseTarget:
    case Step::CloseTargetCorrupt:
      return {Call::Close};
    case Step::ReadTarget:
      // One read per chunk; the read of a chunk behind a full one is made
      // by the end-of-file test before it, and counts here, as the read it
      // stands for.
      if (scanned % kChunk == 0) return {Call::Read};
      return {};
    case Step::TargetAtEnd: {
      // Asked behind each chunk only.
      const bool chunkEnd = scanned % kChunk == 0 || !followedByRead;
      if (!chunkEnd) return {};
      // Behind a full chunk the test reads the next one ahead; that read
      // counts for the next chunk's read where there is one.
      if (scanned % kChunk == 0)
        return followedByRead ? std::vector<Call>{} : std::vector<Call>{Call::Read};
      return {Call::Seek, Call::Fstat};
    }
  }
  return {};
}

CallPlace PlaceOf(const memory::Directory& before, const reference::Expected& run, Step step,
                  Call call, bool upperCase, int folderDepth, uint64_t scanned) {
  CallPlace place;
  int earlier = 0;  // calls of `call` before the step
  for (size_t i = 0; i < run.steps.size(); ++i) {
    const std::vector<Call> calls = CallsOf(before, run, i, upperCase, folderDepth);
    const bool instance = run.steps[i] == step && run.scannedBefore[i] >= scanned;
    int made = 0;
    for (const Call c : calls) made += c == call ? 1 : 0;
    if (instance && place.index < 0) {
      place.index = static_cast<int>(i);
      place.nth = earlier + 1;
    }
    if (instance && made > 0) {
      place.index = static_cast<int>(i);
      place.nth = earlier + 1;
      place.made = true;
      return place;
    }
    earlier += made;
  }
  return place;
}

Outcome FailedAt(const reference::Expected& run, size_t index, int code) {
  const Step step = run.steps[index];
  // A clearing writes nothing where the screen is no terminal, and a line
  // ends in LF alone there.
  std::string screen;
  for (const char ch : run.screen.substr(0, run.screenBefore[index])) {
    if (ch != '\f') screen += ch;
  }
  screen = OnPipe(screen);
  SetupAfter setup = SetupAfter::Unchanged;
  TargetAfter target = TargetAfter::Unchanged;
  for (size_t i = 0; i < index; ++i) {
    if (run.steps[i] == Step::WriteStampPos) setup = SetupAfter::NewPos;
    if (run.steps[i] == Step::WriteStamp) target = TargetAfter::Stamped;
  }
  return Failed(code, reference::LocationOf(step), screen, setup, target);
}

}  // namespace qvtest
