/*
 * Reset puts every field back to its default zero value; a null pointer is ignored.
 */
#include "modbus/S_firmware_info.h"

void S_firmware_info::Reset(S_firmware_info* info) {
  if (info != nullptr) *info = S_firmware_info{};
}
