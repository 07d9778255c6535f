/*
 * Takes work memory straight from the system's virtual memory, committed and read-write, and
 * releases the whole region when its owner lets go; a failed allocation is thrown as
 * OutOfMemoryError.
 */
#include "system/memory.h"

#include <windows.h>

#include "system/errors.h"

void MemoryReturner::operator()(std::uint8_t* memory) const
{
    // A release takes a size of zero and frees the whole region that VirtualAlloc reserved.
    VirtualFree(memory, 0, MEM_RELEASE);
}

WorkMemory TakeMemory(std::size_t size)
{
    void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory == nullptr) {
        // Noted first, so that the thrown error carries the system's own code.
        Failed("VirtualAlloc");
        throw OutOfMemoryError(NotedSystemError());
    }
    return WorkMemory(static_cast<std::uint8_t*>(memory), MemoryReturner{size});
}
