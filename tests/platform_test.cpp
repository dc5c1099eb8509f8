// The platform layer: clock and its wrap, threads, events, string lists,
// files, modules, port names and text conversions.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/Dllhandler.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Module.h"
#include "platform/PortNames.h"
#include "platform/StringList.h"
#include "platform/Thread.h"

namespace fs = std::filesystem;

namespace {

// SetTickOffset puts the 32-bit counter about 30 ms below 0xFFFFFFFF, so the 80 ms sleep carries
// it past zero. If start were 0xFFFFFFE1, the value 80 ms later would be 0x31: now is below start,
// yet Elapsed32 and HasElapsed must still see the 80 ms forward distance. GetTickCount64 keeps
// counting past 0xFFFFFFFF.
TEST(PlatformClock, ElapsedTimeSurvivesTheWrapOfTheTickCounter) {
  const std::uint64_t before = platform::GetTickCount64();
  platform::SetTickOffset(0xFFFFFFFFull - 30);
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_GT(start, 0xFFFFFF00u);
  platform::Sleep(80);
  const std::uint32_t now = platform::GetTickCount();
  EXPECT_LT(now, start) << "the 32-bit counter has wrapped";
  EXPECT_GE(platform::Elapsed32(start, now), 80u);
  EXPECT_LT(platform::Elapsed32(start, now), 10000u);
  EXPECT_TRUE(platform::HasElapsed(start, 80));
  EXPECT_FALSE(platform::HasElapsed(start, 60000));
  EXPECT_GT(platform::GetTickCount64(), 0xFFFFFFFFull) << "the 64-bit counter does not wrap";
  // before was read ahead of the offset change and the 80 ms sleep, so the 200 ms margin covers
  // the time spent in this test.
  platform::SetTickOffset(before + 200);  // keep the clock moving forward for later tests
}

// At scale 10 the clock runs ten times faster than real time. ToRealMs divides clock milliseconds
// by ten (1000 becomes 100) but keeps any nonzero wait at least 1. Sleep(500) must still advance
// GetTickCount by 500 clock milliseconds. A scale of 0 leaves the previous scale of 1 in place.
TEST(PlatformClock, SpeedUpScalesTicksSleepsAndWaits) {
  platform::SetClockScale(10);
  EXPECT_EQ(platform::ToRealMs(1000), 100u);
  EXPECT_EQ(platform::ToRealMs(1), 1u) << "a short wait never becomes zero";
  EXPECT_EQ(platform::ToRealMs(0), 0u);
  const std::uint32_t start = platform::GetTickCount();
  platform::Sleep(500);
  EXPECT_GE(platform::GetTickCount() - start, 500u);
  platform::SetClockScale(1);
  EXPECT_EQ(platform::ToRealMs(1000), 1000u);
  platform::SetClockScale(0);  // refused
  EXPECT_EQ(platform::GetClockScale(), 1.0);
}

// A TEvent starts unsignalled and stays signalled after SetEvent until ResetEvent, so repeated
// waits succeed without a new set.
TEST(PlatformEvent, ManualResetCreatedNotSignalled) {
  platform::TEvent event;
  EXPECT_EQ(event.WaitFor(20), platform::TEvent::wrTimeout);
  // The setter may run before or after WaitFor starts blocking; in either order the 10000 ms wait
  // must return wrSignaled.
  std::thread setter([&] { event.SetEvent(); });
  EXPECT_EQ(event.WaitFor(10000), platform::TEvent::wrSignaled);
  setter.join();
  EXPECT_EQ(event.WaitFor(0), platform::TEvent::wrSignaled) << "stays signalled until reset";
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(10), platform::TEvent::wrTimeout);
}

// Execute reads a member that only the derived constructor sets.
class CountingThread : public platform::TThread {
 public:
  explicit CountingThread(int target) : target_(target) {}
  // StopThread runs here, before this class's members are destroyed, so Execute cannot touch seen,
  // loops or ended after they are gone.
  ~CountingThread() override { StopThread(); }
  // Written by the worker thread and read by the test thread, hence atomic.
  std::atomic<int> seen{0};
  // Counts loop passes so a test can tell that Execute has entered its loop.
  std::atomic<int> loops{0};
  // When true, Execute throws an int after it has set ReturnValue and ended.
  bool throwAtEnd = false;
  // Points at a flag owned by the caller; when set, Execute stores true in it just before
  // returning or throwing.
  std::atomic<bool>* ended = nullptr;

