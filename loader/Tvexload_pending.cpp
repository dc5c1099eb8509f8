// Temporary: members whose work is being written; each raises until it exists.
#include "loader/Tvexload.h"

namespace {
// Pending is declared noreturn, so the members below that promise a value (CatchBooter,
// ExpectByte, ReadRegister and the others) can end in this call without any return statement.
// Every call throws TErr with code 0 and the text "not built yet: " followed by the name it was
// given.
[[noreturn]] void Pending(const char* what) { throw TErr(0, std::string("not built yet: ") + what); }
}  // namespace

// Each member passes its own name, so the thrown text tells which member was reached; Execute
// gives "not built yet: Execute".
void TVexLoad::Execute() { Pending("Execute"); }
void TVexLoad::RunState() { Pending("RunState"); }
void TVexLoad::SerialFailure(bool) { Pending("SerialFailure"); }
// No bool ever comes back from here: the throw in Pending leaves the function before its end, so
// callers only ever see the exception.
bool TVexLoad::CatchBooter() { Pending("CatchBooter"); }
void TVexLoad::SendCommandByte(std::uint8_t) { Pending("SendCommandByte"); }
void TVexLoad::SendByteWithComplement(std::uint8_t) { Pending("SendByteWithComplement"); }
void TVexLoad::SendEndSync() { Pending("SendEndSync"); }
int TVexLoad::ExpectByte(int) { Pending("ExpectByte"); }
int TVexLoad::ReadByteWithComplement() { Pending("ReadByteWithComplement"); }
void TVexLoad::WaitAck() { Pending("WaitAck"); }
void TVexLoad::GetEndSync() { Pending("GetEndSync"); }
// The parameters carry no names, so no argument can change the result; every call throws the same
// TErr whatever register, size or flag it is given.
std::int32_t TVexLoad::ReadRegister(std::uint8_t, int, bool) { Pending("ReadRegister"); }
void TVexLoad::WriteRegister(std::uint8_t, int, bool, std::int32_t) { Pending("WriteRegister"); }
int TVexLoad::SendModuleCommand(std::uint32_t, std::uint32_t) { Pending("SendModuleCommand"); }
int TVexLoad::SendNetxControl(std::uint32_t) { Pending("SendNetxControl"); }
void TVexLoad::SendFrame(int, const std::uint8_t*, int) { Pending("SendFrame"); }
void TVexLoad::SendRawFrame(std::uint8_t, const std::uint8_t*, int) { Pending("SendRawFrame"); }
int TVexLoad::ReadReply(int, int, std::uint8_t*) { Pending("ReadReply"); }
int TVexLoad::ReadRawReply(std::uint8_t, int, std::uint8_t*) { Pending("ReadRawReply"); }
void TVexLoad::ReadBlock(std::uint32_t, std::uint8_t*, int) { Pending("ReadBlock"); }
void TVexLoad::SetUpdateBaud(int) { Pending("SetUpdateBaud"); }
int TVexLoad::ReadBooterVersionWord() { Pending("ReadBooterVersionWord"); }
int TVexLoad::ReadBooterVersion() { Pending("ReadBooterVersion"); }
int TVexLoad::ReadBooterHardware() { Pending("ReadBooterHardware"); }
int TVexLoad::GetBootloaderInfo(std::uint8_t*) { Pending("GetBootloaderInfo"); }
void TVexLoad::RunCompatibilityChecks() { Pending("RunCompatibilityChecks"); }
void TVexLoad::TestConnection() { Pending("TestConnection"); }
void TVexLoad::EraseBlocks() { Pending("EraseBlocks"); }
void TVexLoad::WriteDataBlocks() { Pending("WriteDataBlocks"); }
void TVexLoad::WriteEppDataBlocks() { Pending("WriteEppDataBlocks"); }
void TVexLoad::StartApplication() { Pending("StartApplication"); }
void TVexLoad::RunNetxState(int) { Pending("RunNetxState"); }
int TVexLoad::SendArmImage(int, int) { Pending("SendArmImage"); }
int TVexLoad::SendFpgaImage(int) { Pending("SendFpgaImage"); }
int TVexLoad::MonitorMax10(int) { Pending("MonitorMax10"); }
int TVexLoad::PrepareModule() { Pending("PrepareModule"); }
int TVexLoad::TransferModule() { Pending("TransferModule"); }
