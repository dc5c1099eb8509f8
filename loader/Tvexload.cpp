#include "loader/Tvexload.h"

#include <algorithm>
#include <string>

#include "loader/shared/Checksums.h"
#include "platform/Clock.h"

namespace {

// A flash address as the run log names it.
std::string HexAddress(std::uint32_t address) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 20; shift >= 0; shift -= 4) text += digits[(address >> shift) & 0x0F];
  return text;
}

}  // namespace

std::atomic<std::uint8_t> CatchPhase{0};
std::atomic<std::uint8_t> CatchFailureCount{0};

TVexLoad::TVexLoad(int owner, TSerCom* port, LoaderStatusSink sink)
    : ownerHandle(owner), serialPort(port), statusSink(std::move(sink)) {
  if (serialPort) {
    serialPort->Open();
    Log("TVexLoad instance created, port openned : COM" + std::to_string(serialPort->GetPort()));
  } else {
    Log("TVexLoad instance created, no port");
  }
  Crc32Init();
}

TVexLoad::~TVexLoad() { StopThread(); }

const std::uint8_t* TVexLoad::GetBlock(int index) const {
  if (index < 0 || index >= static_cast<int>(blocks.size())) return nullptr;
  return blocks[static_cast<std::size_t>(index)];
}

void TVexLoad::SetArmBaudIndex(unsigned index) { armBaudIndex = index <= 3 ? static_cast<int>(index) + 3 : 3; }

void TVexLoad::Status(int code, std::intptr_t value) {
  if (statusSink) statusSink(ownerHandle, MSG_LOADER_STATUS, code, value);
}

void TVexLoad::SetBootloaderType(int type) {
  bootloaderType = type;
  if (type >= 0 && type < static_cast<int>(motor::CatchTable.size())) {
    const motor::CatchValues& v = motor::CatchTable[static_cast<std::size_t>(type)];
    catchBaud = v.catchBaud;
    knockByte = v.knockByte;
    answerByte = v.answerByte;
  }
  enterCommand = motor::EnterCommand(type, hardwareType);
}

std::uint32_t TVexLoad::Crc16CcittStep(std::uint32_t crc, std::uint8_t b) { return ::Crc16CcittStep(crc, b); }
std::uint16_t TVexLoad::YmodemCrcStep(std::uint16_t crc, std::uint8_t b) { return ::YmodemCrcStep(crc, b); }

std::atomic<std::uint32_t> ArmStamp{0};
std::atomic<std::uint32_t> ModuleStamp{0};

void TVexLoad::LoaderInfo(int versionWord) {
  if (statusSink) {
    statusSink(ownerHandle, MSG_LOADER_INFO, versionWord, reinterpret_cast<std::intptr_t>(versionText.c_str()));
  }
}

void TVexLoad::SerialFailure(bool final) {
  if (final) retry = MAXRETRY;
  throw TSerErr(3, "Communication error");
}

void TVexLoad::DiscardInput() {
  // A closed port holds nothing; the catch opens it again.
  if (!serialPort || !serialPort->IsOpen()) return;
  try {
    // What is dropped here was heard all the same.
    InputWaiting();
    // FlushInput pulls only what the driver holds beyond the ring's count, so
    // a second look empties the driver once the ring is empty.
    serialPort->FlushInput();
    if (serialPort->InQueue() > 0) serialPort->FlushInput();
  } catch (const TSerErr&) {
    throw;
  } catch (...) {
    throw TSerErr(3, "Error reading port");
  }
}

void TVexLoad::SettleInput(std::uint32_t quietMs, std::uint32_t limitMs) {
  if (!serialPort || !serialPort->IsOpen()) return;
  const std::uint32_t start = platform::GetTickCount();
  std::uint32_t lastByte = start;
  for (;;) {
    const std::uint32_t now = platform::GetTickCount();
    if (serialPort->RxCount() > 0 || serialPort->InQueue() > 0) {
      DiscardInput();
      lastByte = now;
    }
    if (now - lastByte >= quietMs || now - start >= limitMs) return;
    platform::Sleep(STATE_POLL_MS);
  }
}

