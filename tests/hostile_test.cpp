// What hostile users, other programs and crashes must not be able to do to a
// user's files (Linux only): links swapped or planted, runs racing on one
// file, locks held by others, the recovery copy, kills at every system call,
// a power loss, closed standard streams, drop boxes and odd folders, and
// what a replaced file keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cstring>
#include <vector>

#include "support/expected.h"
#include "support/requirements.h"
#include "support/run_program.h"
#include "support/steps.h"

namespace {

using Names = std::vector<std::string>;

std::string Shell(const std::string& script, const std::string& dir)
{
    ProgramResult r = RunShell(script + " 2>&1", dir);
    EXPECT_EQ(r.ExitStatus, 0) << script << ": " << r.Output;
    return r.Output;
}

#ifdef ZEMRIK_SANITIZE
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const uid_t kNobody = 65534;
// Users with no name on this machine: ids are all the system checks.
constexpr uid_t kUserA = 1001, kUserB = 1002, kUserC = 1003;

// The words that run a command as `uid` (with its own group, and `groups`).
std::string As(uid_t uid, const std::string& groups = "")
{
    std::string id = std::to_string(uid);
    return "setpriv --reuid=" + id + " --regid=" + id + " " +
           (groups.empty() ? "--clear-groups" : "--groups=" + groups) + " ";
}

// The system calls a run makes, in order, by name.
std::vector<std::string> SyscallsOf(const std::vector<std::string>& arguments, const std::string& dir,
                                    const std::string& log)
{
    std::vector<std::string> command{"strace", "-f", "-qq", "-o", log, ProgramCommand().back()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(RunCommand(command, dir).ExitStatus, 0);
    std::vector<std::string> calls;
    std::istringstream lines(ReadFileBytes(log));
    std::regex call(R"(^(\d+ +)?([a-z0-9_]+)\()");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, call))
            calls.push_back(m[2]);
    return calls;
}

// Which openat of a run asks for an unnamed file (to refuse it, so that the
// run takes the way of file systems without unnamed files).
int UnnamedFileRequest(const TempDir& dir, const std::vector<std::string>& arguments)
{
    std::string log = dir.Path + ".log";
    std::vector<std::string> trace{"strace", "-f", "-qq", "-o", log, "-e", "trace=openat", ProgramCommand().back()};
    trace.insert(trace.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(RunCommand(trace, dir.Path).ExitStatus, 0);
    std::istringstream lines(ReadFileBytes(log));
    unlink(log.c_str());
    int nth = 0, unnamed = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("openat(") == std::string::npos)
            continue;
        ++nth;
        if (line.find("O_TMPFILE") != std::string::npos && unnamed == 0)
            unnamed = nth;
    }
    return unnamed;
}

}  // namespace

// --- Links ------------------------------------------------------------------------

struct LinkCase {
    const char* Name;
    uid_t Runner;       // who runs the program
    uid_t LinkOwner;
    uid_t TargetOwner;  // of the file the link leads to, and of its folder
    bool NewFile;       // the link leads to a name not taken yet
    bool Shared;        // the link lies in a sticky, world-writable folder of root's
    bool Followed;
};

class LinkOwnerTest : public ::testing::TestWithParam<LinkCase> {};

// A link is followed only where its owner may choose the target: a link of
// ours or root's anywhere, another user's to a file (or into a folder) of
// that same user, and in a shared folder only the folder owner's or ours.
TEST_P(LinkOwnerTest, IsFollowedOnlyWhereItsOwnerMayChooseTheTarget)
{
    REQUIRE_ROOT("to act as several users");
    const LinkCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "work").c_str(), c.Shared ? 01777 : 0755), 0);
    ASSERT_EQ(chmod((dir / "work").c_str(), c.Shared ? 01777 : 0755), 0);
    ASSERT_EQ(chown((dir / "work").c_str(), c.Shared ? 0 : kNobody, c.Shared ? 0 : kNobody), 0);
    ASSERT_EQ(mkdir((dir / "theirs").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "theirs").c_str(), 0777), 0);
    ASSERT_EQ(chown((dir / "theirs").c_str(), c.TargetOwner, c.TargetOwner), 0);
    std::string old = RandomBytes(3000, 40), input = RandomBytes(2000, 41);
    if (!c.NewFile) {
        WriteFileBytes(dir / "theirs/target", old);
        ASSERT_EQ(chmod((dir / "theirs/target").c_str(), 0666), 0);
        ASSERT_EQ(chown((dir / "theirs/target").c_str(), c.TargetOwner, c.TargetOwner), 0);
    }
    WriteFileBytes(dir / "in", input);
    ASSERT_EQ(chmod((dir / "in").c_str(), 0644), 0);
    ASSERT_EQ(symlink("../theirs/target", (dir / "work/notes").c_str()), 0);
    ASSERT_EQ(lchown((dir / "work/notes").c_str(), c.LinkOwner, c.LinkOwner), 0);

    std::string runner = std::to_string(c.Runner);
    ProgramResult r = RunShell((c.Runner == 0 ? "exec " : "exec setpriv --reuid=" + runner + " --regid=" + runner +
                                                              " --clear-groups ") +
                                   "\"$ZEMRIK\" -q in work/notes",
                               dir.Path);
    if (c.Followed) {
        EXPECT_EQ(r.ExitStatus, 0) << r.Output;
        EXPECT_EQ(ReadFileBytes(dir / "theirs/target"), Decoded(input));
        EXPECT_TRUE(S_ISLNK(StatOf(dir / "work/notes").st_mode));
    } else {
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file WORK/NOTES."));
        EXPECT_EQ(ListDir(dir / "theirs"), c.NewFile ? Names{} : Names{"target"});
        if (!c.NewFile) {
            EXPECT_EQ(ReadFileBytes(dir / "theirs/target"), old);
        }
    }
    EXPECT_EQ(ListDir(dir / "work"), Names{"notes"});
}

INSTANTIATE_TEST_SUITE_P(Owners, LinkOwnerTest, ::testing::Values(
    LinkCase{"TheirLinkToRootsFile", 0, kNobody, 0, false, false, false},
    LinkCase{"TheirLinkToTheirFile", 0, kNobody, kNobody, false, false, true},
    LinkCase{"RootsLinkToTheirFile", 0, 0, kNobody, false, false, true},
    LinkCase{"RootsLinkToRootsFile", 0, 0, 0, false, false, true},
    // Root's links are trusted by every user, not only by root.
    LinkCase{"RootsLinkToAUsersFileForThatUser", kUserA, 0, kUserA, false, false, true},
    // A file still to be made: the owner of its folder counts.
    LinkCase{"TheirLinkIntoRootsFolder", 0, kNobody, 0, true, false, false},
    LinkCase{"TheirLinkIntoTheirFolder", 0, kNobody, kNobody, true, false, true},
    // In a shared folder the system's own rule comes first: a stranger's
    // link is not followed even to the stranger's own file.
    LinkCase{"AStrangersLinkInASharedFolder", kUserA, kUserB, kUserB, false, true, false},
    LinkCase{"OurOwnLinkInASharedFolder", kUserA, kUserA, kUserA, false, true, true}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.Name); });

// The folder's owner swaps a link to a file of root's in over the name while
// the input is being read: the write must not follow it.
TEST(Links, ALinkSwappedInWhileReadingIsNotFollowed)
{
    REQUIRE_ROOT("to act as two users");
    REQUIRE_TOOL("strace");
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "work").c_str(), kNobody, kNobody), 0);
    std::string victim = RandomBytes(3000, 42), notes = RandomBytes(3000, 43);
    WriteFileBytes(dir / "victim", victim);
    WriteFileBytes(dir / "work/notes", notes);
    ASSERT_EQ(chown((dir / "work/notes").c_str(), kNobody, kNobody), 0);
    // The run stops after its first read of the input; the swap comes then.
    std::string script =
        "strace -f -o $STEPS/run -P work/notes -e trace=read $(stop_after read) "
        "\"$ZEMRIK\" -r -q work/notes & run=$!; "
        "await $STEPS/run 'stopped by SIGSTOP' && setpriv --reuid=65534 --regid=65534 --clear-groups "
        "sh -c 'ln -s ../victim work/swap && mv -T work/swap work/notes'; release $STEPS/run; wait $run";
    ProgramResult r = RunWithSteps(script, dir.Path);
    EXPECT_EQ(ReadFileBytes(dir / "victim"), victim);
    if (r.ExitStatus == 0) {
        EXPECT_EQ(ReadFileBytes(dir / "work/notes"), Encoded(notes));
    } else {
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file WORK/NOTES."));
    }
}

// A relative link target is relative to the link's own folder.
TEST(Links, ARelativeTargetIsFoundFromTheLinksFolder)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    std::string input = RandomBytes(2000, 44);
    WriteFileBytes(dir / "in", input);
    WriteFileBytes(dir / "sub/target", "old");
    ASSERT_EQ(symlink("target", (dir / "sub/link").c_str()), 0);
    ProgramResult r = RunProgram({"-q", "in", "sub/link"}, dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(ReadFileBytes(dir / "sub/target"), Decoded(input));
    EXPECT_TRUE(S_ISLNK(StatOf(dir / "sub/link").st_mode));
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "sub"}));
    EXPECT_EQ(ListDir(dir / "sub"), (Names{"link", "target"}));
}

TEST(Links, ALinkPlantedInASharedFolderIsNotFollowed)
{
    REQUIRE_ROOT("to mount file systems");
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 01777), 0);  // like /tmp
    WriteFileBytes(dir / "in", "text");
    WriteFileBytes(dir / "victim", "precious");
    ASSERT_EQ(symlink("victim", (dir / "out").c_str()), 0);
    ASSERT_EQ(lchown((dir / "out").c_str(), 65534, 65534), 0);  // another user's link
    ProgramResult r = RunProgram({"-q", "in", "out"}, dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file OUT."));
    EXPECT_EQ(ReadFileBytes(dir / "victim"), "precious");
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "out", "victim"}));
}

// A loop of links ends the walk, as the system's own limit would, whether
// the loop is named as the output or as the input.
TEST(Links, ALoopOfLinksIsRefusedNotWalkedForever)
{
    TempDir dir;
    WriteFileBytes(dir / "in", "text");
    ASSERT_EQ(symlink("b", (dir / "a").c_str()), 0);
    ASSERT_EQ(symlink("a", (dir / "b").c_str()), 0);
    // timeout's 124 would mean the walk went on.
    ProgramResult out = RunShell("exec timeout 10 \"$ZEMRIK\" -q in a", dir.Path);
    EXPECT_EQ(out.ExitStatus, 1);
    EXPECT_EQ(out.Output, Report("EFCreateError", "Cannot create file A."));
    ProgramResult in = RunShell("exec timeout 10 \"$ZEMRIK\" -q a out", dir.Path);
    EXPECT_EQ(in.ExitStatus, 1);
    EXPECT_EQ(in.Output, Report("EFOpenError", "Cannot open file A."));
    EXPECT_EQ(ListDir(dir.Path), (Names{"a", "b", "in"}));
}

// Another user's link in that user's own folder, leading to one of the
// runner's own descriptors: what that descriptor is open on is the
// runner's, so the link is not followed. Root's own link is.
struct DescriptorLinkCase {
    const char* Name;
    const char* Target;
    uid_t LinkOwner;
    bool Followed;
};

class DescriptorLinkTest : public ::testing::TestWithParam<DescriptorLinkCase> {};

TEST_P(DescriptorLinkTest, IsFollowedOnlyWhereItsOwnerMayChooseTheTarget)
{
    REQUIRE_ROOT("to act as two users");
    const DescriptorLinkCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "ub").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "ub").c_str(), kUserB, kUserB), 0);
    std::string input = RandomBytes(3000, 90);
    WriteFileBytes(dir / "ub/in.txt", input);
    WriteFileBytes(dir / "rootlog", "root's log\n");
    ASSERT_EQ(chmod((dir / "rootlog").c_str(), 0600), 0);
    ASSERT_EQ(symlink(c.Target, (dir / "ub/out.txt").c_str()), 0);
    ASSERT_EQ(lchown((dir / "ub/out.txt").c_str(), c.LinkOwner, c.LinkOwner), 0);
    ProgramResult r = RunShell("\"$ZEMRIK\" -q ub/in.txt ub/out.txt >> rootlog; echo $?", dir.Path);
    if (c.Followed) {
        EXPECT_EQ(r.Output, "0\n");
        EXPECT_EQ(ReadFileBytes(dir / "rootlog"), "root's log\n" + Decoded(input));
    } else {
        EXPECT_EQ(r.Output, "1\n");
        EXPECT_EQ(ReadFileBytes(dir / "rootlog"),
                  "root's log\n" + Report("EFCreateError", "Cannot create file UB/OUT.TXT."));
    }
    EXPECT_EQ(ListDir(dir / "ub"), (Names{"in.txt", "out.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Owners, DescriptorLinkTest, ::testing::Values(
    DescriptorLinkCase{"TheirLinkToStandardOutput", "/dev/stdout", kUserB, false},
    DescriptorLinkCase{"TheirLinkToProcSelf", "/proc/self/fd/1", kUserB, false},
    DescriptorLinkCase{"TheirLinkToDevFd", "/dev/fd/1", kUserB, false},
    DescriptorLinkCase{"RootsLinkToStandardOutput", "/dev/stdout", 0, true}),
    [](const ::testing::TestParamInfo<DescriptorLinkCase>& info) { return std::string(info.param.Name); });

// The input's path is walked under the same rule: another user's link is
// followed only to a file of that user's, so nobody reads through the
// program what they could not read themselves.
struct InputLinkCase {
    const char* Name;
    uid_t LinkOwner;
    uid_t TargetOwner;
    bool Followed;
};

class InputLinkTest : public ::testing::TestWithParam<InputLinkCase> {};

TEST_P(InputLinkTest, IsFollowedOnlyWhereItsOwnerMayChooseTheTarget)
{
    REQUIRE_ROOT("to act as two users");
    const InputLinkCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "ub").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "ub").c_str(), kUserB, kUserB), 0);
    std::string secret = RandomBytes(3000, 91);
    WriteFileBytes(dir / "secret", secret);
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0600), 0);
    ASSERT_EQ(chown((dir / "secret").c_str(), c.TargetOwner, c.TargetOwner), 0);
    ASSERT_EQ(symlink("../secret", (dir / "ub/in2").c_str()), 0);
    ASSERT_EQ(lchown((dir / "ub/in2").c_str(), c.LinkOwner, c.LinkOwner), 0);
    ProgramResult r = RunShell("umask 022; exec \"$ZEMRIK\" -q ub/in2 ub/out2", dir.Path);
    if (c.Followed) {
        EXPECT_EQ(r.ExitStatus, 0) << r.Output;
        EXPECT_EQ(ReadFileBytes(dir / "ub/out2"), Decoded(secret));
    } else {
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Output, Report("EFOpenError", "Cannot open file UB/IN2."));
        EXPECT_EQ(ListDir(dir / "ub"), Names{"in2"});
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, InputLinkTest, ::testing::Values(
    InputLinkCase{"TheirLinkToRootsFile", kUserB, 0, false},
    InputLinkCase{"TheirLinkToAThirdUsersFile", kUserB, kUserA, false},
    InputLinkCase{"TheirLinkToTheirFile", kUserB, kUserB, true},
    InputLinkCase{"RootsLinkToRootsFile", 0, 0, true}),
    [](const ::testing::TestParamInfo<InputLinkCase>& info) { return std::string(info.param.Name); });

