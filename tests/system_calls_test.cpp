// The Linux side swept in-process: a whole conversion over real files, run
// once to count its system calls, then again and again with one of them
// (the k-th call of one kind) failing with each error that call can really
// return. Whatever failed, the run converts exactly or ends with one of the
// program's errors, naming the failed call's own error; a run that converts
// as if the call had not failed took a failure for an answer; the files
// stay whole, with nothing left behind but where removing it is what
// failed; and a file that must be refused is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "app/convert_file.h"
#include "app/work_table.h"
#include "support/expected.h"
#include "system/errors.h"
#include "system/linux/attributes.h"
#include "system/linux/recovery_copy.h"
#include "system/linux/system_calls.h"
#include "system/names.h"

namespace {

// --- The replaced table -------------------------------------------------------

// Which call fails, and how: the `At`-th call (from 1) of the kind `Name`.
struct Plan {
    std::string Name;
    int At = 0;
    int Error = 0;
};

std::mutex planLock;
Plan plan;
std::map<std::string, int> counted;  // calls of each kind in this run
bool failed = false;                 // the planned call came and failed

// Where a planned failure strikes, on standard error: the call, then the
// stack (for addr2line), so that a broken rule can be traced to its line.
void TraceFailure(const char* name, int at, int error)
{
    std::fprintf(stderr, "failing %s #%d with %s\n", name, at, strerrorname_np(error));
    void* frames[12];
    backtrace_symbols_fd(frames, backtrace(frames, 12), 2);
}

// Counts the call; the error it is to fail with, or 0. With
// ZEMRIK_SWEEP_TRACE set, each planned failure is traced.
int Planned(const char* name)
{
    std::lock_guard<std::mutex> hold(planLock);
    int n = ++counted[name];
    if (plan.Error != 0 && plan.Name == name && plan.At == n) {
        failed = true;
        if (std::getenv("ZEMRIK_SWEEP_TRACE"))
            TraceFailure(name, n, plan.Error);
        return plan.Error;
    }
    return 0;
}

template <typename R>
R FailureValue()
{
    if constexpr (std::is_same_v<R, void*>)
        return MAP_FAILED;
    else if constexpr (std::is_same_v<R, sighandler_t>)
        return SIG_ERR;
    else if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return static_cast<R>(-1);
}

// An entry that counts its calls and fails the planned one; every other
// call goes to the C library.
template <auto Entry>
struct Counted;
template <typename R, typename... A, R (*SystemCalls::*Entry)(A...)>
struct Counted<Entry> {
    static inline const char* Name = nullptr;
    static R Call(A... arguments)
    {
        int error = Planned(Name);
        if (error == 0)
            return (RealSystemCalls().*Entry)(arguments...);
        errno = error;
        return FailureValue<R>();
    }
};

// close(2) lets the descriptor go even when it reports a failure. Closing
// a descriptor only read from, or a file with no name left (let go of), is
// a kind of its own: nothing kept can be lost there.
int ClosedButFailed(int fd)
{
    int flags = RealSystemCalls().fcntl(fd, F_GETFL, 0);
    struct stat st;
    bool unkept = (flags >= 0 && ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0)) ||
                  (RealSystemCalls().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0);
    int error = Planned(unkept ? "close unkept" : "close");
    int result = RealSystemCalls().close(fd);
    if (error == 0)
        return result;
    errno = error;
    return -1;
}

// The calls that touch files, names, attributes or memory: each sweep
// replaces all of them (the failure sweep some more).
#define FILE_CALLS(X)                                                                    \
    X(open) X(openat) X(openat2) X(mkostemp) X(memfd_create)                             \
    X(read) X(write) X(pread) X(pwrite) X(lseek) X(ftruncate)                            \
    X(fsync) X(syncfs) X(fcntl) X(ioctl)                                                 \
    X(fstat) X(fstatat) X(stat) X(statx) X(fstatfs)                                      \
    X(faccessat) X(access) X(readlink) X(readlinkat)                                     \
    X(linkat) X(unlinkat) X(unlink) X(renameat) X(renameat2)                             \
    X(opendir) X(readdir)                                                                \
    X(fchmod) X(fchown)                                                                  \
    X(listxattr) X(getxattr) X(fgetxattr) X(fsetxattr) X(fremovexattr)                   \
    X(mmap)

SystemCalls CountingCalls()
{
    SystemCalls calls = RealSystemCalls();
#define COUNT(name)                                   \
    Counted<&SystemCalls::name>::Name = #name;        \
    calls.name = Counted<&SystemCalls::name>::Call;
    FILE_CALLS(COUNT)
    COUNT(getgroups) COUNT(capget) COUNT(nanosleep) COUNT(getrandom)
#undef COUNT
    calls.close = ClosedButFailed;
    return calls;
}

