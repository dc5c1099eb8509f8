#pragma once
// The simulated motor's Modbus RTU slave: the running firmware of a
// third-generation or netX90 motor answers register reads and writes and the
// file-transfer function codes beside its register telegrams. Frames are cut
// by the length their function code gives; a frame with a bad CRC is not
// answered, as a Modbus slave keeps silent. The receiver stores chunks by
// wire number with their lengths, lists the missing ones on request, and
// "flashes" a complete file with progress in the flash-progress register.
#include <cstdint>
#include <map>
#include <vector>

#include "sim/Simcore.h"
#include "sim/Simprotocol.h"

namespace sim {

// Frames of the slave's protocol, for the role and for tests that play the host.
Bytes ModbusFrame(std::uint8_t address, std::uint8_t function, const Bytes& body);  // body + CRC, low byte first
bool ModbusCrcOk(const Bytes& frame);
// The length of a request frame from its first bytes: 0 while more bytes are
// needed to tell, -1 when the bytes cannot start a request this slave knows.
int ModbusRequestLength(const Bytes& head);

class ModbusRole final : public MotorRole {
 public:
  explicit ModbusRole(MotorCore& core);
  void Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) override;
  void Reset() override;
  void Tick(std::uint64_t now) override { Settle(now); }

  // The value a register read gives at time t (the flash-progress registers change with time).
  bool ReadValue(int reg, std::uint64_t t, std::uint32_t& value) const;
  // The flash-progress register as the device's flash stands at t.
  std::uint32_t ProgressValue(std::uint64_t t) const;
  std::vector<ModbusRequestRecord> Requests() const { return requests_; }
  std::vector<ModbusFileRecord> Files() const { return files_; }
  std::vector<ModbusWriteRecord> Writes() const { return writes_; }
  void ClearRecords();

 private:
  void OnFrame(const Bytes& frame, std::uint64_t t);
  // The reply to a request, empty for none.
  Bytes Handle(const Bytes& frame, std::uint64_t t);
  Bytes ReadRegisters(const Bytes& frame, std::uint64_t t);
  Bytes WriteRegisters(const Bytes& frame, std::uint64_t t);
  Bytes Initiate(const Bytes& frame, std::uint64_t t);
  void TransferData(const Bytes& frame);
  Bytes FileStatus();
  Bytes StartFlashing(const Bytes& frame, std::uint64_t t);
  Bytes Exception(std::uint8_t function, std::uint8_t code) const;
  Bytes Reply(std::uint8_t function, const Bytes& body) const;
  std::vector<std::uint16_t> Missing() const;
  std::uint64_t ReceivedBytes() const;
  bool Deaf(std::uint64_t t) const;
  bool IsProgressRegister(int reg) const;
  // The running flash job's end, once its time has come.
  void Settle(std::uint64_t t);
  void SetJobEnd(FlashEnd end, unsigned perMille);
  unsigned PerMilleAt(std::uint64_t t) const;
  // The progress of a flash that runs as modelled, elapsedNs after its start.
  unsigned ModelledPerMille(std::uint64_t elapsedNs) const;
  // The reply as the line spoils it (the Modbus reply faults), sent or lost.
  void SendReply(Bytes reply, std::uint8_t function, std::uint64_t t, ModbusRequestRecord& record);

  MotorCore& m_;
  Bytes frame_;
  bool waitForGap_ = false;
  std::size_t sentAtLastByte_ = 0;  // the motor's bytes sent when the last byte was heard
  // The switch to the bootloader: the first code has come; the second has
  // come right after it (the firmware restarts once its answer is out).
  bool switchArmed_ = false;
  bool switchToBoot_ = false;

  // The file being received.
  bool receiving_ = false;
  bool droppedOut_ = false;  // out of the transfer until a request of another kind comes
  int fileType_ = 0;
  std::uint16_t announcedChunks_ = 0;
  std::uint32_t announcedSize_ = 0;
  std::map<std::uint16_t, Bytes> chunks_;

  // Flashing: jobs taken and finished, the running one's start.
  unsigned taken_ = 0;
  unsigned finished_ = 0;
  bool flashing_ = false;
  bool stalled_ = false;
  bool hangs_ = false;  // stops half way
  std::uint64_t flashStartNs_ = 0;
  std::uint64_t jobNs_ = 0;       // the running job's time from its start to done
  bool holds_ = false;            // it holds a while on its way (Fault::ModbusFlashHolds)
  bool silentWhile_ = false;      // it answers nothing for a while as it flashes (Fault::ModbusSilentWhileFlashing) ...
  std::uint64_t silentFromNs_ = 0;
  std::uint64_t silentUntilNs_ = 0;
  bool restartsAfterDone_ = false;  // it restarts after its done report was read (Fault::ModbusRestartAfterDone) ...
  bool doneRestartSet_ = false;     // ... from then on ...
  std::uint64_t doneRestartNs_ = 0;
  std::uint64_t doneRestartBackNs_ = 0;  // ... until then
  bool moduleResets_ = false;     // the running job is the module's application: it restarts afterwards
  bool neverBack_ = false;
  std::uint64_t awayFromNs_ = 0;  // the module is away from then on ...
  std::uint64_t backAtNs_ = 0;    // ... until then (and restarted)
  bool strayPending_ = false;     // its first answer after that goes out behind a stray byte
  bool scripted_ = false;         // the progress register reads Scenario::flashProgressReads ...
  std::size_t scriptNext_ = 0;    // ... from this one on
  // The running job as the device knows it, and its record in files_ (none
  // once the records were cleared).
  FlashEnd jobEnd_ = FlashEnd::NotStarted;
  bool jobRecord_ = false;
  std::size_t jobIndex_ = 0;
  bool restarts_ = false;          // it breaks off in a restart (Fault::ModbusRestartWhileFlashing) ...
  std::uint64_t restartAtNs_ = 0;  // ... then, away ...
  std::uint64_t restartBackNs_ = 0;  // ... until then, without the image
  bool progressFaultRead_ = false;  // the request being answered read the progress register far enough into a flash

  std::vector<ModbusRequestRecord> requests_;
  std::vector<ModbusFileRecord> files_;
  std::vector<ModbusWriteRecord> writes_;
};

}  // namespace sim
