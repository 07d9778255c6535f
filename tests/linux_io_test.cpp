// Writes the system cuts short or interrupts are carried on from where they
// stopped, never from the start and never taken for a failure; and what
// Linux's saving operations refuse to do on their own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include "support/emulator.h"
#include "system/input.h"
#include "system/linux/descriptors.h"
#include "system/linux/file_status.h"
#include "system/seam.h"

namespace {

extern "C" void Interrupted(int) {}

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

}  // namespace

TEST(WriteAll, CarriesOnAfterShortAndInterruptedWrites)
{
    if (UnderEmulator())
        GTEST_SKIP() << "skipped: qemu's user-mode emulator spins on a stream of timer signals into "
                        "blocking writes, where a processor would not";
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    const std::string data = Pattern(std::size_t(2) << 20);

    // The reader takes no signal, so each one lands on the writer, whose
    // write then returns early: with part of the bytes, or with EINTR.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::string got;
    std::thread reader([&] {
        // Slowly, so that the writer waits on a full pipe again and again.
        char buffer[1000];
        for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
            usleep(20);
        }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    struct sigaction action = {}, previous;
    action.sa_handler = Interrupted;  // no SA_RESTART: the write is cut short
    sigaction(SIGALRM, &action, &previous);
    // Every millisecond: often enough to catch the writer many times, rarely
    // enough for an emulated processor to get on with the work between.
    struct itimerval often = {{0, 1000}, {0, 1000}}, off = {};
    setitimer(ITIMER_REAL, &often, nullptr);
    bool written = WriteAll(pipeEnds[1], reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    close(pipeEnds[1]);
    reader.join();
    close(pipeEnds[0]);

    EXPECT_TRUE(written);
    EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
}

// A name the run gave its result is taken back after a failure only while it
// still holds the run's own file: never a file another program put there in
// the meantime.
TEST(SaveSeam, TakesBackANameOnlyWhileItHoldsTheRunsOwnFile)
{
    // Relative: an emulator may take an absolute path for one in its own
    // root.
    char folder[] = "zemrik-seam-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string out = std::string(folder) + "/out", theirs = std::string(folder) + "/theirs";
    const SaveSeam& seam = SystemSaveSeam();
    for (bool replacedMeanwhile : {false, true}) {
        SCOPED_TRACE(replacedMeanwhile ? "another file put under the name" : "the run's own file there");
        InputFile input;
        Found found;
        SystemSave* save = seam.Find(NamedFile{"OUT", out}, input, found);
        ASSERT_EQ(found.Kind, FoundKind::Nothing);
        ASSERT_TRUE(seam.CreateTemporary(*save, false, 4));
        ASSERT_TRUE(seam.Write(*save, reinterpret_cast<const std::uint8_t*>("ours"), 4));
        ASSERT_TRUE(seam.EndWriting(*save) && seam.Place(*save, SaveFile::Temporary));
        if (replacedMeanwhile) {
            int fd = open(theirs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(write(fd, "theirs", 6), 6);
            close(fd);
            ASSERT_EQ(rename(theirs.c_str(), out.c_str()), 0);
        }
        EXPECT_EQ(seam.Unplace(*save, SaveFile::Temporary), !replacedMeanwhile);
        seam.Close(save);
        struct stat st;
        EXPECT_EQ(stat(out.c_str(), &st) == 0, replacedMeanwhile);
        EXPECT_TRUE(!replacedMeanwhile || st.st_size == 6) << "another program's file was removed";
        unlink(out.c_str());
    }
    rmdir(folder);
}

// A file changed so lately that a later change within the same tick of its
// file system's clock would leave its times as they are: its content must
// tell ("racily clean"), or a wait for the tick to pass. The change time
// counts as much as the modification time (which cp -p or rsync -t put
// back). A clock that keeps whole seconds, or two of them (FAT), leaves
// every nanoseconds field 0 and a window of two seconds; a finer one, a
// window of a few milliseconds. A time far ahead of the clock (a file from
// an archive made where the clock ran fast) is no window at all: a change
// made now would show.
TEST(FileStatus, AChangeWithinItsFileSystemsTickIsRecent)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // `seconds` from now (negative: ago), in whole seconds or with
    // nanoseconds as a finer clock keeps them.
    auto at = [&](double seconds, bool whole) {
        long long ns = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec +
                       static_cast<long long>(seconds * 1e9);
        struct timespec t = {static_cast<time_t>(ns / 1'000'000'000), whole ? 0 : ns % 1'000'000'000 + (ns % 1'000'000'000 == 0)};
        return t;
    };
    struct Case {
        const char* What;
        double Changed, Modified;
        bool Whole;
        bool Recent;
        double AtMost;  // seconds until the times tell, at most
    };
    for (const Case& c : {
             Case{"whole seconds: a recent change time, an old modification time", -1, -3600, true, true, 2.1},
             Case{"whole seconds: a recent modification time", -3600, -1, true, true, 2.1},
             Case{"whole seconds: three seconds ago", -3, -3, true, false, 0},
             Case{"a finer clock: just now", -0.001, -0.001, false, true, 0.05},
             Case{"a finer clock: a second ago", -1, -1, false, false, 0},
             Case{"a finer clock: an old modification time set just now", -0.001, -3600, false, true, 0.05},
             Case{"a modification time an hour ahead, changed long ago", -3600, 3600, false, false, 0},
             Case{"whole seconds: a modification time an hour ahead", -3600, 3600, true, false, 0},
             Case{"a modification time just ahead of the clock", -3600, 0.5, true, true, 4.1},
         }) {
        struct stat st = {};
        st.st_ctim = at(c.Changed, c.Whole);
        st.st_mtim = at(c.Modified, c.Whole);
        long long until = UntilTimesTell(st);
        EXPECT_EQ(until > 0, c.Recent) << c.What;
        EXPECT_GE(until, 0) << c.What;
        EXPECT_LE(until, static_cast<long long>(c.AtMost * 1e9)) << c.What;
    }
}

// Waiting for the times to tell is chosen only where it costs less than
// reading the file, or where it cannot be read: a small file is read
// instead, a large one (a sparse 64 GiB file costs nothing to make) waits,
// and its times tell afterwards. A small file is read while its times lie
// within two seconds of now even where they tell: that costs nothing, and
// holds where a clock is coarser than its stamps look.
TEST(FileStatus, ALargeRecentFileIsWaitedForASmallOneIsRead)
{
    struct Case {
        const char* What;
        off_t Size;
        bool Readable;
        bool Waits;
        bool ContentAfter;  // whether the content must tell, after any wait
    };
    for (const Case& c : {Case{"four bytes", 4, true, false, true},
                          Case{"four bytes that cannot be read", 4, false, true, false},
                          Case{"a 64 GiB file", off_t(64) << 30, true, true, false}}) {
        // Changed now, on a clock of whole seconds: two seconds to wait.
        struct stat st = {};
        clock_gettime(CLOCK_REALTIME, &st.st_ctim);
        st.st_ctim.tv_nsec = 0;
        st.st_mtim = st.st_ctim;
        st.st_size = c.Size;
        ASSERT_GT(UntilTimesTell(st), 0) << c.What;
        EXPECT_EQ(WaitUntilTimesTell(st, 2, c.Readable), c.Waits) << c.What;
        if (c.Waits) {
            EXPECT_EQ(UntilTimesTell(st), 0) << c.What << ": after the wait";
        }
        EXPECT_EQ(ContentMustTell(st, 2, c.Readable), c.ContentAfter) << c.What;
    }
}
