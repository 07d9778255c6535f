/*
 * Maps private, zero-length-free anonymous pages for work memory and hands them out owned, so that
 * releasing them unmaps exactly the length that was mapped.
 */
#include "system/memory.h"

#include <sys/mman.h>

#include "system/errors.h"
#include "system/linux/system_calls.h"

void MemoryReturner::operator()(std::uint8_t* memory) const
{
    os.munmap(memory, Size);
}

WorkMemory TakeMemory(std::size_t size)
{
    void* memory = os.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        // The mmap failure's cause is noted first, so that NotedSystemError can pass it on with
        // the thrown error.
        Failed("mmap");
        throw OutOfMemoryError(NotedSystemError());
    }
    return WorkMemory(static_cast<std::uint8_t*>(memory), MemoryReturner{size});
}
