/*
 * Entry point of the console updater. It prints the banner with the library's version, then
 * dispatches on the first argument: -V goes to the version road, -D and -DN to the
 * factory-defaults roads, a command line carrying a file type to the library road, and anything
 * else to the classic road. The globals defined here hold the package path, the run log, and the
 * flags and result that the classic road waits on. Each road returns the process exit code, which
 * is negative on failure.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "console/Classicroad.h"
#include "console/Dllhandler.h"
#include "console/Factorydefaults.h"
#include "console/Frontend.h"
#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Files.h"

platform::TStringList RunLog;
TStringConverter StringConverter;
// This starts at the process start tick; the classic road sets it again once the loader is
// running, so only later reports count toward its stall limit.
std::atomic<std::uint32_t> LastProgressTick{platform::GetTickCount()};
// Set by the version road and the update roads; the classic road loads the package from this path.
std::string PackagePath;
std::atomic<bool> DoneFlag{false};
std::atomic<bool> AbortFlag{false};
std::atomic<bool> NoLogFlag{false};
std::atomic<std::int32_t> ResultCode{0};
// The classic road clears this once its loader thread has ended.
std::atomic<TVexLoad*> CurrentLoader{nullptr};
std::atomic<bool> RunLogClosed{false};

namespace {

const char* const kBanner[] = {
    "--------------------------------",
    "Torvane Firmware updater V3.01.01.03",
};

const char* const kUsageAfterVersion[] = {
    "--------------------------------",
    "Usage:Firmware update:VEX20-900, ORB (KD21/KD34 ):Flashwright [Filename.zpk] [COMx] [optional: 0-3 ORB update "
    "baudrate 0=115200, 1=230400, 2=460800, 3=921600] [Optional: 1, 1=Log file saved] ",
    "-------VEXG3Flashwright [Filename.zpk] [COMx] [ 0 ] [ 0 = No Log generated, 1=Log file saved] [Filetype] "
    "[Moduletype] ",
    "Filetype:1 : RM4 firmware only255 : Update everything, RM4 fmw. + NetX firmware with respect to the "
    "moduletype-------Moduletypes:52 : EthernetIP53 : EtherCat54 : PowerLink55 : ProfiNet56 : ModbusTCP58 : "
    "SercosNOTE! Not all ethernet protocols may be supported in the .zpk file.------- exc. transfer firmware "
    "KD34_v1_12 and use COM4.",
    "Flashwright KD34_v1_12.zpk 4 ",
    "application returns 1 = ok otherwise see below ",
    "",
    "Get version number from file:",
    "Flashwright -V [Filename.zpk]",
    "System returns: Serial number in the format: [8-bits 0-7]",
    "MM.mmmmmm, so V2.04 is = 10.000100",
    "",
    "Set factory defaults motor or ethernetmodule:",
    "Flashwright -D [Comx]",
    "Flashwright -DN [Comx]",
    "------------------------------",
    "Errorcodes classic products:",
    "-1 = Transfer failed ",
    "-10 = Error in arguments passed ",
    "-11 = Port not available ",
    "-12 = Unknown Command : ",
    "-13 = Communication error, timeout no response ",
    "-14 = Communication error, Data verification error ",
    "-15 = Update failed. Motor returned with error.",
    "-16 = File not found ",
    "-17 = File load error ",
    "-18 = Set factory default error ",
    "-19 = .zpk file not compatible with HW connected. ",
    "-20 = Timeout in current process. ",
    "-102 = Error writing FPGA data. ",
    "-103 = FPGA checksum error. ",
    "-104 = .zpk file is missing FPGA code for the current FPGA processor. ",
    "-105 = Processor reported a bad flashsize, which indicates a bad processor. ",
    "-106 = Timeout erasing FPGA sectors ",
    "-112 = Unknown error ",
    "------------------------------",
    "Errorcodes VEX G3, KD27, NetX90 based platforms:",
    "-16 = .zpk file load error, missing or bad file ",
    "-17 = .zpk file is missing module image for selected image type",
    "-18 = .zpk file is missing RM4 image ",
    "-19 = Filetransfer CRC error",
    "-20 = Filetransfer flash issue",
    "-21 = Filetransfer, block loading error",
    "-22 = MotorType mismatch",
    "-23 = MotorType mismatch",
    "-32 = Erase process error",
    "-33 = Baudrateshift error",
    "-34 = Data transfer error",
    "-35 = Fata transfer error EPP",
    "-36 = Error starting fmw.",
    "-37 = Initiate filetransfer error",
    "-38 = Transfer single file error",
    "-47 = Process aborted or process is hanging in firmware",
    "-48 = COM port error",
    "-49 = Missing response from the motor",
    "-50 = Missing start repsonse from the motor",
};

// An argument past the end comes back empty, so StrToIntDef falls back to its default.
std::string Arg(const std::vector<std::string>& args, std::size_t i) { return i < args.size() ? args[i] : std::string(); }

// Version of a package file; the exit code is the whole firmware id.
int VersionRoad(const std::vector<std::string>& args) {
  std::string name = Arg(args, 2);
  // An absolute path stands as it is; a relative name is taken from the current folder.
  PackagePath = platform::IsAbsolutePath(name) ? name : platform::GetCurrentDir() + platform::PathSeparator + name;
  if (!FileExistsAnsi(PackagePath)) {
    std::printf("Couldnt find the file: %s\n", PackagePath.c_str());
    return -16;
  }
  // No port is given, so only the package is read.
  TVexLoad loader(0, nullptr, LoaderStatusSink());
  try {
    loader.LoadPackage(PackagePath);
  } catch (...) {
    return ReportError(false, -17);
  }
  std::uint32_t id = loader.GetVersionByte();
  // Only the low byte is printed, while the exit code carries the whole id.
  std::printf("Version: %u\n", id & 0xFFu);
  return static_cast<int>(id);
}

}  // namespace

void PrintBanner(const std::string& versionText) {
  for (const char* line : kBanner) std::printf("%s\n", line);
  std::printf("Dll version %s\n", versionText.c_str());
  for (const char* line : kUsageAfterVersion) std::printf("%s\n", line);
  std::fflush(stdout);
}

bool FileExistsAnsi(const std::string& path) { return platform::FileExists(path); }

// Only a complete decimal number in int range is accepted: "4" gives 4, while "", "4x" and
// out-of-range text give def.
int StrToIntDef(const std::string& text, int def) {
  if (text.empty()) return def;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<int>(v);
}

int FlashwrightMain(const std::vector<std::string>& args) {
  auto library = std::make_unique<TUpdateLibrary>();
  std::string versionText = "V0.0";
  // Without the optional version export, the banner shows V0.0.
  if (library->GetDLLVersion) library->GetDLLVersion(&versionText);
  PrintBanner(versionText);

  std::string first = Arg(args, 1);
  if (first == "-V") return VersionRoad(args);
  if (first == "-D" || first == "-DN") {
    // A missing or unreadable port number falls back to 1.
    return FactoryDefaultsRoad(first == "-DN", StrToIntDef(Arg(args, 2), 1));
  }

  // Firmware update.
  if (args.size() < 2) return ReportError(false, -10);
  // More than five arguments means a file type is present at index 5, which selects the library
  // road; the classic road instead reads the baud index and the log flag at indexes 3 and 4.
  bool libraryRoad = args.size() > 5;
  PackagePath = args[1];
  if (!FileExistsAnsi(PackagePath)) return ReportError(false, -16);
  int port = StrToIntDef(Arg(args, 2), 1);
  if (port < 0) return ReportError(false, -10);
  if (libraryRoad) {
    int fileType = StrToIntDef(Arg(args, 5), -1);
    // This check lets 1 to 255 through; RunLibraryUpdate then accepts only 1, 28 and 255 and
    // returns -4 for the rest.
    if (fileType < 1 || fileType > 255) return ReportError(false, -10);
    int moduleType = -1;
    // Only the all-files type needs a module type, limited to 52 to 58; for any other type, -1
    // selects the extended library call.
    if (fileType == 255) {
      moduleType = StrToIntDef(Arg(args, 6), -1);
      if (moduleType < 52 || moduleType > 58) return ReportError(false, -10);
    }
    // The path is widened byte for byte, so LibraryPath can restore the same bytes.
    return library->RunLibraryUpdate(StringConverter.ToWide(PackagePath), port, fileType, moduleType);
  }
  return ClassicUpdateRoad(args, port);
}
