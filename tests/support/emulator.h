#pragma once
// Whether the code under test runs under an emulator (qemu's user mode), as
// the emulated builds tell their tests through ZEMRIK_EMULATOR. Some cases
// skip there: the emulator does not behave as a processor would.
#include <cstdlib>

inline bool UnderEmulator()
{
    const char* emulator = std::getenv("ZEMRIK_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}
