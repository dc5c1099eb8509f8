#pragma once
// Factory defaults of a classic motor (-D) and of its Ethernet module (-DN),
// sent as register telegrams to the running firmware.
#include <cstdint>

class TVexLoad;

// True after ms milliseconds; keeps the process serviced meanwhile.
bool Wait(std::uint32_t ms);
// One phase of the sequence: 1 acknowledged, 0 not after two attempts. Never raises.
int SendFactoryDefaultSequence(TVexLoad* loader, bool keepOpen, bool firstPhase);
// The whole -D sequence: 1 done, 0 not done. May raise while a failed pass is handled.
int SetFactoryDefaults(TVexLoad* loader, bool keepOpen);
// The -D and -DN roads of main: the exit code.
int FactoryDefaultsRoad(bool module, int port);