void TVexLoad::Execute() {
  // Nothing may leave the thread body; the last handler only guards against a
  // sink that throws while a failure is being reported.
  try {
    info.assign(128, 0);
    while (!Terminated()) {
      retry = 0;
      state = ST_START;
      try {
        serialNumber = ReadRegister(static_cast<std::uint8_t>(motorAddress), motor::REG_SERIAL_NUMBER, true);
      } catch (...) {
        // The serial number is only for the run log; the run goes on without it.
      }

      while (retry < MAXRETRY && state != ST_DONE && !Terminated()) {
        requestsThisAttempt = 0;
        try {
          if (retry > 0) DiscardInput();
          if (bootloaderType == 6) {
            state = NETX_Erase;
          } else if (bootloaderType == 8) {
            state = ST_MODULE_PREPARE;
          } else if (!state_running) {
            Log("Catching booter... : COM" + std::to_string(serialPort ? serialPort->GetPort() : 0));
            if (CatchBooter()) {
              state_running = true;
              Log("Bootloader caught... state_running = true");
            } else {
              state_running = false;
            }
          }
          while (state != ST_DONE && !Terminated()) RunState();
        } catch (const TSerErr&) {
          ++retry;
          if (lateRepliesAwaited && requestsThisAttempt > 0) RecoverCaughtBootloader();
        } catch (...) {
          // The run ends here; a bootloader left waiting for a payload would
          // store the next run's bytes as its data, and one left at another
          // rate than its catch rate would not hear the next run's catch.
          if (lateRepliesAwaited && (fillerDue > 0 || AwayFromCatchRate()) && !BringBackToFrames()) {
            bootloaderGone = true;
          }
          ReturnToCatchRate();
          Status(LS_FAILED, bootloaderType);
          return;
        }
      }

      if (state != ST_DONE) ReturnToCatchRate();
      if (Terminated()) {
        Log("VL: Thread terminate = 1");
        Status(LS_ABORT, 0);
      }
      Status(state == ST_DONE ? LS_DONE : LS_FAILED, bootloaderType);
      Terminate();
      Log("VL: Thread terminated");
    }
  } catch (...) {
  }
}

void TVexLoad::RecoverCaughtBootloader() {
  // A stop request skips the recovery, but not the filler for a payload
  // the bootloader may still wait for.
  if (Terminated() && fillerDue == 0) return;
  const std::optional<std::uint32_t> stored = blockDataOut;
  const bool statusTaken = fillerDue == 0;
  blockDataOut.reset();
  // An exchange of the caught bootloader broke off: it is brought back to
  // its frames before anything new is sent. A bootloader that has said
  // nothing since the request, not even to the filler and the greeting, has
  // gone (a motor without power, a cut line): further attempts would only
  // wait the same windows again.
  if (!BringBackToFrames() && !Terminated()) {
    Log("Bootloader gone: no answer to the request, the filler or the greeting");
    retry = MAXRETRY;
    bootloaderGone = true;
  }
  if (!stored) return;
  // The block's data went out, so the bootloader may have stored it: as
  // sent, with its statuses lost, or shifted, when bytes were lost on the
  // line and the filler completed the payload. Flash takes a second write
  // only after its area's erase, which the package's erase blocks do once a
  // run; so the run ends, and a new one erases and writes everything. Only a
  // transfer status other than 0 for that payload says that nothing was
  // stored: then the block goes again.
  if (!statusTaken && statusWhileBringingBack > 0) {
    Log("Block at " + HexAddress(*stored) + " refused (status " + std::to_string(statusWhileBringingBack) +
        ") after its write broke off: it goes again");
    return;
  }
  Log("Block at " + HexAddress(*stored) +
      " may be stored with other data (its write broke off after the data went out): it is not written again "
      "before its area is erased, the run ends");
  retry = MAXRETRY;
}

bool TVexLoad::AwayFromCatchRate() const {
  return lateRepliesAwaited && serialPort && serialPort->GetBaudRate() != catchBaud;
}

void TVexLoad::ReturnToCatchRate() {
  // A new run's catch greets the bootloader at its catch rate only: one
  // that a failed run leaves at the raised rate would be found again only
  // once the motor restarts. A bootloader that is gone is not waited for
  // once more, and a stopped run leaves it as it is.
  if (!AwayFromCatchRate() || bootloaderGone || Terminated()) return;
  const auto& rates = motor::UpdateBaudTable;
  const auto at = std::find(rates.begin(), rates.end(), catchBaud);
  if (at == rates.end()) return;
  const std::string rate = std::to_string(catchBaud) + " baud";
  try {
    SetUpdateBaud(static_cast<int>(at - rates.begin()));
    Log("Bootloader set back to its catch rate of " + rate + " for the next run");
  } catch (...) {
    Log("Bootloader not set back to its catch rate of " + rate +
        ": a new run finds it only once the motor has restarted");
  }
}

