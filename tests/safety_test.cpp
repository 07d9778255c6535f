// What faults and limits do to a run on Linux (the AArch64 build runs it
// too): full disks, failing system calls, interrupts, size, memory and path
// limits, inputs with no size, devices, pipes and descriptors as outputs,
// permissions, and a display that cannot be written. Each case checks the
// exit status, the files' content and the folder's exact listing.
#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/expected.h"
#include "support/requirements.h"
#include "support/run_program.h"

namespace {

using Names = std::vector<std::string>;

const std::string kWriteError = Report("EWriteError", "Stream write error.");

std::string Shell(const std::string& script, const std::string& dir)
{
    ProgramResult r = RunShell(script + " 2>&1", dir);
    EXPECT_EQ(r.ExitStatus, 0) << script << ": " << r.Output;
    return r.Output;
}

}  // namespace

// --- System calls made to fail ---------------------------------------------

struct InjectedCase {
    std::vector<std::string> Strace;  // what strace is told to do
    std::vector<std::string> Arguments;
    std::string Report;
    std::size_t InputSize = 3000;
};

class InjectedFailureTest : public ::testing::TestWithParam<InjectedCase> {};

TEST_P(InjectedFailureTest, LeavesEveryFileAsItWas)
{
    REQUIRE_TOOL("strace");
    const InjectedCase& c = GetParam();
#ifdef ZEMRIK_SANITIZE
    // A file this large is written by a thread of its own.
    if (c.InputSize >= (std::size_t(4) << 20) && c.Strace.back().rfind("inject=write", 0) == 0)
        GTEST_SKIP() << "skipped: the sanitizers' runtime makes writes of its own when a thread starts";
#endif
    TempDir dir;
    std::string input = RandomBytes(c.InputSize, 3), old = RandomBytes(500, 4);
    WriteFileBytes(dir / "f", input);
    WriteFileBytes(dir / "out", old);

    ProgramResult r = RunCommand(TracedCommand(c.Strace, c.Arguments), dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, c.Report);
    EXPECT_TRUE(ReadFileBytes(dir / "f") == input) << "the input changed";
    EXPECT_EQ(ReadFileBytes(dir / "out"), old);
    EXPECT_EQ(ListDir(dir.Path), (Names{"f", "out"}));
}

// With -q the first write is the file's own, so when=1 hits it. rename()
// is the rename call on x86-64 and renameat on AArch64, which lacks the former.
INSTANTIATE_TEST_SUITE_P(Syscalls, InjectedFailureTest, ::testing::Values(
    InjectedCase{{"-e", "inject=write:error=ENOSPC:when=1"}, {"-r", "-q", "f"}, kWriteError},
    InjectedCase{{"-e", "inject=write:error=EIO:when=1"}, {"-q", "f", "out"}, kWriteError},
    InjectedCase{{"-e", "inject=fsync:error=EIO"}, {"-r", "-q", "f"}, kWriteError},
    InjectedCase{{"-e", "inject=fsync:error=EIO"}, {"-q", "f", "out"}, kWriteError},
    InjectedCase{{"-e", "inject=rename,renameat,renameat2:error=EXDEV"}, {"-r", "-q", "f"},
                 Report("EFCreateError", "Cannot create file F.")},
    InjectedCase{{"-e", "inject=rename,renameat,renameat2:error=EBUSY"}, {"-q", "f", "out"},
                 Report("EFCreateError", "Cannot create file OUT.")},
    // The folder's flush after a new file got its name: the name goes again.
    InjectedCase{{"-e", "inject=fsync:error=EIO:when=2"}, {"-q", "f", "new"}, kWriteError},
    // The end of the file found too soon: it shrank while being read.
    InjectedCase{{"-P", "f", "-e", "trace=read", "-e", "inject=read:retval=0:when=1"}, {"-q", "f", "out"},
                 Report("EReadError", "Stream read error.")}));

// The same kind of failures on a file large enough to be written while the
// next pieces are read: the same display and report as if it had been read
// whole first, and every file as it was.
constexpr std::size_t kLarge = std::size_t(16) << 20;

INSTANTIATE_TEST_SUITE_P(LargeFile, InjectedFailureTest, ::testing::Values(
    // A write part-way fails: the rest is still read, every star drawn.
    InjectedCase{{"-e", "inject=write:error=ENOSPC:when=3"}, {"-q", "f", "out"}, kWriteError, kLarge},
    // A read part-way fails: the run ends at once, its stars so far shown.
    InjectedCase{{"-P", "f", "-e", "trace=read", "-e", "inject=read:error=EIO:when=5"}, {"f", "out"},
                 Banner("F", "OUT") + Frame(12) + Report("EReadError", "Stream read error."), kLarge},
    InjectedCase{{"-e", "inject=fsync:error=EIO"}, {"-q", "f", "out"}, kWriteError, kLarge},
    // The last piece's write fails on the writing thread: found when it stops.
    InjectedCase{{"-e", "inject=write:error=ENOSPC:when=16"}, {"-q", "f", "out"}, kWriteError, kLarge},
    // A write of the writing thread fails while the reader is ahead (the
    // failing write is held up, so that every piece the reader may hand on
    // is handed on), and later writes succeed: the failure still counts.
    // Only the writes are traced, so that the reader is not slowed down.
    InjectedCase{{"-e", "trace=write", "-e", "inject=write:error=ENOSPC:delay_enter=300000:when=8"},
                 {"-q", "f", "out"}, kWriteError, kLarge},
    InjectedCase{{"-e", "trace=write", "-e", "inject=write:error=ENOSPC:delay_enter=300000:when=14"},
                 {"-q", "f", "out"}, kWriteError, kLarge}));

