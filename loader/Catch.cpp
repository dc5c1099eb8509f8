// The bootloader catch: knock on the running firmware, tell it to enter its
// bootloader, flood the line with the catch pattern at the bootloader's rate
// until the answer byte comes, and end with a greeting.
#include <string>

#include "loader/Tvexload.h"
#include "loader/shared/Catchsequence.h"
#include "platform/Clock.h"

namespace {

constexpr int kHelloTimeoutMs = 2000;
constexpr int kFallbackBaud = 19200;
constexpr int kRaisedBaudIndex = 4;  // 57600 baud
constexpr std::uint32_t kKnockAnswerPauseMs = 100;
constexpr std::uint32_t kEnterPauseType0Ms = 300;
constexpr std::uint32_t kEnterPauseType1Ms = 10;
constexpr std::uint32_t kEnterPauseType5Ms = 20;
constexpr std::uint32_t kAnswerWaitMs = 200;
constexpr int kType0EnterTries = 5;

bool IsCaughtType(int type) { return (type >= 0 && type <= 5) || type == 7; }

// Drops what the receive ring still holds from earlier exchanges (the rest of
// the knock's acknowledge, the remains of a reply that failed), which the
// catch step would otherwise read as its own answer. Nothing on the line changes.
void DiscardReceived(TSerCom& port) {
  while (port.PopByte() >= 0) {
  }
}

}  // namespace

void TVexLoad::QueueMotorCommand(std::uint8_t command) {
  TSerCom& port = Port();
  const std::uint8_t address = static_cast<std::uint8_t>(motorAddress);
  for (int i = 0; i < 3; ++i) port.PutByte(command);
  port.PutByte(address);
  port.PutByte(static_cast<std::uint8_t>(255 - address));
  port.PutByte(motor::END_SYNC);
  port.PutByte(motor::END_SYNC);
}

void TVexLoad::CountPassFailure() {
  const std::uint8_t before = CatchFailureCount.fetch_add(1);
  if (before > 3) {
    Status(LS_CONNECTING, 0);
    if (bootloaderType == 5) CatchMode = true;
  }
}

int TVexLoad::ReadAnswer() {
  TSerCom& port = Port();
  int last = -1;
  do {
    port.Receive(1);
    port.Poll();
    last = port.PopByte();
  } while (port.InQueue() != 0 && last != answerByte && !Terminated());
  return last;
}

bool TVexLoad::TryHello() {
  // A port that cannot be opened again has lost its device: that leaves the
  // catch as a failed attempt, as in the first look; a missing greeting does not.
  Port().Open();
  try {
    SendFrame(motor::BL_HELLO, nullptr, 0);
    ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
    return true;
  } catch (...) {
    return false;
  }
}

void TVexLoad::EnterStep() {
  TSerCom& port = Port();
  const std::uint8_t command = static_cast<std::uint8_t>(enterCommand);
  switch (bootloaderType) {
    case 0: {
      const motor::CatchSequence pattern = motor::LongCatchSequence(static_cast<std::uint8_t>(knockByte));
      for (int attempt = 0; attempt < kType0EnterTries && !Terminated(); ++attempt) {
        port.SetBaudRate(kFallbackBaud);
        port.Open();
        port.Drain();
        QueueMotorCommand(command);
        port.Send();
        platform::Sleep(kEnterPauseType0Ms);
        port.SetBaudRate(catchBaud);
        port.WriteBlock(pattern.data(), static_cast<unsigned>(pattern.size()));
        port.WriteBlock(pattern.data(), static_cast<unsigned>(pattern.size()));
        try {
          SendFrame(motor::BL_HELLO, nullptr, 0);
          ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
          break;
        } catch (...) {
        }
      }
      break;
    }
    case 1:
      port.SetBaudRate(kFallbackBaud);
      port.Open();
      port.Drain();
      QueueMotorCommand(command);
      port.Send();
      platform::Sleep(kEnterPauseType1Ms);
      break;
    case 5: {
      // Queued in two parts with pauses, but sent only in front of the catch
      // pattern like the other types' telegram.
      port.Drain();
      const std::uint8_t address = static_cast<std::uint8_t>(motorAddress);
      for (int i = 0; i < 3; ++i) port.PutByte(command);
      port.PutByte(address);
      port.PutByte(static_cast<std::uint8_t>(255 - address));
      platform::Sleep(kEnterPauseType5Ms);
      port.PutByte(motor::END_SYNC);
      port.PutByte(motor::END_SYNC);
      platform::Sleep(kEnterPauseType5Ms);
      break;
    }
    default:
      // Types 2, 3, 4 and 7: the telegram goes out in front of the next bytes
      // the catch pass writes.
      port.Drain();
      QueueMotorCommand(command);
      break;
  }
}