// --- Runs racing on one file ---------------------------------------------------

// Two runs on one file at once never lose a result: either they took turns
// (the file is encoded twice), or one of them found the file changed under
// it and said so, leaving the other's result.
struct RaceCase {
    const char* Name;
    bool HardLinked;       // the file has a second name, "b", and is rewritten in place
    const char* Second;    // the second run's words
};

class RaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RaceTest, NeverLosesAResult)
{
    const RaceCase& c = GetParam();
    for (int attempt = 0; attempt < 5; ++attempt) {
        TempDir dir;
        std::string input = RandomBytes(std::size_t(24) << 20, 45 + attempt);
        WriteFileBytes(dir / "a", input);
        if (c.HardLinked) {
            ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
        }
        std::string script = std::string("\"$ZEMRIK\" -r -q a > one.out & one=$!; \"$ZEMRIK\" ") + c.Second +
                             " > two.out & two=$!; wait $one; echo $? > one.status; wait $two; echo $? > two.status";
        RunShell(script, dir.Path);
        bool first = ReadFileBytes(dir / "one.status") == "0\n", second = ReadFileBytes(dir / "two.status") == "0\n";
        std::string now = ReadFileBytes(dir / "a");
        bool once = now == Encoded(input), twice = now == Encoded(Encoded(input));
        EXPECT_TRUE(once || twice) << "attempt " << attempt;
        EXPECT_EQ(twice, first && second) << "attempt " << attempt;
        for (const char* run : {"one", "two"}) {
            std::string out = ReadFileBytes(dir / (std::string(run) + ".out"));
            // A run that found the file changed, being read or rewritten:
            // its read fails, it finds the other's mark, or it finds the
            // other's recovery copy beside the file and names it.
            bool namesTheCopy =
                out == Report("EFCreateError", "Cannot create file " + dir.Path + "/a.zemrik-backup.") ||
                out == Report("EFCreateError", "Cannot create file " + dir.Path + "/b.zemrik-backup.");
            EXPECT_TRUE(out.empty() || out == Report("EFCreateError", "Cannot create file A.") ||
                        out == Report("EFCreateError", "Cannot create file B.") ||
                        out == Report("EReadError", "Stream read error.") || namesTheCopy)
                << run << ": " << out;
        }
        if (c.HardLinked) {
            EXPECT_EQ(StatOf(dir / "a").st_ino, StatOf(dir / "b").st_ino);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, RaceTest, ::testing::Values(
    RaceCase{"InPlaceTwice", false, "-r -q a"},
    RaceCase{"HardLinkedThroughTwoNames", true, "-r -q b"}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.Name); });

// One run writes a new content over a file while another converts that
// file in place: whichever puts its result in place second finds the file
// changed and gives way, so the first one's result is never lost.
TEST(Races, ANewContentIsNeverOverwrittenByAConversionOfTheOld)
{
    int bothSucceeded = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        TempDir dir;
        std::string old = RandomBytes(std::size_t(8) << 20, 70 + attempt);
        std::string fresh = RandomBytes(std::size_t(8) << 20, 90 + attempt);
        WriteFileBytes(dir / "f", old);
        WriteFileBytes(dir / "a50", fresh);
        RunShell("\"$ZEMRIK\" -r -q a50 f > a.out & a=$!; \"$ZEMRIK\" -r -q f > b.out & b=$!; "
                 "wait $a; echo $? > a.status; wait $b; echo $? > b.status",
                 dir.Path);
        bool aDone = ReadFileBytes(dir / "a.status") == "0\n", bDone = ReadFileBytes(dir / "b.status") == "0\n";
        std::string now = ReadFileBytes(dir / "f");
        std::string where = "attempt " + std::to_string(attempt);
        // A's result stands, or B converted it after A was done.
        if (aDone) {
            EXPECT_TRUE(now == Encoded(fresh) || (bDone && now == Encoded(Encoded(fresh)))) << where;
        }
        // B's conversion of the old content stands only where A gave way.
        if (now == Encoded(old)) {
            EXPECT_FALSE(aDone) << where;
            EXPECT_EQ(ReadFileBytes(dir / "a.out"), Report("EFCreateError", "Cannot create file F.")) << where;
        }
        if (!bDone) {
            EXPECT_EQ(ReadFileBytes(dir / "b.out"), Report("EFCreateError", "Cannot create file F.")) << where;
        }
        EXPECT_TRUE(aDone || bDone) << where;
        bothSucceeded += aDone && bDone;
        EXPECT_EQ(ListDir(dir.Path), (Names{"a.out", "a.status", "a50", "b.out", "b.status", "f"})) << where;
    }
    std::cout << "[ races    ] both runs succeeded (one after the other) in " << bothSucceeded << " of 10\n";
}

// A file converted in place is replaced by another program between the
// moment the run opens it and the moment it looks up the output: the new
// file is not the one read, so it is left alone.
TEST(Races, AFileReplacedJustAfterItWasOpenedIsLeftAlone)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string old = RandomBytes(3000, 78), fresh = RandomBytes(3000, 79);
    WriteFileBytes(dir / "f", old);
    WriteFileBytes(dir / "fresh", fresh);
    // Once the input is open and checked (its first getxattr, asking for a
    // recovery copy), the run stops; meanwhile f is replaced.
    ProgramResult r = RunWithSteps("strace -f -o $STEPS/run -e trace=getxattr $(stop_after getxattr) "
                                   "\"$ZEMRIK\" -r -q f & run=$!; "
                                   "await $STEPS/run 'stopped by SIGSTOP' && mv fresh f; release $STEPS/run; wait $run",
                                   dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file F."));
    EXPECT_EQ(ReadFileBytes(dir / "f"), fresh);
    EXPECT_EQ(ListDir(dir.Path), Names{"f"});
}

// Two runs finish at the same moment, without taking turns: the first
// run's swap is held up by a second and a half, and the second run puts its
// result in place meanwhile. The first run then takes out a file that is
// not the one it found, so it swaps it back and gives way: the second
// run's result stands, and the first run says so.
TEST(Races, NoResultComesBetweenAnotherRunsCheckAndRename)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string old = RandomBytes(3000, 80), fresh = RandomBytes(3000, 81);
    auto reset = [&] {
        RunShell("rm -f a.out b.out b.status", dir.Path);
        WriteFileBytes(dir / "f", old);
        WriteFileBytes(dir / "a50", fresh);
    };
    std::optional<ProgramResult> ordered =
        RunInOrder("strace -f -o $STEPS/a -e trace=rename,renameat,renameat2 "
                   "-e inject=rename,renameat,renameat2:delay_enter=3000000:when=1 "
                   "\"$ZEMRIK\" -r -q a50 f > a.out & a=$!; await $STEPS/a 'rename(at2?)?\\(' && "
                   "{ \"$ZEMRIK\" -r -q f > b.out; echo $? > b.status; }; "
                   "held $STEPS/a 'rename(at2?)?' || missed 'the second run ended after the first one swapped'; "
                   "wait $a",
                   dir.Path, reset);
    SKIP_IF_NOT_IN_ORDER(ordered);
    const ProgramResult& r = *ordered;
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(ReadFileBytes(dir / "a.out"), Report("EFCreateError", "Cannot create file F."));
    EXPECT_EQ(ReadFileBytes(dir / "b.status"), "0\n");
    EXPECT_EQ(ReadFileBytes(dir / "b.out"), "");
    EXPECT_EQ(ReadFileBytes(dir / "f"), Encoded(old));
    EXPECT_EQ(ListDir(dir.Path), (Names{"a.out", "a50", "b.out", "b.status", "f"}));
}