// Failures after the result has its name (or the file its new content):
// the run cannot be sure its result is on disk, so it says so
// (EWriteError) instead of succeeding. What it leaves: the new content, and
// for a rewrite the copy where it could not be removed.
struct LateFailureCase {
    const char* Name;
    std::vector<std::string> Strace;
    bool HardLinked;   // "out" has a second name, "other": rewritten in place
    Names Listing;
};

class LateFailureTest : public ::testing::TestWithParam<LateFailureCase> {};

TEST_P(LateFailureTest, IsAWriteError)
{
    REQUIRE_TOOL("strace");
    const LateFailureCase& c = GetParam();
    TempDir dir;
    std::string input = RandomBytes(3000, 17);
    WriteFileBytes(dir / "f", input);
    WriteFileBytes(dir / "out", "old");
    if (c.HardLinked) {
        ASSERT_EQ(link((dir / "out").c_str(), (dir / "other").c_str()), 0);
    }
    ProgramResult r = RunCommand(TracedCommand(c.Strace, {"-q", "f", "out"}), dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, kWriteError);
    EXPECT_EQ(ReadFileBytes(dir / "out"), Decoded(input));
    EXPECT_EQ(ListDir(dir.Path), c.Listing);
}

// A replacement flushes its file (1), then the folder (2). A rewrite
// flushes the copy (1), the folder with the copy's name (2), the file with
// its mark (3), the file rewritten (4), the folder without the copy (5),
// and the file without its mark (6); the
// mark is the third attribute removed (after two access lists the copy
// must not have).
INSTANTIATE_TEST_SUITE_P(Steps, LateFailureTest, ::testing::Values(
    LateFailureCase{"TheFoldersFlushAfterAReplacement", {"-e", "inject=fsync:error=EIO:when=2"}, false,
                    {"f", "out"}},
    LateFailureCase{"TheRemovalOfTheCopy", {"-e", "inject=unlinkat:error=EIO:when=1"}, true,
                    {"f", "other", "out", "out.zemrik-backup"}},
    LateFailureCase{"TheFoldersFlushAfterTheCopyWent", {"-e", "inject=fsync:error=EIO:when=5"}, true,
                    {"f", "other", "out"}},
    LateFailureCase{"TheRemovalOfTheMark", {"-e", "inject=fremovexattr:error=EIO:when=3"}, true, {"f", "other", "out"}},
    LateFailureCase{"TheFilesFlushWithoutTheMark", {"-e", "inject=fsync:error=EIO:when=6"}, true,
                    {"f", "other", "out"}}),
    [](const ::testing::TestParamInfo<LateFailureCase>& info) { return std::string(info.param.Name); });

// A rewrite whose file cannot be marked does not begin: the file, its
// other name and the folder are as they were.
TEST(Outputs, ARewriteThatCannotBeMarkedIsRefused)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string input = RandomBytes(3000, 18);
    WriteFileBytes(dir / "f", input);
    WriteFileBytes(dir / "out", "old");
    ASSERT_EQ(link((dir / "out").c_str(), (dir / "other").c_str()), 0);
    for (const char* error : {"ENOSPC", "E2BIG", "EDQUOT"}) {
        ProgramResult r = RunCommand(
            TracedCommand({"-e", std::string("inject=fsetxattr:error=") + error}, {"-q", "f", "out"}), dir.Path);
        EXPECT_EQ(r.ExitStatus, 1) << error;
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file OUT.")) << error;
        EXPECT_EQ(ReadFileBytes(dir / "out"), "old") << error;
        EXPECT_EQ(ListDir(dir.Path), (Names{"f", "other", "out"})) << error;
    }
}

// The disk fills up part-way through a large file converted in place, with
// the display on: every star, then the report, and the file as it was.
TEST(Limits, AFullDiskPartWayThroughALargeFileShowsEveryStar)
{
    SmallDisk disk("size=24m");
    if (!disk.Mounted)
        GTEST_SKIP() << "skipped: needs root to mount file systems";
    std::string input = RandomBytes(std::size_t(16) << 20, 15);
    WriteFileBytes(disk.Dir / "f", input);
    ProgramResult r = RunProgram({"-r", "f"}, disk.Dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Banner("F", "F") + Frame(50) + kWriteError);
    EXPECT_TRUE(ReadFileBytes(disk.Dir / "f") == input);
    EXPECT_EQ(ListDir(disk.Dir.Path), Names{"f"});
}

// An input that never ends, into a small disk: the first write that fails
// ends the run at once, removes what it wrote and frees the space.
class EndlessInputTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EndlessInputTest, EndsAtTheFirstFailedWrite)
{
    SmallDisk disk("size=8m");
    if (!disk.Mounted)
        GTEST_SKIP() << "skipped: needs root to mount file systems";
    std::string freeBefore = RunShell("stat -f -c %a .", disk.Dir.Path).Output;
    // timeout's 124 would mean the run went on.
    ProgramResult r = RunShell("export DISK=" + disk.Dir.Path + "; timeout 60 " + GetParam(), "/");
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_TRUE(r.Output.size() >= kWriteError.size() &&
                r.Output.compare(r.Output.size() - kWriteError.size(), kWriteError.size(), kWriteError) == 0)
        << r.Output;
    EXPECT_TRUE(ListDir(disk.Dir.Path).empty());
    EXPECT_EQ(RunShell("stat -f -c %a .", disk.Dir.Path).Output, freeBefore);
}

