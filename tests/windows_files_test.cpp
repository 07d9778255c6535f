// Windows only: the system form of paths, a named pipe as the input, and a
// replaced file's attributes, through the whole conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "app/convert_file.h"
#include "app/save.h"
#include "app/work_table.h"
#include "system/console.h"
#include "system/errors.h"
#include "system/input.h"
#include "system/seam.h"
#include "system/windows/files.h"
#include "system/windows/utf16_names.h"

namespace {

std::int64_t lastPosition = 0;

void Record(std::int64_t position, std::int64_t)
{
    lastPosition = position;
}

std::string Narrow(const std::wstring& wide)
{
    return NameFromUtf16(std::u16string(wide.begin(), wide.end()));
}

std::wstring CurrentFolder()
{
    wchar_t folder[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, folder);
    std::wstring path(folder, n);
    if (path.back() != L'\\')
        path += L'\\';
    return path;
}

std::wstring TemporaryFolder()
{
    wchar_t folder[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    return std::wstring(folder, n);
}

}  // namespace

struct PipeCase {
    bool Disconnect;  // the server disconnects (else it closes its end)
    bool Stars;       // with the display, which needs the size first
};

class PipeInputTest : public ::testing::TestWithParam<PipeCase> {};

// However the server ends, once its data is written the input is complete:
// every byte is converted, none is an error.
TEST_P(PipeInputTest, IsReadWholeWhenTheServerEnds)
{
    const PipeCase& c = GetParam();
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 1000);
    const std::wstring pipe = L"\\\\.\\pipe\\zemrik-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                     65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread writer([&] {
        ConnectNamedPipe(server, nullptr);
        std::size_t done = 0;
        DWORD n = 0;
        while (done < content.size() &&
               WriteFile(server, content.data() + done, static_cast<DWORD>(content.size() - done), &n, nullptr))
            done += n;
        FlushFileBuffers(server);  // until the reader has every byte
        if (c.Disconnect)
            DisconnectNamedPipe(server);
        CloseHandle(server);
    });

    const std::string output = Narrow(TemporaryFolder()) + "zemrik-pipe-test-" + std::to_string(GetCurrentProcessId());
    BuildWorkTable(true);
    lastPosition = 0;
    std::string failure;
    try {
        ConvertFile({"PIPE", Narrow(pipe)}, {"OUT", output}, c.Stars ? Record : nullptr);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    writer.join();
    EXPECT_EQ(failure, "");
    std::string converted;
    {
        std::ifstream in(output, std::ios::binary);
        converted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::u16string wideOutput = Utf16FromName(output);
    DeleteFileW(reinterpret_cast<const wchar_t*>(wideOutput.c_str()));
    std::string expected = content;
    for (char& b : expected)
        b = static_cast<char>(WorkTable[static_cast<unsigned char>(b)]);
    EXPECT_TRUE(converted == expected) << converted.size() << " bytes of " << expected.size();
    if (c.Stars) {
        EXPECT_EQ(lastPosition, 299008);  // the last multiple of 1024
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeInputTest, ::testing::Values(
    PipeCase{true, false}, PipeCase{true, true}, PipeCase{false, false}, PipeCase{false, true}));

// Every path reaches the system absolute and in its long form, resolved as
// Windows resolves it; devices and paths already in that form stay.
struct SystemPathCase {
    std::string Name;
    std::wstring Expected;  // after the current folder, where it starts with "+"
};

class SystemPathTest : public ::testing::TestWithParam<SystemPathCase> {};

TEST_P(SystemPathTest, IsAbsoluteAndLong)
{
    const SystemPathCase& c = GetParam();
    std::wstring expected = c.Expected;
    if (!expected.empty() && expected[0] == L'+')
        expected = L"\\\\?\\" + CurrentFolder() + expected.substr(1);
    EXPECT_EQ(SystemPath(c.Name), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemPathTest, ::testing::Values(
    SystemPathCase{"scene.ff7", L"+scene.ff7"},
    SystemPathCase{"a/b/../c.ff7. .", L"+a\\c.ff7"},
    SystemPathCase{"C:\\x\\.\\y", L"\\\\?\\C:\\x\\y"},
    SystemPathCase{"\\\\server\\share\\y", L"\\\\?\\UNC\\server\\share\\y"},
    SystemPathCase{"\\\\?\\C:\\x\\..\\y.", L"\\\\?\\C:\\x\\..\\y."},
    SystemPathCase{"\\\\.\\pipe\\p", L"\\\\.\\pipe\\p"},
    SystemPathCase{"NUL", L"\\\\.\\NUL"},
    SystemPathCase{"", L""}));

// A replaced file keeps its attributes (the security descriptor goes the
// same way, which wine does not keep).
TEST(Replacement, KeepsTheReplacedFilesAttributes)
{
    const std::wstring path = TemporaryFolder() + L"zemrik-attributes-" + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(file, "abc", 3, &n, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_EQ(GetFileAttributesW(path.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

    BuildWorkTable(false);
    const std::string name = Narrow(path);
    ConvertFile({"F", name}, {"F", name}, nullptr);
    DWORD attributes = GetFileAttributesW(path.c_str());
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
}

namespace {

std::wstring swapFrom;
std::wstring swapAside;
bool swapped = false;

void WriteWhole(const std::wstring& path, const std::string& content)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(file);
}

std::string ReadWhole(const std::wstring& path)
{
    std::ifstream in(Narrow(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// While the run reads its input, another program moves the output aside
// and puts a file of its own under that name.
void SwapTheOutput(std::int64_t, std::int64_t)
{
    if (swapped)
        return;
    swapped = MoveFileW(swapFrom.c_str(), swapAside.c_str()) != 0;
    WriteWhole(swapFrom, "someone else's");
}

}  // namespace

// The new content replaces only the file the run found under the output's
// name: a file put there meanwhile is not overwritten, and neither is the
// one moved away.
TEST(Replacement, NeverGoesOverAFileThatTookTheNameMeanwhile)
{
    const std::wstring folder = TemporaryFolder() + L"ZEMRIK-SWAP-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring input = folder + L"IN";
    swapFrom = folder + L"OUT";
    swapAside = folder + L"ASIDE";
    swapped = false;
    WriteWhole(input, std::string(4096, 'a'));
    WriteWhole(swapFrom, "old content");

    BuildWorkTable(false);
    std::string failure;
    try {
        ConvertFile({"IN", Narrow(input)}, {"OUT", Narrow(swapFrom)}, SwapTheOutput);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::string out = ReadWhole(swapFrom);
    std::string aside = ReadWhole(swapAside);
    for (const std::wstring& name : {input, swapFrom, swapAside})
        DeleteFileW(name.c_str());
    RemoveDirectoryW(folder.c_str());
    EXPECT_TRUE(swapped);
    EXPECT_NE(failure.find("Cannot create file OUT"), std::string::npos) << failure;
    EXPECT_TRUE(out == "someone else's") << "OUT holds " << out.size() << " bytes";
    EXPECT_TRUE(aside == "old content") << "the file moved aside holds " << aside.size() << " bytes";
}

namespace {

// A folder of its own for one test, removed with all it holds.
struct Folder {
    std::wstring Path;
    explicit Folder(const wchar_t* name)
        : Path(TemporaryFolder() + name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"\\")
    {
        CreateDirectoryW(Path.c_str(), nullptr);
    }
    ~Folder()
    {
        for (const std::wstring& name : Names()) {
            SetFileAttributesW((Path + name).c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW((Path + name).c_str());
        }
        RemoveDirectoryW(Path.c_str());
    }
    // What it holds, sorted as the system lists it.
    std::vector<std::wstring> Names() const
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((Path + L"*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Changes the output the way another program might, while the run reads its
// input.
void (*changeOutput)(const std::wstring& path) = nullptr;
std::wstring changedPath;
bool changed = false;

void ChangeTheOutput(std::int64_t, std::int64_t)
{
    if (changed)
        return;
    changed = true;
    changeOutput(changedPath);
}

void WriteInPlace(const std::wstring& path, const std::string& content, bool append)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at{};
    SetFilePointerEx(file, at, nullptr, append ? FILE_END : FILE_BEGIN);
    DWORD n = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(file);
}

FILETIME LastWriteTime(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

struct ChangeCase {
    const char* Name;
    void (*Change)(const std::wstring& path);
    std::string Result;  // what the output holds afterwards
};

class ChangeDuringTheRunTest : public ::testing::TestWithParam<ChangeCase> {};

}  // namespace

// Another program changes the output in place while the run works: the run
// does not put its result over that change, whatever the change leaves
// alike (the file, its size, its last-write time).
TEST_P(ChangeDuringTheRunTest, IsKept)
{
    const ChangeCase& c = GetParam();
    Folder folder(L"ZEMRIK-CHANGE");
    const std::wstring input = folder.Path + L"IN";
    changedPath = folder.Path + L"OUT";
    WriteWhole(input, std::string(4096, 'a'));
    WriteWhole(changedPath, "old content");
    // Long enough ago that its times tell any change.
    Sleep(200);
    changeOutput = c.Change;
    changed = false;

    BuildWorkTable(false);
    std::string failure;
    try {
        ConvertFile({"IN", Narrow(input)}, {"OUT", Narrow(changedPath)}, ChangeTheOutput);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    EXPECT_TRUE(changed);
    EXPECT_NE(failure.find("Cannot create file OUT"), std::string::npos) << failure;
    EXPECT_EQ(ReadWhole(changedPath), c.Result);
    EXPECT_EQ(folder.Names(), (std::vector<std::wstring>{L"IN", L"OUT"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeDuringTheRunTest, ::testing::Values(
    ChangeCase{"rewritten, same size", [](const std::wstring& path) { WriteInPlace(path, "NEW", false); },
               "NEW content"},
    ChangeCase{"appended to", [](const std::wstring& path) { WriteInPlace(path, "!", true); }, "old content!"},
    ChangeCase{"rewritten, last-write time put back",
               [](const std::wstring& path) {
                   FILETIME before = LastWriteTime(path);
                   WriteInPlace(path, "NEW", false);
                   HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                             0, nullptr);
                   SetFileTime(file, nullptr, nullptr, &before);
                   CloseHandle(file);
               },
               "NEW content"}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) {
        std::string name;
        for (const char* p = info.param.Name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The system refuses the rename (another program has the old file open)
// after the temporary file took the old file's read-only attribute: nothing
// of the run stays behind. (Wine lets root open a read-only file for
// writing, as the run does first; elsewhere that refuses earlier.)
TEST(Replacement, LeavesNothingBehindWhenTheRenameIsRefused)
{
    Folder folder(L"ZEMRIK-REFUSED");
    const std::wstring input = folder.Path + L"IN";
    const std::wstring output = folder.Path + L"OUT";
    WriteWhole(input, std::string(4096, 'a'));
    WriteWhole(output, "old content");
    ASSERT_TRUE(SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_READONLY));
    Sleep(200);
    HANDLE held = CreateFileW(output.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    BuildWorkTable(false);
    std::string failure;
    try {
        ConvertFile({"IN", Narrow(input)}, {"OUT", Narrow(output)}, nullptr);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    CloseHandle(held);
    EXPECT_NE(failure.find("Cannot create file OUT"), std::string::npos) << failure;
    EXPECT_EQ(ReadWhole(output), "old content");
    EXPECT_EQ(folder.Names(), (std::vector<std::wstring>{L"IN", L"OUT"}));
}

// A file another program holds open without sharing it: the run says which
// call the system refused, and why, in the system's own words.
TEST(Causes, AFileHeldByAnotherProgramSaysSo)
{
    Folder folder(L"ZEMRIK-HELD");
    const std::wstring input = folder.Path + L"IN";
    const std::wstring output = folder.Path + L"OUT";
    WriteWhole(input, std::string(4096, 'a'));
    WriteWhole(output, "old content");
    HANDLE held = CreateFileW(output.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    BuildWorkTable(false);
    std::string failure, name;
    SystemError cause;
    try {
        ConvertFile({"IN", Narrow(input)}, {"OUT", Narrow(output)}, nullptr);
    } catch (const Exception& e) {
        failure = e.ClassName();
        name = e.Name;
        cause = e.Cause;
    }
    CloseHandle(held);
    EXPECT_EQ(failure, "EFCreateError");
    EXPECT_EQ(name, Narrow(output));
    ASSERT_NE(cause.Operation, nullptr);
    EXPECT_STREQ(cause.Operation, "CreateFileW");
    EXPECT_EQ(cause.Code, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(SystemErrorText(cause.Code).find('\n'), std::string::npos);
    EXPECT_FALSE(SystemErrorText(cause.Code).empty());
    EXPECT_EQ(ReadWhole(output), "old content");
    EXPECT_EQ(folder.Names(), (std::vector<std::wstring>{L"IN", L"OUT"}));
}

// Names made beside a file: whole where they fit in 255 bytes of UTF-8,
// else cut, never inside a character, to leave room for the checksum of the
// whole name (the Linux build's rule for its recovery copies).
struct NameBesideCase {
    std::wstring Name;
    std::wstring Before;
    std::wstring After;
    std::wstring Expected;
};

class NameBesideTest : public ::testing::TestWithParam<NameBesideCase> {};

TEST_P(NameBesideTest, FitsTheLongestName)
{
    const NameBesideCase& c = GetParam();
    std::wstring made = NameBeside(c.Name, c.Before, c.After);
    EXPECT_EQ(made, c.Expected);
    EXPECT_LE(NameFromUtf16(std::u16string(made.begin(), made.end())).size(), 255u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameBesideTest, ::testing::Values(
    NameBesideCase{L"notes.txt", L"", L".zemrik-backup", L"notes.txt.zemrik-backup"},
    NameBesideCase{std::wstring(241, L'a'), L"", L".zemrik-backup", std::wstring(241, L'a') + L".zemrik-backup"},
    // FNV-1a of 250 bytes "a", as the Linux build names the copy.
    NameBesideCase{std::wstring(250, L'a'), L"", L".zemrik-backup",
                   std::wstring(232, L'a') + L"~15da3d4f.zemrik-backup"},
    // 80 characters of three bytes each: 240 bytes, with the hidden
    // temporary name's dot and ending 261.
    NameBesideCase{std::wstring(80, L'\x65e5'), L".", L".zemrik-1234-0.tmp",
                   L"." + std::wstring(75, L'\x65e5') + L"~5064b7c5.zemrik-1234-0.tmp"},
    // A character outside the first plane (four bytes) is kept or cut whole.
    NameBesideCase{L"a" + [] {
                       std::wstring pairs;
                       for (int i = 0; i < 70; ++i)
                           pairs += L"\xD83D\xDE00";
                       return pairs;
                   }(),
                   L"", L".zemrik-backup", L"a" + [] {
                       std::wstring pairs;
                       for (int i = 0; i < 57; ++i)
                           pairs += L"\xD83D\xDE00";
                       return pairs;
                   }() + L"~777ce9bc.zemrik-backup"}));

// Ctrl+C: the console's handler runs in a thread of its own while the main
// thread goes on drawing stars. Once the handler has ended the line, nothing
// more may be drawn, or a star lands after the line end (after or over the
// bracket, or on the shell's next line). Standard output is a pipe here.
// The drawing stays stopped for the rest of the process: no other test of
// this program draws.
TEST(Console, DrawsNothingOnceTheControlHandlerHasEndedTheLine)
{
    HANDLE reader = INVALID_HANDLE_VALUE;
    HANDLE writer = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 1 << 16));
    HANDLE before = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, writer);
    ConsoleWrite("*");
    ConsoleRestoreForSignal();
    ConsoleWrite("*");
    SetStdHandle(STD_OUTPUT_HANDLE, before);
    CloseHandle(writer);
    std::string got;
    char buffer[64];
    DWORD n = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &n, nullptr) && n > 0)
        got.append(buffer, n);
    CloseHandle(reader);
    EXPECT_EQ(got, "*");
}

// The steps of saving over the system's own operations, with one of them
// wrapped: what another program does at that moment, or a failure there.
namespace {

const SaveSeam* realSeam = nullptr;
std::wstring heldPath;
bool heldRenamed = false;
bool heldTried = false;

// After the last look at the old file, while it is held: an editor that
// saves by renaming the old file to a backup and writing a new one.
bool LookThenRenamed(SystemSave& s, Looked file, bool attributes, bool content, FileState& state)
{
    bool still = realSeam->Look(s, file, attributes, content, state);
    if (file != Looked::Named)
        return still;
    heldTried = true;
    heldRenamed = MoveFileExW(heldPath.c_str(), (heldPath + L".BAK").c_str(), 0) != 0;
    if (heldRenamed)
        WriteWhole(heldPath, "the editor's save");
    return still;
}

// Another run converts the same file in place by its other name, whole,
// while this one has made its copy but not yet named it.
std::wstring otherName;
bool otherDone = false;
// Once the copy is whole, before it has its name, another run converts the
// file by its other name (once).
bool FlushWhileAnotherRuns(SystemSave& s, SaveFile file)
{
    if (file == SaveFile::Copy && !otherDone) {
        std::string other = Narrow(otherName);
        ConvertFile({"G", other}, {"G", other}, nullptr);
        otherDone = true;
    }
    return realSeam->FlushFile(s, file);
}

// The flush of a new output's name fails.
bool FlushNamesFails(SystemSave& s, SaveFile file)
{
    return file == SaveFile::Temporary ? false : realSeam->FlushNames(s, file);
}

// The output is looked up as though the input being read were another
// file than the one its name holds now: what a rename over the name, or a
// removal and a new file, between the two would leave (which a file open
// for reading keeps from happening under wine).
std::wstring elsewherePath;
SystemSave* FindWhileReadingAnotherFile(const NamedFile& file, const InputFile& input, Found& found)
{
    Handle other{CreateFileW(elsewherePath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr)};
    InputFile elsewhere = input;
    elsewhere.Handle = reinterpret_cast<std::intptr_t>(other.H);
    return realSeam->Find(file, elsewhere, found);
}

// Once the copy has its name: who besides this user (and the system) its
// access list lets in (the number of entries that allow anyone else
// anything), or -1 where it cannot be read.
std::wstring copyPath;
int copyStrangers = -2;
std::string copyLetsIn;  // whom, besides this user
bool PlaceThenLookAtTheCopy(SystemSave& s, SaveFile file)
{
    bool placed = realSeam->Place(s, file);
    if (!placed || file != SaveFile::Copy)
        return placed;
    copyStrangers = -1;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PrivateSecurity me;
    if (!MakePrivateSecurity(me) ||
        GetNamedSecurityInfoW(copyPath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return placed;
    PSID user = reinterpret_cast<TOKEN_USER*>(me.User.data())->User.Sid;
    int strangers = 0;
    copyLetsIn.clear();
    if (acl == nullptr) {
        strangers = 1;  // no list at all lets everybody in
        copyLetsIn = "everybody (no access list)";
    }
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        // The system itself reads every file anyway.
        if (EqualSid(sid, user) || IsWellKnownSid(sid, WinLocalSystemSid))
            continue;
        ++strangers;
        LPSTR text = nullptr;
        if (ConvertSidToStringSidA(sid, &text)) {
            copyLetsIn += std::string(text) + " ";
            LocalFree(text);
        }
    }
    LocalFree(descriptor);
    copyStrangers = strangers;
    return placed;
}

// Converts `in` into `out` through `seam`; the failure's class, or "".
std::string SaveWith(const SaveSeam& seam, const std::wstring& in, const std::wstring& out)
{
    realSeam = &SystemSaveSeam();
    try {
        InputFile input = OpenInput({"IN", Narrow(in)});
        OutputPtr output = BeginOutputWith(seam, {"OUT", Narrow(out)}, input);
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(input.Size));
        std::size_t got = ReadInput(input, piece.data(), piece.size());
        TranslatePiece(piece.data(), got, WorkTable, 0, input.Size, nullptr);
        if (!WriteOutput(*output, piece.data(), got))
            throw EWriteError("out", NotedSystemError());
        FinishOutput(*output, input);
        CloseInput(input);
    } catch (const Exception& e) {
        return e.ClassName();
    }
    return "";
}

}  // namespace

// The old file held during the last check cannot be renamed away: the
// editor's rename waits until the run has put its result in place (here
// it is refused, and tried no more).
TEST(Replacement, TheFileHeldForTheCheckCannotBeRenamedMeanwhile)
{
    Folder folder(L"ZEMRIK-HELD");
    const std::wstring input = folder.Path + L"IN";
    heldPath = folder.Path + L"OUT";
    WriteWhole(input, std::string(4096, 'a'));
    WriteWhole(heldPath, "old content");
    Sleep(200);
    SaveSeam seam = SystemSaveSeam();
    seam.Look = LookThenRenamed;
    heldTried = heldRenamed = false;
    BuildWorkTable(false);
    EXPECT_EQ(SaveWith(seam, input, heldPath), "");
    EXPECT_TRUE(heldTried);
    EXPECT_FALSE(heldRenamed) << "the held file was renamed away";
    std::string decoded(4096, 'a');
    TranslatePiece(reinterpret_cast<std::uint8_t*>(decoded.data()), decoded.size(), WorkTable, 0, 0, nullptr);
    EXPECT_EQ(ReadWhole(heldPath), decoded);
    EXPECT_EQ(folder.Names(), (std::vector<std::wstring>{L"IN", L"OUT"}));
}

// Two rewrites of one hard-linked file: the second runs whole while the
// first has its copy but has not named it. Once the first names its copy,
// the file must still be as it found it: it is not, so it gives way, and
// the file is converted once.
TEST(Rewrite, OfTwoRunsOnAHardLinkedFileOneGivesWay)
{
    Folder folder(L"ZEMRIK-TWO-REWRITES");
    const std::wstring f = folder.Path + L"F";
    otherName = folder.Path + L"G";
    std::string old(4096, 'a');
    WriteWhole(f, old);
    DeleteFileW(otherName.c_str());  // left by an earlier run of the same process number
    if (!CreateHardLinkW(otherName.c_str(), f.c_str(), nullptr))
        GTEST_SKIP() << "skipped: no hard links here (error " << GetLastError() << ")";
    Sleep(200);
    SaveSeam seam = SystemSaveSeam();
    seam.FlushFile = FlushWhileAnotherRuns;
    // The other run, in this same process, holds interrupts itself: this
    // one must not hold them meanwhile (the lock is not taken twice).
    seam.HoldInterrupts = [] {};
    seam.ReleaseInterrupts = [] {};
    otherDone = false;
    BuildWorkTable(false);
    EXPECT_EQ(SaveWith(seam, f, f), "EFCreateError");
    EXPECT_TRUE(otherDone);
    std::string once = old;
    TranslatePiece(reinterpret_cast<std::uint8_t*>(once.data()), once.size(), WorkTable, 0, 0, nullptr);
    EXPECT_EQ(ReadWhole(f), once);
    EXPECT_EQ(ReadWhole(otherName), once);
    EXPECT_EQ(folder.Names(), (std::vector<std::wstring>{L"F", L"G"}));
}

// A new output whose last flush fails loses its name again: the run's own
// handle, which shares nothing, deletes it.
TEST(NewOutput, WhoseLastFlushFailsLosesItsName)
{
    Folder folder(L"ZEMRIK-NEW-FLUSH");
    const std::wstring input = folder.Path + L"IN";
    WriteWhole(input, std::string(4096, 'a'));
    SaveSeam seam = SystemSaveSeam();
    seam.FlushNames = FlushNamesFails;
    BuildWorkTable(false);
    EXPECT_EQ(SaveWith(seam, input, folder.Path + L"NEW"), "EWriteError");
    EXPECT_EQ(folder.Names(), (std::vector<std::wstring>{L"IN"}));
}

// A file converted into itself whose name no longer holds the file being
// read: refused, the file under the name left as it is.
TEST(InPlace, RefusesWhereTheNameNoLongerHoldsTheFileRead)
{
    Folder folder(L"ZEMRIK-IN-PLACE");
    const std::wstring f = folder.Path + L"F";
    elsewherePath = folder.Path + L"E";
    WriteWhole(f, std::string(4096, 'a'));
    WriteWhole(elsewherePath, "another file");
    SaveSeam seam = SystemSaveSeam();
    seam.Find = FindWhileReadingAnotherFile;
    BuildWorkTable(false);
    EXPECT_EQ(SaveWith(seam, f, f), "EFCreateError");
    EXPECT_EQ(ReadWhole(f), std::string(4096, 'a'));
    EXPECT_EQ(folder.Names(), (std::vector<std::wstring>{L"E", L"F"}));
}

// The recovery copy of a rewrite is open to this user alone, whatever the
// folder passes on: the file's own access list may keep out people the
// folder lets read.
TEST(Rewrite, TheCopyIsOpenToThisUserAlone)
{
    Folder folder(L"ZEMRIK-COPY-PRIVATE");
    const std::wstring input = folder.Path + L"IN";
    const std::wstring f = folder.Path + L"F";
    const std::wstring g = folder.Path + L"G";
    WriteWhole(input, std::string(4096, 'a'));
    WriteWhole(f, "old content");
    DeleteFileW(g.c_str());
    if (!CreateHardLinkW(g.c_str(), f.c_str(), nullptr))
        GTEST_SKIP() << "skipped: no hard links here (error " << GetLastError() << ")";
    copyPath = f + L".zemrik-backup";
    copyStrangers = -2;
    SaveSeam seam = SystemSaveSeam();
    seam.Place = PlaceThenLookAtTheCopy;
    BuildWorkTable(false);
    EXPECT_EQ(SaveWith(seam, input, f), "");
    EXPECT_EQ(copyStrangers, 0) << "-2: no copy was made; -1: its access list could not be read; it lets in "
                                << copyLetsIn;
    EXPECT_EQ(folder.Names(), (std::vector<std::wstring>{L"F", L"G", L"IN"}));
}