// A write-only drop box cannot be opened to take turns in: two runs of
// one user replacing the same file there still never lose a result. The
// first run's swap is held up; the second one's result stands, and the
// first run, taking out a file it did not find, gives way.
TEST(Races, ADropBoxLosesNoResult)
{
    REQUIRE_ROOT("to act as a user who cannot read the folder");
    REQUIRE_TOOL("strace");
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "drop").c_str(), 01733), 0);
    ASSERT_EQ(chmod((dir / "drop").c_str(), 01733), 0);
    std::string a = RandomBytes(3000, 92), b = RandomBytes(3000, 93), old = RandomBytes(3000, 94);
    WriteFileBytes(dir / "a.txt", a);
    WriteFileBytes(dir / "b.txt", b);
    ASSERT_EQ(chmod((dir / "a.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir / "b.txt").c_str(), 0644), 0);
    auto reset = [&] {
        RunShell("rm -f x.out y.out y.status drop/*", dir.Path);
        WriteFileBytes(dir / "drop/f", old);
        EXPECT_EQ(chown((dir / "drop/f").c_str(), kUserA, kUserA), 0);
    };
    std::optional<ProgramResult> ordered =
        RunInOrder("strace -f -o $STEPS/x -e trace=rename,renameat,renameat2 "
                   "-e inject=rename,renameat,renameat2:delay_enter=3000000:when=1 " +
                       As(kUserA) + "\"$ZEMRIK\" -r -q a.txt drop/f > x.out & x=$!; "
                       "await $STEPS/x 'rename(at2?)?\\(' && { " +
                       As(kUserA) + "\"$ZEMRIK\" -r -q b.txt drop/f > y.out; echo $? > y.status; }; "
                       "held $STEPS/x 'rename(at2?)?' || missed 'the second run ended after the first one swapped'; "
                       "wait $x",
                   dir.Path, reset);
    SKIP_IF_NOT_IN_ORDER(ordered);
    const ProgramResult& r = *ordered;
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(ReadFileBytes(dir / "x.out"), Report("EFCreateError", "Cannot create file DROP/F."));
    EXPECT_EQ(ReadFileBytes(dir / "y.status"), "0\n") << ReadFileBytes(dir / "y.out");
    EXPECT_EQ(ReadFileBytes(dir / "drop/f"), Encoded(b));
    EXPECT_EQ(ListDir(dir / "drop"), Names{"f"});
}

// Mounts a small ext4 at `m` in `dir` whose inodes are too small to keep
// more than whole seconds (128 bytes); false where no loop device can be had.
static bool MountWholeSecondsDisk(const TempDir& dir)
{
    return RunShell("truncate -s 16M disk.img && mkfs.ext4 -q -I 128 disk.img && mkdir m && "
                    "mount -o loop disk.img m 2>/dev/null",
                    dir.Path)
               .ExitStatus == 0;
}

// On a file system that keeps change times in whole seconds, a change made
// within the second the run found the file in leaves its status as it was:
// the content read tells instead, and the run gives way.
TEST(Races, AChangeInTheSameSecondIsSeenByItsContent)
{
    REQUIRE_ROOT("to mount file systems");
    REQUIRE_TOOL("strace");
    REQUIRE_TOOL("mkfs.ext4");
    TempDir dir;
    if (!MountWholeSecondsDisk(dir))
        GTEST_SKIP() << "skipped: no loop device to mount here";
    // The file as the run finds it: changed within the last second, or
    // long enough ago that its time stamps settle it (then a change made
    // during the run shows in its modification time); replaced, or, with a
    // second name, rewritten in place. The change comes after the last
    // check of its status: while the swap is held up, or while the rewrite
    // is about to set its mark.
    // A case whose file was written in the same second is tried again
    // where the change came a second later (its time then tells).
    struct Case {
        const char* Arguments;
        const char* Prepare;
        const char* Call;  // held up, by a delay at its start
    };
    for (const Case& c : {Case{"-r -q f", "", "renameat2"}, Case{"-r -q in f", "", "renameat2"},
                          Case{"-r -q f", "sleep 2.1; ", "renameat2"}, Case{"-r -q f", "ln f f2; ", "fsetxattr"}}) {
        // The file is written, and changed again, early in one second.
        std::string prepare = std::string("cd m; rm -f f2; until date +%N | grep -q '^0'; do :; done; "
                                          "printf 'old content here' > f; echo x > in; ") +
                              c.Prepare;
        std::string where = std::string(c.Prepare) + c.Arguments;
        // Unchanged, it converts.
        ProgramResult same = RunShell(prepare + "\"$ZEMRIK\" " + c.Arguments, dir.Path);
        EXPECT_EQ(same.ExitStatus, 0) << where << ": " << same.Output;
        std::string call = c.Call;
        bool sameSecond = std::string(c.Prepare).empty() || call == "fsetxattr";
        std::optional<ProgramResult> ordered = RunInOrder(
            prepare + "written=$(stat -c %Y f); strace -f -o $STEPS/run -e trace=" + call + " -e inject=" + call +
                ":delay_enter=1000000:when=1 \"$ZEMRIK\" " + c.Arguments + " & run=$!; await $STEPS/run '" + call +
                "\\(' && printf 'NEW content here' | dd of=f conv=notrunc status=none; "
                "held $STEPS/run " + call + " || missed 'the change came after the run went past " + call + "'; " +
                (sameSecond ? "[ \"$(stat -c %Y f)\" = \"$written\" ] || missed 'the change came a second after the "
                              "file was written'; "
                            : "") +
                "wait $run",
            dir.Path, [] {});
        if (!ordered) {
            ADD_FAILURE() << where << ": the order of events could not be made (see the tries above)";
            continue;
        }
        const ProgramResult& r = *ordered;
        EXPECT_EQ(r.ExitStatus, 1) << where;
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file F.")) << where;
        EXPECT_EQ(ReadFileBytes(dir / "m/f"), "NEW content here") << where;
        Names listing{"f", "in", "lost+found"};
        if (call == "fsetxattr")
            listing.insert(listing.begin() + 1, "f2");
        EXPECT_EQ(ListDir(dir / "m"), listing) << where;
    }
    Shell("umount m", dir.Path);
}

// The same clock: a file rewritten longer within the second it was opened
// in keeps its modification time, but its size tells, and the read fails rather
// than deliver the start of the new content as the whole file.
TEST(Races, AFileRewrittenInTheSameSecondFailsTheRead)
{
    REQUIRE_ROOT("to mount file systems");
    REQUIRE_TOOL("strace");
    REQUIRE_TOOL("mkfs.ext4");
    TempDir dir;
    if (!MountWholeSecondsDisk(dir))
        GTEST_SKIP() << "skipped: no loop device to mount here";
    // Stopped once it has opened the file, before reading it; tried again
    // where the rewrite came a second after the file was first written.
    std::optional<ProgramResult> ordered = RunInOrder(
        "cd m; rm -f out; until date +%N | grep -q '^0'; do :; done; printf 'old content here' > f; "
        "written=$(stat -c %Y f); strace -f -o $STEPS/run -e trace=fadvise64 $(stop_after fadvise64) "
        "\"$ZEMRIK\" -q f out & run=$!; await $STEPS/run 'stopped by SIGSTOP' && "
        "printf 'longer content, and more' > f; "
        "[ \"$(stat -c %Y f)\" = \"$written\" ] || missed 'the rewrite came a second after the file was written'; "
        "release $STEPS/run; wait $run",
        dir.Path, [] {});
    if (!ordered)
        Shell("umount m", dir.Path);
    SKIP_IF_NOT_IN_ORDER(ordered);
    const ProgramResult& r = *ordered;
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EReadError", "Stream read error."));
    EXPECT_EQ(ReadFileBytes(dir / "m/f"), "longer content, and more");
    EXPECT_EQ(ListDir(dir / "m"), (Names{"f", "lost+found"}));
    Shell("umount m", dir.Path);
}

// --- Files changed a moment ago ---------------------------------------------------

// The bytes a traced run read, by read and pread64, as strace logged them.
static long long BytesRead(const std::string& log)
{
    long long total = 0;
    std::istringstream lines(ReadFileBytes(log));
    std::regex call(R"(^(\d+ +)?(read|pread64)\(.* = (\d+)$)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, call))
            total += std::stoll(m[3]);
    return total;
}

// Runs `body(dir, at, what)` on a clock of nanoseconds (a folder of the
// test's own) and, where root can mount one, on a clock of whole seconds;
// `at` is the folder to work in, relative to `dir`, `what` names the clock.
template <class Body>
static void OnEachClock(Body body)
{
    for (bool whole : {false, true}) {
        TempDir dir;
        const char* what = whole ? "a clock of whole seconds" : "a clock of nanoseconds";
        if (whole && (!IsRoot() || !Have("mkfs.ext4") || !Have("strace") || !MountWholeSecondsDisk(dir))) {
            std::cout << "[ skipped  ] " << what << ": needs root, mkfs.ext4, strace and a loop device\n";
            continue;
        }
        body(dir, std::string(whole ? "m" : "."), what, whole);
        if (whole)
            Shell("umount m", dir.Path);
    }
}

// An output changed just before the run (a script writes it, then converts
// over it) is replaced without reading it through: a short wait lets its
// times settle where reading it would cost more. A 64 GiB file would take
// minutes to read; here the run reads its four-byte input and little else.
// On a clock of whole seconds the run is seen waiting, or the case is tried
// again. The limit only ends a run that hangs.
TEST(Recent, AJustChangedLargeOutputIsReplacedWithoutReadingIt)
{
    REQUIRE_TOOL("strace");
    OnEachClock([](const TempDir& dir, const std::string& at, const char* what, bool wholeSeconds) {
        WriteFileBytes(dir / "tiny", "abcd");
        std::optional<ProgramResult> r = RunInOrder(
            "cd " + at + " && truncate -s 64G big || exit 1; timeout 300 strace -f -qq -o $STEPS/run "
            "-e trace=read,pread64,clock_nanosleep \"$ZEMRIK\" -q '" + dir / "tiny" + "' big; status=$?; " +
                (wholeSeconds ? "grep -q clock_nanosleep $STEPS/run || missed 'the run did not wait'; " : "") +
                "cp $STEPS/run '" + dir / "trace" + "'; exit $status",
            dir.Path, [] {});
        if (!r) {
            ADD_FAILURE() << what << ": the order of events could not be made (see the tries above)";
        } else {
            EXPECT_EQ(r->ExitStatus, 0) << what << ": " << r->Output;
            EXPECT_EQ(ReadFileBytes(dir / (at + "/big")), Decoded("abcd")) << what;
            EXPECT_LT(BytesRead(dir / "trace"), 64 << 10) << what << ": the old output was read";
        }
    });
}

// Once its times have settled, a change made to the output while the run is
// under way shows in them, on a clock of nanoseconds and on one of whole
// seconds: the run gives way, and the change is kept.
TEST(Recent, AChangeAfterTheWaitIsStillSeen)
{
    REQUIRE_TOOL("strace");
    OnEachClock([](const TempDir& dir, const std::string& at, const char* what, bool wholeSeconds) {
        WriteFileBytes(dir / "tiny", "abcd");
        // Stopped once the new content is flushed, before it takes the
        // output's name; the output changed meanwhile.
        ProgramResult r = RunWithSteps("cd " + at + " && truncate -s 8G big || exit 1; "
                                       "strace -f -o $STEPS/run -e trace=fsync $(stop_after fsync) "
                                       "\"$ZEMRIK\" -q '" + dir / "tiny" + "' big & run=$!; "
                                       "await $STEPS/run 'stopped by SIGSTOP' && "
                                       "printf 'NEW' | dd of=big conv=notrunc status=none; "
                                       "release $STEPS/run; wait $run",
                                       dir.Path);
        EXPECT_EQ(r.ExitStatus, 1) << what;
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file BIG.")) << what;
        EXPECT_EQ(Shell("head -c 3 " + at + "/big; stat -c ' %s' " + at + "/big", dir.Path), "NEW 8589934592\n")
            << what;
        Names listing = wholeSeconds ? Names{"big", "lost+found"} : Names{"big", "tiny"};
        EXPECT_EQ(ListDir(dir / at), listing) << what;
    });
}

// A script that runs `command` stopped right after its first clock_nanosleep
// (its wait for a recent file's times to settle), makes `change` there and
// lets it go on. It waits until the run is seen stopped or ended (strace
// logs each exit): a run that ended without waiting, its file's tick passed
// before it looked, misses the order.
static std::string ChangedWhileItWaits(const std::string& command, const std::string& change)
{
    return "strace -f -q -o $STEPS/run -e trace=clock_nanosleep $(stop_after clock_nanosleep) " + command +
           " & run=$!; await $STEPS/run 'stopped by SIGSTOP|\\+\\+\\+ exited' || exit 1; "
           "if grep -q 'stopped by SIGSTOP' $STEPS/run; then " + change + "; release $STEPS/run; "
           "else missed 'the run did not wait'; fi; wait $run";
}

// A change made while the run waits for the output's times to settle comes
// before the run has found the file: the run looks again once the wait is
// over and replaces the file as it then finds it, as if the change had come
// before the run started.
TEST(Recent, AChangeDuringTheWaitIsTakenAsFound)
{
    REQUIRE_TOOL("strace");
    OnEachClock([](const TempDir& dir, const std::string& at, const char* what, bool) {
        WriteFileBytes(dir / "tiny", "abcd");
        // Large enough that waiting costs less than reading it, whatever
        // the clock; where the run did not wait (its tick had passed), the
        // case is tried again.
        std::optional<ProgramResult> r = RunInOrder(
            "cd " + at + " && rm -f big && truncate -s 2G big || exit 1; " +
                ChangedWhileItWaits("\"$ZEMRIK\" -q '" + dir / "tiny" + "' big",
                                    "printf 'NEW' | dd of=big conv=notrunc status=none"),
            dir.Path, [] {});
        if (!r) {
            std::cout << "[ skipped  ] " << what << ": the run never waited\n";
            return;
        }
        EXPECT_EQ(r->ExitStatus, 0) << what << "\n" << r->Output;
        EXPECT_EQ(Shell("stat -c %s " + at + "/big", dir.Path), "4\n") << what;
    });
}

// The same for an input: changed while the run waits for its times, it is
// read as it then is. On a clock of nanoseconds only: on whole seconds an
// input would have to be gigabytes before a wait cost less than reading it.
TEST(Recent, AnInputChangedDuringTheWaitIsReadAsFound)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::optional<ProgramResult> r = RunInOrder(
        "rm -f in out && truncate -s 48M in || exit 1; " +
            ChangedWhileItWaits("\"$ZEMRIK\" -q in out", "printf 'NEW' | dd of=in conv=notrunc status=none"),
        dir.Path, [] {});
    SKIP_IF_NOT_IN_ORDER(r);
    EXPECT_EQ(r->ExitStatus, 0) << r->Output;
    EXPECT_EQ(Shell("stat -c %s out", dir.Path), "50331648\n");
    // The first three bytes converted from the new content, not from zeros
    // as the rest.
    EXPECT_EQ(Shell("[ \"$(head -c 3 out | od -An -tx1)\" != \"$(tail -c 3 out | od -An -tx1)\" ] && echo new",
                    dir.Path),
              "new\n");
}

// An output whose modification time lies ahead of the clock (unpacked from
// an archive made where the clock ran fast) has not just changed: a change
// made now would show in its times. Its owner may write it but not read it
// (0200), so reading it would fail; it converts all the same, also just
// after it was given that mode and time (its change time then waits out
// its tick, as it cannot be read: on a clock of whole seconds the run is
// seen waiting, or the case is tried again).
TEST(Recent, AFutureDatedOutputItsOwnerMayNotReadConverts)
{
    OnEachClock([](const TempDir& dir, const std::string& at, const char* what, bool wholeSeconds) {
        std::string as, own;
        if (IsRoot()) {
            // Root reads any file: the run is an ordinary user's, who owns both.
            std::string id = std::to_string(kUserA);
            as = As(kUserA);
            own = "chown " + id + ":" + id + " . in out && chmod 755 . && ";
        }
        std::string prepare = "cd " + at + " || exit 1; printf abcd > in; printf old > out; " + own +
                              "chmod 0200 out && touch -d '+1 hour' out || exit 1; ";
        std::optional<ProgramResult> r =
            wholeSeconds
                ? RunInOrder(prepare + "strace -f -qq -o $STEPS/run -e trace=clock_nanosleep " + as +
                                 "\"$ZEMRIK\" -q in out; status=$?; "
                                 "grep -q clock_nanosleep $STEPS/run || missed 'the run did not wait'; exit $status",
                             dir.Path, [] {})
                : RunShell(prepare + as + "\"$ZEMRIK\" -q in out", dir.Path);
        if (!r) {
            ADD_FAILURE() << what << ": the order of events could not be made (see the tries above)";
        } else {
            EXPECT_EQ(r->ExitStatus, 0) << what << ": " << r->Output;
            EXPECT_EQ(ReadFileBytes(dir / (at + "/out")), Decoded("abcd")) << what;
            EXPECT_EQ(StatOf(dir / (at + "/out")).st_mode & 07777, 0200u) << what;
        }
    });
}

// Two runs crossing over two hard-linked files (each reads the file the
// other rewrites): each has read its input whole before the other changes
// it, so neither holds up or fails the other.
TEST(Races, CrossingRewritesDoNotWaitOnEachOther)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string x = RandomBytes(3000, 97), f = RandomBytes(3000, 98);
    WriteFileBytes(dir / "x", x);
    WriteFileBytes(dir / "f", f);
    ASSERT_EQ(link((dir / "x").c_str(), (dir / "x2").c_str()), 0);
    ASSERT_EQ(link((dir / "f").c_str(), (dir / "f2").c_str()), 0);
    // Each run stops after its first write, once it has read its input
    // whole. Both stopped at once: neither waits for the other to go on.
    const std::string stop = "-e trace=write $(stop_after write) ";
    ProgramResult r = RunWithSteps("strace -f -o $STEPS/one " + stop + "\"$ZEMRIK\" -q x f > one.out & one=$!; " +
                                       "strace -f -o $STEPS/two " + stop + "\"$ZEMRIK\" -q f x > two.out & two=$!; "
                                       "both=no; await $STEPS/one 'stopped by SIGSTOP' && "
                                       "await $STEPS/two 'stopped by SIGSTOP' && both=yes; "
                                       "release $STEPS/one; release $STEPS/two; "
                                       "wait $one; a=$?; wait $two; echo $a $? $both",
                                   dir.Path);
    EXPECT_EQ(r.Output, "0 0 yes\n") << ReadFileBytes(dir / "one.out") << ReadFileBytes(dir / "two.out");
}

// --- Locks held by other programs ---------------------------------------------------

// Anyone who may read a file or its folder may take any lock on it (flock
// needs no more), so a run takes none: a lock held by anyone, a stranger
// who may not write the file included, neither holds up nor fails a run.
struct LockCase {
    const char* Name;
    const char* Lock;  // flock's words: which lock, on which file
    bool Encode;
    const char* From;  // the run's input, and its output (the same: in place)
    const char* To;
    bool HardLinked;   // "out" has a second name, "other", and is rewritten in place
};

class LockTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockTest, HoldsUpNoRun)
{
    REQUIRE_TOOL("flock");
    const LockCase& c = GetParam();
    TempDir dir;
    std::string input = RandomBytes(3000, 66), old = RandomBytes(2000, 67);
    WriteFileBytes(dir / "f", input);
    WriteFileBytes(dir / "out", old);
    ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0644), 0);
    if (c.HardLinked) {
        ASSERT_EQ(link((dir / "out").c_str(), (dir / "other").c_str()), 0);
    }
    // As root, the lock is a stranger's, who may read the files but not write them.
    std::string holder = geteuid() == 0 ? As(kUserB) : "";
    std::string arguments = std::string(c.Encode ? "-r -q " : "-q ") + c.From +
                            (std::string(c.From) == c.To ? "" : std::string(" ") + c.To);
    // flock -o: only flock itself holds the lock, so ending it lets go. The
    // run starts once the system lists the lock; one held up by it would
    // wait for the holder, and is ended after a minute.
    std::string locked = std::string(c.Lock).substr(3);
    ProgramResult r = RunWithSteps(
        holder + "flock -o " + c.Lock + " sleep 600 >/dev/null 2>&1 & lock=$!; "
            "await /proc/locks \" $(printf '%02x:%02x:%s' $(stat -c '%Hd %Ld %i' " + locked + ")) \" && "
            "timeout 60 \"$ZEMRIK\" " + arguments + "; s=$?; pkill -P $lock; kill $lock; exit $s",
        dir.Path);
    EXPECT_NE(r.ExitStatus, 124) << "held up";
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    std::string from = std::string(c.From) == "f" ? input : old;
    EXPECT_EQ(ReadFileBytes(dir / c.To), c.Encode ? Encoded(from) : Decoded(from));
    if (c.HardLinked) {
        EXPECT_EQ(ReadFileBytes(dir / "other"), ReadFileBytes(dir / "out"));
    }
    EXPECT_EQ(ListDir(dir.Path), c.HardLinked ? (Names{"f", "other", "out"}) : (Names{"f", "out"}));
}

