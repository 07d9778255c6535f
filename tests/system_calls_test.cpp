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

SystemCalls CountingCalls()
{
    SystemCalls calls = RealSystemCalls();
#define COUNT(name)                                   \
    Counted<&SystemCalls::name>::Name = #name;        \
    calls.name = Counted<&SystemCalls::name>::Call
    COUNT(open); COUNT(openat); COUNT(openat2); COUNT(mkostemp); COUNT(memfd_create);
    COUNT(read); COUNT(write); COUNT(pread); COUNT(pwrite); COUNT(lseek); COUNT(ftruncate);
    COUNT(fsync); COUNT(syncfs); COUNT(fcntl); COUNT(ioctl);
    COUNT(fstat); COUNT(fstatat); COUNT(stat); COUNT(statx); COUNT(fstatfs);
    COUNT(faccessat); COUNT(access); COUNT(readlink); COUNT(readlinkat);
    COUNT(linkat); COUNT(unlinkat); COUNT(unlink); COUNT(renameat); COUNT(renameat2);
    COUNT(opendir); COUNT(readdir);
    COUNT(fchmod); COUNT(fchown);
    COUNT(listxattr); COUNT(getxattr); COUNT(fgetxattr); COUNT(fsetxattr); COUNT(fremovexattr);
    COUNT(getgroups); COUNT(capget); COUNT(mmap); COUNT(nanosleep); COUNT(getrandom);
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

INSTANTIATE_TEST_SUITE_P(Scenarios, SystemCallSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.Name); });

}  // namespace