INSTANTIATE_TEST_SUITE_P(Outputs, EndlessInputTest, ::testing::Values(
    "\"$ZEMRIK\" -q /dev/zero \"$DISK/out\"",
    "\"$ZEMRIK\" /dev/zero \"$DISK/out\"",
    // A device takes the bytes; with the display they wait in TMPDIR.
    "env TMPDIR=\"$DISK\" \"$ZEMRIK\" /dev/zero /dev/null"));

// A pipe with the display on: its bytes wait in the output's own temporary
// file and are translated there, so the disk needs room for one copy only.
TEST(Limits, APipeWithTheDisplayNeedsRoomForOneCopy)
{
    SmallDisk disk("size=20m");
    if (!disk.Mounted)
        GTEST_SKIP() << "skipped: needs root to mount file systems";
    TempDir dir;
    std::string input = RandomBytes(std::size_t(12) << 20, 16);
    WriteFileBytes(dir / "data", input);
    // The temporary folder is on the small disk too: a scratch copy would not fit.
    ProgramResult r =
        RunShell("cat data | TMPDIR=" + disk.Dir.Path + " \"$ZEMRIK\" /dev/stdin " + disk.Dir.Path + "/out", dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    std::string fullBar(1, ']');
    fullBar.append(50, '*').append("\r\n");
    EXPECT_NE(r.Output.find(fullBar), std::string::npos) << r.Output;
    EXPECT_TRUE(ReadFileBytes(disk.Dir / "out") == Decoded(input));
    EXPECT_EQ(ListDir(disk.Dir.Path), Names{"out"});
}

class InterruptTest : public ::testing::TestWithParam<int> {};

TEST_P(InterruptTest, RemovesTheTemporaryAndEndsByTheSignal)
{
    REQUIRE_TOOL("strace");
    const int signal = GetParam();
    TempDir dir;
    std::string input = RandomBytes(3000, 5);
    WriteFileBytes(dir / "f", input);
    ProgramResult r = RunCommand(
        TracedCommand({"-e", "inject=write:signal=" + std::to_string(signal) + ":when=1"}, {"-r", "-q", "f"}),
        dir.Path);
    EXPECT_EQ(r.Signal, signal);  // strace ends itself the way its child ended
    EXPECT_EQ(ReadFileBytes(dir / "f"), input);
    EXPECT_EQ(ListDir(dir.Path), Names{"f"});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT));

TEST(Limits, WritingPastTheFileSizeLimitIsAWriteError)
{
    TempDir dir;
    std::string input = RandomBytes(100 << 10, 6);
    WriteFileBytes(dir / "f", input);
    ProgramResult r = RunShell("ulimit -f 10; exec \"$ZEMRIK\" -r -q f", dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, kWriteError);
    EXPECT_EQ(ReadFileBytes(dir / "f"), input);
    EXPECT_EQ(ListDir(dir.Path), Names{"f"});
}

#define REQUIRE_NATIVE()                                                                   \
    if (TestingEmulatedProgram())                                                          \
    GTEST_SKIP() << "skipped: under an emulator, its memory and system calls would count"

// True when the program under test names a dynamic loader (an ELF PT_INTERP
// header), as the Debian packages' program does: the loader maps the shared
// libraries before the program runs.
bool ProgramIsDynamicallyLinked()
{
    std::string elf = ReadFileBytes(ProgramCommand().back());
    if (elf.size() < 64 || elf.compare(0, 4, "\x7f" "ELF") != 0 || elf[4] != 2)
        return false;
    auto number = [&](std::uint64_t at, int bytes) {  // little-endian
        std::uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(elf.at(at + i));
        return value;
    };
    std::uint64_t table = number(0x20, 8), entry = number(0x36, 2), count = number(0x38, 2);
    for (std::uint64_t i = 0; i < count; ++i)
        if (number(table + i * entry, 4) == 3)
            return true;
    return false;
}