INSTANTIATE_TEST_SUITE_P(Holders, LockTest, ::testing::Values(
    LockCase{"AReaderOfTheInput", "-s f", false, "f", "out", false},
    LockCase{"AReaderOfAReplacedOutput", "-s out", false, "f", "out", false},
    LockCase{"AReaderOfAFileConvertedInPlace", "-s f", true, "f", "f", false},
    LockCase{"AReaderOfTheFolderOfAFileConvertedInPlace", "-s .", true, "f", "f", false},
    LockCase{"AWriterOfTheFolderOfAReplacedOutput", "-x .", false, "f", "out", false},
    LockCase{"AWriterOfTheInput", "-x f", true, "f", "f", false},
    LockCase{"AWriterOfAReplacedOutput", "-x out", false, "f", "out", false},
    LockCase{"AReaderOfAHardLinkedOutput", "-s out", false, "f", "out", true},
    LockCase{"AReaderOfAHardLinkedFileConvertedInPlace", "-s out", true, "out", "out", true},
    LockCase{"AWriterOfAHardLinkedFileConvertedInPlace", "-x out", true, "out", "out", true}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.Name); });

// The lock held by whoever started the run: the run converts all the same.
TEST(Locks, ARunStartedUnderTheFilesLockConverts)
{
    REQUIRE_TOOL("flock");
    TempDir dir;
    std::string input = RandomBytes(3000, 68);
    WriteFileBytes(dir / "f", input);
    // Held up, it would wait for itself: ended after a minute.
    ProgramResult r = RunShell("exec flock f timeout 60 \"$ZEMRIK\" -r -q f", dir.Path);
    EXPECT_NE(r.ExitStatus, 124) << "held up";
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    EXPECT_EQ(ReadFileBytes(dir / "f"), Encoded(input));
}

// --- Runs and other programs at one file rewritten in place ------------------------

// Whether user extended attributes can be set in `dir` (the recovery mark).
static bool KeepsMarks(const TempDir& dir)
{
    WriteFileBytes(dir / "probe", "");
    bool keeps = setxattr((dir / "probe").c_str(), "user.probe", "1", 1, 0) == 0;
    unlink((dir / "probe").c_str());
    return keeps;
}

// Two runs rewrite one hard-linked file in place by its two names, crossing:
// `f` encoded by one, `f2` decoded by the other. The mark is what keeps
// them apart, with no lock: the one that marks the file first converts it,
// the other refuses, and the file is converted once, never a mix.
struct CrossingCase {
    const char* Name;
    bool Stopped;  // the first run (`zemrik -r -q f`) is stopped right after setting its
                   // mark; else it is held up, by a delay, as it is about to set it
    bool FirstWins;
};

class CrossingRewriteTest : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(CrossingRewriteTest, OneRefusesAndTheFileIsConvertedOnce)
{
    REQUIRE_TOOL("strace");
    const CrossingCase& c = GetParam();
    TempDir dir;
    if (!KeepsMarks(dir))
        GTEST_SKIP() << "skipped: no extended attributes here";
    std::string old = RandomBytes(3000, 99);
    auto reset = [&] {
        RunShell("rm -f f f2 one.out two.out", dir.Path);
        WriteFileBytes(dir / "f", old);
        EXPECT_EQ(link((dir / "f").c_str(), (dir / "f2").c_str()), 0);
    };
    // Long enough ago that its time stamps, not its content, tell a change.
    // The second run starts once the first has reached its mark (strace
    // writes a call's name as the call begins), not after a fixed time that
    // a busy machine may not keep.
    std::string first = "strace -f -o $STEPS/one -e trace=fsetxattr " +
                        std::string(c.Stopped ? "$(stop_after fsetxattr) "
                                              : "-e inject=fsetxattr:delay_enter=3000000:when=1 ") +
                        "\"$ZEMRIK\" -r -q f > one.out & one=$!; ";
    std::string second = "\"$ZEMRIK\" -q f2 f2 > two.out; two=$?; ";
    std::optional<ProgramResult> ordered = RunInOrder(
        "sleep 2.1; " + first +
            (c.Stopped ? "await $STEPS/one 'stopped by SIGSTOP' && " + second + "release $STEPS/one; "
                       : "await $STEPS/one 'fsetxattr\\(' && " + second +
                             "held $STEPS/one fsetxattr || missed 'the second run ended after the first set its mark'; ") +
            "wait $one; echo $? $two",
        dir.Path, reset);
    SKIP_IF_NOT_IN_ORDER(ordered);
    const ProgramResult& r = *ordered;
    std::string one = ReadFileBytes(dir / "one.out"), two = ReadFileBytes(dir / "two.out");
    for (const char* scratch : {"one.out", "two.out"})
        unlink((dir / scratch).c_str());
    EXPECT_EQ(r.Output, c.FirstWins ? "0 1\n" : "1 0\n") << one << two;
    EXPECT_EQ(c.FirstWins ? two : one,
              Report("EFCreateError", c.FirstWins ? "Cannot create file F2." : "Cannot create file F."));
    EXPECT_EQ(ReadFileBytes(dir / "f"), c.FirstWins ? Encoded(old) : Decoded(old));
    EXPECT_EQ(ListDir(dir.Path), (Names{"f", "f2"}));
    EXPECT_LT(getxattr((dir / "f").c_str(), "user.zemrik-recovery-copy", nullptr, 0), 0) << "a mark was left";
}

INSTANTIATE_TEST_SUITE_P(Orders, CrossingRewriteTest, ::testing::Values(
    // The first run's mark is set and held: the second finds it.
    CrossingCase{"TheSecondFindsTheFirstsMark", true, true},
    // The second run comes and goes while the first is about to mark the
    // file: the first, once its mark is set, finds the file changed.
    CrossingCase{"TheFirstFindsTheSecondsResult", false, false}),
    [](const ::testing::TestParamInfo<CrossingCase>& info) { return std::string(info.param.Name); });

// A run reads `f2`, another name of `f`, while `f` is written: by a run
// rewriting it in place or by another program. The reader either refuses
// or reads one whole content; a file changed by the time its last byte is
// read fails the read, and the reader's output is left as it was.
struct ReaderCase {
    const char* Name;
    bool ReaderFirst;    // the reader opens the file, then is held up before reading it
    const char* Writer;  // shell words
    const char* Call;    // the call the writer is held up at, when it comes first: its Nth
    int Nth;
    bool Refused;        // the reader refuses at the start, naming the copy; else a read error
    bool Encodes;        // the writer encodes the file; else writes "NEW" over its start
};

class ReaderDuringARewriteTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderDuringARewriteTest, NeverReadsAMix)
{
    REQUIRE_TOOL("strace");
    const ReaderCase& c = GetParam();
    TempDir dir;
    if (c.Refused && !KeepsMarks(dir))
        GTEST_SKIP() << "skipped: no extended attributes here";
    std::string old = RandomBytes(3000, 100), prior = RandomBytes(500, 101);
    auto reset = [&] {
        RunShell("rm -f f f2 out read.out read.status", dir.Path);
        WriteFileBytes(dir / "f", old);
        WriteFileBytes(dir / "out", prior);
        EXPECT_EQ(link((dir / "f").c_str(), (dir / "f2").c_str()), 0);
    };
    // The reader first: it stops once it has opened the file, and the
    // writer comes then. The writer first: held up at its step, by a delay,
    // while the reader runs.
    const std::string reader = "\"$ZEMRIK\" -q f2 out > read.out; echo $? > read.status";
    std::string script =
        c.ReaderFirst
            ? "(strace -f -o $STEPS/reader -e trace=fadvise64 $(stop_after fadvise64) " + reader +
                  ") & await $STEPS/reader 'stopped by SIGSTOP' && " + c.Writer + "; release $STEPS/reader; wait"
            : std::string("strace -f -o $STEPS/writer -e trace=") + c.Call + " -e inject=" + c.Call +
                  ":delay_enter=3000000:when=" + std::to_string(c.Nth) + " " + c.Writer + " & await $STEPS/writer '" +
                  c.Call + "\\(' " + std::to_string(c.Nth) + " && { " + reader + "; }; held $STEPS/writer " + c.Call +
                  " " + std::to_string(c.Nth) + " || missed 'the reader ended after the writer went on'; wait";
    std::optional<ProgramResult> ordered = RunInOrder(script, dir.Path, reset);
    SKIP_IF_NOT_IN_ORDER(ordered);
    const ProgramResult& r = *ordered;
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    EXPECT_EQ(ReadFileBytes(dir / "read.status"), "1\n");
    EXPECT_EQ(ReadFileBytes(dir / "read.out"),
              c.Refused ? Report("EFCreateError", "Cannot create file " + dir.Path + "/f.zemrik-backup.")
                        : Report("EReadError", "Stream read error."));
    EXPECT_EQ(ReadFileBytes(dir / "out"), prior);
    EXPECT_EQ(ReadFileBytes(dir / "f"), c.Encodes ? Encoded(old) : "NEW" + old.substr(3));
    EXPECT_EQ(ListDir(dir.Path), (Names{"f", "f2", "out", "read.out", "read.status"}));
}

INSTANTIATE_TEST_SUITE_P(Writers, ReaderDuringARewriteTest, ::testing::Values(
    ReaderCase{"ARunRewritingInPlaceAfterTheReaderOpened", true, "\"$ZEMRIK\" -r -q f", "", 0, false, true},
    ReaderCase{"AnotherProgramWritingAfterTheReaderOpened", true,
               "printf NEW | dd of=f conv=notrunc status=none", "", 0, false, false},
    // The rewrite is held up with the file written but not yet flushed:
    // its copy and mark are there, and the reader refuses.
    ReaderCase{"ARunRewritingInPlaceBeforeTheReaderOpens", false, "\"$ZEMRIK\" -r -q f", "fsync", 3, true, true}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.Name); });

// --- The recovery copy of a file rewritten in place ------------------------------

// What may stand under the copy's name. Only a regular file that the file's
// owner (or root) made counts as a copy: it stops every run on the file,
// named by its real path. Anything else neither stops a run that needs no
// copy nor is ever followed; a run that needs the name says whose it is.
struct CopyNameCase {
    const char* Name;
    const char* Plant;      // shell words that put something at n.txt.zemrik-backup
    bool HardLinked;        // n.txt has a second name, so a run needs the copy's name
    const char* Arguments;  // the run's
    bool Refused;
};

class CopyNameTest : public ::testing::TestWithParam<CopyNameCase> {};

TEST_P(CopyNameTest, OnlyTheOwnersCopyCounts)
{
    REQUIRE_ROOT("to act as two users");
    const CopyNameCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 01777), 0);
    std::string input = RandomBytes(3000, 71), victim = RandomBytes(500, 72);
    WriteFileBytes(dir / "n.txt", input);
    WriteFileBytes(dir / "victim", victim);
    if (c.HardLinked) {
        ASSERT_EQ(link((dir / "n.txt").c_str(), (dir / "m.txt").c_str()), 0);
    }
    Shell(c.Plant, dir.Path);
    const std::string look = "ls -ldn --time-style=+ n.txt.zemrik-backup";
    std::string planted = Shell(look, dir.Path);

    struct stat before = StatOf(dir / "n.txt");
    ProgramResult r = RunShell(std::string("exec \"$ZEMRIK\" ") + c.Arguments, dir.Path);
    if (c.Refused) {
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file " + dir.Path + "/n.txt.zemrik-backup."));
        EXPECT_EQ(ReadFileBytes(dir / "n.txt"), input);
        // Refused before anything was done to it: not even marked and unmarked.
        EXPECT_EQ(StatOf(dir / "n.txt").st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(StatOf(dir / "n.txt").st_ctim.tv_sec, before.st_ctim.tv_sec);
    } else {
        EXPECT_EQ(r.ExitStatus, 0) << r.Output;
        EXPECT_TRUE(ReadFileBytes(dir / "n.txt") == Encoded(input) || ReadFileBytes(dir / "n.txt") == input);
    }
    EXPECT_EQ(ReadFileBytes(dir / "victim"), victim);
    EXPECT_EQ(Shell(look, dir.Path), planted);
    EXPECT_EQ(ListDir(dir.Path), c.HardLinked ? (Names{"m.txt", "n.txt", "n.txt.zemrik-backup", "victim"})
                                              : (Names{"n.txt", "n.txt.zemrik-backup", "victim"}));
}

#define STRANGER "chown -h 65534:65534 n.txt.zemrik-backup"
INSTANTIATE_TEST_SUITE_P(Planted, CopyNameTest, ::testing::Values(
    CopyNameCase{"AStrangersFile", "echo x > n.txt.zemrik-backup; " STRANGER, false, "-r -q n.txt", false},
    CopyNameCase{"AStrangersFolder", "mkdir n.txt.zemrik-backup; " STRANGER, false, "-r -q n.txt", false},
    CopyNameCase{"AStrangersDanglingLink", "ln -s nowhere n.txt.zemrik-backup; " STRANGER, false, "-r -q n.txt",
                 false},
    CopyNameCase{"AStrangersFileAsInput", "echo x > n.txt.zemrik-backup; " STRANGER, false, "-q n.txt /dev/null",
                 false},
    // A run that needs the name cannot have it, and follows nothing.
    CopyNameCase{"AStrangersFileWhereACopyIsNeeded", "echo x > n.txt.zemrik-backup; " STRANGER, true,
                 "-r -q n.txt", true},
    CopyNameCase{"AStrangersLinkWhereACopyIsNeeded", "ln -s victim n.txt.zemrik-backup; " STRANGER, true,
                 "-r -q n.txt", true},
    // The owner's copy: the file may be half-rewritten, whatever its links.
    CopyNameCase{"TheOwnersCopyOfAFileWithOneLink", "echo x > n.txt.zemrik-backup", false, "-r -q n.txt", true},
    CopyNameCase{"TheOwnersCopyOfAHardLinkedFile", "echo x > n.txt.zemrik-backup", true, "-r -q m.txt", false},
    CopyNameCase{"TheOwnersCopyOfAHardLinkedFileByItsName", "echo x > n.txt.zemrik-backup", true, "-r -q n.txt",
                 true},
    CopyNameCase{"TheOwnersCopyWithTheFileAsInput", "echo x > n.txt.zemrik-backup", false, "-q n.txt /dev/null",
                 true},
    // Only a regular file is a copy, whoever made what is there.
    CopyNameCase{"TheOwnersFolder", "mkdir n.txt.zemrik-backup", false, "-r -q n.txt", false},
    CopyNameCase{"TheOwnersLink", "ln -s victim n.txt.zemrik-backup", false, "-r -q n.txt", false}),
    [](const ::testing::TestParamInfo<CopyNameCase>& info) { return std::string(info.param.Name); });
#undef STRANGER

// The copy's name beside a file: its name and ".zemrik-backup", or for a
// name too long for that, its first 232 bytes, "~" and the FNV-1a checksum
// of the whole name in eight hexadecimal digits.
std::string CopyNameFor(const std::string& name)
{
    if (name.size() + 14 <= 255)
        return name + ".zemrik-backup";
    std::uint32_t hash = 2166136261u;
    for (unsigned char ch : name)
        hash = (hash ^ ch) * 16777619u;
    char digits[16];
    std::snprintf(digits, sizeof digits, "~%08x", hash);
    return name.substr(0, 232) + digits + ".zemrik-backup";
}

