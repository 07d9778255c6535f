// The background writer: whole blocks go to the disk directly, the tail and
// every file system that refuses direct writes go through the cache, the
// descriptor is handed back without O_DIRECT, and a failure is reported.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/emulator.h"
#include "system/linux/writer.h"
#include "system/piece.h"

namespace {

// What the writer asked of the system, and which of its calls to refuse or
// fail, for the calls below to follow.
struct Seen {
    std::size_t DirectBytes = 0;    // written while O_DIRECT was set
    std::size_t CachedBytes = 0;    // written without it
    bool UnalignedDirect = false;   // a direct write the disk cannot take
    bool RefuseDirectFlag = false;  // as some FUSE file systems do
    bool RefuseDirectWrites = false;
    bool FailDirectWrite = false;   // with EIO, as a failing disk does
    bool FailCachedWrite = false;
    bool FailClearingDirect = false;
    bool WriteNothing = false;      // a write that takes no byte and says so (0), as a broken FUSE server may
    int Writes = 0;                 // write calls made
};
Seen seen;

bool IsDirect(int fd)
{
    return (fcntl(fd, F_GETFL) & O_DIRECT) != 0;
}

ssize_t WatchedWrite(int fd, const void* data, std::size_t size)
{
    ++seen.Writes;
    if (seen.WriteNothing)
        return 0;
    bool direct = IsDirect(fd);
    if (direct ? seen.FailDirectWrite : seen.FailCachedWrite) {
        errno = EIO;
        return -1;
    }
    if (direct && seen.RefuseDirectWrites) {
        errno = EINVAL;
        return -1;
    }
    if (direct && (size % 4096 != 0 || reinterpret_cast<std::uintptr_t>(data) % 4096 != 0))
        seen.UnalignedDirect = true;
    // Into the cache whatever the flag: the checks above are the disk's, and
    // the test's file may be on a file system without direct writes.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_DIRECT);
    ssize_t written = write(fd, data, size);
    fcntl(fd, F_SETFL, flags);
    if (written > 0)
        (direct ? seen.DirectBytes : seen.CachedBytes) += static_cast<std::size_t>(written);
    return written;
}

int WatchedControl(int fd, int command, int flags)
{
    if (command == F_SETFL && (flags & O_DIRECT) != 0 && seen.RefuseDirectFlag) {
        errno = EINVAL;
        return -1;
    }
    if (command == F_SETFL && (flags & O_DIRECT) == 0 && seen.FailClearingDirect) {
        errno = EIO;
        return -1;
    }
    return fcntl(fd, command, flags);
}

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 2463534242u;
    for (std::uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// An unnamed file of the test's own.
int OpenScratch()
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/zemrik-writer-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
}

// Hands `data` to a writer on `fd` a piece at a time, as the converting pass
// does; true when every piece was taken and the writer stopped cleanly.
// `lastTaken`, where given, tells whether the last piece was taken.
bool WriteThrough(int fd, const std::vector<std::uint8_t>& data, bool* lastTaken = nullptr)
{
    BackgroundWriter* writer = StartBackgroundWriter(fd, kPieceSize, {WatchedWrite, WatchedControl});
    if (writer == nullptr)
        return false;
    bool taken = true;
    for (std::size_t done = 0; done < data.size(); done += kPieceSize) {
        std::size_t size = std::min(kPieceSize, data.size() - done);
        std::uint8_t* piece = FreePiece(*writer);
        std::memcpy(piece, data.data() + done, size);
        bool this_taken = QueuePiece(*writer, piece, size);
        taken = this_taken && taken;
        if (lastTaken != nullptr)
            *lastTaken = this_taken;
    }
    return StopBackgroundWriter(writer) && taken;
}

std::vector<std::uint8_t> ReadBack(int fd)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

struct WriteCase {
    const char* Name;
    std::size_t Size;
    bool RefuseDirectFlag;
    bool RefuseDirectWrites;
    std::size_t DirectBytes;  // expected; the rest through the cache
};

class WriterTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriterTest, WritesEveryByteDirectWhereItCanAndHandsTheDescriptorBack)
{
    if (UnderEmulator())
        GTEST_SKIP() << "skipped: under qemu's user-mode emulator the writer's thread, started with every "
                        "signal blocked, never runs";
    const WriteCase& c = GetParam();
    seen = Seen{};
    seen.RefuseDirectFlag = c.RefuseDirectFlag;
    seen.RefuseDirectWrites = c.RefuseDirectWrites;
    int fd = OpenScratch();
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> data = Pattern(c.Size);