// The errors each kind of call can really return, as far as they matter
// here.
const std::map<std::string, std::vector<int>>& ErrorsOfEachCall()
{
    static const std::map<std::string, std::vector<int>> errors = {
        {"open", {EACCES, EMFILE, ENOMEM, ENOENT, EINTR, ENOSPC}},
        {"openat", {EACCES, EMFILE, ENOMEM, ENOENT, EINTR, ENOSPC, EEXIST}},
        {"openat2", {EACCES, EMFILE, ENOMEM, ENOENT, ENOSYS, EAGAIN}},
        {"mkostemp", {EACCES, EMFILE, ENOSPC}},
        {"memfd_create", {EMFILE, ENOMEM}},
        {"close", {EIO, EINTR, ENOSPC}},
        {"close unkept", {EIO, EINTR}},
        {"read", {EIO, EINTR}},
        {"pread", {EIO, EINTR}},
        {"write", {ENOSPC, EIO, EINTR, EDQUOT}},
        {"pwrite", {ENOSPC, EIO, EINTR}},
        {"lseek", {EINVAL, EOVERFLOW}},
        {"ftruncate", {EIO, EINTR, EPERM}},
        {"fsync", {EIO, ENOSPC}},
        {"syncfs", {EIO, ENOSPC}},
        {"fcntl", {EINVAL}},
        {"ioctl", {ENOTTY, EIO}},
        {"fstat", {EIO, ENOMEM, EOVERFLOW}},
        {"fstatat", {EIO, ENOMEM, EACCES, ENOENT}},
        {"stat", {EIO, ENOMEM, EACCES, ENOENT}},
        {"statx", {EIO, ENOMEM, EACCES, ENOENT, ENOSYS}},
        {"fstatfs", {EIO, ENOSYS}},
        {"faccessat", {EACCES, ENOENT, ENOMEM, EIO, EROFS}},
        {"access", {EACCES, ENOENT, ENOMEM}},
        {"readlink", {EACCES, ENOENT, ENOMEM, EIO}},
        {"readlinkat", {EACCES, ENOENT, ENOMEM, EIO}},
        {"linkat", {EEXIST, ENOENT, EACCES, EPERM, ENOSPC, EMLINK, EIO}},
        {"unlinkat", {EACCES, EBUSY, EIO, ENOENT, EPERM}},
        {"unlink", {EACCES, EBUSY, EIO, ENOENT}},
        {"renameat", {EEXIST, EACCES, EBUSY, ENOSPC, EIO, ENOENT}},
        {"renameat2", {EEXIST, EACCES, EBUSY, EINVAL, ENOSPC, EIO, ENOENT}},
        {"opendir", {EACCES, EMFILE, ENOMEM, ENOENT}},
        {"readdir", {EIO}},
        {"fchmod", {EPERM, EIO, EROFS}},
        {"fchown", {EPERM, EIO, EINVAL}},
        {"listxattr", {ENOTSUP, ERANGE, ENOMEM, EIO, EACCES}},
        {"getxattr", {ENODATA, ENOTSUP, ERANGE, ENOMEM, EIO, EACCES}},
        {"fgetxattr", {ENODATA, ENOTSUP, ERANGE, ENOMEM, EIO, EACCES}},
        {"fsetxattr", {ENOSPC, EDQUOT, ENOTSUP, EPERM, EEXIST, EIO}},
        {"fremovexattr", {ENODATA, EIO, EPERM}},
        {"getgroups", {EINVAL}},
        {"capget", {EINVAL, EPERM}},
        {"mmap", {ENOMEM}},
        {"nanosleep", {EINTR}},
        {"getrandom", {EAGAIN, EINTR, ENOSYS}},
    };
    return errors;
}

// Errors that are answers, not failures: nothing is there (no such name,
// no such attribute, a file system that keeps no attributes or no folder
// flags at all). A call made to fail with one of them tells a lie the run
// cannot see through.
bool SaysNothingIsThere(const Plan& p)
{
    bool attribute = p.Name.find("xattr") != std::string::npos;
    return p.Error == ENOENT || (attribute && (p.Error == ENODATA || p.Error == ENOTSUP)) ||
           (p.Name == "ioctl" && p.Error == ENOTTY);
}

// Calls that remove a name of the run's, or look at it just before: where
// one fails, the name stays, and the failure says so.
bool RemovesAName(const Plan& p)
{
    return p.Name == "unlinkat" || p.Name == "unlink" || p.Name == "fstatat";
}

