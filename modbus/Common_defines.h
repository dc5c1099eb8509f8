#pragma once
// The library's vocabulary for package contents and Modbus downloads: file
// types, module types, block type names, and the values of the motor's
// Modbus interface that the manager (and the simulated motor) use.
#include <cstdint>
#include <map>
#include <string>

#include "loader/shared/Packagefile.h"

// Update file types: the unit of one Modbus file transfer.
enum TFileType : int {
  MOTOR_FIRMWARE = 0x01,
  ETHERNET_FIRMWARE = 0x02,
  ENCODER_FIRMWARE = 0x03,
  FPGA_IMAGE = 0x10,
  EPLC_PROGRAM = 0x11,
  APP_FIRMWARE_IMAGE = 0x12,
  COM_FIRMWARE_IMAGE = 0x13,
  FACTORY_DEFAULTS = 0x14,
  OEM_DEFAULTS = 0x15,
  SCOPE_DATA = 0x16,
  CAM_TABLE = 0x17,
  ENCODER_CALIBRATION_TABLE = 0x18,
  REGISTER_MINIMUM_VALUES = 0x19,
  REGISTER_MAXIMUM_VALUES = 0x1A,
  HTML_PAGES_FOR_INTERNAL_WEBSERVER = 0x1B,
  APP_COM_FIRMWARE = 0x1C,
  MIN_MAX_FACTORY_SETTINGS = 0x1D,
};

// Not a file type: the callers' way of asking for every file type of the motor.
constexpr int ALL_FILE_TYPES = 0xFF;

inline const std::map<std::uint16_t, std::wstring> FirmwareFileTypeNames = {
    {0x01, L"MOTOR_FIRMWARE"},
    {0x02, L"ETHERNET_FIRMWARE"},
    {0x03, L"ENCODER_FIRMWARE"},
    {0x10, L"FPGA_IMAGE"},
    {0x11, L"EPLC_PROGRAM"},
    {0x12, L"APP_FIRMWARE_IMAGE"},
    {0x13, L"COM_FIRMWARE_IMAGE"},
    {0x14, L"FACTORY_DEFAULTS"},
    {0x15, L"OEM_DEFAULTS"},
    {0x16, L"SCOPE_DATA"},
    {0x17, L"CAM_TABLE"},
    {0x18, L"ENCODER_CALIBRATION_TABLE"},
    {0x19, L"REGISTER_MINIMUM_VALUES"},
    {0x1A, L"REGISTER_MAXIMUM_VALUES"},
    {0x1B, L"HTML_PAGES_FOR_INTERNAL_WEBSERVER"},
    {0x1C, L"APP_COM_FIRMWARE"},
    {0x1D, L"MIN_MAX_FACTORY_SETTINGS"},
};

inline const std::map<std::uint16_t, std::wstring> BlockTypeNames = {
    {TYPE_CYCLONE3, L"TYPE_CYCLONE3"},   {TYPE_INFO, L"TYPE_INFO"},
    {TYPE_DATA, L"TYPE_DATA"},           {TYPE_ERASE, L"TYPE_ERASE"},
    {TYPE_EPPDATA, L"TYPE_EPPDATA"},     {TYPE_RELNOTES, L"TYPE_RELNOTES"},
    {TYPE_NETXBOOT, L"TYPE_NETXBOOT"},   {TYPE_NETXFMW, L"TYPE_NETXFMW"},
    {TYPE_MSP430FMW, L"TYPE_MSP430FMW"}, {TYPE_ARMCORTEX, L"TYPE_ARMCORTEX"},
    {TYPE_MAX10, L"TYPE_MAX10"},         {TYPE_EXTVER, L"TYPE_EXTVER"},
    {TYPE_ARMLATTICE, L"TYPE_ARMLATTICE"}, {TYPE_LATTICE, L"TYPE_LATTICE"},
    {TYPE_RM4, L"TYPE_RM4"},             {BT_EI, L"BT_EI"},
    {BT_EP, L"BT_EP"},                   {BT_EC, L"BT_EC"},
    {BT_EL, L"BT_EL"},                   {BT_ES, L"BT_ES"},
    {BT_DEFAULT_MIN, L"BT_DEFAULT_MIN"}, {BT_DEFAULT_MAX, L"BT_DEFAULT_MAX"},
    {BT_DEFAULT_EI, L"BT_DEFAULT_EI"},   {BT_DEFAULT_EP, L"BT_DEFAULT_EP"},
    {BT_DEFAULT_EC, L"BT_DEFAULT_EC"},   {BT_DEFAULT_EL, L"BT_DEFAULT_EL"},
    {BT_DEFAULT_ES, L"BT_DEFAULT_ES"},   {BT_WEBSERVER, L"BT_WEBSERVER"},
    {TYPE_CYCLONE10, L"TYPE_CYCLONE10"}, {TYPE_UNKNOWN, L"TYPE_UNKNOWN"},
};