 protected:
  // Polls Terminated every millisecond. On leaving the loop it sets ReturnValue to 7, which the
  // argument-less WaitFor returns.
  void Execute() override {
    seen = target_;
    while (!Terminated()) {
      ++loops;
      platform::Sleep(1);
    }
    ReturnValue = 7;
    if (ended) ended->store(true);
    if (throwAtEnd) throw 42;
  }

 private:
  int target_;
};

// seen equal to 5 shows that Execute ran on the fully built object, with target_ already set.
// WaitFor with a time returns whether the thread is over, and WaitFor with no argument returns
// ReturnValue. A second Start throws.
TEST(PlatformThread, StartsOnTheCompleteObjectAndEndsOnRequest) {
  CountingThread t(5);
  EXPECT_FALSE(t.Started());
  EXPECT_TRUE(t.WaitFor(10u)) << "a thread that never ran is over at once";
  t.Start();
  EXPECT_THROW(t.Start(), std::runtime_error);
  EXPECT_FALSE(t.WaitFor(20u)) << "still running";
  t.Terminate();
  EXPECT_EQ(t.WaitFor(), 7);
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.seen.load(), 5);
}

// The int thrown by Execute must not leave the thread: WaitFor still reports the end, and Finished
// is true.
TEST(PlatformThread, NothingEscapesExecute) {
  CountingThread t(1);
  t.throwAtEnd = true;
  t.Start();
  t.Terminate();
  EXPECT_TRUE(t.WaitFor(10000u));
  EXPECT_TRUE(t.Finished());
}

TEST(PlatformThread, DestroyingARunningThreadStopsIt) {
  std::atomic<bool> ended{false};
  {
    auto t = std::make_unique<CountingThread>(1);
    t->ended = &ended;
    // The test polls loops until it is nonzero, so the thread is inside its loop when the
    // unique_ptr's scope ends.
    t->Start();
    while (t->loops.load() == 0) platform::Sleep(1);
    EXPECT_FALSE(ended.load());
  }  // the destructor terminates the thread and waits for it
  EXPECT_TRUE(ended.load());
}

// Two threads add 500 lines each, and no Add may be lost: the count must be exactly 1000.
TEST(PlatformStringList, SavesCrLfWithoutByteOrderMarkAndTakesLinesFromTwoThreads) {
  platform::TStringList list;
  std::thread a([&] {
    for (int i = 0; i < 500; ++i) list.Add("a");
  });
  std::thread b([&] {
    for (int i = 0; i < 500; ++i) list.Add("b");
  });
  a.join();
  b.join();
  EXPECT_EQ(list.Count(), 1000u);

  // Each line, including the empty one, must end in CR LF with nothing before the first line, and
  // 8-bit bytes are written as they are.
  platform::TStringList small;
  small.Add("first line");
  small.Add("");
  small.Add("\xE9t\xE9");  // 8-bit text stays as it is
  // MakeTempDir returns an empty path when it fails, which the ASSERT below catches.
  const fs::path scratch = platform::MakeTempDir("fw_list_");
  ASSERT_FALSE(scratch.empty());
  const fs::path file = scratch / "list.txt";
  ASSERT_TRUE(small.SaveToFile(file.string()));
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "first line\r\n\r\n\xE9t\xE9\r\n");
  fs::remove_all(scratch);
  // A folder that does not exist makes SaveToFile return false rather than throw.
  EXPECT_FALSE(small.SaveToFile("/nonexistent-folder/x.log"));
}