// Where a run may still convert after a call failed without going another
// way than a run where nothing fails (no call of any kind more than it
// made; fewer is skipping, not another way): an
// error that answers (nothing there), a call retried (EINTR), and the few
// calls whose failure is meant to change nothing:
// - close unkept: of a descriptor only read from, or of a file let go of;
// - fchown: a recovery copy whose group cannot be given stays private to
//   the run's user (and a new file that cannot be given the old one's
//   owner is not used: the old one is rewritten instead);
// - faccessat: a failure to tell counts as readable, and the read decides;
// - stat: whether a folder is /proc/self/fd, where a failure to ask /proc
//   means "no" and the stricter rules of an ordinary folder apply;
// - getrandom: a temporary's name made unique by the clock instead.
// Anything else that fails and yet converts that way has taken a failure
// for an answer.
bool MayChangeNothing(const Plan& p)
{
    static const std::set<std::string> kinds = {"close unkept", "faccessat", "fchown", "stat", "getrandom"};
    return SaysNothingIsThere(p) || p.Error == EINTR || kinds.count(p.Name) > 0;
}

// Which calls of a kind to fail: every one, but of the calls that move a
// file's content, which a large file makes many of along one path, the
// first three and the last two.
std::vector<int> CallsToFail(const std::string& name, int count)
{
    const bool content = name == "read" || name == "write" || name == "pread" || name == "pwrite";
    std::vector<int> at;
    for (int k = 1; k <= count; ++k)
        if (!content || k <= 3 || k >= count - 1)
            at.push_back(k);
    return at;
}

