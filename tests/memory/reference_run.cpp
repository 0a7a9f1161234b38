#include "reference_run.h"

#include <algorithm>

namespace reference {

namespace {

using memory::Op;
using qvtest::kReferenceStamp;
using qvtest::kStampLength;
using qvtest::record::kSize;
using qvtest::record::kStampPosOffset;
using qvtest::record::kStampTextOffset;

constexpr At kNoLocation = static_cast<At>(0);
constexpr int kRefused = 77;

const std::vector<StepInfo> kSteps = {
    {Step::ProbeOpen, "ProbeOpen", true, kNoLocation, Op::Open, false, 1},
    {Step::CloseProbedFile, "CloseProbedFile", false, At::CloseProbedFile, Op::Close, false, 0},
    {Step::OpenSetup, "OpenSetup", true, kNoLocation, Op::Open, false, kSize},
    {Step::ReadSetupRecord, "ReadSetupRecord", false, At::ReadSetupRecord, Op::ReadRecords, false,
     0},
    {Step::CloseSetupNoStamp, "CloseSetupNoStamp", false, At::CloseSetupNoStamp, Op::Close, false,
     0},
    {Step::ReopenSetupNoStamp, "ReopenSetupNoStamp", false, At::ReopenSetupNoStamp, Op::Open, false,
     1},
    {Step::ReadSetupNoStampAgain, "ReadSetupNoStampAgain", false, At::ReadSetupNoStampAgain,
     Op::ReadRecords, false, 0},
    {Step::CloseSetupNoStampAgain, "CloseSetupNoStampAgain", false, At::CloseSetupNoStampAgain,
     Op::Close, false, 0},
    {Step::EraseSetupNoStamp, "EraseSetupNoStamp", false, At::EraseSetupNoStamp, Op::Erase, false,
     0},
    {Step::CloseSetupFile, "CloseSetupFile", false, At::CloseSetupFile, Op::Close, false, 0},
    {Step::OpenTarget, "OpenTarget", true, kNoLocation, Op::Open, true, 1},
    {Step::SeekOldStamp, "SeekOldStamp", false, At::SeekOldStamp, Op::Seek, true, 0},
    {Step::ReadOldStamp, "ReadOldStamp", false, At::ReadOldStamp, Op::ReadRecords, true, 0},
    {Step::CommitTargetUpgraded, "CommitTargetUpgraded", false, At::CommitTargetUpgraded,
     Op::Commit, true, 0},
    {Step::ReopenSetupUpgraded, "ReopenSetupUpgraded", false, At::ReopenSetupUpgraded, Op::Open,
     false, 1},
    {Step::ReadSetupUpgradedAgain, "ReadSetupUpgradedAgain", false, At::ReadSetupUpgradedAgain,
     Op::ReadRecords, false, 0},
    {Step::TargetStillStamped, "TargetStillStamped", false, At::TargetStillStamped, Op::CheckSame,
     true, 0},
    {Step::CloseSetupUpgradedAgain, "CloseSetupUpgradedAgain", false, At::CloseSetupUpgradedAgain,
     Op::Close, false, 0},
    {Step::EraseSetupUpgraded, "EraseSetupUpgraded", false, At::EraseSetupUpgraded, Op::Erase,
     false, 0},
    {Step::SeekTargetStart, "SeekTargetStart", false, At::SeekTargetStart, Op::Seek, true, 0},
    {Step::ReadTarget, "ReadTarget", false, At::ReadTarget, Op::ReadChunk, true, 0},
    {Step::TargetAtEnd, "TargetAtEnd", false, At::TargetAtEnd, Op::AtEnd, true, 0},
    {Step::SeekTagFound, "SeekTagFound", false, At::SeekTagFound, Op::Seek, true, 0},
    {Step::ReadTagAgain, "ReadTagAgain", false, At::ReadTagAgain, Op::ReadRecords, true, 0},
    {Step::TargetStillScanned, "TargetStillScanned", false, At::TargetStillScanned, Op::CheckSame,
     true, 0},
    {Step::WriteStamp, "WriteStamp", false, At::WriteStamp, Op::WriteRecords, true, 0},
    {Step::CommitStamp, "CommitStamp", false, At::CommitStamp, Op::Commit, true, 0},
    {Step::ReopenSetupFile, "ReopenSetupFile", false, At::ReopenSetupFile, Op::Open, false, 1},
    {Step::ReadSetupAgain, "ReadSetupAgain", false, At::ReadSetupAgain, Op::ReadRecords, false, 0},
    {Step::SeekStampPos, "SeekStampPos", false, At::SeekStampPos, Op::Seek, false, 0},
    {Step::SetupStillRead, "SetupStillRead", false, At::SetupStillRead, Op::CheckSame, false, 0},
    {Step::WriteStampPos, "WriteStampPos", false, At::WriteStampPos, Op::WriteRecords, false, 0},
    {Step::CommitSetupRecord, "CommitSetupRecord", false, At::CommitSetupRecord, Op::Commit, false,
     0},
    {Step::CloseSetupAfter, "CloseSetupAfter", false, At::CloseSetupAfter, Op::Close, false, 0},
    {Step::CloseTarget, "CloseTarget", false, At::CloseTarget, Op::Close, true, 0},
    {Step::TargetScannedUnchanged, "TargetScannedUnchanged", false, At::TargetScannedUnchanged,
     Op::CheckSame, true, 0},
    {Step::CloseTargetCorrupt, "CloseTargetCorrupt", false, At::CloseTargetCorrupt, Op::Close, true,
     0},
};

}  // namespace

const StepInfo& InfoOf(Step step) {
  for (const StepInfo& info : kSteps) {
    if (info.step == step) return info;
  }
  static const StepInfo unknown{step, "?", false, kNoLocation, Op::Open, false, 0};
  return unknown;
}

const std::vector<StepInfo>& Steps() { return kSteps; }

const char* StepName(Step step) { return InfoOf(step).name; }
bool IsProbed(Step step) { return InfoOf(step).probed; }
At LocationOf(Step step) { return InfoOf(step).location; }
bool IsScanStep(Step step) { return step == Step::ReadTarget || step == Step::TargetAtEnd; }

namespace {

// The entry a name leads to: the exact spelling first, otherwise the first
// that equals it ignoring case.
const memory::File* Find(const memory::Directory& dir, const char* name) {
  return memory::Lookup(dir, name);
}

// Its key; "" when there is none.
std::string KeyFound(const memory::Directory& dir, const char* name) {
  const memory::File* found = Find(dir, name);
  for (const auto& [key, file] : dir) {
    if (&file == found) return key;
  }
  return "";
}

bool Openable(const memory::File* f) { return f != nullptr && !f->readOnly && !f->directory; }

// Where the entry `found` leads, links followed one at a time as the hosted
// program follows them: a file is its own end; a link of the user's leads to
// the first entry of its identity that is not a link, or, where there is
// none, to a file elsewhere that its own entry stands for, through the
// other links of its identity. `*foreignLink`: another user's link where
// the way goes through one (the entry itself, or a link on the way), which
// is never followed.
const memory::File* EndOf(const memory::Directory& dir, const memory::File* found,
                          const memory::File** foreignLink) {
  *foreignLink = nullptr;
  if (found == nullptr) return nullptr;
  if (found->link && found->owner != 0) {
    *foreignLink = found;
    return found;
  }
  if (!found->link || found->identity == 0) return found;
  const memory::File* onTheWay = nullptr;
  for (const auto& [key, file] : dir) {
    if (&file == found || file.identity != found->identity) continue;
    if (!file.link) return &file;
    if (file.owner != 0 && onTheWay == nullptr) onTheWay = &file;
  }
  *foreignLink = onTheWay;
  return found;
}

// The file a name leads to, as far as the run follows: null where it leads
// to nothing or through another user's link.
const memory::File* Followed(const memory::Directory& dir, const char* name) {
  const memory::File* foreignLink = nullptr;
  const memory::File* end = EndOf(dir, Find(dir, name), &foreignLink);
  return foreignLink == nullptr ? end : nullptr;
}

// The names of a file: its entries that are not links.
size_t NamesOf(const memory::Directory& dir, const memory::File& file) {
  if (file.identity == 0) return 1;
  size_t names = 0;
  for (const auto& [key, other] : dir) names += other.identity == file.identity && !other.link;
  return names;
}

// Whether the first open of a file refuses the entry the name leads to, as
// the hosted program judges, and why (`*kind`, `*judged`: the name of the
// entry judged): another user's link, the entry itself or one on the way;
// otherwise, unless it leads to a directory (refused with 5 first), entries
// of the name in other spellings of different users where the exact
// spelling is absent, a file of another user's, or a file with more than
// one name, whoever owns it. Where the exact spelling is there, the other
// spellings do not count; where the run counted the file's names before
// (`namesCounted`), a name added since goes unseen.
bool Refused(const memory::Directory& dir, const char* name, bool namesCounted, Distrust* kind,
             std::string* judged) {
  const memory::File* found = Find(dir, name);
  if (found == nullptr) return false;
  const memory::File* foreignLink = nullptr;
  const memory::File* end = EndOf(dir, found, &foreignLink);
  auto refuse = [&](Distrust why, const memory::File* what) {
    *kind = why;
    *judged = what->name;
    return true;
  };
  if (foreignLink != nullptr) return refuse(Distrust::ForeignLink, foreignLink);
  if (found->directory || end->directory) return false;
  if (found->name != name) {
    for (const auto& [key, file] : dir) {
      if (memory::Key(file.name) == memory::Key(name) && file.owner != found->owner) {
        return refuse(Distrust::MixedSpellings, found);
      }
    }
  }
  if (end->owner != 0) return refuse(Distrust::ForeignOwner, end);
  if (!namesCounted && NamesOf(dir, *end) > 1) return refuse(Distrust::SeveralNames, end);
  return false;
}

void WriteAt(memory::Bytes& bytes, size_t offset, const memory::Bytes& data) {
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(offset));
}

// A write into the file a name leads to, seen under every name of it.
void WriteNamed(memory::Directory& dir, const char* name, size_t offset,
                const memory::Bytes& data) {
  const std::string key = KeyFound(dir, name);
  if (key.empty()) return;
  memory::File& file = dir.at(key);
  WriteAt(file.bytes, offset, data);
  for (auto& [k, other] : dir) {
    if (file.identity != 0 && other.identity == file.identity) other.bytes = file.bytes;
  }
}

// The erasure of a name; a file left with one name is a file of its own.
void EraseNamed(memory::Directory& dir, const char* name) {
  dir.erase(KeyFound(dir, name));
  dir = memory::Normalized(dir);
}

}  // namespace

