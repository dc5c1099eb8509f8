#include "serial/Tserr.h"

#include <cstddef>
#include <cstring>

void CopyErrorText(char (&dest)[200], const char* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (n < sizeof(dest) - 1 && text[n] != '\0') ++n;
    std::memcpy(dest, text, n);
  }
  // A null text leaves an empty message.
  dest[n] = '\0';
}

TSerErr::TSerErr(int errorCode, const char* text) : code(errorCode) { CopyErrorText(message, text); }