// The program's working memory refused: a report, never a crash.
TEST(Limits, WorkingMemoryRefusedIsReportedNotACrash)
{
#ifdef ZEMRIK_SANITIZE
    GTEST_SKIP() << "skipped: the sanitizers' runtime needs the memory refused";
#endif
    REQUIRE_TOOL("strace");
    REQUIRE_NATIVE();
    if (ProgramIsDynamicallyLinked())
        GTEST_SKIP() << "skipped: the dynamic loader needs the memory refused, before the program runs";
    TempDir dir;
    std::string input = RandomBytes(3000, 8);
    WriteFileBytes(dir / "f", input);
    ProgramResult r = RunCommand(TracedCommand({"-e", "inject=mmap:error=ENOMEM"}, {"-r", "-q", "f"}), dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EStreamError", "Out of memory while expanding memory stream."));
    EXPECT_EQ(ReadFileBytes(dir / "f"), input);
    EXPECT_EQ(ListDir(dir.Path), Names{"f"});
}

// Far more file than memory: the conversion needs only a small buffer.
TEST(Limits, AFileLargerThanTheMemoryAllowedConverts)
{
#ifdef ZEMRIK_SANITIZE
    GTEST_SKIP() << "skipped: the sanitizers need more address space than the limit allows";
#endif
    REQUIRE_NATIVE();
    TempDir dir;
    // 2 GiB of zeros (spaces once decoded) with a mark past 2^31 - 1.
    std::string script =
        "truncate -s 2G big && "
        "printf '\\041' | dd of=big bs=1 seek=2147483647 conv=notrunc status=none && "
        "(ulimit -v 65536; exec \"$ZEMRIK\" big out) && "
        "stat -c %s out >&2 && tr -d ' ' < out >&2";
    ProgramResult r = RunShell("{ " + script + "; } 2> checks", dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Output, Banner("BIG", "OUT") + Frame(50) + "\r\n");
    EXPECT_EQ(ReadFileBytes(dir / "checks"), "2147483648\nA");
}

struct MemoryCase {
    const char* Name;
    std::string Script;  // prepares the input, then execs the program
};

class PeakMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

// The most memory the program ever held, whatever the input's size or kind.
TEST_P(PeakMemoryTest, StaysUnder16MiB)
{
#ifdef ZEMRIK_SANITIZE
    GTEST_SKIP() << "skipped: the sanitizers' own memory would be measured";
#endif
    REQUIRE_NATIVE();
    TempDir dir;
    ProgramResult r = RunShell("MEASURE=\"" PEAK_MEMORY_BINARY " peak\"; " + GetParam().Script, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    EXPECT_LT(std::stol(ReadFileBytes(dir / "peak")), 16 * 1024) << "KiB at the peak";
}

INSTANTIATE_TEST_SUITE_P(Inputs, PeakMemoryTest, ::testing::Values(
    MemoryCase{"OneMiB", "truncate -s 1M in && $MEASURE \"$ZEMRIK\" in out > /dev/null"},
    MemoryCase{"OneGiB", "truncate -s 1G in && $MEASURE \"$ZEMRIK\" -r in > /dev/null"},
    MemoryCase{"EightGiBSparse", "truncate -s 8G in && $MEASURE \"$ZEMRIK\" in /dev/null > /dev/null"},
    // No size in advance: quiet, it streams; with stars, it waits on disk.
    MemoryCase{"OneGiBPipeQuiet", "head -c 1G /dev/zero | $MEASURE \"$ZEMRIK\" -q /dev/stdin out"},
    MemoryCase{"OneGiBPipeShown", "head -c 1G /dev/zero | $MEASURE \"$ZEMRIK\" /dev/stdin out > /dev/null"}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.Name); });

// A file mounted over its name (a bind mount) cannot be renamed over: it is
// rewritten in place, as a hard-linked file is, and nothing is left beside it.
TEST(Outputs, AFileMountedOverItsNameIsRewrittenInPlace)
{
    REQUIRE_ROOT("to mount file systems");
    TempDir dir;
    std::string input = RandomBytes(3000, 7), old = RandomBytes(100, 8);
    WriteFileBytes(dir / "in", input);
    WriteFileBytes(dir / "out", old);
    WriteFileBytes(dir / "other", "other");
    ASSERT_EQ(RunShell("mount --bind other out", dir.Path).ExitStatus, 0);
    ProgramResult r = RunProgram({"-q", "in", "out"}, dir.Path);
    std::string seen = ReadFileBytes(dir / "out");
    RunShell("umount out", dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    EXPECT_EQ(seen, Decoded(input));
    EXPECT_EQ(ReadFileBytes(dir / "other"), Decoded(input));
    EXPECT_EQ(ReadFileBytes(dir / "out"), old);  // the name's own file, under the mount
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "other", "out"}));
}

TEST(Limits, ReadOnlyDirectoryRefusesTheTemporary)
{
    TempDir dir;
    std::string input = RandomBytes(3000, 9);
    // Root writes through permission bits: it needs a read-only mount.
    SmallDisk disk("size=1m");
    if (IsRoot() && !disk.Mounted)
        GTEST_SKIP() << "skipped: root cannot mount a file system here";
    std::string folder = disk.Mounted ? disk.Dir.Path : dir.Path;
    WriteFileBytes(folder + "/f", input);
    ASSERT_EQ(RunShell(disk.Mounted ? "mount -o remount,ro ." : "chmod 555 .", folder).ExitStatus, 0);
    ProgramResult r = RunProgram({"-r", "-q", "f"}, folder);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file F."));
    EXPECT_EQ(ReadFileBytes(folder + "/f"), input);
    EXPECT_EQ(ListDir(folder), Names{"f"});
}

// Any path the system accepts works, in place too: up to 4095 bytes. (The
// test's own files are reached through the shell, by the same relative path.)
TEST(Limits, TheLongestPathsConvert)
{
    TempDir dir;
    // Folders down to 3840 bytes leave 241 to 255 bytes for the file's name.
    std::string path;
    while (path.size() < 3840) {
        path += std::string(std::min<std::size_t>(250, 3840 - path.size() - 1), 'd') + "/";
        ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    }
    std::string input = RandomBytes(3000, 61);
    WriteFileBytes(dir / "in", input);
    for (std::size_t length : {4081u, 4090u, 4095u}) {
        std::string file = path + std::string(length - path.size(), 'f');
        ASSERT_EQ(file.size(), length);
        Shell("cp in " + file, dir.Path);
        ProgramResult r = RunProgram({"-r", "-q", file}, dir.Path);
        EXPECT_EQ(r.ExitStatus, 0) << length << ": " << r.Output;
        Shell("mv " + file + " out", dir.Path);
        EXPECT_TRUE(ReadFileBytes(dir / "out") == Encoded(input)) << length;
    }
}

// --- Kinds of output -----------------------------------------------------------