// A run killed while it rewrites a hard-linked file leaves the file marked
// and its copy beside it: every later run on that file, by any of its names
// in that folder, as input or output, is refused and names the copy, until
// the user has dealt with it.
class KilledRewriteTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KilledRewriteTest, LeavesACopyThatStopsEveryRunOnTheFile)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "one").c_str(), 0755), 0);
    const std::string name(GetParam(), 'n');
    const std::string file = "one/" + name;
    std::string input = RandomBytes(3000, 73);
    WriteFileBytes(dir / file, input);
    ASSERT_EQ(link((dir / file).c_str(), (dir / "one/b").c_str()), 0);
    // Write 1 fills the temporary file, write 2 the copy, write 3 rewrites.
    ProgramResult killed =
        RunCommand(TracedCommand({"-e", "inject=write:signal=SIGKILL:when=3"}, {"-r", "-q", file}), dir.Path);
    ASSERT_EQ(killed.Signal, SIGKILL);
    const std::string copy = "one/" + CopyNameFor(name);
    WriteFileBytes(dir / "one/x", "x");
    ASSERT_TRUE(FileExists(dir / copy)) << Shell("ls one", dir.Path);
    ASSERT_EQ(ReadFileBytes(dir / copy), input);
    // Where the file system keeps the mark, the file's other name beside it
    // knows too (its own copy's name is free).
    bool marked =
        RunShell("setfattr -n user.probe -v 1 one/x && setfattr -x user.probe one/x", dir.Path).ExitStatus == 0;

    const std::string refusal = Report("EFCreateError", "Cannot create file " + dir.Path + "/" + copy + ".");
    std::vector<std::vector<std::string>> runs{{"-r", "-q", file}, {"-q", file, "out"}};
    if (marked) {
        runs.push_back({"-r", "-q", "one/b"});
        runs.push_back({"-q", "one/b", "out"});
        runs.push_back({"-q", "one/x", "one/b"});
    }
    std::string now = ReadFileBytes(dir / file);
    for (const auto& run : runs) {
        ProgramResult r = RunProgram(run, dir.Path);
        EXPECT_EQ(r.ExitStatus, 1) << run[run.size() - 2] << " " << run.back();
        EXPECT_EQ(r.Output, refusal);
        EXPECT_EQ(ReadFileBytes(dir / file), now);
        EXPECT_FALSE(FileExists(dir / "out"));
    }
    // Put back by hand and the copy removed: while the file keeps the
    // killed run's mark, no run rewrites it in place (the mark is another
    // run's token); once the mark is removed too, the file converts again.
    Shell("cat '" + copy + "' > '" + file + "' && rm '" + copy + "'", dir.Path);
    if (marked) {
        ProgramResult held = RunProgram({"-r", "-q", "one/b"}, dir.Path);
        EXPECT_EQ(held.ExitStatus, 1);
        EXPECT_EQ(held.Output, Report("EFCreateError", "Cannot create file ONE/B."));
        EXPECT_EQ(ReadFileBytes(dir / file), input);
        Shell("setfattr -x user.zemrik-recovery-copy '" + file + "'", dir.Path);
    }
    ProgramResult again = RunProgram({"-r", "-q", "one/b"}, dir.Path);
    EXPECT_EQ(again.ExitStatus, 0) << again.Output;
    EXPECT_EQ(ReadFileBytes(dir / file), Encoded(input));
    EXPECT_EQ(ListDir(dir / "one"), (Names{"b", name, "x"}));
}

// A short name, the longest whose copy's name fits (241 bytes), and names
// of 242 and 255 bytes, whose copies' names would pass the system's limit.
INSTANTIATE_TEST_SUITE_P(NameLengths, KilledRewriteTest,
                         ::testing::Values(std::size_t(5), std::size_t(241), std::size_t(242), std::size_t(255)));

// What a mark on a file may make a run do. Any writer of the file can set
// it, so it names a copy only in the file's own folder, by a single name
// not followed as a link, and counts only where the file there is the one
// it describes (device, inode, owner). Here the mark names another hard
// link's copy, "m.txt.zemrik-backup", so that only the mark can tell.
struct MarkCase {
    const char* Name;
    const char* Plant;  // shell words run in the folder before the mark is set
    const char* At;     // the file whose device and inode the mark gives
    const char* Named;  // the name it gives
    uid_t Owner;        // the owner it gives
    bool Refused;
};

class MarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkTest, CountsOnlyForTheCopyItDescribesBesideTheFile)
{
    REQUIRE_ROOT("to give files to other users");
    REQUIRE_TOOL("setfattr");
    const MarkCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    std::string input = RandomBytes(3000, 99);
    WriteFileBytes(dir / "n.txt", input);
    if (RunShell("setfattr -n user.probe -v 1 n.txt && setfattr -x user.probe n.txt", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: this file system keeps no user attributes";
    Shell(c.Plant, dir.Path);
    struct stat at = StatOf(dir / c.At);
    std::string mark = std::to_string(at.st_dev) + " " + std::to_string(at.st_ino) + " " +
                       std::to_string(c.Owner) + " " + c.Named;
    Shell("setfattr -n user.zemrik-recovery-copy -v '" + mark + "' n.txt", dir.Path);
    ProgramResult r = RunProgram({"-q", "n.txt", "out"}, dir.Path);
    if (c.Refused) {
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file " + dir.Path + "/" + c.Named + "."));
        EXPECT_FALSE(FileExists(dir / "out"));
    } else {
        EXPECT_EQ(r.ExitStatus, 0) << r.Output;
        EXPECT_EQ(ReadFileBytes(dir / "out"), Decoded(input));
    }
}

INSTANTIATE_TEST_SUITE_P(Marks, MarkTest, ::testing::Values(
    MarkCase{"TheCopyItDescribes", "echo x > m.txt.zemrik-backup", "m.txt.zemrik-backup", "m.txt.zemrik-backup", 0,
             true},
    // A file the mark's owner made, put under the name after a kill left
    // the mark: another inode.
    MarkCase{"AnotherFileUnderTheName", "echo x > other && echo y > m.txt.zemrik-backup && "
             "chown 1001:1001 m.txt.zemrik-backup", "other", "m.txt.zemrik-backup", kUserA, false},
    MarkCase{"AnotherOwner", "echo x > m.txt.zemrik-backup", "m.txt.zemrik-backup", "m.txt.zemrik-backup", kUserA,
             false},
    // Never a path, never a link, never another folder.
    MarkCase{"APathIntoAnotherFolder", "echo x > sub/copy", "sub/copy", "sub/copy", 0, false},
    MarkCase{"ALinkUnderTheName", "echo x > sub/copy && ln -s sub/copy m.txt.zemrik-backup", "sub/copy",
             "m.txt.zemrik-backup", 0, false}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.Name); });

// A hard-linked file deep down a path the system only just accepts: its
// mark is small enough to be set, so after a kill a run by its other name
// is refused too.
TEST(Backup, ADeepFilesMarkIsSetAndCounts)
{
    REQUIRE_TOOL("strace");
    REQUIRE_TOOL("setfattr");
    TempDir dir;
    if (RunShell("touch p && setfattr -n user.probe -v 1 p && rm p", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: this file system keeps no user attributes";
    std::string path;
    while (path.size() < 3840) {
        path += std::string(std::min<std::size_t>(250, 3840 - path.size() - 1), 'd') + "/";
        ASSERT_EQ(mkdir((dir / path).c_str(), 0755), 0);
    }
    std::string file = path + std::string(4090 - path.size(), 'f');
    std::string input = RandomBytes(3000, 100);
    Shell("printf '' > " + file + " && ln " + file + " " + path + "b", dir.Path);
    WriteFileBytes(dir / "in", input);
    Shell("cat in > " + file, dir.Path);
    ProgramResult killed =
        RunCommand(TracedCommand({"-e", "inject=write:signal=SIGKILL:when=3"}, {"-r", "-q", file}), dir.Path);
    ASSERT_EQ(killed.Signal, SIGKILL);
    std::string now = Shell("cat " + path + "b", dir.Path);
    ProgramResult r = RunProgram({"-r", "-q", path + "b"}, dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file " + dir.Path + "/" + path +
                                                    CopyNameFor(std::string(4090 - path.size(), 'f')) + "."));
    EXPECT_EQ(Shell("cat " + path + "b", dir.Path), now);
}

// Nobody can read the copy who cannot read the file: a user let in by the
// file's access list rewrites it and is killed half-way; another user in
// the file's group, shut out by the list, cannot read the copy either.
struct CopyAccessCase {
    const char* Name;
    const char* WriterGroups;  // the writer's groups beside its own
    const char* Folder;        // setfacl words for the folder's default list, or ""
};

class CopyAccessTest : public ::testing::TestWithParam<CopyAccessCase> {};

TEST_P(CopyAccessTest, NobodyReadsTheCopyWhoCannotReadTheFile)
{
    REQUIRE_ROOT("to act as several users");
    REQUIRE_TOOL("strace");
    REQUIRE_TOOL("setfacl");
    const CopyAccessCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0777), 0);
    std::string input = RandomBytes(3000, 74);
    WriteFileBytes(dir / "f", input);
    ASSERT_EQ(link((dir / "f").c_str(), (dir / "g").c_str()), 0);
    // b's file, in group 1004, which c is in; a may write it, c may not read it.
    ASSERT_EQ(chown((dir / "f").c_str(), kUserB, 1004), 0);
    ASSERT_EQ(chmod((dir / "f").c_str(), 0660), 0);
    if (RunShell("setfacl -m u:1001:rw-,u:1003:--- f", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: this file system keeps no ACLs";
    if (*c.Folder != '\0')
        Shell(std::string("setfacl ") + c.Folder + " .", dir.Path);
    const std::string readAsC = As(kUserC, "1004") + "cat ";
    ASSERT_NE(RunShell(readAsC + "f", dir.Path).ExitStatus, 0) << "c reads the file itself";

    ProgramResult killed = RunShell("exec strace -f -o /dev/null -e inject=write:signal=SIGKILL:when=3 " +
                                        As(kUserA, c.WriterGroups) + "\"$ZEMRIK\" -r -q f",
                                    dir.Path);
    EXPECT_EQ(killed.Signal, SIGKILL);
    ASSERT_TRUE(FileExists(dir / "f.zemrik-backup"));
    EXPECT_EQ(ReadFileBytes(dir / "f.zemrik-backup"), input);
    EXPECT_NE(RunShell(readAsC + "f.zemrik-backup", dir.Path).ExitStatus, 0)
        << Shell("getfacl -n f.zemrik-backup", dir.Path);
    // The writer, who read the file, reads its copy.
    EXPECT_EQ(RunShell(As(kUserA, c.WriterGroups) + "cat f.zemrik-backup >/dev/null", dir.Path).ExitStatus, 0);
    struct stat copy = StatOf(dir / "f.zemrik-backup");
    if (*c.WriterGroups == '\0') {
        // The group could not be kept: the copy is its maker's alone.
        EXPECT_EQ(copy.st_mode & 0777, 0600u);
        EXPECT_EQ(Shell("getfacl -n -c f.zemrik-backup", dir.Path), "user::rw-\ngroup::---\nother::---\n\n");
    } else {
        EXPECT_EQ(copy.st_gid, 1004u);
        EXPECT_EQ(Shell("getfacl -n -c f.zemrik-backup | grep -v '^user::'", dir.Path),
                  Shell("getfacl -n -c f | grep -v '^user::'", dir.Path));
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, CopyAccessTest, ::testing::Values(
    CopyAccessCase{"InTheFilesGroup", "1004", ""},
    CopyAccessCase{"OutsideTheFilesGroup", "", ""},
    CopyAccessCase{"OutsideTheFilesGroupUnderADefaultList", "", "-d -m u:1003:r--"}),
    [](const ::testing::TestParamInfo<CopyAccessCase>& info) { return std::string(info.param.Name); });

// An interrupt in the middle of a rewrite waits for its end.
TEST(Backup, AnInterruptDuringARewriteWaitsForItsEnd)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string input = RandomBytes(3000, 53);
    WriteFileBytes(dir / "a", input);
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
    // Write 1 fills the temporary file, write 2 makes the copy, write 3
    // rewrites the file.
    ProgramResult r = RunCommand(TracedCommand({"-e", "inject=write:signal=SIGINT:when=3"}, {"-r", "-q", "a"}), dir.Path);
    EXPECT_EQ(r.Signal, SIGINT);
    EXPECT_EQ(ReadFileBytes(dir / "a"), Encoded(input));
    EXPECT_EQ(ListDir(dir.Path), (Names{"a", "b"}));
}

// --- A kill at every system call --------------------------------------------------

struct CrashCase {
    const char* Name;
    std::vector<std::string> Arguments;
    bool HardLinked;  // the output is a second name of the file "out"
    bool InPlace;     // the input is the output
};

class CrashSweepTest : public ::testing::TestWithParam<CrashCase> {};

// SIGKILL at the entry of each system call of a run in turn: the output's
// name holds exactly its old or its new content (or, for a rewrite in
// place, the documented copy holds the old), the input is untouched unless
// it is the output, and nothing else is left but a complete new copy.
TEST_P(CrashSweepTest, LeavesTheOldOrTheNewContent)
{
    REQUIRE_TOOL("strace");
    const CrashCase& c = GetParam();
    const std::string input = RandomBytes(5000, 54), old = RandomBytes(7000, 55);
    const std::string fresh = c.InPlace ? Encoded(input) : Decoded(input);
    auto prepare = [&](const TempDir& dir) {
        WriteFileBytes(dir / "in", input);
        if (!c.InPlace)
            WriteFileBytes(dir / "out", old);
        if (c.HardLinked) {
            EXPECT_EQ(link((dir / (c.InPlace ? "in" : "out")).c_str(), (dir / "other").c_str()), 0);
        }
    };
    const std::string output = c.InPlace ? "in" : "out";
    const std::string before = c.InPlace ? input : old;

    std::vector<std::string> calls;
    {
        TempDir dir;
        prepare(dir);
        calls = SyscallsOf(c.Arguments, dir.Path, dir.Path + ".log");
        unlink((dir.Path + ".log").c_str());
        ASSERT_EQ(ReadFileBytes(dir / output), fresh);
    }
    ASSERT_GT(calls.size(), 10u);

    std::map<std::string, int> seen;
    int points = 0;
    for (const std::string& call : calls) {
        int nth = ++seen[call];
        if (call == "execve" || call == "exit_group")
            continue;  // the program has not started yet, or is complete
        ++points;
        TempDir dir;
        prepare(dir);
        std::string injection = "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth);
        ProgramResult r = RunCommand(TracedCommand({"-e", injection}, c.Arguments), dir.Path);
        std::string where = call + " #" + std::to_string(nth);
        EXPECT_EQ(r.Signal, SIGKILL) << where;

        std::string now = ReadFileBytes(dir / output);
        std::string backup = dir / (output + ".zemrik-backup");
        bool backupKept = FileExists(backup);
        if (backupKept) {
            EXPECT_EQ(ReadFileBytes(backup), before) << where;
        } else {
            EXPECT_TRUE(now == before || now == fresh) << where;
        }
        if (!c.InPlace) {
            EXPECT_EQ(ReadFileBytes(dir / "in"), input) << where;
        }
        if (c.HardLinked) {
            EXPECT_EQ(StatOf(dir / output).st_ino, StatOf(dir / "other").st_ino) << where;
        }
        for (const std::string& name : ListDir(dir.Path)) {
            if (name == "in" || name == "out" || name == "other" || dir / name == backup)
                continue;
            EXPECT_EQ(name.rfind("." + output + ".zemrik-", 0), 0u) << where << ": " << name;
            // A complete new copy, or, killed between the swap and its
            // removal, the old file the swap took out of a name that holds
            // the new content.
            std::string left = ReadFileBytes(dir / name);
            EXPECT_TRUE(left == fresh || (left == before && now == fresh)) << where << ": " << name;
        }
    }
    std::cout << "[ crashes  ] " << c.Name << ": " << points << " crash points tried\n";
}

INSTANTIATE_TEST_SUITE_P(Runs, CrashSweepTest, ::testing::Values(
    CrashCase{"InPlace", {"-r", "-q", "in"}, false, true},
    CrashCase{"ReplacingAnotherFile", {"-q", "in", "out"}, false, false},
    CrashCase{"HardLinkedRewrite", {"-r", "-q", "in"}, true, true},
    CrashCase{"HardLinkedOutput", {"-q", "in", "out"}, true, false}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.Name); });

// The order that makes each way of saving survive a power loss, read off
// the system calls (-y shows each descriptor's file). DIR stands for the
// folder, NEW for an unnamed file in it.
struct FlushCase {
    const char* Name;
    std::vector<std::string> Arguments;
    bool OutputExists;
    bool HardLinked;
    std::vector<std::string> Order;  // patterns that must appear in this order
};

class FlushOrderTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushOrderTest, FlushesBeforeEachNameAndEachNameAfter)
{
    REQUIRE_TOOL("strace");
    const FlushCase& c = GetParam();
    TempDir dir;
    WriteFileBytes(dir / "in", RandomBytes(3000, 56));
    if (c.OutputExists)
        WriteFileBytes(dir / "out", "old");
    if (c.HardLinked) {
        ASSERT_EQ(link((dir / "out").c_str(), (dir / "other").c_str()), 0);
    }
    std::string log = dir.Path + ".log";
    std::vector<std::string> command{"strace", "-f", "-qq", "-y", "-o", log, "-e",
                                     "trace=write,fsync,fdatasync,linkat,rename,renameat,renameat2,unlinkat",
                                     ProgramCommand().back()};
    command.insert(command.end(), c.Arguments.begin(), c.Arguments.end());
    ASSERT_EQ(RunCommand(command, dir.Path).ExitStatus, 0);
    std::string trace = ReadFileBytes(log);
    unlink(log.c_str());

