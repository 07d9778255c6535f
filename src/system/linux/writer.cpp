#include "system/linux/writer.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "system/linux/descriptors.h"
#include "system/memory.h"

namespace {

// Enough for the reader to stay ahead while the disk takes several pieces
// in one write; 8 pieces of 1 MiB keep the program under 16 MiB.
constexpr int kPieces = 8;

// What a direct write must be a whole number of, in length, file position
// and memory address: the page, a multiple of every usual block size. A
// file system that wants more refuses the write, and the writer then goes
// on through the cache.
constexpr std::size_t kBlock = 4096;

bool Aligned(const iovec& piece)
{
    return reinterpret_cast<std::uintptr_t>(piece.iov_base) % kBlock == 0 && piece.iov_len % kBlock == 0;
}

ssize_t SystemWrite(int fd, const iovec* pieces, int count)
{
    return writev(fd, pieces, count);
}

int SystemControl(int fd, int command, int flags)
{
    return fcntl(fd, command, flags);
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
    std::thread Thread;
};

namespace {

bool SetDirect(BackgroundWriter& writer, bool on)
{
    int flags = writer.Calls.Control(writer.Fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    if (RetryInterrupted([&] { return writer.Calls.Control(writer.Fd, F_SETFL, flags); }) != 0)
        return false;
    writer.Direct = on;
    return true;
}

// Writes `pieces` in order, whole; false on a failure. Direct writes take
// the leading pieces that are whole blocks; from the first that is not (the
// file's tail, which leaves the position past a whole block), everything
// goes through the cache.
bool WritePieces(BackgroundWriter& writer, std::vector<iovec>& pieces)
{
    // An unaligned piece's whole blocks still go direct: only its end waits.
    std::vector<iovec> split;
    for (const iovec& piece : pieces) {
        std::size_t whole = piece.iov_len / kBlock * kBlock;
        if (whole > 0 && whole < piece.iov_len && Aligned({piece.iov_base, whole})) {
            split.push_back({piece.iov_base, whole});
            split.push_back({static_cast<std::uint8_t*>(piece.iov_base) + whole, piece.iov_len - whole});
        } else {
            split.push_back(piece);
        }
    }
    std::size_t first = 0;
    while (first < split.size()) {
        std::size_t count = split.size() - first;
        if (writer.Direct) {
            count = 0;
            while (first + count < split.size() && Aligned(split[first + count]))
                ++count;
            // Ends direct writes for good: the position is past a whole block now.
            if (count == 0 && !SetDirect(writer, false))
                return false;
            if (count == 0)
                continue;
        }
        ssize_t written = RetryInterrupted(
            [&] { return writer.Calls.Write(writer.Fd, &split[first], static_cast<int>(count)); });
        if (written < 0 && errno == EINVAL && writer.Direct) {
            // A file system that takes O_DIRECT but not these writes: the
            // same bytes through the cache, as where it refused outright.
            if (!SetDirect(writer, false))
                return false;
            continue;
        }
        if (written <= 0)
            return false;
        // Past what was written; a short write is carried on from there.
        auto left = static_cast<std::size_t>(written);
        while (first < split.size() && left >= split[first].iov_len)
            left -= split[first++].iov_len;
        if (left > 0) {
            split[first].iov_base = static_cast<std::uint8_t*>(split[first].iov_base) + left;
            split[first].iov_len -= left;
        }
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
        // Every piece waiting goes in one write: while the disk is the
        // slower, its writes grow to several pieces.
        std::vector<QueuedPiece> taken(writer.Queued.begin(), writer.Queued.end());
        writer.Queued.clear();
        bool skip = writer.Failed;
        lock.unlock();
        bool written = skip;
        if (!skip) {
            std::vector<iovec> pieces;
            for (const QueuedPiece& piece : taken)
                pieces.push_back({piece.Data, piece.Size});
            written = WritePieces(writer, pieces);
        }
        lock.lock();
        writer.Failed = writer.Failed || !written;
        for (const QueuedPiece& piece : taken)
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
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            writer->Thread = std::thread(WriteInTurn, std::ref(*writer));
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
    // Whatever reads or writes the file next does so through the cache.
    if (writer->Direct && !SetDirect(*writer, false))
        written = false;
    delete writer;
    return written;
}