// FileExists follows a link to its target, so the dangling link is false. A folder and the empty
// string are false too. FileSize gives 3 for the three bytes written and -1 for a folder.
TEST(PlatformFiles, ExistenceFollowsLinksAndRefusesFolders) {
  const fs::path dir = platform::MakeTempDir("fw_files_");
  ASSERT_FALSE(dir.empty());
  { std::ofstream(dir / "f.bin") << "abc"; }
  fs::create_symlink(dir / "f.bin", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(platform::FileExists((dir / "f.bin").string()));
  EXPECT_TRUE(platform::FileExists((dir / "link").string()));
  EXPECT_FALSE(platform::FileExists((dir / "dangling").string()));
  EXPECT_FALSE(platform::FileExists(dir.string()));
  EXPECT_FALSE(platform::FileExists(""));
  EXPECT_EQ(platform::FileSize((dir / "f.bin").string()), 3);
  EXPECT_EQ(platform::FileSize(dir.string()), -1);
  EXPECT_TRUE(platform::IsAbsolutePath("/x"));
  EXPECT_FALSE(platform::IsAbsolutePath("x/y"));
  fs::remove_all(dir);
}

// The program folder must be the parent folder of ProgramPath and must equal the build's
// FW_BIN_DIR.
TEST(PlatformModule, LoadsByFullPathFromTheProgramFolderOnly) {
  const std::string folder = GetProgramFolder();
  EXPECT_EQ(fs::path(platform::ProgramPath()).parent_path().string(), folder);
  EXPECT_EQ(folder, std::string(FW_BIN_DIR));
  const std::string name = platform::LibraryFileName("FwTestModule");
  EXPECT_EQ(name, "libFwTestModule.so");

  // LoadModule takes only a full path: a bare file name, or a full path to a missing file, gives
  // nullptr.
  EXPECT_EQ(platform::LoadModule(name), nullptr) << "a bare name is never searched for";
  EXPECT_EQ(platform::LoadModule(folder + "/libNoSuchModule.so"), nullptr);

  platform::ModuleHandle module = platform::LoadModule(folder + "/" + name);
  ASSERT_NE(module, nullptr);
  using VersionFn = int (*)(std::string*);
  // The export is called as int(std::string*). It must return 1 and fill in the text, and an
  // unknown name must give nullptr.
  auto fn = reinterpret_cast<VersionFn>(platform::ModuleSymbol(module, "FwTestModuleVersion"));
  ASSERT_NE(fn, nullptr);
  std::string text;
  EXPECT_EQ(fn(&text), 1);
  EXPECT_EQ(text, "V9.99");
  EXPECT_EQ(platform::ModuleSymbol(module, "NoSuchExport"), nullptr);
  platform::FreeModule(module);
}

// With no mapping, port n maps to /dev/ttyS(n-1), so 9 gives /dev/ttyS8. MapPortToDevice overrides
// that until UnmapPort. Port 0 and negative ports give an empty string.
TEST(PlatformPortNames, EnvironmentMappingElseSerialDevice) {
  platform::UnmapPort(9);
  EXPECT_EQ(platform::DevicePathForPort(9), "/dev/ttyS8");
  EXPECT_TRUE(platform::MapPortToDevice(9, "/dev/ttyUSB0"));
  EXPECT_EQ(platform::DevicePathForPort(9), "/dev/ttyUSB0");
  platform::UnmapPort(9);
  EXPECT_EQ(platform::DevicePathForPort(0), "");
  EXPECT_EQ(platform::DevicePathForPort(-4), "");
}

TEST(TextConversion, WideAndUtf8) {
  TStringConverter conv;
  // Each byte becomes the 16-bit unit of the same value, so 0x80 and 0xFF stay 0x80 and 0xFF.
  std::u16string wide = conv.ToWide(std::string("a\x80\xFF", 3));
  EXPECT_EQ(wide, (std::u16string{u'a', 0x80, 0xFF}));
  struct Row {
    std::u16string in;
    std::string out;
  } rows[] = {
      {u"pkg.zpk", "pkg.zpk"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},  // a lone surrogate has no UTF-8 form
  };
  // A surrogate pair must become one four-byte sequence. A lone surrogate becomes three fixed
  // bytes, and the character after it is still converted.
  for (const Row& row : rows) EXPECT_EQ(conv.ToUtf8(row.in), row.out);
}

}  // namespace