    std::string folder = std::regex_replace(dir.Path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    std::size_t from = 0;
    for (std::string pattern : c.Order) {
        pattern = std::regex_replace(pattern, std::regex("<NEW>"), "<DIR/#\\d+>\\(deleted\\)");
        pattern = std::regex_replace(pattern, std::regex("DIR"), folder);
        std::smatch m;
        std::string rest = trace.substr(from);
        ASSERT_TRUE(std::regex_search(rest, m, std::regex(pattern))) << "no " << pattern << " after:\n" << rest;
        from += static_cast<std::size_t>(m.position(0) + m.length(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, FlushOrderTest, ::testing::Values(
    // The content flushed before it has the name; the name flushed after.
    FlushCase{"NewFile", {"-q", "in", "out"}, false, false,
              {R"(fsync\(\d+<NEW>\))", R"(linkat\(.*"out")", R"(fsync\(\d+<DIR>\))"}},
    FlushCase{"Replacement", {"-q", "in", "out"}, true, false,
              {R"(write\(\d+<NEW>)", R"(fsync\(\d+<NEW>\))", R"(renameat2?\(.*"out")", R"(fsync\(\d+<DIR>\))"}},
    // The copy flushed, named and its name flushed before the file changes;
    // the file flushed before the copy goes.
    FlushCase{"Rewrite", {"-q", "in", "out"}, true, true,
              {R"(fsync\(\d+<NEW>\))", R"(linkat\(.*"out\.zemrik-backup")", R"(fsync\(\d+<DIR>\))",
               R"(write\(\d+<DIR/out>)", R"(fsync\(\d+<DIR/out>\))", R"(unlinkat\(.*"out\.zemrik-backup")",
               R"(fsync\(\d+<DIR>\))"}}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.Name); });

// A power loss right after a run: what the run reported done is on disk.
// An ext4 image is shut down with nothing more flushed, then mounted again.
TEST(Crash, APowerLossRightAfterARunKeepsItsResult)
{
    REQUIRE_ROOT("to mount file systems");
    REQUIRE_TOOL("xfs_io");
    REQUIRE_TOOL("mkfs.ext4");
    TempDir dir;
    std::string input = RandomBytes(std::size_t(3) << 20, 57);
    std::string setup = "truncate -s 64M disk.img && mkfs.ext4 -q disk.img && mkdir m && "
                        "mount -o loop disk.img m 2>/dev/null";
    if (RunShell(setup, dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: no loop device to mount here";
    WriteFileBytes(dir / "m/in", input);
    WriteFileBytes(dir / "m/old", "old");
    WriteFileBytes(dir / "m/linked", "old");
    Shell("ln m/linked m/other && sync", dir.Path);
    ProgramResult r = RunShell("cd m && \"$ZEMRIK\" -q in new && \"$ZEMRIK\" -q in old && \"$ZEMRIK\" -q in linked "
                               "&& cd .. && xfs_io -x -c shutdown m",
                               dir.Path);
    Shell("umount m && mount -o loop disk.img m", dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    for (const char* name : {"new", "old", "linked", "other"})
        EXPECT_TRUE(ReadFileBytes(dir / (std::string("m/") + name)) == Decoded(input)) << name;
    EXPECT_EQ(ListDir(dir / "m"), (Names{"in", "linked", "lost+found", "new", "old", "other"}));
    Shell("umount m", dir.Path);
}

// --- Set-id bits and capabilities -----------------------------------------------

// Writing into a file takes its set-id bits and capabilities away: a
// rewrite in place puts them back where the runner may, and where it may
// not, it changes nothing. (A replacement keeps them as it keeps the mode.)
struct PrivilegeCase {
    const char* Name;
    const char* Setup;   // shell words, run as root in the folder, making "out" (and "other")
    uid_t Runner;
    const char* Check;   // shell words whose output must not change
    bool Refused;
    // Words run before the program, as its runner: capabilities taken away
    // from root's bounding set, as a service or a container runs it.
    const char* Limits = "";
};

class PrivilegeTest : public ::testing::TestWithParam<PrivilegeCase> {};

TEST_P(PrivilegeTest, AreKeptOrTheRewriteRefused)
{
    REQUIRE_ROOT("to act as several users");
    const PrivilegeCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0777), 0);
    std::string input = RandomBytes(3000, 101), old = RandomBytes(2000, 102);
    WriteFileBytes(dir / "in", input);
    ASSERT_EQ(chmod((dir / "in").c_str(), 0644), 0);
    WriteFileBytes(dir / "out", old);
    WriteFileBytes(dir / "other", old);
    if (RunShell(c.Setup, dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: " << c.Setup << " does not work here";
    std::string before = Shell(c.Check, dir.Path);
    if (*c.Limits != '\0' && RunShell(std::string(c.Limits) + "true", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: " << c.Limits << "does not work here";
    ProgramResult r = RunShell("exec " + (c.Runner == 0 ? std::string() : As(c.Runner)) + c.Limits +
                                   "\"$ZEMRIK\" -q in out",
                               dir.Path);
    std::string seen = ReadFileBytes(dir / "out");
    std::string after = Shell(c.Check, dir.Path);
    RunShell("umount out 2>/dev/null", dir.Path);
    if (c.Refused) {
        EXPECT_EQ(r.ExitStatus, 1);
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file OUT."));
        EXPECT_EQ(seen, old);
    } else {
        EXPECT_EQ(r.ExitStatus, 0) << r.Output;
        EXPECT_EQ(seen, Decoded(input));
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "other", "out"}));
}

#define LINKED "rm other && ln out other && "
INSTANTIATE_TEST_SUITE_P(Files, PrivilegeTest, ::testing::Values(
    PrivilegeCase{"RootsCapabilities", LINKED "setcap cap_net_raw+ep out", 0, "getcap out; stat -c %a out", false},
    PrivilegeCase{"ASetIdFileOfTheRunnersOwn", LINKED "chown 1001:1001 out && chmod 6755 out", kUserA,
                  "stat -c '%a %u %g' out", false},
    PrivilegeCase{"ABindMountedSetUserIdFile",
                  "chown 1001:1001 other && chmod 4755 other && mount --bind other out", kUserA,
                  "stat -c '%a %u %g' out", false},
    // Another user's set-user-ID file that the runner may write: the bit
    // would be lost, so the file is left alone.
    PrivilegeCase{"AnotherUsersSetUserIdFile", LINKED "chown 1002:1002 out && chmod 4777 out", kUserA,
                  "stat -c '%a %u %g' out", true},
    // A set-group-ID file of the runner's in a group the runner is not in.
    PrivilegeCase{"ASetGroupIdFileOfAnotherGroup", LINKED "chown 1001:1004 out && chmod 2775 out", kUserA,
                  "stat -c '%a %u %g' out", true},
    // Capabilities only root may set.
    PrivilegeCase{"CapabilitiesOfAUsersFile", LINKED "chown 1001:1001 out && setcap cap_net_raw+ep out", kUserA,
                  "getcap out", true},
    // Root with a capability taken away may do only what the rest allow:
    // what it holds decides, not its user ID. Without CAP_SETFCAP no file
    // capabilities can be put back; without CAP_FSETID a set-group-ID bit
    // of a group root is not in would be dropped: refused before a byte of
    // the file changes, with nothing left behind.
    PrivilegeCase{"RootWithoutSetfcap", "setcap cap_net_raw+ep out", 0, "getcap out; stat -c '%a %u %g' out", true,
                  "setpriv --bounding-set=-setfcap "},
    PrivilegeCase{"RootWithoutSetfcapALinkedFile", LINKED "setcap cap_net_raw+ep out", 0,
                  "getcap out; stat -c '%a %u %g' out", true, "setpriv --bounding-set=-setfcap "},
    PrivilegeCase{"RootWithoutFsetid", "chgrp 1004 out && chmod 2755 out", 0, "stat -c '%a %u %g' out", true,
                  "setpriv --bounding-set=-fsetid "},
    PrivilegeCase{"RootWithoutFsetidALinkedFile", LINKED "chgrp 1004 out && chmod 2755 out", 0,
                  "stat -c '%a %u %g' out", true, "setpriv --bounding-set=-fsetid "},
    // Another user's file that root may write converts without CAP_FOWNER,
    // replaced (the new file is given its mode before it is given away) or
    // rewritten (so is the copy); and without CAP_CHOWN, rewritten.
    PrivilegeCase{"RootWithoutFowner", "chown 1001:1001 out && chmod 666 out", 0, "stat -c '%a %u %g' out", false,
                  "setpriv --bounding-set=-fowner "},
    PrivilegeCase{"RootWithoutFownerALinkedFile", LINKED "chown 1001:1001 out && chmod 666 out", 0,
                  "stat -c '%a %u %g' out", false, "setpriv --bounding-set=-fowner "},
    // Another user's set-user-ID file: without CAP_FOWNER, root could not
    // put the bit back.
    PrivilegeCase{"RootWithoutFownerASetUserIdFile", LINKED "chown 1001:1001 out && chmod 4777 out", 0,
                  "stat -c '%a %u %g' out", true, "setpriv --bounding-set=-fowner "},
    PrivilegeCase{"RootWithoutChown", "chown 1001:1001 out && chmod 666 out", 0, "stat -c '%a %u %g' out", false,
                  "setpriv --bounding-set=-chown "}),
    [](const ::testing::TestParamInfo<PrivilegeCase>& info) { return std::string(info.param.Name); });
#undef LINKED

// --- Signals ------------------------------------------------------------------------

// Where the file system gives no unnamed files, the temporary file has a name
// while it is written: every signal that ends the program removes it.
class NamedTemporaryTest : public ::testing::TestWithParam<int> {};

TEST_P(NamedTemporaryTest, AnEndingSignalRemovesIt)
{
    REQUIRE_TOOL("strace");
    const int signal = GetParam();
    TempDir dir;
    std::string input = RandomBytes(3000, 57);
    WriteFileBytes(dir / "f", input);
    // The openat that asks for an unnamed file is refused.
    int unnamed = UnnamedFileRequest(dir, {"-q", "f", "out"});
    unlink((dir / "out").c_str());
    ASSERT_GT(unnamed, 0);

    ProgramResult r = RunCommand(
        TracedCommand({"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed), "-e",
                "inject=write:signal=" + std::to_string(signal) + ":when=1"},
               {"-q", "f", "out"}),
        dir.Path);
    EXPECT_EQ(r.Signal, signal);
    EXPECT_EQ(ReadFileBytes(dir / "f"), input);
    EXPECT_EQ(ListDir(dir.Path), Names{"f"});
}

INSTANTIATE_TEST_SUITE_P(Signals, NamedTemporaryTest, ::testing::Values(
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU, SIGPWR, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO,
    SIGSTKFLT));

// Where the file system gives no unnamed files, a replacement's temporary
// file has a name while it is written: it is readable by the runner alone,
// whatever the umask, even when the run is killed and it stays behind.
TEST(Signals, ANamedTemporaryOfAReplacementIsPrivate)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    WriteFileBytes(dir / "f", RandomBytes(3000, 103));
    WriteFileBytes(dir / "out", "old");
    ASSERT_EQ(chmod((dir / "out").c_str(), 0600), 0);
    int unnamed = UnnamedFileRequest(dir, {"-q", "f", "out"});
    ASSERT_GT(unnamed, 0);
    ProgramResult r = RunShell("umask 022; exec strace -f -o /dev/null -e inject=openat:error=EOPNOTSUPP:when=" +
                                   std::to_string(unnamed) + " -e inject=write:signal=SIGKILL:when=1 \"$ZEMRIK\" -q f out",
                               dir.Path);
    EXPECT_EQ(r.Signal, SIGKILL);
    Names left = ListDir(dir.Path);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].rfind(".out.zemrik-", 0), 0u);
    EXPECT_EQ(StatOf(dir / left[0]).st_mode & 0777, 0600u);
}

// A hang-up the program was started ignoring (nohup) stays ignored.
TEST(Signals, AnIgnoredHangUpStaysIgnored)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string input = RandomBytes(3000, 58);
    WriteFileBytes(dir / "f", input);
    ProgramResult r = RunShell("trap '' HUP; exec strace -f -o /dev/null -e inject=write:signal=SIGHUP:when=1 "
                               "\"$ZEMRIK\" -r -q f",
                               dir.Path);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(ReadFileBytes(dir / "f"), Encoded(input));
    EXPECT_EQ(ListDir(dir.Path), Names{"f"});
}

// --- Standard streams the program was started without ---------------------------

struct StreamCase {
    std::string Script;
    std::string Report;  // on standard output
};

class MissingStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MissingStreamTest, IsLikeAMissingFile)
{
    TempDir dir;
    std::string important = RandomBytes(3000, 59);
    WriteFileBytes(dir / "important.txt", important);
    ProgramResult r = RunShell(GetParam().Script, dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, GetParam().Report);
    EXPECT_EQ(ReadFileBytes(dir / "important.txt"), important);
    EXPECT_EQ(ListDir(dir.Path), Names{"important.txt"});
}

INSTANTIATE_TEST_SUITE_P(Spellings, MissingStreamTest, ::testing::Values(
    StreamCase{"exec \"$ZEMRIK\" -q /dev/stdin important.txt <&-",
               Report("EFOpenError", "Cannot open file /DEV/STDIN.")},
    StreamCase{"exec \"$ZEMRIK\" -q /dev/fd/0 important.txt <&-",
               Report("EFOpenError", "Cannot open file /DEV/FD/0.")},
    StreamCase{"exec \"$ZEMRIK\" -q /proc/self/fd/0 important.txt <&-",
               Report("EFOpenError", "Cannot open file /PROC/SELF/FD/0.")},
    StreamCase{"exec \"$ZEMRIK\" -q important.txt /dev/stderr 2>&-",
               Report("EFCreateError", "Cannot create file /DEV/STDERR.")},
    StreamCase{"exec \"$ZEMRIK\" -q important.txt /proc/thread-self/fd/2 2>&-",
               Report("EFCreateError", "Cannot create file /PROC/THREAD-SELF/FD/2.")},
    // Its report has nowhere to go: the status tells.
    StreamCase{"\"$ZEMRIK\" -q important.txt /dev/stdout >&-; s=$?; echo status $s; exit $s", "status 1\n"},
    // Descriptors the program opened itself are its own working files.
    StreamCase{"printf 'hello world' | \"$ZEMRIK\" -q /dev/stdin /dev/fd/3",
               Report("EFCreateError", "Cannot create file /DEV/FD/3.")},
    StreamCase{"printf 'hello world' | \"$ZEMRIK\" -q /dev/stdin /dev/fd/4",
               Report("EFCreateError", "Cannot create file /DEV/FD/4.")},
    StreamCase{"printf 'hello world' | \"$ZEMRIK\" -q /dev/stdin /proc/self/fd/4",
               Report("EFCreateError", "Cannot create file /PROC/SELF/FD/4.")},
    StreamCase{"exec \"$ZEMRIK\" -q /dev/fd/4 important.txt", Report("EFOpenError", "Cannot open file /DEV/FD/4.")}));

// --- Folders and names ----------------------------------------------------------------

// A folder that only lets names be added: a new output is added, an
// existing one cannot be replaced, and nothing is left behind either way.
TEST(Folders, AnAppendOnlyFolderGetsNewFilesAndKeepsNoLitter)
{
    REQUIRE_ROOT("to act as two users");
    REQUIRE_TOOL("chattr");
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "box").c_str(), 0755), 0);
    std::string input = RandomBytes(3000, 60);
    WriteFileBytes(dir / "box/in", input);
    if (RunShell("chattr +a box 2>/dev/null", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: this file system has no append-only folders";
    ProgramResult added = RunProgram({"-q", "box/in", "box/out"}, dir.Path);
    ProgramResult replaced = RunProgram({"-r", "-q", "box/in"}, dir.Path);
    Names listing = ListDir(dir / "box");
    Shell("chattr -a box", dir.Path);

    EXPECT_EQ(added.ExitStatus, 0);
    EXPECT_EQ(ReadFileBytes(dir / "box/out"), Decoded(input));
    EXPECT_EQ(replaced.ExitStatus, 1);
    EXPECT_EQ(replaced.Output, Report("EFCreateError", "Cannot create file BOX/IN."));
    EXPECT_EQ(ReadFileBytes(dir / "box/in"), input);
    EXPECT_EQ(listing, (Names{"in", "out"}));
}

// A write-only drop box (another user's folder that lets anyone add names
// but not list them) takes a new output, as cp would.
TEST(Folders, AWriteOnlyDropBoxTakesANewOutput)
{
    REQUIRE_ROOT("to act as two users");
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "box").c_str(), 01733), 0);
    ASSERT_EQ(chmod((dir / "box").c_str(), 01733), 0);
    std::string input = RandomBytes(3000, 75);
    WriteFileBytes(dir / "in", input);
    ASSERT_EQ(chmod((dir / "in").c_str(), 0644), 0);
    ProgramResult r = RunShell("exec " + As(kNobody) + "\"$ZEMRIK\" -q in box/out", dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    EXPECT_EQ(ReadFileBytes(dir / "box/out"), Decoded(input));
    EXPECT_EQ(StatOf(dir / "box/out").st_uid, kNobody);
    EXPECT_EQ(ListDir(dir / "box"), Names{"out"});
    // The folder cannot be flushed, so its file system is: where that
    // fails, the new name is not kept.
    if (RunShell("command -v strace", dir.Path).ExitStatus == 0) {
        ProgramResult unsure = RunShell("exec strace -f -o /dev/null -e inject=syncfs:error=EIO " + As(kNobody) +
                                            "\"$ZEMRIK\" -q in box/second",
                                        dir.Path);
        EXPECT_EQ(unsure.ExitStatus, 1);
        EXPECT_EQ(unsure.Output, Report("EWriteError", "Stream write error."));
        EXPECT_EQ(ListDir(dir / "box"), Names{"out"});
    }
}