    EXPECT_TRUE(WriteThrough(fd, data));
    EXPECT_FALSE(IsDirect(fd));
    EXPECT_FALSE(seen.UnalignedDirect);
    EXPECT_EQ(seen.DirectBytes, c.DirectBytes);
    EXPECT_EQ(seen.CachedBytes, c.Size - c.DirectBytes);
    EXPECT_TRUE(ReadBack(fd) == data);
    close(fd);
}

constexpr std::size_t kMiB = std::size_t(1) << 20;

INSTANTIATE_TEST_SUITE_P(Cases, WriterTest, ::testing::Values(
    WriteCase{"WholePieces", 5 * kMiB, false, false, 5 * kMiB},
    WriteCase{"TailOfWholeBlocks", 4 * kMiB + 8192, false, false, 4 * kMiB + 8192},
    WriteCase{"TailPastABlock", 4 * kMiB + 5000, false, false, 4 * kMiB + 4096},
    WriteCase{"TailUnderABlock", 4 * kMiB + 100, false, false, 4 * kMiB},
    WriteCase{"FileSystemRefusesTheFlag", 4 * kMiB + 5000, true, false, 0},
    WriteCase{"FileSystemRefusesTheWrites", 4 * kMiB + 5000, false, true, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

struct FailureCase {
    const char* Name;
    std::size_t Size;
    bool FailDirectWrite;
    bool FailCachedWrite;
    bool FailClearingDirect;
};

class WriterFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriterFailureTest, IsReported)
{
    if (UnderEmulator())
        GTEST_SKIP() << "skipped: under qemu's user-mode emulator the writer's thread, started with every "
                        "signal blocked, never runs";
    const FailureCase& c = GetParam();
    seen = Seen{};
    seen.FailDirectWrite = c.FailDirectWrite;
    seen.FailCachedWrite = c.FailCachedWrite;
    seen.FailClearingDirect = c.FailClearingDirect;
    int fd = OpenScratch();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(WriteThrough(fd, Pattern(c.Size)));
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterFailureTest, ::testing::Values(
    // An I/O error is not a refusal of direct writes: it is not tried again.
    FailureCase{"DirectWrite", 5 * kMiB, true, false, false},
    FailureCase{"WriteOfTheTail", 4 * kMiB + 100, false, true, false},
    // The tail cannot be written, nor the file read, with O_DIRECT left on.
    FailureCase{"ClearingBeforeTheTail", 4 * kMiB + 100, false, false, true},
    FailureCase{"ClearingAtTheEnd", 5 * kMiB, false, false, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A write that takes no byte is a failure, not progress: the writer does
// not call it again forever.
TEST(WriterFailure, AWriteThatTakesNothingFails)
{
    if (UnderEmulator())
        GTEST_SKIP() << "skipped: under qemu's user-mode emulator the writer's thread never runs";
    seen = Seen{};
    seen.WriteNothing = true;
    int fd = OpenScratch();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(WriteThrough(fd, Pattern(5 * kMiB)));
    EXPECT_EQ(seen.Writes, 1);
    close(fd);
}

// A failure shows at the next piece handed over once it has happened, not
// only at the end (the conversion then stops writing, and the temporary
// file gives its space back); and no piece is written after it.
TEST(WriterFailure, ShowsAtTheNextPieceAndNothingIsWrittenAfter)
{
    if (UnderEmulator())
        GTEST_SKIP() << "skipped: under qemu's user-mode emulator the writer's thread never runs";
    seen = Seen{};
    seen.FailDirectWrite = true;
    seen.FailCachedWrite = true;
    int fd = OpenScratch();
    ASSERT_GE(fd, 0);
    // Eight pieces through four: the fifth waits for the first to be done.
    bool lastTaken = true;
    EXPECT_FALSE(WriteThrough(fd, Pattern(8 * kMiB), &lastTaken));
    EXPECT_FALSE(lastTaken);
    EXPECT_EQ(seen.Writes, 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
    close(fd);
}

}  // namespace
