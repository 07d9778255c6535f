// Writes the system cuts short or interrupts are carried on from where they
// stopped, never from the start and never taken for a failure; and what
// Linux's saving operations refuse to do on their own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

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
    const char* emulator = std::getenv("ZEMRIK_EMULATOR");
    if (emulator != nullptr && *emulator != '\0')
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
// tell ("racily clean"). The change time counts as much as the modification
// time (which cp -p or rsync -t put back), and a clock that keeps whole
// seconds, or two of them (FAT), leaves a window of two seconds.
TEST(FileStatus, AChangeWithinTheCoarsestTickIsRecent)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto ago = [&](time_t seconds) {
        struct timespec t = {now.tv_sec - seconds, 0};
        return t;
    };
    struct stat st = {};
    // Between one and two seconds ago, on a clock of whole seconds.
    st.st_ctim = ago(1);
    st.st_mtim = ago(3600);
    EXPECT_TRUE(ChangedWithinATick(st)) << "a recent change time, an old modification time";
    st.st_ctim = ago(3600);
    st.st_mtim = ago(1);
    EXPECT_TRUE(ChangedWithinATick(st)) << "a recent modification time";
    st.st_ctim = ago(3);
    st.st_mtim = ago(3);
    EXPECT_FALSE(ChangedWithinATick(st)) << "three seconds ago";
}