void TVexLoad::RunState() {
  switch (state.load()) {
    case ST_START:
      RunCompatibilityChecks();
      state = ST_TEST_CONNECTION;
      break;
    case ST_TEST_CONNECTION:
      TestConnection();
      state = bootloaderType == 7 ? ST_TX_FMW_KD34 : ST_ERASE;
      break;
    case ST_ERASE:
      EraseBlocks();
      state = ST_PROGRAM_DATA;
      break;
    case ST_PROGRAM_DATA:
      WriteDataBlocks();
      state = ST_PROGRAM_EPPDATA;
      break;
    case ST_PROGRAM_EPPDATA:
      WriteEppDataBlocks();
      state = ST_START_APPLICATION;
      break;
    case ST_START_APPLICATION:
      // The application starts at once; the bootloader sends no reply.
      SendFrame(motor::BL_START_APP, nullptr, 0);
      Status(LS_DONE, 0);
      state = ST_DONE;
      break;
    case ST_DONE:
      break;

    case NETX_Erase:
      LogState("NETX_Erase");
      RunNetxState(NETX_Erase);
      state = NETX_Knock;
      break;
    case NETX_Knock:
      LogState("NETX_Knock");
      RunNetxState(NETX_Knock);
      state = NETX_FILL1;
      break;
    case NETX_FILL1:
      LogState("NETX_FILL1");
      RunNetxState(NETX_FILL1);
      state = NETX_LOADFMW;
      break;
    case NETX_LOADFMW:
      LogState("NETX_LOADFMW");
      state_running = true;
      RunNetxState(NETX_LOADFMW);
      state = NETX_LOADBTL;
      break;
    case NETX_LOADBTL:
      LogState("NETX_LOADBTL");
      RunNetxState(NETX_LOADBTL);
      state = NETX_FILL2;
      break;
    case NETX_FILL2:
      LogState("NETX_FILL2");
      RunNetxState(NETX_FILL2);
      state = NETX_CALLBTL;
      break;
    case NETX_CALLBTL:
      LogState("NETX_CALLBTL");
      RunNetxState(NETX_CALLBTL);
      state = NETX_RESETNETX;
      break;
    case NETX_RESETNETX:
      LogState("NETX_RESETNETX");
      RunNetxState(NETX_RESETNETX);
      state = NETX_FINAL;
      break;
    case NETX_FINAL:
      LogState("NETX_FINAL");
      Status(LS_DONE, 0);
      state = ST_DONE;
      break;

    case ST_TX_FMW_KD34:
      TransmitArmFirmware();
      break;
    case ST_WAIT_ARM:
      // Gives the ARM time to start the image it has just received; a
      // termination request ends the wait through the state loop.
      if (platform::GetTickCount() - ArmStamp.load() >= ARM_WAIT_MS) {
        state = ST_TX_FPGA_KD34;
      } else {
        platform::Sleep(STATE_POLL_MS);
      }
      break;
    case ST_TX_FPGA_KD34:
      TransmitFpgaFirmware();
      break;
    case ST_WAIT_PRG_FPGA_KD34:
      WaitFpgaProgramming();
      break;
    case ST_START_ARM:
      StartApplication();
      Status(LS_DONE, 0);
      state = ST_DONE;
      break;

    case ST_MODULE_PREPARE:
      if (PrepareModule() == 0) SerialFailure(true);
      ModuleStamp = platform::GetTickCount();
      state_running = true;
      state = ST_MODULE_WAIT;
      break;
    case ST_MODULE_WAIT:
      if (platform::GetTickCount() - ModuleStamp.load() > MODULE_WAIT_MS) {
        state = ST_MODULE_TRANSFER;
      } else {
        platform::Sleep(STATE_POLL_MS);
      }
      break;
    case ST_MODULE_TRANSFER:
      if (TransferModule() <= 0) SerialFailure(true);
      Status(LS_DONE, 0);
      state = ST_DONE;
      break;

    case ST_MISSING_BLOCKS:
    default:
      // Nothing to do until a termination request ends the run.
      platform::Sleep(STATE_POLL_MS);
      break;
  }
}

