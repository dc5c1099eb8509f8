/*
 * Resets a classic motor to factory defaults in three steps: a knock phase, two broadcast register
 * writes and a closing phase. Each phase is tried twice, and the whole sequence runs for up to
 * three passes. For the Ethernet module, a single module command is sent instead. keepOpen decides
 * whether each step reopens and closes the port or leaves it open between steps.
 */
#include "console/Factorydefaults.h"

#include <cstdio>
#include <memory>

#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Console.h"

bool Wait(std::uint32_t ms) {
  std::uint32_t start = platform::GetTickCount();
  // Unsigned subtraction keeps the wait correct across a tick wrap; an ms of 0 returns at once.
  while (platform::GetTickCount() - start < ms) {
    platform::ProcessMessages();
    platform::Sleep(1);
  }
  return true;
}

namespace {

void OpenIfNeeded(TSerCom* port, bool keepOpen) {
  if (!keepOpen || !port->IsOpen()) port->Open();
}

void CloseUnlessKept(TSerCom* port, bool keepOpen) {
  if (!keepOpen) port->Close();
}

}  // namespace

int SendFactoryDefaultSequence(TVexLoad* loader, bool keepOpen, bool firstPhase) {
  TSerCom* port = loader->SerialPort();
  int result = 0;
  // There are two attempts with a 2 s pause between them; any exception in the telegram, including
  // a missing acknowledge, counts as a failure.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      OpenIfNeeded(port, keepOpen);
      loader->SendCommandByte(firstPhase ? motor::CMD_KNOCK : motor::CMD_DEFAULTS_CLOSE);
      loader->SendByteWithComplement(motor::BROADCAST_ADDRESS);
      loader->SendEndSync();
      loader->WaitAck();
      result = 1;
    } catch (...) {
      result = 0;
    }
    try {
      CloseUnlessKept(port, keepOpen);
    } catch (...) {
    }
    if (result == 1) break;
    if (attempt == 1) Wait(2000);
  }
  return result;
}

int SetFactoryDefaults(TVexLoad* loader, bool keepOpen) {
  if (!loader) return 0;
  TSerCom* port = loader->SerialPort();
  // Because counter starts at 2, a sequence that keeps failing runs three passes before returning
  // 0.
  int counter = 2;
  for (;;) {
    bool passed = false;
    try {
      OpenIfNeeded(port, keepOpen);
      if (SendFactoryDefaultSequence(loader, keepOpen, true) != 0) {
        Wait(2000);
        for (int i = 0; i < 2; ++i) {
          // A refused write does not stop the sequence: the closing phase still runs.
          try {
            loader->WriteRegister(motor::BROADCAST_ADDRESS, motor::REG_FACTORY_DEFAULTS, true,
                                  static_cast<std::int32_t>(motor::FACTORY_DEFAULTS_VALUE));
            Wait(2000);
          } catch (...) {
          }
        }
        passed = SendFactoryDefaultSequence(loader, keepOpen, false) != 0;
      }
    } catch (...) {
      passed = false;
    }
    if (passed) {
      CloseUnlessKept(port, keepOpen);
      return 1;
    }
    // Whatever raises here leaves the operation; the caller reports it.
    try {
      // Before the next pass, the port is opened again and a fresh knock phase is sent.
      Wait(2000);
      port->Open();
      SendFactoryDefaultSequence(loader, keepOpen, true);
    } catch (...) {
      try {
        CloseUnlessKept(port, keepOpen);
      } catch (...) {
      }
      throw;
    }
    CloseUnlessKept(port, keepOpen);
    if (counter == 0) return 0;
    --counter;
  }
}

int FactoryDefaultsRoad(bool module, int portNumber) {
  std::shared_ptr<TSerCom> port;
  try {
    port = std::make_shared<TSerCom>(portNumber, 9600, 8192);
    port->SetPort(portNumber);
    port->SetBaudRate(19200);
    port->Open();
  } catch (...) {
    std::printf("Please check portnumber unavailable: %d\n", portNumber);
    std::fflush(stdout);
    return -11;
  }
  std::shared_ptr<TVexLoad> loader;
  try {
    loader = std::make_shared<TVexLoad>(0, port.get(), LoaderStatusSink());
  } catch (...) {
    std::printf("Please check portnumber unavailable: %d\n", portNumber);
    std::fflush(stdout);
    return -11;
  }
  if (module) {
    // A zero from SendModuleCommand gives exit code 1; anything else gives -1.
    return loader->SendModuleCommand(motor::MODULE_WORD_CONTROL, motor::MODULE_WORD_FACTORY_DEFAULTS) == 0 ? 1 : -1;
  }
  try {
    // keepOpen is true here, so the port opened above stays open across all phases.
    return SetFactoryDefaults(loader.get(), true);
  } catch (...) {
    std::printf("Set factory default error\n");
    std::fflush(stdout);
    return -18;
  }
}