// Where the temporary file has a name, it takes the output's name only if
// that is still free: a file made there meanwhile is never replaced.
TEST(Folders, AFileMadeMeanwhileIsNeverReplacedByANewOutput)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string input = RandomBytes(3000, 76);
    WriteFileBytes(dir / "f", input);
    int unnamed = UnnamedFileRequest(dir, {"-q", "f", "out"});
    unlink((dir / "out").c_str());
    ASSERT_GT(unnamed, 0);
    // The run is held up as it would put its result in place (a delay),
    // and the file is made meanwhile.
    const std::string placing = "(renameat2|renameat|rename|linkat)";
    std::optional<ProgramResult> ordered = RunInOrder(
        "strace -f -o $STEPS/run -e inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed) +
            " -e inject=renameat2,renameat,rename,linkat:delay_enter=3000000 \"$ZEMRIK\" -q f out & run=$!; "
            "await $STEPS/run '^[0-9]+ +" + placing + "\\(' && echo planted > out; "
            "held $STEPS/run '" + placing + "' || missed 'the file was made after the run put its result in place'; "
            "wait $run",
        dir.Path, [&] { unlink((dir / "out").c_str()); });
    SKIP_IF_NOT_IN_ORDER(ordered);
    const ProgramResult& r = *ordered;
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file OUT."));
    EXPECT_EQ(ReadFileBytes(dir / "out"), "planted\n");
    EXPECT_EQ(ListDir(dir.Path), (Names{"f", "out"}));
}



// --- What a replaced file keeps ------------------------------------------------------

TEST(Attributes, AReplacedFileKeepsItsAclAndExtendedAttributes)
{
    REQUIRE_TOOL("setfacl");
    REQUIRE_TOOL("setfattr");
    TempDir dir;
    WriteFileBytes(dir / "f", RandomBytes(3000, 62));
    if (RunShell("setfacl -m u:65534:rw- f && setfattr -n user.note -v kept f", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: this file system keeps no ACLs or user attributes";
    std::string before = Shell("getfacl -n f; getfattr -d f", dir.Path);
    ino_t inode = StatOf(dir / "f").st_ino;
    EXPECT_EQ(RunProgram({"-r", "-q", "f"}, dir.Path).ExitStatus, 0);
    EXPECT_NE(StatOf(dir / "f").st_ino, inode);  // replaced, not rewritten
    EXPECT_EQ(Shell("getfacl -n f; getfattr -d f", dir.Path), before);
    EXPECT_EQ(ListDir(dir.Path), Names{"f"});
}

// A user let in by the ACL converts a file of root's: it stays root's, with
// its ACL, rewritten in place.
TEST(Attributes, AFileThatCannotBeGivenAwayIsRewrittenInPlace)
{
    REQUIRE_ROOT("to act as two users");
    REQUIRE_TOOL("setfacl");
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path.c_str(), 0777), 0);
    std::string input = RandomBytes(3000, 63);
    WriteFileBytes(dir / "f", input);
    // In the user's own group: only the owner is beyond them.
    ASSERT_EQ(chown((dir / "f").c_str(), 0, kNobody), 0);
    ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
    if (RunShell("setfacl -m u:65534:rw- f", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: this file system keeps no ACLs";
    std::string before = Shell("getfacl -n f", dir.Path);
    ino_t inode = StatOf(dir / "f").st_ino;
    ProgramResult r = RunShell("exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$ZEMRIK\" -r -q f", dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    EXPECT_EQ(ReadFileBytes(dir / "f"), Encoded(input));
    EXPECT_EQ(StatOf(dir / "f").st_ino, inode);
    EXPECT_EQ(StatOf(dir / "f").st_uid, 0u);
    EXPECT_EQ(StatOf(dir / "f").st_gid, kNobody);
    EXPECT_EQ(Shell("getfacl -n f", dir.Path), before);
    EXPECT_EQ(ListDir(dir.Path), Names{"f"});
}

// A replacement is made in a folder whose default ACL lets someone in: it
// keeps the old file's access, not the folder's.
TEST(Attributes, AReplacementTakesNoAccessFromTheFoldersDefaultAcl)
{
    REQUIRE_TOOL("setfacl");
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "box").c_str(), 0755), 0);
    WriteFileBytes(dir / "box/f", RandomBytes(3000, 77));
    ASSERT_EQ(chmod((dir / "box/f").c_str(), 0600), 0);
    if (RunShell("setfacl -d -m u:65534:rw- box", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: this file system keeps no ACLs";
    std::string before = Shell("getfacl -n box/f", dir.Path);
    ino_t inode = StatOf(dir / "box/f").st_ino;
    EXPECT_EQ(RunProgram({"-r", "-q", "box/f"}, dir.Path).ExitStatus, 0);
    EXPECT_NE(StatOf(dir / "box/f").st_ino, inode);
    EXPECT_EQ(Shell("getfacl -n box/f", dir.Path), before);
}

// A new file in a folder with a default ACL gets what touch would give it.
TEST(Attributes, ANewFileFollowsTheFoldersDefaultAcl)
{
    REQUIRE_TOOL("setfacl");
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "box").c_str(), 0755), 0);
    WriteFileBytes(dir / "in", RandomBytes(3000, 64));
    if (RunShell("setfacl -d -m u:65534:rw- box", dir.Path).ExitStatus != 0)
        GTEST_SKIP() << "skipped: this file system keeps no ACLs";
    for (const char* mask : {"022", "077"}) {
        Shell(std::string("umask ") + mask + "; touch box/touched && \"$ZEMRIK\" -q in box/made", dir.Path);
        std::string touched = Shell("getfacl -n box/touched | tail -n +2", dir.Path);
        EXPECT_EQ(Shell("getfacl -n box/made | tail -n +2", dir.Path), touched) << "umask " << mask;
        Shell("rm box/touched box/made", dir.Path);
    }
}

// --- The system's answers, taken at their word -----------------------------------------

namespace {

// Shell words that wait (up to 30 s) until the run traced by the strace
// whose pid is in $s stands in system call `number` (x86-64 numbers), held
// there by a delay strace injects. Fails the script where it never does.
std::string WaitInCall(int number)
{
    return "for i in $(seq 3000); do p=$(pgrep -P $s | head -n 1); "
           "[ -n \"$p\" ] && read -r n rest < /proc/$p/syscall 2>/dev/null && [ \"$n\" = " +
           std::to_string(number) + " ] && break; sleep 0.01; done; [ \"$n\" = " + std::to_string(number) + " ]; ";
}

constexpr int kFadvise64 = 221, kRenameat2 = 316, kFsetxattr = 190, kFsync = 74;

bool KeepsUserAttributes(const TempDir& dir)
{
    WriteFileBytes(dir / ".probe", "x");
    bool kept = setxattr((dir / ".probe").c_str(), "user.probe", "1", 1, 0) == 0;
    unlink((dir / ".probe").c_str());
    return kept;
}

}  // namespace

// The recovery mark is read back exactly as it was written, whatever bytes
// the copy's name begins with (a blank, a line feed); and a mark that does
// not read back as one tells nothing: the run refuses.
TEST(Marks, AreReadBackExactlyWhateverTheNameBeginsWith)
{
    REQUIRE_TOOL("strace");
    for (const std::string name : {" notes", "\nnotes", "  \t notes"}) {
        TempDir dir;
        if (!KeepsUserAttributes(dir))
            GTEST_SKIP() << "skipped: this file system keeps no user attributes";
        std::string input = RandomBytes(3000, 131);
        WriteFileBytes(dir / name, input);
        ASSERT_EQ(link((dir / name).c_str(), (dir / "other").c_str()), 0);
        // Write 1 fills the temporary file, write 2 the copy, write 3 rewrites.
        ProgramResult killed =
            RunCommand(TracedCommand({"-e", "inject=write:signal=SIGKILL:when=3"}, {"-r", "-q", name}), dir.Path);
        ASSERT_EQ(killed.Signal, SIGKILL);
        ASSERT_EQ(ReadFileBytes(dir / (name + ".zemrik-backup")), input);
        // Only the mark tells: "other" has no copy of its own beside it.
        ProgramResult r = RunProgram({"-q", "other", "out"}, dir.Path);
        EXPECT_EQ(r.ExitStatus, 1) << name;
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file " + dir.Path + "/" + name + ".zemrik-backup."));
        EXPECT_FALSE(FileExists(dir / "out"));
    }
}