Expected Run(const memory::Directory& files, Counted counted) {
  Expected e;
  e.files = files;
  size_t position = 0;  // of the scan
  auto step = [&](Step s) {
    e.steps.push_back(s);
    e.screenBefore.push_back(e.screen.size());
    e.scannedBefore.push_back(static_cast<uint32_t>(position));
  };
  auto fail = [&](IoResult code, Step where) {
    e.exitCode = code;
    e.standardOutput = qvtest::RunErrorReport(code, LocationOf(where));
    return e;
  };

  // What the rule does not trust is refused at the first open of either
  // file.
  auto refused = [&](const char* name, bool namesCounted) {
    if (!Refused(files, name, namesCounted, &e.refusal, &e.judged)) return false;
    e.exitCode = kRefused;
    e.refused = name;
    return true;
  };

  // The presence test: only "file not found" counts as absent.
  const memory::File* setup = Followed(files, kSetupName);
  step(Step::ProbeOpen);
  if (Find(files, kSetupName) == nullptr) return e;
  if (refused(kSetupName, counted.setup)) return e;
  if (Openable(setup)) step(Step::CloseProbedFile);

  step(Step::OpenSetup);
  if (!Openable(setup)) return e;
  step(Step::ReadSetupRecord);
  if (setup->bytes.size() < kSize) return fail(kIoReadShort, Step::ReadSetupRecord);
  memory::Bytes record(setup->bytes.begin(), setup->bytes.begin() + kSize);
  const uint32_t stampPos = qvtest::StampPosOf(record);
  e.stampPos = stampPos;

  if (stampPos == 0) {
    step(Step::CloseSetupNoStamp);
    step(Step::ReopenSetupNoStamp);
    step(Step::ReadSetupNoStampAgain);
    step(Step::CloseSetupNoStampAgain);
    step(Step::EraseSetupNoStamp);
    EraseNamed(e.files, kSetupName);
    return e;
  }
  step(Step::CloseSetupFile);

  const memory::File* target = Followed(files, kTargetName);
  step(Step::OpenTarget);
  if (refused(kTargetName, counted.target)) return e;
  // A qv.exe that is setup.qv under another name is no program to upgrade.
  const bool oneFile =
      target != nullptr && target->identity != 0 && target->identity == setup->identity;
  if (!Openable(target) || oneFile) {
    e.screen = qvtest::NotFoundStream();
    return e;
  }
  const memory::Bytes& bytes = target->bytes;
  step(Step::SeekOldStamp);
  step(Step::ReadOldStamp);
  if (static_cast<uint64_t>(stampPos) + kStampLength > bytes.size()) {
    return fail(kIoReadShort, Step::ReadOldStamp);
  }
  memory::Bytes stamp(bytes.begin() + stampPos, bytes.begin() + stampPos + kStampLength);
  bool isReference = true;
  for (size_t i = 0; i < kStampLength; ++i) isReference &= stamp[i] == uint8_t(kReferenceStamp[i]);
  if (isReference) {
    step(Step::CommitTargetUpgraded);
    step(Step::ReopenSetupUpgraded);
    step(Step::ReadSetupUpgradedAgain);
    step(Step::TargetStillStamped);
    step(Step::CloseSetupUpgradedAgain);
    step(Step::EraseSetupUpgraded);
    EraseNamed(e.files, kSetupName);
    return e;
  }

  // The relocation.
  e.screen = qvtest::BannerStream();
  size_t textLength = std::min<size_t>(record[kStampTextOffset], qvtest::record::kStampTextRoom);
  // A5h - c undoes itself: the scrambling also recovers the plain text.
  for (size_t i = 0; i < kStampLength && i < textLength; ++i) {
    stamp[i] = qvtest::Scrambled(static_cast<char>(record[kStampTextOffset + 1 + i]));
  }
  step(Step::SeekTargetStart);
  std::string window = "123";
  int progress = 0;
  for (;;) {
    step(Step::ReadTarget);
    window = window.substr(1) + static_cast<char>(bytes[position++]);
    if (++progress > 200) {
      e.screen += '.';
      progress = 0;
    }
    if (window == "***") break;
    step(Step::TargetAtEnd);
    if (position >= bytes.size()) break;
  }
  if (window != "***") {
    step(Step::TargetScannedUnchanged);
    e.screen += qvtest::CorruptStream();
    step(Step::CloseTargetCorrupt);
    return e;
  }
  e.relocates = true;
  e.tagEnd = static_cast<uint32_t>(position);
  e.stamp = stamp;
  e.newRecord = record;
  qvtest::PutStampPos(e.newRecord, static_cast<uint32_t>(position));
  step(Step::SeekTagFound);
  step(Step::ReadTagAgain);
  step(Step::TargetStillScanned);
  step(Step::WriteStamp);
  step(Step::CommitStamp);
  step(Step::ReopenSetupFile);
  step(Step::ReadSetupAgain);
  step(Step::SeekStampPos);
  step(Step::SetupStillRead);
  step(Step::WriteStampPos);
  step(Step::CommitSetupRecord);
  step(Step::CloseSetupAfter);
  step(Step::CloseTarget);
  e.screen += qvtest::DoneStream();
  WriteNamed(e.files, kTargetName, e.tagEnd, e.stamp);
  WriteNamed(e.files, kSetupName, 0, e.newRecord);
  return e;
}