// --- The files ------------------------------------------------------------------

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string data(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

void Put(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.insert(entry->d_name);
    closedir(dir);
    return names;
}

bool Marked(const std::string& path)
{
    char value[512];
    return getxattr(path.c_str(), kRecoveryMarkAttribute, value, sizeof value) >= 0;
}

// One way a run meets its files: what the folder holds before, which names
// the run is given, and what must hold after.
struct Scenario {
    const char* Name;
    std::size_t Size;  // of the input
    // Fills the folder; the input is "in", the output "out" unless said.
    std::function<void(const std::string& folder, const std::string& input)> Prepare;
    const char* InputName = "in";
    const char* OutputName = "out";
    // Names whose content must end as the output's: other links to it.
    std::vector<std::string> AlsoOutput;
    // The run must refuse, whatever fails.
    bool MustRefuse = false;
    // The input is given a recovery mark: where the file system keeps no
    // user attributes, the case cannot be made.
    bool MarksInput = false;
};

void PrintTo(const Scenario& s, std::ostream* out)
{
    *out << s.Name;
}

const std::string kOld = "the old content of the output, which must survive any failure";

const Scenario kScenarios[] = {
    {"NewFile", 5000, [](const std::string&, const std::string&) {}, "in", "out", {}, false, false},
    // Three pieces, read and written in the background.
    {"LargeNewFile", (std::size_t(5) << 20) / 2, [](const std::string&, const std::string&) {}, "in", "out", {},
     false, false},
    {"Replaces", 5000, [](const std::string& f, const std::string&) { Put(f + "/out", kOld); }, "in", "out", {},
     false, false},
    {"RewritesALinkedFile", 5000,
     [](const std::string& f, const std::string&) {
         Put(f + "/out", kOld);
         link((f + "/out").c_str(), (f + "/twin").c_str());
     },
     "in", "out", {"twin"}, false, false},
    {"ConvertsInPlace", 5000, [](const std::string&, const std::string&) {}, "in", "in", {}, false, false},
    {"RefusesAnInputWithACopy", 5000,
     [](const std::string& f, const std::string&) { Put(f + "/in.zemrik-backup", kOld); }, "in", "out", {},
     true, false},
    {"RefusesAnInputWhoseMarkNamesACopy", 5000,
     [](const std::string& f, const std::string&) {
         Put(f + "/.hidden", kOld);
         struct stat copy;
         stat((f + "/.hidden").c_str(), &copy);
         std::string mark = RecoveryMark(copy, ".hidden");
         setxattr((f + "/in").c_str(), kRecoveryMarkAttribute, mark.data(), mark.size(), 0);
     },
     "in", "out", {}, true, true},
    {"RefusesAnOutputWithACopy", 5000,
     [](const std::string& f, const std::string&) {
         Put(f + "/out", kOld);
         Put(f + "/out.zemrik-backup", kOld);
     },
     "in", "out", {}, true, false},
};

// --- One run --------------------------------------------------------------------

struct Outcome {
    bool Threw = false;
    std::string Class, Operation;
    int Code = 0;  // the system's error it reports
};

// Converts with `calls` in place of the system's, as the program does.
Outcome RunWith(const SystemCalls& calls, const Scenario& s, const std::string& folder)
{
    Outcome outcome;
    os = calls;
    try {
        ConvertFile({"IN", folder + "/" + s.InputName}, {"OUT", folder + "/" + s.OutputName}, nullptr);
    } catch (const Exception& failure) {
        outcome.Threw = true;
        outcome.Class = failure.ClassName();
        outcome.Operation = failure.Cause.Operation ? failure.Cause.Operation : "";
        outcome.Code = failure.Cause.Code;
    }
    os = RealSystemCalls();
    return outcome;
}

// What the folder held before a run.
struct Before {
    std::set<std::string> Names;
    std::string Input, Output;  // the output's content, empty where it had none
    bool InputMarked = false;
};

// What broke a rule after the run, or nothing. The rules: a run converts
// exactly or fails naming the operation; the input stays as it was; the
// output (and every other name of it) holds its old content or the whole
// new one, never less, and the new one only where the run succeeded or
// failed past the point where it was in place; nothing else is left in
// the folder but where removing it is what failed, after the new content
// was in place; a file that must be refused is refused; and a mark left
// on the output (its copy gone) does not stop the next run.
std::string Broken(const Scenario& s, const std::string& folder, const Before& before, const std::string& converted,
                   const Outcome& outcome, const Plan& p, bool sameCalls)
{
    const bool inPlace = std::string(s.InputName) == s.OutputName;
    const std::string out = folder + "/" + s.OutputName;
    if (s.MustRefuse && !outcome.Threw && !SaysNothingIsThere(p))
        return "a file that must be refused was converted";
    if (!outcome.Threw && failed && sameCalls && !MayChangeNothing(p))
        return "converted as if the call had not failed";
    if (outcome.Threw && outcome.Operation.empty())
        return outcome.Class + " names no operation";
    // A run that failed because the call did reports that call's error, not
    // one that came of going on as if it had answered.
    if (!s.MustRefuse && outcome.Threw && failed && !SaysNothingIsThere(p) && outcome.Code != p.Error)
        return std::string("reports ") + (outcome.Code ? strerrorname_np(outcome.Code) : "no error") +
               " instead of " + strerrorname_np(p.Error);
    if (!inPlace && Contents(folder + "/" + s.InputName) != before.Input)
        return "the input changed";
    if (Marked(folder + "/" + s.InputName) != before.InputMarked && !inPlace)
        return "the input's mark changed";

    const std::string now = Contents(out);
    const bool converts = !s.MustRefuse || !outcome.Threw;
    const bool isNew = converts && now == converted && (before.Names.count(s.OutputName) == 0 || now != before.Output);
    if (!outcome.Threw && !isNew)
        return "the output is not the conversion";
    if (outcome.Threw && !isNew && now != before.Output)
        return "the output holds neither its old content nor the new";
    for (const std::string& other : s.AlsoOutput)
        if (Contents(folder + "/" + other) != now)
            return other + " does not hold what the output holds";

    std::set<std::string> expected = before.Names;
    if (isNew)
        expected.insert(s.OutputName);
    std::set<std::string> after = NamesIn(folder);
    if (after != expected && !(outcome.Threw && isNew && RemovesAName(p))) {
        std::string names;
        for (const std::string& n : after)
            names += " " + n;
        return "the folder holds" + names;
    }
    // A mark whose removal failed stays, and refuses later rewrites until
    // the user removes it, as the manual says.
    if (!s.MustRefuse && Marked(out) && after == expected && p.Name != "fremovexattr") {
        Outcome again = RunWith(RealSystemCalls(), s, folder);
        if (again.Threw)
            return "the mark left on the output stops the next run (" + again.Class + ")";
    }
    return {};
}

class SystemCallSweep : public testing::TestWithParam<Scenario> {
protected:
    void SetUp() override
    {
        BuildWorkTable(true);
        const char* tmp = std::getenv("TMPDIR");
        base_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zemrik-calls-XXXXXX";
        ASSERT_NE(mkdtemp(base_.data()), nullptr);
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + base_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // A fresh folder prepared for the scenario, and what it holds.
    std::string Fresh(const Scenario& s, const std::string& input, Before& before)
    {
        std::string folder = base_ + "/" + std::to_string(++runs_);
        mkdir(folder.c_str(), 0700);
        Put(folder + "/in", input);
        s.Prepare(folder, input);
        before.Names = NamesIn(folder);
        before.Input = input;
        before.Output = before.Names.count(s.OutputName) ? Contents(folder + "/" + s.OutputName) : std::string();
        before.InputMarked = Marked(folder + "/in");
        return folder;
    }

    std::string base_;
    int runs_ = 0;
};

TEST_P(SystemCallSweep, EveryCallFailedInTurnLeavesTheFilesWholeAndSaysWhy)
{
    const Scenario& s = GetParam();
    const std::string input = RandomBytes(s.Size, 7);
    const std::string converted = Decoded(input);

    // A run with nothing failing converts (or refuses), and counts the calls.
    Before before;
    std::string folder = Fresh(s, input, before);
    {
        std::lock_guard<std::mutex> hold(planLock);
        plan = {};
        counted.clear();
        failed = false;
    }
    if (s.MarksInput && !before.InputMarked)
        GTEST_SKIP() << "skipped: this file system keeps no user attributes";
    Outcome clean = RunWith(CountingCalls(), s, folder);
    ASSERT_EQ(clean.Threw, s.MustRefuse) << clean.Class << " " << clean.Operation;
    ASSERT_EQ(Broken(s, folder, before, converted, clean, {}, true), "");
    const std::map<std::string, int> calls = counted;
    ASSERT_GT(calls.count("openat"), 0u) << "the run's calls do not go through the table";

    int runs = 0, unused = 0;
    std::vector<std::string> broken;
    for (const auto& [name, count] : calls) {
        auto errors = ErrorsOfEachCall().find(name);
        if (errors == ErrorsOfEachCall().end())
            continue;
        for (int at : CallsToFail(name, count)) {
            for (int error : errors->second) {
                folder = Fresh(s, input, before);
                Plan p{name, at, error};
                {
                    std::lock_guard<std::mutex> hold(planLock);
                    plan = p;
                    counted.clear();
                    failed = false;
                }
                Outcome outcome = RunWith(CountingCalls(), s, folder);
                ++runs;
                unused += failed ? 0 : 1;
                // No call of any kind more than the run where nothing failed
                // made: no other way taken (skipping what follows is none).
                bool sameCalls = true;
                for (const auto& [kind, n] : counted) {
                    auto clean = calls.find(kind);
                    sameCalls = sameCalls && clean != calls.end() && n <= clean->second;
                }
                std::string what = Broken(s, folder, before, converted, outcome, p, sameCalls);
                if (!what.empty())
                    broken.push_back(name + " #" + std::to_string(at) + " " + strerrorname_np(error) + ": " + what +
                                     (outcome.Threw ? " (" + outcome.Class + ", " + outcome.Operation + ")"
                                                    : " (converted)"));
            }
        }
    }
    std::string all;
    for (const std::string& b : broken)
        all += "\n  " + b;
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << runs << " runs broke a rule:" << all;
    std::printf("%d runs, each with one call of %zu kinds failing; %d never came to the call\n", runs,
                calls.size(), unused);
}

// --- A power loss at every call ---------------------------------------------------
//
// A kill leaves the page cache to be written out; a power loss does not.
// The table keeps, beside the real files, what a power loss would leave of
// them: each file's content and recovery mark as at its last fsync (or a
// syncfs), and the folder's names as at its last fsync (or a syncfs). A
// run is cut right after one call: every later call of a file, name or
// attribute fails with EIO and changes nothing. The folder is then built
// anew from what was durable, and must hold the output's old content or
// the whole new one, or else a whole copy of the old beside it that makes
// the next run refuse; and the next run converts exactly or refuses.
//
// What the model simplifies:
// - Three outcomes are tried: nothing unflushed reached the disk (a new
//   file never flushed is empty); the first half of each file's content
//   in the cache did, the rest as last flushed (a write torn by the
//   loss); and all of it did. Never an unflushed name or mark. A mix of
//   outcomes across files, other tears, and names that reached the disk
//   without an fsync are not tried.
// - One folder: the output's. A file's own fsync does not make its name
//   durable (some file systems do), nor does a name's make its content.
// - Of the extended attributes only the recovery mark is kept; owner and
//   mode are not (the files are built anew by this user, 0600).
// - Inode numbers cannot be kept: a mark naming a copy by its number is
//   translated to the copy's new one, as the disk would have kept it.

struct ModelFile {
    dev_t Dev = 0;
    ino_t Ino = 0;
    std::string Content;              // as at its last flush
    std::optional<std::string> Mark;  // the recovery mark, as at its last flush
    std::string AtCut;                // its content when the power went
};

struct PowerModel {
    std::mutex Lock;
    std::string Folder;
    dev_t FolderDev = 0;
    ino_t FolderIno = 0;
    std::vector<ModelFile> Files;
    std::map<std::pair<dev_t, ino_t>, int> Live;  // a live inode's file in Files
    std::map<int, int> Fds;                       // an open descriptor's file
    std::map<std::string, int> Names;             // the folder's durable names
    std::map<std::string, int> Counted;           // calls of each kind
    std::string CutKind;
    int CutAt = 0;
    bool Out = false;  // the power is gone
};

PowerModel power;

std::optional<std::string> MarkOf(const std::string& path)
{
    char value[512];
    ssize_t n = getxattr(path.c_str(), kRecoveryMarkAttribute, value, sizeof value);
    if (n < 0)
        return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

// The model's file for what `st` is; a new one (`fresh`: just created, or
// an inode not seen before) never flushed, empty.
int FileOf(const struct stat& st, bool fresh)
{
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto known = power.Live.find(key);
    if (known != power.Live.end() && !fresh)
        return known->second;
    ModelFile file;
    file.Dev = st.st_dev;
    file.Ino = st.st_ino;
    power.Files.push_back(file);
    return power.Live[key] = static_cast<int>(power.Files.size() - 1);
}

std::string FdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// What the folder holds now, by the model's files.
std::map<std::string, int> LiveNames()
{
    std::map<std::string, int> names;
    for (const std::string& name : NamesIn(power.Folder)) {
        struct stat st;
        if (lstat((power.Folder + "/" + name).c_str(), &st) == 0)
            names[name] = FileOf(st, false);
    }
    return names;
}

void FlushContent(int id, const std::string& path)
{
    power.Files[id].Content = Contents(path);
    power.Files[id].Mark = MarkOf(path);
}

// After a successful fsync of `fd`: a file's content and mark, or the
// folder's names, are durable now.
void Flushed(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (st.st_dev == power.FolderDev && st.st_ino == power.FolderIno)
            power.Names = LiveNames();
    } else if (S_ISREG(st.st_mode)) {
        FlushContent(FileOf(st, false), FdPath(fd));
    }
}

// After a successful syncfs: everything on the file system is durable.
void FlushedAll()
{
    power.Names = LiveNames();
    for (const auto& [name, id] : power.Names)
        FlushContent(id, power.Folder + "/" + name);
    for (const auto& [fd, id] : power.Fds)
        FlushContent(id, FdPath(fd));
}

// The power goes: what each durably named file holds in the cache is noted,
// for the outcome where it all reached the disk.
void PowerGoesOut()
{
    power.Out = true;
    std::map<int, std::string> reachable;
    for (const auto& [name, id] : LiveNames())
        reachable[id] = power.Folder + "/" + name;
    for (const auto& [fd, id] : power.Fds)
        reachable.emplace(id, FdPath(fd));
    for (const auto& [name, id] : power.Names) {
        auto path = reachable.find(id);
        power.Files[id].AtCut = path != reachable.end() ? Contents(path->second) : power.Files[id].Content;
    }
}

// Counts the call just made; the power goes right after the planned one.
void CountForCut(const char* name)
{
    if (++power.Counted[name] == power.CutAt && power.CutKind == name)
        PowerGoesOut();
}

// An opened descriptor, noted as its file; a new one where `flags` made it.
void Opened(int fd, int flags)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    bool fresh = (flags & O_TMPFILE) == O_TMPFILE || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    power.Fds[fd] = FileOf(st, fresh);
}

// An entry that goes to the C library until the power goes, and fails with
// EIO after; `Noted` updates the model after a call that succeeded.
template <auto Entry>
struct Cut;
template <typename R, typename... A, R (*SystemCalls::*Entry)(A...)>
struct Cut<Entry> {
    static inline const char* Name = nullptr;
    static inline void (*Noted)(R result, A... arguments) = nullptr;
    static R Call(A... arguments)
    {
        std::lock_guard<std::mutex> hold(power.Lock);
        if (power.Out) {
            errno = EIO;
            return FailureValue<R>();
        }
        R result = (RealSystemCalls().*Entry)(arguments...);
        int error = errno;
        if (Noted != nullptr)
            Noted(result, arguments...);
        CountForCut(Name);
        errno = error;
        return result;
    }
};

// A descriptor is let go of either way; closing changes nothing durable.
int CutClose(int fd)
{
    std::lock_guard<std::mutex> hold(power.Lock);
    power.Fds.erase(fd);
    int result = RealSystemCalls().close(fd);
    if (!power.Out)
        CountForCut("close");
    return result;
}

SystemCalls PowerCalls()
{
    SystemCalls calls = RealSystemCalls();
#define CUT(name)                                \
    Cut<&SystemCalls::name>::Name = #name;       \
    calls.name = Cut<&SystemCalls::name>::Call;
    FILE_CALLS(CUT)
#undef CUT
    Cut<&SystemCalls::open>::Noted = [](int fd, const char*, int flags, mode_t) { Opened(fd, flags); };
    Cut<&SystemCalls::openat>::Noted = [](int fd, int, const char*, int flags, mode_t) { Opened(fd, flags); };
    Cut<&SystemCalls::mkostemp>::Noted = [](int fd, char*, int) { Opened(fd, O_CREAT | O_EXCL); };
    Cut<&SystemCalls::fsync>::Noted = [](int result, int fd) {
        if (result == 0)
            Flushed(fd);
    };
    Cut<&SystemCalls::syncfs>::Noted = [](int result, int) {
        if (result == 0)
            FlushedAll();
    };
    calls.close = CutClose;
    return calls;
}

// The calls after which the power may go: those that change a file, a name
// or a mark, or flush; of those that move content, the first three and the
// last two.
bool ChangesOrFlushes(const std::string& name)
{
    static const std::set<std::string> kinds = {
        "open",   "openat",   "mkostemp", "write",     "pwrite",    "ftruncate", "fsync",     "syncfs",
        "linkat", "unlinkat", "unlink",   "renameat",  "renameat2", "fchmod",    "fchown",    "fsetxattr",
        "fremovexattr", "close"};
    return kinds.count(name) > 0;
}

// Starts the model over the folder as prepared: all of it durable.
void StartModel(const std::string& folder)
{
    std::lock_guard<std::mutex> hold(power.Lock);
    power.Folder = folder;
    struct stat st;
    stat(folder.c_str(), &st);
    power.FolderDev = st.st_dev;
    power.FolderIno = st.st_ino;
    power.Files.clear();
    power.Live.clear();
    power.Fds.clear();
    power.Counted.clear();
    power.CutKind.clear();
    power.CutAt = 0;
    power.Out = false;
    power.Names = LiveNames();
    for (const auto& [name, id] : power.Names)
        FlushContent(id, folder + "/" + name);
}

// How much of what was not flushed reached the disk: none, the first half
// of each file's (a write torn by the loss), or all.
enum class Loss { Flushed, Torn, Cached };

const char* Describe(Loss loss)
{
    switch (loss) {
    case Loss::Flushed:
        return "";
    case Loss::Torn:
        return " (half the cache reached the disk)";
    case Loss::Cached:
        return " (the cache reached the disk)";
    }
    return "";
}

// What a file holds after the loss.
std::string ContentAfter(const ModelFile& file, Loss loss)
{
    if (loss == Loss::Flushed)
        return file.Content;
    if (loss == Loss::Cached)
        return file.AtCut;
    std::size_t half = file.AtCut.size() / 2;
    return file.AtCut.substr(0, half) + (file.Content.size() > half ? file.Content.substr(half) : "");
}

// The folder as the power loss left it, built anew at `into`: the durable
// names, each file with its content as `loss` leaves it, and its durable
// mark, naming its copy by the copy's new inode.
void BuildAfterPowerLoss(const std::string& into, Loss loss)
{
    mkdir(into.c_str(), 0700);
    std::map<int, std::string> made;  // each file's first name
    for (const auto& [name, id] : power.Names) {
        std::string path = into + "/" + name;
        auto first = made.find(id);
        if (first != made.end()) {
            link(first->second.c_str(), path.c_str());
            continue;
        }
        Put(path, ContentAfter(power.Files[id], loss));
        made[id] = path;
    }
    for (const auto& [id, path] : made) {
        const std::optional<std::string>& mark = power.Files[id].Mark;
        if (!mark)
            continue;
        std::string value = *mark, copyName;
        unsigned long long dev = 0, ino = 0, owner = 0;
        if (ParseRecoveryMark(*mark, dev, ino, owner, copyName)) {
            for (const auto& [other, otherPath] : made) {
                struct stat copy;
                if (power.Files[other].Dev == dev && power.Files[other].Ino == ino &&
                    stat(otherPath.c_str(), &copy) == 0)
                    value = RecoveryMark(copy, copyName);
            }
        }
        setxattr(path.c_str(), kRecoveryMarkAttribute, value.data(), value.size(), 0);
    }
}

// What broke a rule in the folder a power loss left, or nothing. `done`:
// the run reported its conversion done before the power went.
std::string BrokenAfterPowerLoss(const Scenario& s, const std::string& folder, const Before& before,
                                 const std::string& converted, bool done)
{
    const bool inPlace = std::string(s.InputName) == s.OutputName;
    const std::string out = folder + "/" + s.OutputName;
    const bool existed = before.Names.count(s.OutputName) > 0;
    if (!inPlace && Contents(folder + "/" + s.InputName) != before.Input)
        return "the input changed";
    std::set<std::string> names = NamesIn(folder);
    const bool named = names.count(s.OutputName) > 0;
    const std::string now = Contents(out);
    const bool isNew = named && now == converted && !s.MustRefuse;
    const bool isOld = existed ? named && now == before.Output : !named;
    if (done && !isNew)
        return "the conversion reported done is not on disk";
    for (const std::string& other : s.AlsoOutput)
        if (Contents(folder + "/" + other) != now)
            return other + " does not hold what the output holds";
    // A copy of the old content that stops the next run: the only excuse
    // for anything else under the name.
    const std::string copy = RecoveryCopyName(s.OutputName);
    const bool copied = names.count(copy) > 0 && Contents(folder + "/" + copy) == before.Output;
    if (!isNew && !isOld && !copied)
        return named ? "the output holds part of a conversion, with no copy of its old content"
                     : "the output's name is gone";
    // Half-written: a run that reads it by another of its names refuses too.
    for (const std::string& other : s.AlsoOutput) {
        if (isNew || isOld)
            break;
        Scenario fromOther = s;
        fromOther.InputName = other.c_str();
        fromOther.OutputName = "from-another-name";
        if (!RunWith(RealSystemCalls(), fromOther, folder).Threw)
            return "a run read the half-written output by the name " + other;
        names = NamesIn(folder);
    }

    // The next run, as the user would start it.
    const std::string input = Contents(folder + "/" + s.InputName);
    Outcome again = RunWith(RealSystemCalls(), s, folder);
    if (!again.Threw) {
        if (s.MustRefuse)
            return "the next run converted a file that must be refused";
        if (!isNew && !isOld)
            return "the next run converted over a half-written output";
        if (Contents(out) != Decoded(input))
            return "the next run did not convert exactly";
        return {};
    }
    // Refused: only where something there says so, a copy of the run's or
    // the user's, or a mark the power loss kept after its copy went, which
    // stops rewrites in place until the user removes it (as the manual
    // says).
    bool stops = s.MustRefuse || copied || (Marked(out) && again.Operation == "setxattr");
    for (const std::string& name : names)
        stops = stops || name == RecoveryCopyName(s.InputName) || name == copy;
    if (!stops)
        return "the next run refuses with nothing there to stop it (" + again.Class + ", " + again.Operation + ")";
    return {};
}

TEST_P(SystemCallSweep, APowerLossAfterEveryCallLeavesTheOldContentTheNewOrACopy)
{
    const Scenario& s = GetParam();
    const std::string input = RandomBytes(s.Size, 7);
    const std::string converted = Decoded(input);

    // A run the power outlives: what it reports done must be on disk.
    Before before;
    std::string folder = Fresh(s, input, before);
    if (s.MarksInput && !before.InputMarked)
        GTEST_SKIP() << "skipped: this file system keeps no user attributes";
    StartModel(folder);
    Outcome clean = RunWith(PowerCalls(), s, folder);
    ASSERT_EQ(clean.Threw, s.MustRefuse) << clean.Class << " " << clean.Operation;
    std::map<std::string, int> calls;
    {
        std::lock_guard<std::mutex> hold(power.Lock);
        calls = power.Counted;
        PowerGoesOut();
    }
    // A file and its folder at least, where the run converts.
    ASSERT_TRUE(s.MustRefuse || (calls.count("fsync") > 0 && calls.at("fsync") >= 2))
        << "the run's flushes do not go through the table";

    int runs = 0;
    std::vector<std::string> broken;
    auto judge = [&](const std::string& when, bool done) {
        for (Loss loss : {Loss::Flushed, Loss::Torn, Loss::Cached}) {
            std::string rebuilt = base_ + "/" + std::to_string(++runs_);
            BuildAfterPowerLoss(rebuilt, loss);
            std::string what = BrokenAfterPowerLoss(s, rebuilt, before, converted, done);
            if (!what.empty())
                broken.push_back(when + Describe(loss) + ": " + what);
        }
    };
    judge("after the run", !s.MustRefuse);

    for (const auto& [name, count] : calls) {
        if (!ChangesOrFlushes(name))
            continue;
        for (int at : CallsToFail(name, count)) {
            folder = Fresh(s, input, before);
            StartModel(folder);
            {
                std::lock_guard<std::mutex> hold(power.Lock);
                power.CutKind = name;
                power.CutAt = at;
            }
            Outcome outcome = RunWith(PowerCalls(), s, folder);
            ++runs;
            std::lock_guard<std::mutex> hold(power.Lock);
            if (!power.Out)
                PowerGoesOut();  // the run never came to the call (another thread's order)
            judge(name + " #" + std::to_string(at), !outcome.Threw && !s.MustRefuse);
        }
    }
    std::string all;
    for (const std::string& b : broken)
        all += "\n  " + b;
    EXPECT_TRUE(broken.empty()) << broken.size() << " outcomes broke a rule:" << all;
    std::printf("%d power losses, each judged three ways\n", runs);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SystemCallSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.Name); });

}  // namespace