TVexLoad::CatchNext TVexLoad::CatchStep() {
  TSerCom& port = Port();
  const motor::CatchSequence pattern = motor::LongCatchSequence(static_cast<std::uint8_t>(knockByte));
  const unsigned patternLength = static_cast<unsigned>(pattern.size());
  int last = -1;
  DiscardReceived(port);

  switch (bootloaderType) {
    case 0: {
      port.SetBaudRate(catchBaud);
      try {
        for (int i = 0; i < 4; ++i) port.WriteBlock(pattern.data(), patternLength);
        if (port.InQueue() > 0) {
          last = ReadAnswer();
        } else {
          CountPassFailure();
        }
      } catch (const TSerErr&) {
      }
      if (last == answerByte) return CatchNext::Confirm;
      // Type 0 keeps its catch mode for the following passes.
      if (CatchMode && TryHello()) return CatchNext::Confirm;
      return CatchNext::NextPass;
    }

    case 1:
    case 3: {
      port.SetBaudRate(catchBaud);
      try {
        for (int i = 0; i < 3; ++i) port.WriteBlock(pattern.data(), patternLength);
      } catch (const TSerErr&) {
        return CatchNext::Confirm;
      }
      // The answer byte and the greeting are read but do not change the path:
      // these booters count as caught after one pass.
      const std::uint32_t start = platform::GetTickCount();
      while (platform::GetTickCount() - start <= kAnswerWaitMs) {
        try {
          if (port.ReadByte(static_cast<int>(kAnswerWaitMs)) == answerByte) break;
        } catch (...) {
          break;
        }
      }
      try {
        port.WriteBlock(motor::CatchZeroPreamble.data(), static_cast<unsigned>(motor::CatchZeroPreamble.size()));
        SendFrame(motor::BL_HELLO, nullptr, 0);
        ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
      } catch (...) {
      }
      CountPassFailure();
      return CatchNext::Confirm;
    }

    case 4:
      if (retry < 3) {
        try {
          SetUpdateBaud(kRaisedBaudIndex);
        } catch (...) {
          return CatchNext::NextPass;
        }
      }
      try {
        SendFrame(motor::BL_HELLO, nullptr, 0);
        ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
      } catch (...) {
        return CatchNext::NextPass;
      }
      return CatchNext::Confirm;

    case 2:
    case 5:
    case 7: {
      port.SetBaudRate(catchBaud);
      try {
        const int bursts = bootloaderType == 5 ? 1 : 4;
        for (int i = 0; i < bursts; ++i) port.WriteBlock(pattern.data(), patternLength);
        if (port.InQueue() > 0) {
          last = ReadAnswer();
        } else {
          CountPassFailure();
          if (bootloaderType != 5 && TryHello()) return CatchNext::Confirm;
        }
      } catch (const TSerErr&) {
      }
      if (last == answerByte) return CatchNext::Confirm;
      if (CatchMode) {
        CatchMode = false;
        return TryHello() ? CatchNext::Confirm : CatchNext::NextPass;
      }
      return CatchNext::NextPass;
    }

    default:
      throw TErr(0, "No bootloader catch for booter type " + std::to_string(bootloaderType));
  }
}