TEST(Outputs, ALinkStaysALinkAndItsTargetIsReplaced)
{
    TempDir dir;
    std::string input = RandomBytes(3000, 10);
    mkdir((dir / "real").c_str(), 0755);
    WriteFileBytes(dir / "real/file", input);
    ASSERT_EQ(symlink("real/file", (dir / "link").c_str()), 0);
    ProgramResult r = RunProgram({"-r", "-q", "link"}, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_TRUE(S_ISLNK(StatOf(dir / "link").st_mode));
    EXPECT_EQ(ReadFileBytes(dir / "real/file"), Encoded(input));
    EXPECT_EQ(ListDir(dir.Path), (Names{"link", "real"}));
    EXPECT_EQ(ListDir(dir / "real"), Names{"file"});
}

TEST(Outputs, ALinkToNothingYetCreatesItsTarget)
{
    TempDir dir;
    WriteFileBytes(dir / "in", "abc");
    ASSERT_EQ(symlink("made", (dir / "link").c_str()), 0);
    ProgramResult r = RunProgram({"-r", "-q", "in", "link"}, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_TRUE(S_ISLNK(StatOf(dir / "link").st_mode));
    EXPECT_EQ(ReadFileBytes(dir / "made"), Encoded("abc"));
}

TEST(Outputs, HardLinksStayLinked)
{
    TempDir dir;
    std::string input = RandomBytes(5000, 11);
    WriteFileBytes(dir / "a", input);
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
    ino_t inode = StatOf(dir / "a").st_ino;

    EXPECT_EQ(RunProgram({"-r", "-q", "a"}, dir.Path).ExitStatus, 0);  // in place
    EXPECT_EQ(ReadFileBytes(dir / "b"), Encoded(input));
    EXPECT_EQ(RunProgram({"-q", "a", "b"}, dir.Path).ExitStatus, 0);   // the same file by another name
    EXPECT_EQ(ReadFileBytes(dir / "a"), input);

    EXPECT_EQ(StatOf(dir / "a").st_ino, inode);
    EXPECT_EQ(StatOf(dir / "b").st_ino, inode);
    EXPECT_EQ(ListDir(dir.Path), (Names{"a", "b"}));
}

TEST(Outputs, AFailedRewriteOfAHardLinkedFileIsUndone)
{
    REQUIRE_TOOL("strace");
    // Write 1 fills the temporary file, write 2 copies the old content aside,
    // write 3 is the rewrite itself.
    for (int failing : {2, 3}) {
        TempDir dir;
        std::string input = RandomBytes(5000, 12);
        WriteFileBytes(dir / "a", input);
        ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
        ProgramResult r = RunCommand(
            TracedCommand({"-e", "inject=write:error=ENOSPC:when=" + std::to_string(failing)}, {"-r", "-q", "a"}),
            dir.Path);
        EXPECT_EQ(r.ExitStatus, 1) << "failing write " << failing;
        EXPECT_EQ(r.Output, kWriteError);
        EXPECT_EQ(ReadFileBytes(dir / "a"), input);
        EXPECT_EQ(StatOf(dir / "a").st_ino, StatOf(dir / "b").st_ino);
        EXPECT_EQ(ListDir(dir.Path), (Names{"a", "b"}));
    }
}

// The rewrite fails and so does putting the old content back: the copy,
// the only whole old content left, stays beside the file.
TEST(Outputs, ACopyThatCouldNotBePutBackStays)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string input = RandomBytes(5000, 13);
    WriteFileBytes(dir / "a", input);
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
    // Every write into the file itself fails: the rewrite, then the undoing.
    ProgramResult r = RunCommand(
        TracedCommand({"-P", "a", "-e", "trace=write", "-e", "inject=write:error=EIO"}, {"-r", "-q", "a"}), dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, kWriteError);
    EXPECT_EQ(ReadFileBytes(dir / "a.zemrik-backup"), input);
    EXPECT_EQ(ListDir(dir.Path), (Names{"a", "a.zemrik-backup", "b"}));
}

struct DeviceCase {
    std::string Device;
    int ExitStatus;
    std::string Output;
};

class DeviceOutputTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceOutputTest, IsWrittenDirectlyWithNoTemporary)
{
    TempDir dir;
    WriteFileBytes(dir / "in", RandomBytes(3000, 13));
    ProgramResult r = RunProgram({"-q", "in", GetParam().Device}, dir.Path);
    EXPECT_EQ(r.ExitStatus, GetParam().ExitStatus);
    EXPECT_EQ(r.Output, GetParam().Output);
    for (const std::string& name : ListDir("/dev"))
        EXPECT_EQ(name.find(".zemrik"), std::string::npos) << name;
    EXPECT_EQ(ListDir(dir.Path), Names{"in"});
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceOutputTest, ::testing::Values(
    DeviceCase{"/dev/null", 0, ""},
    DeviceCase{"/dev/full", 1, kWriteError}));

TEST(Outputs, AFifoReceivesTheBytes)
{
    TempDir dir;
    std::string input = RandomBytes(200 << 10, 14);
    WriteFileBytes(dir / "in", input);
    ProgramResult r = RunShell("mkfifo pipe && { cat pipe > got & } && \"$ZEMRIK\" -q in pipe; s=$?; wait; exit $s",
                               dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(ReadFileBytes(dir / "got"), Decoded(input));
    EXPECT_EQ(ListDir(dir.Path), (Names{"got", "in", "pipe"}));
}

// The program's own descriptors named as files: written as the shell set
// them up (appending, a pipe), never replaced by a new file.
struct DescriptorCase {
    std::string Script;
    std::string Before;  // what `log` held before the run
};

class DescriptorOutputTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorOutputTest, IsWrittenThroughTheDescriptor)
{
    TempDir dir;
    std::string input = RandomBytes(3000, 20);
    WriteFileBytes(dir / "in", input);
    WriteFileBytes(dir / "log", "OLD\n");
    ProgramResult r = RunShell(GetParam().Script, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(ReadFileBytes(dir / "log"), GetParam().Before + Decoded(input));
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "log"}));
}