void TVexLoad::TransmitArmFirmware() {
  LogState("ST_TX_FMW_KD34");
  std::fill(info.begin(), info.end(), 0);
  GetBootloaderInfo(info.data());

  const std::uint8_t fpgaKind = info[5];
  int armType = TYPE_DATA;
  bool blocksPresent = false;
  const char* missingText = nullptr;
  if (fpgaKind == 0x10) {
    Log("bootloader reported info[5] ==  MAX10, loading ARMCORTEX");
    blocksPresent = max10BlockCount > 0;
    missingText = "No MAX10 block loaded from the .zpk file";
    armType = TYPE_ARMCORTEX;
  } else if (fpgaKind == 0x20) {
    Log("bootloader reported info[5] ==  LATTICE, loading ARMLATTICE");
    blocksPresent = latticeBlockCount > 0;
    missingText = "No Lattice block loaded from the .zpk file";
    armType = TYPE_ARMLATTICE;
  } else {
    Log("bootloader reported info[5] ==  0 (CYCLONEIII), loading Std. ARM data");
    blocksPresent = eppDataBlockCount > 0;
    missingText = "No CYCLONEIII (EPPDATA) block loaded from the .zpk file";
    armType = TYPE_DATA;
  }
  if (!blocksPresent) {
    Status(LS_MISSING_FPGA_BLOCKS, static_cast<std::int8_t>(fpgaKind));
    Log(missingText);
    state = ST_MISSING_BLOCKS;
    return;
  }

  if (static_cast<std::int8_t>(info[2]) <= 20) {
    Log("Baudrate set 115200 due to bootloader version V1.5++ ");
    armBaudIndex = 3;
  }
  Log("Transfering ARM firmware->");
  const int sent = send_ARMimage(armType, armBaudIndex);
  if (sent > 0) {
    Log("Transfering ARM firmware-> DONE!");
    ArmStamp = platform::GetTickCount();
    state = ST_WAIT_ARM;
  } else if (sent < 0) {
    // A termination request stopped the image before it was sent: the state
    // stays, and the state loop ends the run as stopped, not as transferred.
    return;
  } else {
    Log("ERROR Transfering ARM firmware->  Retry = MAXRETRY");
    SerialFailure(false);
  }
}

void TVexLoad::TransmitFpgaFirmware() {
  LogState("ST_TX_FPGA_KD34");
  // Not cleared: the bytes read in ST_TX_FMW_KD34 are reused.
  GetBootloaderInfo(info.data());

  if (info[5] == 0x10) {
    Log("bootloader reported info[5] ==  MAX10");
    fpgaBlockType = TYPE_MAX10;
  } else if (info[5] == 0x20) {
    Log("bootloader reported info[5] ==  LATTICE");
    fpgaBlockType = TYPE_LATTICE;
  } else {
    Log("bootloader reported info[5] ==  0 (CYCLONEIII)");
    fpgaBlockType = TYPE_EPPDATA;
  }
  Log("Transfering FPGA firmware->");
  switch (send_fpgaimage(fpgaBlockType)) {
    case 1:
      if (fpgaBlockType == TYPE_MAX10) {
        Log("Transfering FPGA firmware-> DONE! (case 1)");
        StartApplication();
        state = ST_WAIT_PRG_FPGA_KD34;
      } else {
        Log("btype != MAX10, starting ARM fmw");
        state = ST_START_ARM;
      }
      break;
    case 2:
      Log("starting ARM fmw (case 2)");
      state = ST_START_ARM;
      break;
    default:
      Log("Error, retry = MAXRETRY starting ARM fmw (case default)");
      SerialFailure(true);
  }
}

void TVexLoad::WaitFpgaProgramming() {
  LogState("ST_WAIT_PRG_FPGA_KD34");
  Log("Waiting for ARM has finished programming the FPGA... ");
  const int r = MonitorMax10(fpgaBlockType);
  Log("Programming FPGA, done result = " + std::to_string(r));
  if (r == 1) {
    Log("DONE, all ok, setting state = ST_DONE");
    Status(LS_DONE, 0);
    state = ST_DONE;
  } else if (r == -112) {
    Log("FPGA, Checksum error");
    Status(LS_FPGA_CHECKSUM, 0);
    state = ST_DONE;
  } else {
    Log("Communication error Retry = MAXRETRY");
    SerialFailure(true);
  }
}