void TVexLoad::Confirm() {
  lateRepliesAwaited = bootloaderType >= 0 && bootloaderType <= 5;
  if (bootloaderType != 2 && bootloaderType != 3 && bootloaderType != 4) return;
  TSerCom& port = Port();
  try {
    // What the catch left on the line (answer bytes, a greeting's answer
    // that came after its wait) is no answer to the frames that follow.
    DiscardInput();
    owedReplies.assign(1, ReplyKind{static_cast<std::uint8_t>(motor::BL_FRAME_BASE + motor::BL_HELLO), 0});
    if (retry < 3) SetUpdateBaud(kRaisedBaudIndex);
    SendFrame(motor::BL_HELLO, nullptr, 0);
    ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
  } catch (...) {
    // The bootloader counts as caught either way, at its catch rate.
    if (port.GetBaudRate() != catchBaud) port.SetBaudRate(catchBaud);
  }
}

bool TVexLoad::CatchBooter() {
  // Types 6 and 8 start their own roads; a catch of them has no steps.
  if (!IsCaughtType(bootloaderType)) {
    throw TErr(0, "No bootloader catch for booter type " + std::to_string(bootloaderType));
  }
  TSerCom& port = Port();
  lateRepliesAwaited = false;
  // A bootloader caught anew owes nothing of an earlier line.
  dueReplies.clear();
  owedReplies.clear();
  lastReply.clear();
  sentSinceReply.clear();
  fillerDue = 0;
  blockDataOut.reset();
  bootloaderGone = false;
  if (CatchPhase != 3 && CatchFailureCount < 3) Status(LS_RESETTING, 0);
  const int runningRate = port.GetBaudRate();
  bool caught = false;
  bool stopped = false;

  while (CatchPhase == 0) {
    if (Terminated()) {
      port.SetTimeouts(true);
      stopped = true;
      break;
    }
    port.SetBaudRate(catchBaud);
    port.Open();
    port.WriteBlock(motor::CatchZeroPreamble.data(), static_cast<unsigned>(motor::CatchZeroPreamble.size()));
    SendFrame(motor::BL_HELLO, nullptr, 0);
    try {
      ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
      CatchPhase = 1;
      break;
    } catch (...) {
    }

    // No bootloader at the catch rate: knock on the running firmware.
    port.SetBaudRate(CatchFailureCount < 2 ? runningRate : kFallbackBaud);
    port.Open();
    if (motorAddress == 0) motorAddress = 255;
    QueueMotorCommand(motor::CMD_KNOCK);
    port.Send();
    platform::Sleep(kKnockAnswerPauseMs);
    // Reads now return at once with what has arrived in the pause.
    port.SetTimeouts(false);
    int first = -1;
    try {
      port.Receive(3);
      first = port.PopByte();
    } catch (const TSerErr&) {
      first = -1;
    }
    if (first == motor::ACK) {
      port.Poll();
      CatchPhase = 2;
    } else {
      const std::uint8_t before = CatchFailureCount.fetch_add(1);
      if (before > 3) {
        CatchFailureCount = 0;
        CatchPhase = 3;
      }
    }
  }

  while (!stopped && !caught) {
    if (Terminated()) {
      CatchPhase = 0;
      port.SetTimeouts(true);
      break;
    }
    // Only a port whose reopening failed is closed here: the pass could do
    // none of its work on it, so it leaves the catch with the port's error.
    if (!port.IsOpen()) port.Open();
    const std::uint8_t phase = CatchPhase;
    bool confirm = phase == 1;
    if (phase == 2) {
      EnterStep();
      if (Terminated()) continue;
      confirm = CatchStep() == CatchNext::Confirm;
    } else if (phase == 3) {
      confirm = CatchStep() == CatchNext::Confirm;
    }
    if (confirm) {
      Confirm();
      caught = true;
    } else {
      // A pass whose writes and reads all failed at once did none of the
      // line's work: a port that has lost its device (a pulled adapter) ends
      // the catch with its error here, so that the attempt is counted,
      // instead of the pass repeating without end.
      port.InQueue();
      platform::Sleep(1);
    }
  }

  CatchPhase = 0;
  CatchFailureCount = 0;
  // Reopening also empties the rings, so an enter telegram that was queued
  // and never sent is dropped.
  port.Open();
  port.SetTimeouts(true);
  return caught;
}
