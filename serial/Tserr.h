#pragma once
// Error record of the serial ports of both deliverables (and of the Modbus
// manager's receive errors): code 1 open or configuration failure, 2
// unsupported baud rate, 3 transfer failure. Thrown and caught by value.
#include <cstdint>

struct TSerErr {
  std::int32_t code = 0;
  char message[200] = {};
  // Keeps at most 199 characters of the text, always terminated.
  TSerErr(int errorCode, const char* text);
  const char* Message() const { return message; }
};

// Copies at most 199 characters of text into dest and terminates it.
void CopyErrorText(char (&dest)[200], const char* text);