int IndexOf(const Expected& run, Step step, uint64_t scanned) {
  const bool scan = step == Step::ReadTarget || step == Step::TargetAtEnd;
  for (size_t i = 0; i < run.steps.size(); ++i) {
    if (run.steps[i] == step && (!scan || run.scannedBefore[i] == scanned)) return int(i);
  }
  return -1;
}

memory::Directory After(const memory::Directory& before, const Expected& run,
                        const std::vector<Step>& done) {
  memory::Directory dir = before;
  for (Step step : done) {
    switch (step) {
      case Step::EraseSetupNoStamp:
      case Step::EraseSetupUpgraded:
        EraseNamed(dir, kSetupName);
        break;
      case Step::WriteStamp:
        WriteNamed(dir, kTargetName, run.tagEnd, run.stamp);
        break;
      case Step::WriteStampPos:
        WriteNamed(dir, kSetupName, 0, run.newRecord);
        break;
      default:
        break;
    }
  }
  return dir;
}

memory::Directory Settled(const memory::Directory& files) {
  memory::Directory dir = files;
  for (int r = 0; r < 3; ++r) {
    const memory::Directory after = Run(dir).files;
    const bool last = after == dir || Find(after, kSetupName) == nullptr;
    dir = after;
    if (last) break;
  }
  return dir;
}