TEST(Marks, AMarkThatDoesNotReadBackAsOneRefuses)
{
    REQUIRE_TOOL("setfattr");
    TempDir dir;
    if (!KeepsUserAttributes(dir))
        GTEST_SKIP() << "skipped: this file system keeps no user attributes";
    std::string input = RandomBytes(3000, 132);
    for (const char* mark : {"garbage", "1 2 3", "1 2 3 ", "1  2 3 n.txt.zemrik-backup", "-1 2 3 x",
                             "99999999999999999999999 2 3 x", "1 2 x3 n"}) {
        WriteFileBytes(dir / "n.txt", input);
        ASSERT_EQ(setxattr((dir / "n.txt").c_str(), "user.zemrik-recovery-copy", mark, strlen(mark), 0), 0);
        for (const std::vector<std::string>& run : {std::vector<std::string>{"-q", "n.txt", "out"},
                                                   std::vector<std::string>{"-r", "-q", "in", "n.txt"}}) {
            WriteFileBytes(dir / "in", "x");
            ProgramResult r = RunProgram(run, dir.Path);
            EXPECT_EQ(r.ExitStatus, 1) << mark;
            EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file " + dir.Path + "/n.txt.")) << mark;
            EXPECT_EQ(ReadFileBytes(dir / "n.txt"), input);
            EXPECT_FALSE(FileExists(dir / "out"));
        }
    }
}

// Only a definite "no such file" means there is no copy: a lookup that
// fails for want of descriptors tells nothing, and the run refuses rather
// than read a half-rewritten file, whatever the limit.
TEST(Marks, ALookupThatFailsIsNeverTakenForNoCopy)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    if (!KeepsUserAttributes(dir))
        GTEST_SKIP() << "skipped: this file system keeps no user attributes";
    std::string input = RandomBytes(3000, 133);
    WriteFileBytes(dir / "notes", input);
    ASSERT_EQ(link((dir / "notes").c_str(), (dir / "other").c_str()), 0);
    ProgramResult killed =
        RunCommand(TracedCommand({"-e", "inject=write:signal=SIGKILL:when=3"}, {"-r", "-q", "notes"}), dir.Path);
    ASSERT_EQ(killed.Signal, SIGKILL);
    // The sanitizers' runtime needs descriptors of its own to look an
    // object's type up: with fewer it fails before the run can report.
    for (int limit = kSanitized ? 8 : 4; limit <= 16; ++limit) {
        for (const char* output : {"/proc/self/fd/1", "out"}) {
            ProgramResult r = RunShell("ulimit -n " + std::to_string(limit) + "; exec \"$ZEMRIK\" -q other " + output,
                                       dir.Path);
            EXPECT_EQ(r.ExitStatus, 1) << "ulimit -n " << limit << ", output " << output;
            EXPECT_EQ(r.Output.find("Exception E"), 0u) << "ulimit -n " << limit << ": " << r.Output.substr(0, 80);
            EXPECT_FALSE(FileExists(dir / "out"));
        }
    }
}

// An input changed while it is read, within the same second, on a file
// system that keeps whole seconds: its times cannot tell, so its content
// does, for every conversion, not only in place: the read fails.
TEST(SameSecond, AnInputChangedWhileItIsReadFailsTheRead)
{
    REQUIRE_ROOT("to mount file systems");
    REQUIRE_TOOL("strace");
    REQUIRE_TOOL("mkfs.ext4");
    TempDir dir;
    if (!MountWholeSecondsDisk(dir))
        GTEST_SKIP() << "skipped: no loop device to mount here";
    // Stopped after its first read of the input (of three pieces), while the
    // first piece, read already, and the third change within the second
    // the file was written in: what was read would be a mix of the old and
    // the new content. Tried again where the change came a second later.
    std::optional<ProgramResult> ordered = RunInOrder(
        "cd m; rm -f out; until date +%N | grep -q '^0'; do :; done; head -c 3145728 /dev/zero > in; "
        "written=$(stat -c %Y in); "
        "strace -f -o $STEPS/run -P in -e trace=read $(stop_after read) \"$ZEMRIK\" -q in out & run=$!; "
        "await $STEPS/run 'stopped by SIGSTOP' && "
        "printf 'NEW' | dd of=in conv=notrunc status=none && "
        "printf 'NEW' | dd of=in bs=1 seek=2621440 conv=notrunc status=none; "
        "[ \"$(stat -c %Y in)\" = \"$written\" ] || missed 'the change came a second after the file was written'; "
        "release $STEPS/run; wait $run",
        dir.Path, [] {});
    if (!ordered)
        Shell("umount m", dir.Path);
    SKIP_IF_NOT_IN_ORDER(ordered);
    const ProgramResult& r = *ordered;
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EReadError", "Stream read error."));
    EXPECT_EQ(ListDir(dir / "m"), (Names{"in", "lost+found"}));
    Shell("umount m", dir.Path);
}

// Anything a user can change about the output between the last look at it
// and the swap (its mode, owner, group, ACL, extended attributes), or
// before the rewrite's mark is set, counts as a change: it stays, the run
// gives way.
struct ChangeCase {
    const char* Name;
    const char* Change;  // shell words, run in the folder, on "f"
    const char* Check;   // shell words whose output shows the change
    bool Rewrite;        // "f" has a second name: rewritten in place
};

class ChangeBeforeTheSwapTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeBeforeTheSwapTest, IsKeptAndTheRunGivesWay)
{
    REQUIRE_TOOL("strace");
    REQUIRE_TOOL("setfacl");
    REQUIRE_TOOL("setfattr");
    const ChangeCase& c = GetParam();
    TempDir dir;
    if (!KeepsUserAttributes(dir))
        GTEST_SKIP() << "skipped: this file system keeps no user attributes";
    std::string old = RandomBytes(3000, 134);
    WriteFileBytes(dir / "f", old);
    ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
    WriteFileBytes(dir / "in", RandomBytes(3000, 135));
    if (c.Rewrite) {
        ASSERT_EQ(link((dir / "f").c_str(), (dir / "f2").c_str()), 0);
    }
    std::string hold = c.Rewrite ? "-e trace=fsetxattr -e inject=fsetxattr:delay_enter=1500000:when=1 "
                                 : "-e trace=renameat2 -e inject=renameat2:delay_enter=1500000:when=1 ";
    ProgramResult r = RunShell("strace -f -o /dev/null " + hold + "\"$ZEMRIK\" -q in f & s=$!; " +
                                   WaitInCall(c.Rewrite ? kFsetxattr : kRenameat2) + c.Change + "; wait $s",
                               dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file F."));
    EXPECT_EQ(ReadFileBytes(dir / "f"), old);
    std::string after = Shell(c.Check, dir.Path);
    Shell(c.Change, dir.Path);  // once more: nothing to change, so nothing was undone
    EXPECT_EQ(Shell(c.Check, dir.Path), after);
    EXPECT_EQ(ListDir(dir.Path), c.Rewrite ? (Names{"f", "f2", "in"}) : (Names{"f", "in"}));
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeBeforeTheSwapTest, ::testing::Values(
    ChangeCase{"Mode", "chmod 600 f", "stat -c %a f", false},
    ChangeCase{"Owner", "chown 1001 f", "stat -c %u f", false},
    ChangeCase{"Group", "chgrp 1004 f", "stat -c %g f", false},
    ChangeCase{"Acl", "setfacl -m u:1001:r f", "getfacl -n f", false},
    ChangeCase{"Attribute", "setfattr -n user.note -v private f", "getfattr -d f", false},
    ChangeCase{"ModeOfARewrite", "chmod 600 f", "stat -c %a f", true},
    ChangeCase{"OwnerOfARewrite", "chown 1001 f", "stat -c %u f", true},
    ChangeCase{"AclOfARewrite", "setfacl -m u:1001:r f", "getfacl -n f", true},
    ChangeCase{"AttributeOfARewrite", "setfattr -n user.note -v private f", "getfattr -d f", true}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.Name); });

// A file converted in place that another program moved away after the run
// opened it: its name is not taken again.
TEST(Vanished, AFileMovedAwayWhileConvertedInPlaceIsNotPutBack)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string old = RandomBytes(3000, 136);
    WriteFileBytes(dir / "f", old);
    // Held once it has opened its input, before it looks at the output.
    ProgramResult r = RunShell("strace -f -o /dev/null -e trace=fadvise64 -e inject=fadvise64:delay_exit=1000000 "
                               "\"$ZEMRIK\" -r -q f & s=$!; " +
                                   WaitInCall(kFadvise64) + "mv f g; wait $s",
                               dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file F."));
    EXPECT_EQ(ReadFileBytes(dir / "g"), old);
    EXPECT_EQ(ListDir(dir.Path), Names{"g"});
}

// A user's own file that they made read-only is not replaced, though the
// folder would allow it: only root writes into such a file.
TEST(Permissions, AUsersOwnReadOnlyFileIsNotReplaced)
{
    REQUIRE_ROOT("to act as a user");
    TempDir dir;
    ASSERT_EQ(chown(dir.Path.c_str(), kUserA, kUserA), 0);
    std::string old = RandomBytes(3000, 137);
    WriteFileBytes(dir / "ro", old);
    WriteFileBytes(dir / "in", RandomBytes(3000, 138));
    ASSERT_EQ(chown((dir / "ro").c_str(), kUserA, kUserA), 0);
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0444), 0);
    for (const char* arguments : {"-q in ro", "-r -q ro"}) {
        ProgramResult r = RunShell("exec " + As(kUserA) + "\"$ZEMRIK\" " + arguments, dir.Path);
        EXPECT_EQ(r.ExitStatus, 1) << arguments;
        EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file RO.")) << arguments;
        EXPECT_EQ(ReadFileBytes(dir / "ro"), old);
        EXPECT_EQ(StatOf(dir / "ro").st_mode & 07777, 0444u);
        EXPECT_EQ(ListDir(dir.Path), (Names{"in", "ro"}));
    }
}

// Where the file system refuses to swap two names (RENAME_EXCHANGE fails
// with EINVAL, as on NFS), the result is renamed into place after the same
// checks; every other failure of the swap is a failure, never a cue to
// rename over whatever the name holds now.
TEST(WithoutSwap, TheResultIsRenamedIntoPlace)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    std::string input = RandomBytes(3000, 139);
    WriteFileBytes(dir / "in", input);
    WriteFileBytes(dir / "out", RandomBytes(2000, 140));
    ProgramResult r = RunCommand(
        TracedCommand({"-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL:when=1"}, {"-q", "in", "out"}),
        dir.Path);
    EXPECT_EQ(r.ExitStatus, 0) << r.Output;
    EXPECT_EQ(ReadFileBytes(dir / "out"), Decoded(input));
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "out"}));
}

TEST(WithoutSwap, AChangeBeforeTheLastCheckIsKept)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    WriteFileBytes(dir / "in", RandomBytes(3000, 141));
    std::string old = RandomBytes(3000, 142);
    WriteFileBytes(dir / "out", old);
    // Held in the flush of the complete result, which comes before the
    // last look at the output; another program rewrites it meanwhile. The
    // output was last changed long enough ago for its times to tell.
    ProgramResult r = RunShell("sleep 2.1; strace -f -o /dev/null -e trace=fsync,renameat2 "
                               "-e inject=fsync:delay_enter=1000000:when=1 -e inject=renameat2:error=EINVAL:when=1 "
                               "\"$ZEMRIK\" -q in out & s=$!; " +
                                   WaitInCall(kFsync) +
                                   "printf THEIRS | dd of=out conv=notrunc status=none; wait $s",
                               dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file OUT."));
    EXPECT_EQ(ReadFileBytes(dir / "out"), "THEIRS" + old.substr(6));
    EXPECT_EQ(ListDir(dir.Path), (Names{"in", "out"}));
}

TEST(WithoutSwap, AnOutputDeletedDuringTheSwapIsNotMadeAgain)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    WriteFileBytes(dir / "in", RandomBytes(3000, 143));
    WriteFileBytes(dir / "out", RandomBytes(3000, 144));
    ProgramResult r = RunShell("sleep 2.1; strace -f -o /dev/null -e trace=renameat2 "
                               "-e inject=renameat2:delay_enter=1000000:when=1 \"$ZEMRIK\" -q in out & s=$!; " +
                                   WaitInCall(kRenameat2) + "rm out; wait $s",
                               dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file OUT."));
    EXPECT_EQ(ListDir(dir.Path), Names{"in"});
}

// The swap taken back after a change: what comes back out under the
// hidden name is removed only where it is the run's own result; a file
// another program moved under the output's name meanwhile is never removed.
TEST(SwapBack, RemovesOnlyTheRunsOwnResult)
{
    REQUIRE_TOOL("strace");
    TempDir dir;
    WriteFileBytes(dir / "in", RandomBytes(3000, 145));
    std::string old = RandomBytes(3000, 146);
    WriteFileBytes(dir / "out", old);
    WriteFileBytes(dir / "theirs", "a file another program puts in place");
    std::string log = dir.Path + ".log";
    ProgramResult r = RunShell(
        "strace -f -o " + log + " -e trace=renameat2 -e inject=renameat2:delay_enter=1500000:when=1+ "
        "\"$ZEMRIK\" -q in out & s=$!; " + WaitInCall(kRenameat2) +
            "printf CHANGED | dd of=out conv=notrunc status=none; "
            "until [ \"$(grep -c '^[0-9]* *renameat2(.*= 0' " + log + ")\" = 1 ]; do sleep 0.01; done; " +
            WaitInCall(kRenameat2) + "mv theirs out; wait $s",
        dir.Path);
    unlink(log.c_str());
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file OUT."));
    // Their file and the changed one both stand, under whatever names.
    std::vector<std::string> contents;
    for (const std::string& name : ListDir(dir.Path))
        contents.push_back(ReadFileBytes(dir / name));
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> expected{"CHANGED" + old.substr(7), "a file another program puts in place",
                                      ReadFileBytes(dir / "in")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents, expected);
}

// Where the file system cannot swap, the plain rename is as safe as the
// swap: on a clock of whole seconds, a same-size change in the second the
// run found the output in, made before the last check, is seen by its
// content.
TEST(SameSecond, AChangeBeforeAPlainRenameIsSeenByItsContent)
{
    REQUIRE_ROOT("to mount file systems");
    REQUIRE_TOOL("strace");
    REQUIRE_TOOL("mkfs.ext4");
    TempDir dir;
    if (!MountWholeSecondsDisk(dir))
        GTEST_SKIP() << "skipped: no loop device to mount here";
    ProgramResult r = RunShell(
        "cd m; until date +%N | grep -q '^0'; do :; done; printf 'old content here' > f; echo x > in; "
        "strace -f -o /dev/null -e trace=fsync,renameat2 -e inject=fsync:delay_enter=500000:when=1 "
        "-e inject=renameat2:error=EINVAL:when=1 \"$ZEMRIK\" -q in f & s=$!; " +
            WaitInCall(kFsync) + "printf 'NEW content here' | dd of=f conv=notrunc status=none; wait $s",
        dir.Path);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Output, Report("EFCreateError", "Cannot create file F."));
    EXPECT_EQ(ReadFileBytes(dir / "m/f"), "NEW content here");
    EXPECT_EQ(ListDir(dir / "m"), (Names{"f", "in", "lost+found"}));
    Shell("umount m", dir.Path);
}