INSTANTIATE_TEST_SUITE_P(Names, DescriptorOutputTest, ::testing::Values(
    DescriptorCase{"exec \"$ZEMRIK\" -q in /dev/stdout >> log", "OLD\n"},
    DescriptorCase{"\"$ZEMRIK\" -q in /dev/stdout | cat > log", ""},
    DescriptorCase{"exec \"$ZEMRIK\" -q in /dev/fd/3 3>> log", "OLD\n"},
    DescriptorCase{"exec \"$ZEMRIK\" -q in /proc/self/fd/1 > log", ""},
    // Other spellings of the same descriptor: what the system resolves counts.
    DescriptorCase{"exec \"$ZEMRIK\" -q in /proc/thread-self/fd/1 >> log", "OLD\n"},
    DescriptorCase{"exec \"$ZEMRIK\" -q in /dev/fd//1 >> log", "OLD\n"},
    DescriptorCase{"exec \"$ZEMRIK\" -q in /proc/self/./fd/1 >> log", "OLD\n"},
    DescriptorCase{"exec \"$ZEMRIK\" -q in /proc/$$/fd/../fd/1 >> log", "OLD\n"}));

// --- Permissions ---------------------------------------------------------------

// Runs `arguments` as the user nobody where the tests run as root, so that
// permission bits count.
ProgramResult RunUnprivileged(const std::string& arguments, const std::string& dir, const std::string& groups = "")
{
    if (!IsRoot())
        return RunShell("exec \"$ZEMRIK\" " + arguments, dir);
    std::string who = "--reuid=65534 --regid=65534 " + (groups.empty() ? "--clear-groups" : "--groups=" + groups);
    return RunShell("exec setpriv " + who + " \"$ZEMRIK\" " + arguments, dir);
}

TEST(Permissions, AWriteProtectedOutputIsNotReplaced)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0777), 0);
    WriteFileBytes(dir / "in", "text");
    WriteFileBytes(dir / "ro", "protected");
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0444), 0);
    for (const char* arguments : {"-r -q ro", "-q in ro"}) {
        ProgramResult r = RunUnprivileged(arguments, dir.Path);
        EXPECT_EQ(r.ExitStatus, 1) << arguments;
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file RO.")) << arguments;
        EXPECT_EQ(ReadFileBytes(dir / "ro"), "protected");
        EXPECT_EQ(ListDir(dir.Path), (Names{"in", "ro"}));
    }
}

TEST(Permissions, AUserKeepsTheGroupOfAFileTheyReplace)
{
    REQUIRE_ROOT("to mount file systems");
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0777), 0);
    WriteFileBytes(dir / "f", "text");
    ASSERT_EQ(chown((dir / "f").c_str(), 65534, 100), 0);
    ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
    ProgramResult r = RunUnprivileged("-r -q f", dir.Path, "100");
    EXPECT_EQ(r.ExitStatus, 0);
    struct stat st = StatOf(dir / "f");
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFileBytes(dir / "f"), Encoded("text"));
}