const std::vector<Window>& Windows() {
  static const std::vector<Window> windows = {
      // The stamp: the tag read again vouches for the bytes, the look at the
      // file for its name, its size and its times.
      {true, Seen::Bytes, Step::ReadTagAgain, Step::WriteStamp},
      {true, Seen::State, Step::TargetStillScanned, Step::WriteStamp},
      {true, Seen::Name, Step::TargetStillScanned, Step::WriteStamp},
      // The record: read again, then the look at the file.
      {false, Seen::Bytes, Step::ReadSetupAgain, Step::WriteStampPos},
      {false, Seen::State, Step::SetupStillRead, Step::WriteStampPos},
      {false, Seen::Name, Step::SetupStillRead, Step::WriteStampPos},
      // The erasure for a stamp in place: the stamp is read once, then made
      // durable; the look at the file comes after the sync.
      {true, Seen::Bytes, Step::ReadOldStamp, Step::EraseSetupUpgraded},
      {true, Seen::State, Step::TargetStillStamped, Step::EraseSetupUpgraded},
      {true, Seen::Name, Step::TargetStillStamped, Step::EraseSetupUpgraded},
      // The erasures read the record again; the erasure itself looks at the
      // name, the size and the times, in the same operation.
      {false, Seen::Bytes, Step::ReadSetupNoStampAgain, Step::EraseSetupNoStamp},
      {false, Seen::Bytes, Step::ReadSetupUpgradedAgain, Step::EraseSetupUpgraded},
  };
  return windows;
}

