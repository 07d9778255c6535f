#include "system/linux/writer.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <thread>
#include <unistd.h>
#include <vector>

#include "system/errors.h"
#include "system/linux/descriptors.h"
#include "system/linux/system_calls.h"
#include "system/memory.h"

namespace {

// Enough for the reader to stay a piece ahead while two are being written.
// More bought nothing measurable: the disk is the slower (bench/README.md).
constexpr int kPieces = 4;

// What a direct write must be a whole number of, in length, file position
// and memory address: the page, a multiple of every usual block size. A
// file system that wants more refuses the write, and the writer then goes
// on through the cache.
constexpr std::size_t kBlock = 4096;

ssize_t SystemWrite(int fd, const void* data, std::size_t size)
{
    return os.write(fd, data, size);
}

int SystemControl(int fd, int command, int flags)
{
    return os.fcntl(fd, command, flags);
}

}  // namespace

WriterCalls SystemWriterCalls()
{
    return {SystemWrite, SystemControl};
}

struct QueuedPiece {
    std::uint8_t* Data;
    std::size_t Size;
};

struct BackgroundWriter {
    int Fd = -1;
    WriterCalls Calls{};
    bool Direct = false;  // O_DIRECT is set on Fd: set before the first piece, then the thread's
    std::vector<WorkMemory> Memory;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::uint8_t*> Free;
    std::deque<QueuedPiece> Queued;
    bool Stopping = false;
    bool Failed = false;
    SystemError Cause;  // why, noted by the thread: the steps take it as theirs
    std::thread Thread;
};

namespace {

bool SetDirect(BackgroundWriter& writer, bool on)
{
    int flags = writer.Calls.Control(writer.Fd, F_GETFL, 0);
    if (flags < 0)
        return Failed("fcntl");
    flags = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    if (RetryInterrupted([&] { return writer.Calls.Control(writer.Fd, F_SETFL, flags); }) != 0)
        return Failed("fcntl");
    writer.Direct = on;
    return true;
}

// Writes `size` bytes at `data`, whole; false on a failure. Direct writes
// take whole blocks from an aligned address; the rest of the file, from the
// first piece that ends part-way into a block (its tail), goes through the
// cache, since the position is then past a whole block for good.
bool WritePiece(BackgroundWriter& writer, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        std::size_t count = size;
        if (writer.Direct) {
            count = reinterpret_cast<std::uintptr_t>(data) % kBlock == 0 ? size / kBlock * kBlock : 0;
            if (count == 0) {
                if (!SetDirect(writer, false))
                    return false;
                continue;
            }
        }
        ssize_t written = RetryInterrupted([&] { return writer.Calls.Write(writer.Fd, data, count); });
        if (written < 0 && errno == EINVAL && writer.Direct) {
            // A file system that takes O_DIRECT but not these writes: the
            // same bytes through the cache, as where it refused outright.
            if (!SetDirect(writer, false))
                return false;
            continue;
        }
        if (written <= 0)
            return Failed("write");
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void WriteInTurn(BackgroundWriter& writer)
{
    std::unique_lock<std::mutex> lock(writer.Lock);
    for (;;) {
        writer.Changed.wait(lock, [&] { return !writer.Queued.empty() || writer.Stopping; });
        if (writer.Queued.empty())
            return;
        QueuedPiece piece = writer.Queued.front();
        writer.Queued.pop_front();
        bool skip = writer.Failed;
        lock.unlock();
        bool written = skip || WritePiece(writer, piece.Data, piece.Size);
        lock.lock();
        if (!written && !writer.Failed)
            writer.Cause = NotedSystemError();
        writer.Failed = writer.Failed || !written;
        writer.Free.push_back(piece.Data);
        writer.Changed.notify_all();
    }
}

}  // namespace

BackgroundWriter* StartBackgroundWriter(int fd, std::size_t pieceSize, WriterCalls calls)
{
    BackgroundWriter* writer = new (std::nothrow) BackgroundWriter;
    if (writer == nullptr)
        return nullptr;
    writer->Fd = fd;
    writer->Calls = calls;
    try {
        for (int i = 0; i < kPieces; ++i) {
            writer->Memory.push_back(TakeMemory(pieceSize));
            writer->Free.push_back(writer->Memory.back().get());
        }
        // Signals go to the main thread alone: its handlers and the steps it
        // holds them back for must not be cut short from here.
        sigset_t all, old;
        sigfillset(&all);
        os.pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            writer->Thread = std::thread(WriteInTurn, std::ref(*writer));
        } catch (...) {
            os.pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        os.pthread_sigmask(SIG_SETMASK, &old, nullptr);
    } catch (...) {
        delete writer;
        return nullptr;
    }
    // Refused where the file system has no direct writes (some FUSE file
    // systems, older tmpfs): the cache then, as for any file. Set once
    // nothing can fail any more, so that a writer not started leaves the
    // descriptor as it was; the thread reads `Direct` only after taking a
    // piece, under the lock.
    SetDirect(*writer, true);
    return writer;
}

std::uint8_t* FreePiece(BackgroundWriter& writer)
{
    std::unique_lock<std::mutex> lock(writer.Lock);
    writer.Changed.wait(lock, [&] { return !writer.Free.empty(); });
    std::uint8_t* piece = writer.Free.back();
    writer.Free.pop_back();
    return piece;
}

bool QueuePiece(BackgroundWriter& writer, std::uint8_t* piece, std::size_t size)
{
    std::lock_guard<std::mutex> lock(writer.Lock);
    writer.Queued.push_back({piece, size});
    writer.Changed.notify_all();
    if (writer.Failed)
        NoteSystemError(writer.Cause);
    return !writer.Failed;
}

bool StopBackgroundWriter(BackgroundWriter* writer)
{
    if (writer == nullptr)
        return true;
    {
        std::lock_guard<std::mutex> lock(writer->Lock);
        writer->Stopping = true;
        writer->Changed.notify_all();
    }
    writer->Thread.join();
    bool written = !writer->Failed;
    if (!written)
        NoteSystemError(writer->Cause);
    // Whatever reads or writes the file next does so through the cache.
    if (writer->Direct && !SetDirect(*writer, false))
        written = false;
    delete writer;
    return written;
}