TEST(Permissions, AReplacedFileKeepsItsModeAndOwner)
{
    TempDir dir;
    WriteFileBytes(dir / "f", "text");
    mode_t mode = IsRoot() ? 04751 : 0640;
    if (IsRoot()) {
        ASSERT_EQ(chown((dir / "f").c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(chmod((dir / "f").c_str(), mode), 0);
    EXPECT_EQ(RunProgram({"-r", "-q", "f"}, dir.Path).ExitStatus, 0);
    struct stat st = StatOf(dir / "f");
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (IsRoot()) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(ReadFileBytes(dir / "f"), Encoded("text"));
}

class NewFileModeTest : public ::testing::TestWithParam<std::pair<const char*, mode_t>> {};

TEST_P(NewFileModeTest, FollowsTheUmask)
{
    TempDir dir;
    WriteFileBytes(dir / "in", "text");
    ProgramResult r = RunShell(std::string("umask ") + GetParam().first + "; exec \"$ZEMRIK\" -q in out", dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(StatOf(dir / "out").st_mode & 07777, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Umasks, NewFileModeTest, ::testing::Values(
    std::make_pair("022", mode_t(0644)), std::make_pair("027", mode_t(0640)), std::make_pair("000", mode_t(0666))));

// --- Inputs whose size is not known in advance ------------------------------------

struct UnsizedCase {
    std::string Script;
    std::size_t Size;
};

class UnsizedInputTest : public ::testing::TestWithParam<UnsizedCase> {};

TEST_P(UnsizedInputTest, IsReadToItsEnd)
{
    TempDir dir;
    std::string input = RandomBytes(GetParam().Size, 15);
    WriteFileBytes(dir / "data", input);
    ProgramResult r = RunShell(GetParam().Script, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    EXPECT_TRUE(ReadFileBytes(dir / "out") == Decoded(input));
}

constexpr std::size_t kTwoPieces = std::size_t(2) << 20;

INSTANTIATE_TEST_SUITE_P(Channels, UnsizedInputTest, ::testing::Values(
    UnsizedCase{"mkfifo pipe && { cat data > pipe & } && exec \"$ZEMRIK\" -q pipe out", 300 << 10},
    UnsizedCase{"exec \"$ZEMRIK\" -q /dev/stdin out < data", 300 << 10},
    UnsizedCase{"cat data | \"$ZEMRIK\" -q /dev/stdin out", 300 << 10},
    // Exactly two whole pieces: the end comes with a read of nothing.
    UnsizedCase{"cat data | \"$ZEMRIK\" -q /dev/stdin out", kTwoPieces},
    UnsizedCase{"cat data | \"$ZEMRIK\" /dev/stdin out", kTwoPieces},
    // With the display, into a descriptor: the bytes wait in a scratch file,
    // or in memory where none can be made.
    UnsizedCase{"cat data | \"$ZEMRIK\" /dev/stdin /dev/fd/3 3> out", kTwoPieces},
    UnsizedCase{"cat data | TMPDIR=/nonexistent \"$ZEMRIK\" /dev/stdin /dev/fd/3 3> out", kTwoPieces}));

TEST(Inputs, ProcFilesAreNotTakenAsEmpty)
{
    TempDir dir;
    ProgramResult r = RunProgram({"-q", "/proc/version", "out"}, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    std::string version = ReadFileBytes("/proc/version");
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(ReadFileBytes(dir / "out"), Decoded(version));
}

// Files of pseudo file systems announce a size they do not hold: read to
// their end, like /proc files.
TEST(Inputs, PseudoFilesAreReadToTheirEnd)
{
    const std::string file = "/sys/devices/system/cpu/online";
    if (!FileExists(file))
        GTEST_SKIP() << "skipped: no " << file;
    TempDir dir;
    ProgramResult r = RunProgram({"-q", file, "out"}, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    std::string content = ReadFileBytes(file);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(ReadFileBytes(dir / "out"), Decoded(content));
}

// --- Files past 2 GiB and 4 GiB -----------------------------------------------------

class LargeFileTest : public ::testing::TestWithParam<std::pair<long long, int>> {};

TEST_P(LargeFileTest, ConvertsEveryByteWithTheRightStars)
{
    const long long size = GetParam().first;
    TempDir dir;
    // A sparse file (zeros decode to spaces) with three marks in it, one past
    // each 32-bit boundary; a reader counts every byte and keeps the others.
    std::string script =
        "truncate -s " + std::to_string(size) + " big && "
        "printf '\\041' | dd of=big bs=1 seek=1000 conv=notrunc status=none && "
        "printf '\\042' | dd of=big bs=1 seek=2147483650 conv=notrunc status=none && "
        "printf '\\043' | dd of=big bs=1 seek=$((" + std::to_string(size) + " - 1)) conv=notrunc status=none && "
        "mkfifo pipe && { tee < pipe >(wc -c > counting && mv counting total) | tr -d ' ' > others & } && "
        "\"$ZEMRIK\" big pipe; s=$?; wait; "
        "for i in $(seq 1200); do [ -e total ] && break; sleep 0.05; done; exit $s";
    ProgramResult r = RunShell(script, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Output, Banner("BIG", "PIPE") + Frame(GetParam().second) + "\r\n");
    EXPECT_EQ(ReadFileBytes(dir / "total"), std::to_string(size) + "\n");
    EXPECT_EQ(ReadFileBytes(dir / "others"), "ABC");
}

// The sanitizers' build, many times slower, takes the case past 2 GiB alone:
// there a signed 32-bit count would overflow, which they would catch.
#ifdef ZEMRIK_SANITIZE
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

static std::vector<std::pair<long long, int>> LargeSizes()
{
    std::vector<std::pair<long long, int>> sizes{{2147483648LL + 1000, 49}};  // just past 2 GiB
    if (!kSlowBuild)
        sizes.push_back({4294967296LL + 1000, 49});  // just past 4 GiB: 50 * 4 GiB / size
    return sizes;
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeFileTest, ::testing::ValuesIn(LargeSizes()));

// --- The display never stops the work -------------------------------------------------

class DisplayFailureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DisplayFailureTest, TheConversionStillCompletes)
{
    TempDir dir;
    std::string input = RandomBytes(100 << 10, 16);
    WriteFileBytes(dir / "in", input);
    ProgramResult r = RunShell(GetParam(), dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(ReadFileBytes(dir / "out"), Decoded(input));
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "out"}));
}

INSTANTIATE_TEST_SUITE_P(Outputs, DisplayFailureTest, ::testing::Values(
    "\"$ZEMRIK\" in out | head -c 10 > /dev/null; exit ${PIPESTATUS[0]}",
    // The reader is gone before the first word is written: it has ended
    // before the program starts.
    "exec 3> >(true); wait $!; exec \"$ZEMRIK\" in out >&3 3>&-",
    "exec \"$ZEMRIK\" in out > /dev/full",
    "exec \"$ZEMRIK\" in out >&-",
    // With every standard stream closed, no text may end up in the output.
    "exec \"$ZEMRIK\" in out <&- >&- 2>&-"));

TEST(DisplayFailure, AFailedConversionStillSaysSoInItsStatus)
{
    TempDir dir;
    EXPECT_EQ(RunShell("exec \"$ZEMRIK\" nope out >&-", dir.Path).ExitStatus, 1);
    EXPECT_EQ(RunShell("exec \"$ZEMRIK\" nope out > /dev/full", dir.Path).ExitStatus, 1);
    EXPECT_TRUE(ListDir(dir.Path).empty());
}

// Outputs of four pieces (4 MiB) and more are written by a thread of their
// own, directly to the disk where the file system lets it; smaller ones in
// line, through the cache. The boundary itself goes to the thread.
TEST(Outputs, FourMiBAndMoreAreWrittenDirectly)
{
    REQUIRE_TOOL("strace");
    if (TestingEmulatedProgram())
        GTEST_SKIP() << "skipped: the emulator's system calls are not the program's";
    TempDir dir;
    for (std::size_t size : {std::size_t(4) << 20, (std::size_t(4) << 20) - 1}) {
        WriteFileBytes(dir / "in", RandomBytes(size, 151));
        std::string log = dir.Path + ".log";
        std::vector<std::string> command{"strace", "-f", "-qq", "-o", log, "-e", "trace=fcntl"};
        for (const std::string& word : ProgramCommand())
            command.push_back(word);
        for (const char* word : {"-q", "in", "out"})
            command.push_back(word);
        ASSERT_EQ(RunCommand(command, dir.Path).ExitStatus, 0);
        bool direct = ReadFileBytes(log).find("O_DIRECT") != std::string::npos;
        unlink(log.c_str());
        EXPECT_EQ(direct, size == (std::size_t(4) << 20)) << size << " bytes";
        EXPECT_EQ(ReadFileBytes(dir / "out"), Decoded(ReadFileBytes(dir / "in")));
    }
}

// --- Causes ---------------------------------------------------------------------

// After the report, standard error says why in one line: the file as typed,
// the operation that failed and the system's own words; in quiet runs too.
struct CauseCase {
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Report;
    std::string Cause;
};

class CauseTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(CauseTest, FollowsTheReportOnStandardError)
{
    TempDir dir;
    WriteFileBytes(dir / "in", "text");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ProgramResult r = RunProgram(GetParam().Arguments, dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, GetParam().Report);
    EXPECT_EQ(r.Errors, GetParam().Cause);
    EXPECT_EQ(ListDir(dir.Path), (Names{"folder", "in"}));
}

INSTANTIATE_TEST_SUITE_P(Failures, CauseTest, ::testing::Values(
    CauseCase{"MissingInput", {"-q", "missing.txt"}, Report("EFOpenError", "Cannot open file MISSING.TXT."),
              "zemrik: missing.txt: open: No such file or directory\n"},
    CauseCase{"MissingFolderOnTheWay", {"-q", "in", "nowhere/out"}, Report("EFCreateError", "Cannot create file NOWHERE/OUT."),
              "zemrik: nowhere/out: open: No such file or directory\n"},
    CauseCase{"FolderAsOutput", {"-q", "in", "folder"}, Report("EFCreateError", "Cannot create file FOLDER."),
              "zemrik: folder: open: Is a directory\n"},
    CauseCase{"FolderWithASlashAsOutput", {"-q", "in", "folder/"}, Report("EFCreateError", "Cannot create file FOLDER/."),
              "zemrik: folder/: open: Is a directory\n"},
    CauseCase{"FolderAsInput", {"-q", "folder", "out"}, Report("EFOpenError", "Cannot open file FOLDER."),
              "zemrik: folder: read: Is a directory\n"},
    // The name as typed, its control characters made harmless: one line.
    CauseCase{"NameWithControlCharacters", {"-q", "a\nb\x1b"}, Report("EFOpenError", "Cannot open file A\nB\x1b."),
              "zemrik: a?b?: open: No such file or directory\n"}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.Name; });

// A full disk, for a file written in line and for one written by the
// background thread: the cause is the write's, whichever thread made it.
TEST(Causes, AFullDiskSaysSo)
{
    SmallDisk disk("size=256k");
    if (!disk.Mounted)
        GTEST_SKIP() << "skipped: needs root to mount file systems";
    for (std::size_t size : {std::size_t(512) << 10, std::size_t(5) << 20}) {
        WriteFileBytes(disk.Dir / "in", "");
        TempDir dir;
        WriteFileBytes(dir / "in", RandomBytes(size, 171));
        ProgramResult r = RunProgram({"-q", dir / "in", "out"}, disk.Dir.Path);
        SCOPED_TRACE(std::to_string(size) + " bytes");
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Output, kWriteError);
        EXPECT_EQ(r.Errors, "zemrik: out: write: No space left on device\n");
        EXPECT_EQ(ListDir(disk.Dir.Path), Names{"in"});
    }
}

// A folder this user may not write: the temporary cannot be created there.
TEST(Causes, AFolderWithoutWritePermissionSaysSo)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
    WriteFileBytes(dir / "in", "text");
    ASSERT_EQ(chmod((dir / "in").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0555), 0);
    ProgramResult r = RunUnprivileged("-q in locked/out", dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file LOCKED/OUT."));
    EXPECT_EQ(r.Errors, "zemrik: locked/out: open: Permission denied\n");
    EXPECT_TRUE(ListDir(dir / "locked").empty());
}

// The hidden name a replacement takes just before its swap turns out taken:
// another is tried, however the other way of naming a nameless file would
// have failed (without the privilege it needs, kernels before 6.10 say "no
// such file"; later ones let the file's opener, and then say "taken" too).
TEST(Causes, ATakenHiddenNameIsNotAFailure)
{
    REQUIRE_TOOL("strace");
    if (TestingEmulatedProgram())
        GTEST_SKIP() << "skipped: the emulator's system calls are not the program's";
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0777), 0);
    std::string input = RandomBytes(3000, 172);
    WriteFileBytes(dir / "in", input);
    WriteFileBytes(dir / "out", "old");
    ASSERT_EQ(chmod((dir / "out").c_str(), 0666), 0);
    // Its own: a file of another owner would be rewritten in place instead.
    if (IsRoot()) {
        ASSERT_EQ(chown((dir / "out").c_str(), 65534, 65534), 0);
    }
    std::string who = IsRoot() ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    ProgramResult r = RunShell("exec " + who + "strace -f -o /dev/null -e inject=linkat:error=EEXIST:when=1 "
                               "\"$ZEMRIK\" -q in out",
                               dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output << r.Errors;
    EXPECT_EQ(ReadFileBytes(dir / "out"), Decoded(input));
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "out"}));
}