size_t LandingBeforeLook(const Expected& run, size_t index, bool onTarget, Seen seen,
                         const Window** window) {
  *window = nullptr;
  for (const Window& w : Windows()) {
    if (w.onTarget != onTarget || w.seen != seen) continue;
    const int look = IndexOf(run, w.look, 0);
    const int act = IndexOf(run, w.act, 0);
    if (look < 0 || act < 0) continue;
    if (index > size_t(look) && index <= size_t(act)) {
      *window = &w;
      return size_t(look);
    }
  }
  return index;
}

std::string UpgradedAfterCrash(const memory::Directory& before, const memory::Directory& after,
                               bool* stampOfItsOwn) {
  *stampOfItsOwn = false;
  const Expected once = Run(before);
  const memory::Directory twice = Run(once.files).files;
  if (after == once.files || after == twice) return "";
  if (!once.relocates) return "not as an undisturbed run leaves it";
  const memory::File* setup = Find(before, kSetupName);
  const uint32_t oldPos = qvtest::StampPosOf(setup->bytes);
  const bool shortText = setup->bytes[kStampTextOffset] < kStampLength;
  const bool overlaps =
      uint64_t(oldPos) < uint64_t(once.tagEnd) + 7 && uint64_t(once.tagEnd) < uint64_t(oldPos) + 7;
  if (!shortText || !overlaps) return "not as an undisturbed run leaves it";
  // Upgraded with a stamp of its own: the setup file as the run writes it
  // or erased, the target as the run writes it but in the 7 stamp bytes.
  const memory::File* setupAfter = Find(after, kSetupName);
  const memory::File* setupOnce = Find(once.files, kSetupName);
  if (setupAfter != nullptr && *setupAfter != *setupOnce) return "the setup file is not upgraded";
  const memory::File* targetAfter = Find(after, kTargetName);
  const memory::File* targetOnce = Find(once.files, kTargetName);
  if (targetAfter == nullptr || targetAfter->bytes.size() != targetOnce->bytes.size()) {
    return "the target is not upgraded";
  }
  for (size_t i = 0; i < targetOnce->bytes.size(); ++i) {
    if ((i < once.tagEnd || i >= uint64_t(once.tagEnd) + 7) &&
        targetAfter->bytes[i] != targetOnce->bytes[i]) {
      return "the target changed outside the stamp";
    }
  }
  const memory::File* setupBefore = Find(before, kSetupName);
  const memory::File* targetBefore = Find(before, kTargetName);
  for (const auto& [key, file] : before) {
    if (&file != setupBefore && &file != targetBefore &&
        (after.count(key) == 0 || after.at(key) != file)) {
      return "another file changed";
    }
  }
  *stampOfItsOwn = true;
  return "";
}

}  // namespace reference