// The fieldbus of an Ethernet module and the blocks that carry its
// application image and its default settings.
enum TModuleType : int {
  MODULE_ETHERNET_IP = 52,
  MODULE_ETHERCAT = 53,
  MODULE_POWERLINK = 54,
  MODULE_PROFINET = 55,
  MODULE_SERCOS = 58,
};

struct ModuleBlocks {
  int moduleType;
  std::uint16_t applicationBlock;
  std::uint16_t defaultsBlock;
};

inline constexpr ModuleBlocks ModuleTypeTable[] = {
    {MODULE_ETHERNET_IP, BT_EI, BT_DEFAULT_EI}, {MODULE_ETHERCAT, BT_EC, BT_DEFAULT_EC},
    {MODULE_POWERLINK, BT_EL, BT_DEFAULT_EL},   {MODULE_PROFINET, BT_EP, BT_DEFAULT_EP},
    {MODULE_SERCOS, BT_ES, BT_DEFAULT_ES},
};

// ---- The motor's Modbus interface ----
namespace modbusif {

// Motor type codes of the Modbus road; they pick the register numbers below.
constexpr int MOTOR_TYPE_ALT = 0x31;  // status bit 14 set
constexpr int MOTOR_TYPE_STD = 0x7E;

// Slave address of every motor, and the one that makes any slave's reply acceptable.
constexpr int DEFAULT_SLAVE_ADDRESS = 254;
constexpr int ANY_SLAVE_ADDRESS = 255;

constexpr std::uint8_t FC_READ_HOLDING_REGISTERS = 0x03;
constexpr std::uint8_t FC_WRITE_MULTIPLE_REGISTERS = 0x10;
constexpr std::uint8_t FC_EXCEPTION_FLAG = 0x80;
// The exception code of a slave that cannot take a request now and takes
// it when asked again later.
constexpr std::uint8_t EX_DEVICE_BUSY = 0x06;

constexpr std::uint8_t FC_INITIATE_FILE_TRANSFER = 100;
constexpr std::uint8_t FC_INITIATE_FILE_TRANSFER_REPLY = 101;
constexpr std::uint8_t FC_TRANSFER_DATA = 102;
constexpr std::uint8_t FC_GET_FILE_STATUS = 104;
constexpr std::uint8_t FC_FILE_STATUS_REPLY = 105;
constexpr std::uint8_t FC_START_FLASHING = 106;

constexpr unsigned CHUNK_SIZE = 1024;

// Register numbers by motor type (the Modbus address is twice the number).
constexpr int CommandRegister(int motorType) { return motorType == MOTOR_TYPE_ALT ? 0x18 : 0x400F; }
constexpr int StatusRegister(int motorType) { return motorType == MOTOR_TYPE_ALT ? 0x20B : 0x400E; }
constexpr int FlashProgressRegister(int motorType) { return motorType == MOTOR_TYPE_ALT ? 0x3FE : 0x43FE; }
// The register the wait after flashing of every file but the module's application reads.
constexpr int FLASH_PROGRESS_REGISTER_RM4 = 0x43FE;

// Codes written to the command register around a download.
constexpr std::uint32_t DOWNLOAD_LOCK_CODE = 0x00005A01;
constexpr std::uint32_t DOWNLOAD_END_CODE = 0x00005A02;
constexpr std::uint32_t DOWNLOAD_FAILED_CODE = 0x00005A03;

// The running firmware's status in register 1 of the register telegram,
// read at the motor's slave address.
constexpr std::uint8_t TELEGRAM_SLAVE = 0xFE;
constexpr int TELEGRAM_STATUS_REGISTER = 1;
constexpr std::uint32_t STATUS_BOOT_SWITCH = 1u << 30;  // takes the Modbus road and the switch to its bootloader
constexpr std::uint32_t STATUS_ALT_MOTOR = 1u << 14;    // motor type MOTOR_TYPE_ALT instead of MOTOR_TYPE_STD

// The order to restart into the bootloader: both codes written to the
// command register 0x400F of the motor's slave, the first one, then the other.
constexpr int BOOT_SWITCH_REGISTER = 0x400F;
constexpr std::uint32_t BOOT_SWITCH_CODE_1 = 0x00005B01;
constexpr std::uint32_t BOOT_SWITCH_CODE_2 = 0x00005B02;

// Flash-progress register: per mille in bits 4 to 15; the flash jobs taken
// in bits 24 to 31 and those finished in bits 16 to 23.
constexpr std::uint32_t FlashProgressValue(unsigned perMille, unsigned finished, unsigned taken) {
  return ((perMille & 0xFFFu) << 4) | ((finished & 0xFFu) << 16) | ((taken & 0xFFu) << 24);
}

}  // namespace modbusif
