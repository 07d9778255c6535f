// The steps of saving (app/save.cpp) over an in-memory disk that can fail
// any operation at its n-th call, stall it while another program changes the
// output, or lose power there, forgetting every write and name not flushed
// yet. Each way a save can take is swept over every call, with the system's
// abilities set as Linux and Windows set them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "app/save.h"
#include "system/errors.h"
#include "system/input.h"
#include "system/seam.h"

namespace {

const std::string kOld = "OLD content, 0123456789 of the file found";
const std::string kNew = "new CONTENT, abcdefghij of the converted!";
// As long as the old: where the times cannot tell, only the content can.
const std::string kTheirs = "THEIRS, written by another program, later";
const std::string kOut = "out";
const std::string kCopyName = "out.zemrik-backup";
const std::string kHiddenTemporary = ".out.zemrik-temporary";
const std::string kHiddenCopy = ".out.zemrik-copy";

struct DiskFile {
    std::string Data, Durable;  // as read now, and as a power loss would leave it
    int Version = 0;            // changes with every write: what a modification time tells
    int Changes = 0;            // changes with a mark or a new name: with Version, what a change time tells
    int Mode = 0;               // what its owner's chmod sets; a replacement takes it from the file found
    bool Mark = false, DurableMark = false;
    // It lacks the protections of the file found (its owner, permissions,
    // access list): it must never have the output's name or the copy's.
    bool Exposed = false;
    // Writing into it took its set-id bits, not put back yet.
    bool Stripped = false;
    // Closed with its result checked: a late write error would have shown.
    bool Closed = false;
};

// What the system under the steps can do: as Linux or Windows does.
struct Abilities {
    bool ReplacesOpenFiles = true;
    bool AttributesBeforeFlush = true;
    bool Swaps = true;          // renameat2's RENAME_EXCHANGE
    bool Nameless = true;       // O_TMPFILE
    bool Marks = true;          // extended attributes
    bool KeepsAttributes = true;
    // What the system has at all, as its table's flags say (a Linux file
    // system may still refuse a swap or a mark): where not, the entries
    // are null, and calling one would crash the test.
    bool SwapsAtAll = true;
    bool MarksAtAll = true;
    bool Permissions = true;
};

// The fault planned for one run: at call `At` (counted from 1).
enum class Fault { None, Fail, FailOtherwise, PowerLoss, TheirWrite, TheirFile, TheirMode };

struct Disk {
    Abilities Can;
    std::map<int, DiskFile> Files;
    std::map<std::string, int> Names, DurableNames;
    int NextId = 1;
    bool SharedName = false;  // the file found has other names
    bool Device = false;      // the output's name holds a device
    // What else the name may hold: a link or a folder (as the file found);
    // the file found is the input; it has an earlier run's recovery copy.
    FoundKind Odd = FoundKind::File;
    bool IsInput = false;
    bool EarlierCopy = false;
    // The file found changed within its clock's tick: a write in the same
    // tick leaves its times as they are, and only its content can tell.
    bool Recent = false;
    const InputFile* Input = nullptr;  // the run's input
    bool InputOpenAtReplace = false;   // it was still open as the name was replaced
    int Calls = 0;
    Fault Planned = Fault::None;
    int At = 0;
    // A second fault: this call fails as well (after another program's
    // change, say).
    int AlsoFailAt = 0;
    std::string Faulted;        // the operation the planned fault hit
    std::vector<std::string> Violations;  // broken rules of order, seen as they happen
    bool Dead = false;          // power lost: nothing more reaches the disk
    std::vector<std::string> Log;  // each counted call's operation

    int NewFile(const std::string& data, bool durable)
    {
        int id = NextId++;
        Files[id].Data = data;
        if (durable)
            Files[id].Durable = data;
        return id;
    }

    // What another program does meanwhile: writes into the file under the
    // output's name, changes its mode, or puts a file of its own there.
    void TheyChangeTheOutput(Fault how)
    {
        auto at = Names.find(kOut);
        if (how == Fault::TheirMode) {
            if (at != Names.end()) {
                Files[at->second].Mode = 1;
                Files[at->second].Changes++;
            }
        } else if (how == Fault::TheirWrite && at != Names.end()) {
            Files[at->second].Data = kTheirs;
            if (!Recent)
                Files[at->second].Version++;
        } else {
            Names[kOut] = NewFile(kTheirs, false);
        }
    }

    void LosePower()
    {
        for (auto& [id, file] : Files) {
            // A write not flushed may have reached the disk in part: its
            // first third, say (a failed flush leaves half: the two differ).
            if (file.Data != file.Durable) {
                std::size_t third = file.Data.size() / 3;
                file.Data = file.Data.substr(0, third) + (file.Durable.size() > third ? file.Durable.substr(third) : "");
            }
            file.Durable = file.Data;
            file.Mark = file.DurableMark;
        }
        Names = DurableNames;
        Dead = true;
    }

    // Counts a call; false when it is to fail (with no effect), with the
    // failure noted as the system side notes it.
    bool Call(const char* operation)
    {
        if (Dead)
            return false;
        Log.push_back(operation);
        ++Calls;
        if (Calls == AlsoFailAt)
            return FailedBecause(operation, "the second fault");
        if (Calls != At)
            return true;
        Faulted = operation;
        switch (Planned) {
        case Fault::None:
            return true;
        case Fault::Fail:
        case Fault::FailOtherwise:
            return FailedBecause(operation, "the planned fault");
        case Fault::PowerLoss:
            LosePower();
            return false;
        case Fault::TheirWrite:
        case Fault::TheirFile:
        case Fault::TheirMode:
            TheyChangeTheOutput(Planned);
            return true;
        }
        return true;
    }

    // The outcome of a failed call that has more than one.
    bool Otherwise() const { return Planned == Fault::FailOtherwise && Calls == At; }

    // A write that failed may have reached the file in part.
    void Tear(int id, const std::string& meant)
    {
        if (Dead)
            return;
        DiskFile& file = Files[id];
        std::size_t half = meant.size() / 2;
        file.Data = meant.substr(0, half) + (file.Data.size() > half ? file.Data.substr(half) : "");
        file.Version++;
    }

    // Where open files cannot be replaced, the input (the output itself,
    // converted in place) must be closed by now.
    void NoteInput()
    {
        if (!Can.ReplacesOpenFiles && Input != nullptr && Input->Handle != -1)
            InputOpenAtReplace = true;
    }

    // The output's name is about to hold file `id`: it must be whole on disk
    // and as protected as the file found.
    void CheckPlaced(int id, const char* how)
    {
        const DiskFile& file = Files[id];
        if (file.Data != file.Durable)
            Violations.push_back(std::string(how) + ": a file not flushed gets the output's name");
        if (file.Exposed)
            Violations.push_back(std::string(how) + ": a file without the old one's protections gets its name");
    }
};

Disk* disk = nullptr;

// What the steps hold of one save here; handed through the seam as the
// system's own.
struct FakeSave {
    bool Existed = false;
    int FoundId = 0;
    int Looked = 0;             // the file looked at last
    int Temporary = 0;
    std::string TemporaryName;  // while it has a name of ours
    int Target = 0;
    int Copy = 0;
    std::string CopyName;       // the copy's hidden name, while it has one
};

FakeSave& Of(SystemSave& s)
{
    return reinterpret_cast<FakeSave&>(s);
}

int IdOf(FakeSave& f, SaveFile file)
{
    return file == SaveFile::Temporary ? f.Temporary : file == SaveFile::Target ? f.Target : f.Copy;
}

int NameHolds(const std::string& name)
{
    auto at = disk->Names.find(name);
    return at == disk->Names.end() ? 0 : at->second;
}

// What the system's status of file `id` tells: which file, its size, and
// its times as writes, marks and names move them.
FileState StateOf(int id)
{
    const DiskFile& file = disk->Files[id];
    FileState state;
    state.Id[0] = static_cast<std::uint64_t>(id);
    state.Size = static_cast<std::int64_t>(file.Data.size());
    state.Modified = file.Version;
    state.Changed = file.Version + file.Changes;
    state.Attributes = static_cast<std::uint64_t>(file.Mode);
    return state;
}

bool GiveName(int id, std::string& hidden, const std::string& name)
{
    if (NameHolds(name) != 0)
        return false;
    if (!hidden.empty())
        disk->Names.erase(std::exchange(hidden, std::string()));
    disk->Names[name] = id;
    return true;
}

SaveSeam MakeSeam(const Abilities& can)
{
    SaveSeam seam;
    seam.ReplacesOpenFiles = can.ReplacesOpenFiles;
    seam.AttributesBeforeFlush = can.AttributesBeforeFlush;
    seam.Find = [](const NamedFile& file, const InputFile& input, Found& found) {
        if (!disk->Call("Find"))
            throw EFCreateError(file, NotedSystemError());
        if (NameHolds(kOut) == 0)
            FailedBecause("stat", "no such file");
        disk->Input = &input;
        auto* f = new FakeSave;
        if (disk->Device) {
            // The bytes go to it directly.
            f->Temporary = f->Target = NameHolds(kOut);
            found.Kind = FoundKind::Stream;
            return reinterpret_cast<SystemSave*>(f);
        }
        f->FoundId = NameHolds(kOut);
        f->Existed = f->FoundId != 0;
        if (f->Existed) {
            found.State = StateOf(f->FoundId);
            found.State.ByContent = disk->Recent;
            found.State.Content = std::hash<std::string>{}(disk->Files[f->FoundId].Data);
        }
        found.Kind = f->Existed ? disk->Odd : FoundKind::Nothing;
        found.IsInput = disk->IsInput;
        found.SharedName = disk->SharedName;
        return reinterpret_cast<SystemSave*>(f);
    };
    seam.FindCopy = [](SystemSave&, std::string& path) {
        bool looked = disk->Call("FindCopy");
        path = !looked || disk->EarlierCopy ? kCopyName : "";
        return looked;
    };
    seam.Settle = [](SystemSave&, const InputFile&, Found&) { return disk->Call("Settle"); };
    seam.Close = [](SystemSave* s) {
        FakeSave* f = &Of(*s);
        if (!disk->Dead) {
            for (const std::string* hidden : {&f->TemporaryName, &f->CopyName})
                if (!hidden->empty())
                    disk->Names.erase(*hidden);
        }
        delete f;
    };
    seam.CopyNameFree = [](SystemSave&) { return disk->Call("CopyNameFree") && NameHolds(kCopyName) == 0; };
    seam.CopyShownPath = [](SystemSave&) { return kCopyName; };
    seam.CreateTemporary = [](SystemSave& s, bool namelessOnly, std::int64_t) {
        if (!disk->Call("CreateTemporary") || (namelessOnly && !disk->Can.Nameless))
            return false;
        FakeSave& f = Of(s);
        f.Temporary = disk->NewFile("", true);
        if (!disk->Can.Nameless) {
            f.TemporaryName = kHiddenTemporary;
            disk->Names[kHiddenTemporary] = f.Temporary;
        }
        return true;
    };
    seam.Piece = [](SystemSave&) -> std::uint8_t* { return nullptr; };
    seam.Write = [](SystemSave& s, const std::uint8_t* data, std::size_t size) {
        if (!disk->Call("Write"))
            return false;
        DiskFile& d = disk->Files[Of(s).Temporary];
        d.Data.append(reinterpret_cast<const char*>(data), size);
        if (disk->Device)
            d.Durable = d.Data;  // a device keeps what it is given
        return true;
    };
    seam.EndWriting = [](SystemSave& s) {
        if (disk->Call("EndWriting"))
            return true;
        // A write in the background failed: the last piece is missing.
        std::string& data = disk->Files[Of(s).Temporary].Data;
        data.resize(data.size() / 2);
        return false;
    };
    seam.FlushFile = [](SystemSave& s, SaveFile file) {
        if (IdOf(Of(s), file) == 0)
            return false;
        DiskFile& d = disk->Files[IdOf(Of(s), file)];
        if (!disk->Call("FlushFile")) {
            // Some of it may have reached the disk all the same.
            if (!disk->Dead && d.Data != d.Durable) {
                std::size_t half = d.Data.size() / 2;
                d.Durable = d.Data.substr(0, half) + (d.Durable.size() > half ? d.Durable.substr(half) : "");
            }
            return false;
        }
        d.Durable = d.Data;
        d.DurableMark = d.Mark;
        return true;
    };
    seam.FlushNames = [](SystemSave&, SaveFile) {
        if (!disk->Call("FlushNames"))
            return false;
        disk->DurableNames = disk->Names;
        return true;
    };
    seam.CloseFile = [](SystemSave& s, SaveFile file) {
        if (!disk->Call("CloseFile"))
            return false;
        disk->Files[IdOf(Of(s), file)].Closed = true;
        return true;
    };
    seam.Place = [](SystemSave& s, SaveFile file) {
        if (!disk->Call("Place") || IdOf(Of(s), file) == 0)
            return false;
        FakeSave& f = Of(s);
        if (file == SaveFile::Copy) {
            if (disk->Files[f.Copy].Exposed)
                disk->Violations.push_back("a copy without the file's protections is named");
            return GiveName(f.Copy, f.CopyName, kCopyName);
        }
        if (NameHolds(kOut) == 0)
            disk->CheckPlaced(f.Temporary, "Place");
        disk->NoteInput();
        return GiveName(f.Temporary, f.TemporaryName, kOut);
    };
    seam.Unplace = [](SystemSave& s, SaveFile file) {
        if (!disk->Call("Unplace"))
            return false;
        // Only while the name still holds our file: never one put there since.
        const std::string& name = file == SaveFile::Copy ? kCopyName : kOut;
        return NameHolds(name) == IdOf(Of(s), file) && disk->Names.erase(name) == 1;
    };
    seam.CopyContent = [](SystemSave& s, SaveFile from, SaveFile to) {
        if (to == SaveFile::Target && !disk->Dead) {
            // The target's first byte changes only once its whole old
            // content is on disk under the copy's name.
            auto copy = disk->DurableNames.find(kCopyName);
            if (copy == disk->DurableNames.end() || disk->Files[copy->second].Durable != kOld)
                disk->Violations.push_back("the target is written before its copy is whole on disk");
        }
        if (IdOf(Of(s), from) == 0 || IdOf(Of(s), to) == 0)
            return false;  // a file never created
        if (!disk->Call("CopyContent")) {
            disk->Tear(IdOf(Of(s), to), disk->Files[IdOf(Of(s), from)].Data);
            return false;
        }
        DiskFile& d = disk->Files[IdOf(Of(s), to)];
        d.Data = disk->Files[IdOf(Of(s), from)].Data;
        d.Version++;
        d.Stripped = to == SaveFile::Target && disk->Can.Permissions;  // none to take where files have none
        return true;
    };
    seam.KeepAttributes = [](SystemSave& s) {
        if (disk->Call("KeepAttributes") && disk->Can.KeepsAttributes) {
            disk->Files[Of(s).Temporary].Mode = disk->Files[Of(s).FoundId].Mode;
            return true;
        }
        disk->Files[Of(s).Temporary].Exposed = true;
        return false;
    };
    seam.NameTemporary = [](SystemSave& s) {
        if (!disk->Call("NameTemporary"))
            return false;
        FakeSave& f = Of(s);
        if (!f.TemporaryName.empty())
            return true;
        if (NameHolds(kHiddenTemporary) != 0)
            return false;
        f.TemporaryName = kHiddenTemporary;
        disk->Names[kHiddenTemporary] = f.Temporary;
        return true;
    };
    seam.Look = [](SystemSave& s, Looked file, bool, bool, FileState& state) {
        if (!disk->Call(file == Looked::Named        ? "LookNamed"
                        : file == Looked::SwappedOut ? "LookSwappedOut"
                                                     : "LookTarget"))
            return false;
        FakeSave& f = Of(s);
        f.Looked = file == Looked::Named ? NameHolds(kOut) : file == Looked::SwappedOut ? NameHolds(f.TemporaryName) : f.Target;
        if (f.Looked == 0)
            return FailedBecause("look", "no such file");
        state = StateOf(f.Looked);
        return true;
    };
    seam.DigestLooked = [](SystemSave& s, Looked, std::uint64_t& digest) {
        if (!disk->Call("DigestLooked"))
            return false;
        digest = std::hash<std::string>{}(disk->Files[Of(s).Looked].Data);
        return true;
    };
    seam.Swap = [](SystemSave& s) {
        if (!disk->Call("Swap"))
            return disk->Otherwise() ? SwapResult::Unsupported : SwapResult::Failed;
        FakeSave& f = Of(s);
        if (!disk->Can.Swaps)
            return SwapResult::Unsupported;
        int ours = NameHolds(f.TemporaryName), theirs = NameHolds(kOut);
        if (ours == 0 || theirs == 0)
            return SwapResult::Failed;
        disk->CheckPlaced(ours, "Swap");
        disk->Names[f.TemporaryName] = theirs;
        disk->Names[kOut] = ours;
        disk->Files[theirs].Changes++;  // a new name moves the change time
        disk->Files[ours].Changes++;
        return SwapResult::Swapped;
    };
    seam.SwapBack = [](SystemSave& s) {
        if (!disk->Call("SwapBack"))
            return false;
        FakeSave& f = Of(s);
        std::swap(disk->Names[f.TemporaryName], disk->Names[kOut]);
        return NameHolds(f.TemporaryName) == f.Temporary;
    };
    seam.RemoveSwappedOut = [](SystemSave& s) {
        return disk->Call("RemoveSwappedOut") && disk->Names.erase(Of(s).TemporaryName) == 1;
    };
    seam.Rename = [](SystemSave& s) {
        if (!disk->Call("Rename"))
            return false;
        FakeSave& f = Of(s);
        disk->CheckPlaced(f.Temporary, "Rename");
        disk->NoteInput();
        disk->Names[kOut] = f.Temporary;
        disk->Names.erase(f.TemporaryName);
        return true;
    };
    seam.LetGo = [](SystemSave& s, SaveFile file) {
        (file == SaveFile::Copy ? Of(s).CopyName : Of(s).TemporaryName).clear();
    };
    seam.OpenTarget = [](SystemSave& s) {
        if (!disk->Call("OpenTarget"))
            return false;
        FakeSave& f = Of(s);
        f.Target = NameHolds(kOut);
        return f.Target != 0 || FailedBecause("open", "no such file");
    };
    seam.NotePrivileges = [](SystemSave&) { return disk->Call("NotePrivileges"); };
    seam.PutBackPrivileges = [](SystemSave& s) {
        if (!disk->Call("PutBackPrivileges"))
            return false;
        disk->Files[Of(s).Target].Stripped = false;
        return true;
    };
    seam.CreateCopy = [](SystemSave& s) {
        if (!disk->Call("CreateCopy"))
            return false;
        FakeSave& f = Of(s);
        f.Copy = disk->NewFile("", true);
        if (!disk->Can.Nameless) {
            f.CopyName = kHiddenCopy;
            disk->Names[kHiddenCopy] = f.Copy;
        }
        return true;
    };
    seam.CopyPermissions = [](SystemSave& s) {
        if (disk->Call("CopyPermissions"))
            return true;
        disk->Files[Of(s).Copy].Exposed = true;
        return false;
    };
    seam.SetMark = [](SystemSave& s) {
        DiskFile& target = disk->Files[Of(s).Target];
        if (!disk->Call("SetMark")) {
            // Failed: whether it was set cannot be told (say it was);
            // refused: another run's is there.
            target.Mark = true;
            return disk->Otherwise() ? MarkResult::Refused : MarkResult::Failed;
        }
        if (!disk->Can.Marks)
            return MarkResult::Unsupported;
        if (target.Mark)
            return MarkResult::Refused;
        target.Mark = true;
        target.Changes++;
        return MarkResult::Marked;
    };
    seam.ClearMark = [](SystemSave& s) {
        if (!disk->Call("ClearMark"))
            return false;
        DiskFile& target = disk->Files[Of(s).Target];
        target.Mark = false;
        target.Changes++;
        return true;
    };
    seam.HoldInterrupts = [] {};
    seam.ReleaseInterrupts = [] {};
    seam.Swaps = can.SwapsAtAll;
    seam.Marks = can.MarksAtAll;
    seam.Permissions = can.Permissions;
    if (!seam.Swaps) {
        seam.Swap = nullptr;
        seam.SwapBack = nullptr;
        seam.RemoveSwappedOut = nullptr;
    }
    if (!seam.Marks) {
        seam.SetMark = nullptr;
        seam.ClearMark = nullptr;
    }
    if (!seam.Permissions) {
        seam.NotePrivileges = nullptr;
        seam.PutBackPrivileges = nullptr;
        seam.CopyPermissions = nullptr;
    }
    return seam;
}

// The 1-based position of `operation`'s first call in `log` past position
// `after`; 0 for none.
int PositionOf(const std::vector<std::string>& log, const char* operation, int after = 0)
{
    auto at = std::find(log.begin() + after, log.end(), operation);
    return at == log.end() ? 0 : static_cast<int>(at - log.begin()) + 1;
}

// The 1-based position of the check that the target is still as found,
// once its copy is made; 0 for none.
int PositionOfTheCopiedTargetsCheck(const std::vector<std::string>& log)
{
    int copied = PositionOf(log, "CreateCopy");
    return copied == 0 ? 0 : PositionOf(log, "LookTarget", copied);
}

struct Way {
    const char* Name;
    Abilities Can;
    bool Existing;  // a file is found under the output's name
    bool Shared;    // with other names
    SaveWay Expected;
    bool Device = false;  // the name holds a device
    bool Recent = false;  // the file found changed within its clock's tick
};

Abilities Linux()
{
    return Abilities{};
}

Abilities LinuxWithout(bool swaps, bool nameless, bool marks, bool keepsAttributes)
{
    Abilities can;
    can.Swaps = swaps;
    can.Nameless = nameless;
    can.Marks = marks;
    can.KeepsAttributes = keepsAttributes;
    return can;
}

// A named temporary deleted on close, a rename that replaces, no marks, the
// attributes carried over from the file just checked, no open file replaced.
Abilities Windows()
{
    Abilities can;
    can.ReplacesOpenFiles = false;
    can.AttributesBeforeFlush = false;
    can.Swaps = false;
    can.Nameless = false;
    can.Marks = false;
    can.SwapsAtAll = false;
    can.MarksAtAll = false;
    can.Permissions = false;
    return can;
}

const Way kWays[] = {
    {"LinuxNewOutput", Linux(), false, false, SaveWay::Replace},
    {"LinuxReplaceBySwap", Linux(), true, false, SaveWay::Replace},
    {"LinuxReplaceWithoutSwap", LinuxWithout(false, true, true, true), true, false, SaveWay::Replace},
    {"LinuxReplaceNamedTemporary", LinuxWithout(true, false, true, true), true, false, SaveWay::Replace},
    {"LinuxRewriteOtherNames", Linux(), true, true, SaveWay::Rewrite},
    // A replacement that cannot keep the old file's attributes: a rewrite.
    {"LinuxRewriteAttributesNotKept", LinuxWithout(true, true, true, false), true, false, SaveWay::Rewrite},
    {"LinuxRewriteWithoutMarks", LinuxWithout(true, false, false, true), true, true, SaveWay::Rewrite},
    {"WindowsNewOutput", Windows(), false, false, SaveWay::Replace},
    {"WindowsReplace", Windows(), true, false, SaveWay::Replace},
    {"WindowsRewrite", Windows(), true, true, SaveWay::Rewrite},
    {"LinuxReplaceBySwapRecent", Linux(), true, false, SaveWay::Replace, false, true},
    {"LinuxReplaceWithoutSwapRecent", LinuxWithout(false, true, true, true), true, false, SaveWay::Replace, false,
     true},
    {"LinuxRewriteOtherNamesRecent", Linux(), true, true, SaveWay::Rewrite, false, true},
    {"WindowsReplaceRecent", Windows(), true, false, SaveWay::Replace, false, true},
    {"WindowsRewriteRecent", Windows(), true, true, SaveWay::Rewrite, false, true},
    {"LinuxDevice", Linux(), true, false, SaveWay::Direct, true},
    {"WindowsDevice", Windows(), true, false, SaveWay::Direct, true},
};

// The result of one run under a planned fault.
struct Outcome {
    bool Done = false;      // the steps reported success
    std::string Failure;    // the class of the error they reported
    std::string Cause;      // and the operation it gave as its cause
    std::string Faulted;    // the operation the planned fault hit
    int At = 0;             // and its call
    std::vector<std::string> Log;
};

// A folder of the test's own, so that tests may run side by side
// (ctest -j): removed with what it holds. Named relative to the working
// folder: an emulator that maps absolute paths into its own root (qemu's
// -L) finds it all the same.
struct OwnFolder {
    std::filesystem::path Path;
    OwnFolder()
    {
        std::random_device random;
        for (;;) {
            Path = "save_steps_" + std::to_string(random());
            std::error_code error;
            if (std::filesystem::create_directory(Path, error))
                return;
            if (error)
                throw std::filesystem::filesystem_error("no folder for the test", Path, error);
        }
    }
    ~OwnFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(Path, error);
    }
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
};

class SaveStepsTest : public ::testing::TestWithParam<Way> {
protected:
    OwnFolder Folder;
    Disk Storage;
    SaveSeam Seam;
    int FoundId = 0;  // the file found under the output's name

    void SetUp() override
    {
        const Way& way = GetParam();
        Storage = Disk{};
        Storage.Can = way.Can;
        Storage.SharedName = way.Shared;
        Storage.Device = way.Device;
        Storage.Recent = way.Recent;
        FoundId = way.Existing ? Storage.NewFile(way.Device ? "" : kOld, true) : 0;
        if (way.Existing)
            Storage.Names[kOut] = FoundId;
        Storage.DurableNames = Storage.Names;
        Seam = MakeSeam(way.Can);
        disk = &Storage;
        std::ofstream(InputName()) << kOld;
    }

    void TearDown() override { disk = nullptr; }

    // A real file, opened as the input, so that its closing can be told.
    std::string InputName() const { return (Folder.Path / "input").string(); }

    Outcome Save(Fault fault, int at, int alsoFailAt = 0)
    {
        Storage.Planned = fault;
        Storage.At = at;
        Storage.AlsoFailAt = alsoFailAt;
        Outcome run;
        InputFile input = OpenInput(NamedFile{"INPUT", InputName()});
        input.Size = static_cast<std::int64_t>(kNew.size());
        try {
            OutputPtr out = BeginOutputWith(Seam, NamedFile{"OUT", "out"}, input);
            // In two pieces, as the conversion writes them.
            std::size_t half = kNew.size() / 2;
            auto bytes = reinterpret_cast<const std::uint8_t*>(kNew.data());
            if (!WriteOutput(*out, bytes, half) || !WriteOutput(*out, bytes + half, kNew.size() - half))
                throw EWriteError("out", NotedSystemError());
            FinishOutput(*out, input);
            run.Done = true;
        } catch (const Exception& e) {
            run.Failure = e.ClassName();
            run.Cause = e.Cause.Operation != nullptr ? e.Cause.Operation : "";
        }
        EXPECT_FALSE(Storage.InputOpenAtReplace) << "the output replaced while the input is open";
        Storage.Input = nullptr;
        CloseInput(input);
        run.Log = Storage.Log;
        run.Faulted = Storage.Faulted;
        run.At = at;
        return run;
    }

    // What the output's name holds: "" for nothing.
    std::string Output() const
    {
        auto at = Storage.Names.find(kOut);
        return at == Storage.Names.end() ? std::string() : Storage.Files.at(at->second).Data;
    }

    bool Exists(const std::string& name) const { return Storage.Names.count(name) == 1; }

    std::string Before() const { return GetParam().Existing && !GetParam().Device ? kOld : std::string(); }

    bool TargetMarked() const
    {
        for (const auto& [id, file] : Storage.Files)
            if (file.Mark)
                return true;
        return false;
    }

    // What must hold after any run, and after a power loss (then on what
    // the disk kept).
    void ExpectSound(const Outcome& run)
    {
        for (const std::string& violation : Storage.Violations)
            ADD_FAILURE() << violation;
        std::string out = Output();
        bool copy = Exists(kCopyName);
        if (GetParam().Device) {
            // What a device took stays taken; its failure is reported.
            if (run.Done) {
                EXPECT_EQ(out, kNew);
                EXPECT_TRUE(Storage.Files.at(FoundId).Closed) << "a late write error not looked for";
            }
            return;
        }
        if (run.Done) {
            EXPECT_EQ(out, kNew) << "reported done, but the output does not hold the result";
            if (!Storage.Dead) {
                const DiskFile& result = Storage.Files.at(Storage.Names.at(kOut));
                EXPECT_TRUE(result.Closed) << "a late write error not looked for";
                EXPECT_FALSE(result.Stripped) << "set-id bits not put back";
            }
            EXPECT_FALSE(copy) << "a recovery copy left over a finished result";
            EXPECT_FALSE(TargetMarked()) << "a mark left over a finished result";
        }
        if (copy) {  // kept only as the whole old content, for the user to put back
            EXPECT_EQ(Storage.Files.at(Storage.Names.at(kCopyName)).Data, kOld) << "a recovery copy not whole";
        }
        if (Storage.Dead) {
            EXPECT_TRUE(out == Before() || out == kNew || copy)
                << "the output holds neither the old nor the new content, and no copy the old: " << out;
            return;
        }
        // One failure: the old content is put back where the new could not
        // be written.
        EXPECT_TRUE(out == Before() || out == kNew) << "the output holds neither the old nor the new content: " << out;
        if (!run.Done && !GetParam().Existing) {
            EXPECT_EQ(out, "") << "a new output left under its name by a run that failed";
        }
        // A copy stays only where it could not be seen gone; a mark with no
        // copy (which stops later rewrites until removed) only where it
        // could not be removed, or is another run's.
        int checked = PositionOfTheCopiedTargetsCheck(run.Log);
        bool dropping = (run.Faulted == "Unplace" || run.Faulted == "FlushNames" || run.Faulted == "ClearMark" ||
                         run.Faulted == "FlushFile") &&
                        checked != 0 && checked < run.At;
        if (copy) {
            EXPECT_TRUE(!run.Done && dropping) << "a recovery copy left over a whole file";
        }
        if (!copy && TargetMarked()) {
            EXPECT_TRUE(!run.Done && (run.Faulted == "ClearMark" || run.Faulted == "SetMark"))
                << "a mark left with no copy";
        }
        if (out == kOld && !GetParam().Device) {
            EXPECT_TRUE(!Storage.Files.at(Storage.Names.at(kOut)).Stripped || run.Faulted == "PutBackPrivileges")
                << "set-id bits not put back";
        }
        // No temporary is left with a name, after a failure either; the old
        // file stays under one where removing it failed, reported.
        for (const auto& [name, id] : Storage.Names)
            EXPECT_TRUE(name == kOut || name == kCopyName ||
                        (!run.Done && id == FoundId && Storage.Files.at(id).Data == kOld))
                << "left behind: " << name;
    }
};

std::string Describe(const Outcome& run, int at)
{
    std::string text = "fault at call " + std::to_string(at) + " (";
    text += at >= 1 && at <= static_cast<int>(run.Log.size()) ? run.Log[at - 1] : "-";
    return text + "), run " + (run.Done ? "done" : "failed: " + run.Failure);
}

// The whole save, no fault: the result in place, flushed, nothing else left.
TEST_P(SaveStepsTest, SavesTheResultAndLeavesNothingElse)
{
    Outcome run = Save(Fault::None, 0);
    ASSERT_TRUE(run.Done) << run.Failure;
    // The way taken shows in what was done: a rewrite opens the file found,
    // a replacement puts another in its place, a device is only written.
    const bool replaced = PositionOf(run.Log, "Place") != 0 || PositionOf(run.Log, "Swap") != 0 ||
                          PositionOf(run.Log, "Rename") != 0;
    SaveWay way = PositionOf(run.Log, "OpenTarget") != 0 ? SaveWay::Rewrite
                  : replaced                               ? SaveWay::Replace
                                                           : SaveWay::Direct;
    EXPECT_EQ(way, GetParam().Expected);
    ExpectSound(run);
    // What was reported done survives a power loss right after.
    Storage.LosePower();
    EXPECT_EQ(Output(), kNew);
    EXPECT_FALSE(Exists(kCopyName));
    EXPECT_FALSE(TargetMarked());
}

// The error a failure of `operation` is reported as: creating or putting
// in place fails the output's creation; writing, flushing and cleaning up
// fail the write.
std::string ExpectedFailure(const std::string& operation, Fault fault)
{
    static const std::set<std::string> creating = {"Find", "FindCopy", "Settle", "CopyNameFree", "CreateTemporary", "CreateCopy",
                                                   "CopyPermissions", "OpenTarget", "NotePrivileges",
                                                   "NameTemporary", "LookNamed", "KeepAttributes", "Swap",
                                                   "LookSwappedOut", "Place", "Rename", "LookTarget",
                                                   "DigestLooked"};
    if (operation == "SetMark")
        return fault == Fault::FailOtherwise ? "EFCreateError" : "EWriteError";
    return creating.count(operation) == 1 ? "EFCreateError" : "EWriteError";
}

// Every call fails in turn, in each way it can: the run says so, and the
// name holds the old content or the new.
TEST_P(SaveStepsTest, AFailureAtAnyCallIsReportedAndLosesNothing)
{
    int calls = static_cast<int>(Save(Fault::None, 0).Log.size());
    for (Fault fault : {Fault::Fail, Fault::FailOtherwise}) {
        for (int at = 1; at <= calls; ++at) {
            SetUp();
            Outcome run = Save(fault, at);
            SCOPED_TRACE(Describe(run, at));
            ExpectSound(run);
            // No failure is silent: the run reports it, with the class of
            // what failed, unless the steps had another way (a rewrite where
            // attributes cannot be kept, a rename where nothing swaps).
            bool otherWay = (run.Faulted == "KeepAttributes" && GetParam().Can.AttributesBeforeFlush) ||
                            (run.Faulted == "Swap" && fault == Fault::FailOtherwise);
            if (otherWay) {
                EXPECT_TRUE(run.Done) << run.Failure;
            } else {
                EXPECT_FALSE(run.Done) << "a failure not reported";
                EXPECT_EQ(run.Failure, ExpectedFailure(run.Faulted, fault)) << "reported as the wrong failure";
                EXPECT_EQ(run.Cause, run.Faulted) << "reported without the cause of the call that failed";
            }
            // What the failed run left is on disk, but for a temporary.
            Storage.LosePower();
            ExpectSound(run);
        }
    }
}

// Two calls fail, every pair in turn (the new content not written, then
// the old not put back, say): the run says so, and the old content or the
// new is under the name, or the whole old content in the copy.
TEST_P(SaveStepsTest, TwoFailuresLoseNothingEither)
{
    if (GetParam().Device)
        return;  // it takes the bytes as they come: there is no old content to keep
    int calls = static_cast<int>(Save(Fault::None, 0).Log.size());
    for (int first = 1; first <= calls; ++first) {
        for (int second = first + 1; second <= calls; ++second) {
            SetUp();
            Outcome run = Save(Fault::Fail, first, second);
            SCOPED_TRACE(Describe(run, first) + ", call " + std::to_string(second) + " failing too");
            bool otherWay = run.Faulted == "KeepAttributes" && GetParam().Can.AttributesBeforeFlush;
            EXPECT_FALSE(run.Done && !otherWay) << "a failure not reported";
            // What fails while a failed step is undone is not why it failed:
            // the cause is the first failure, unless what is reported is the
            // second's (a copy that could not be removed after a refusal).
            if (!run.Done && !otherWay) {
                bool aboutTheFirst = run.Failure == ExpectedFailure(run.Faulted, Fault::Fail);
                EXPECT_EQ(run.Cause, aboutTheFirst ? run.Faulted : run.Log.at(second - 1))
                    << "reported with the cause of another failure";
            }
            std::string out = Output();
            bool copy = Exists(kCopyName);
            EXPECT_TRUE(out == Before() || out == kNew || (copy && Storage.Files.at(Storage.Names.at(kCopyName)).Data == kOld))
                << "the output holds neither the old nor the new content, and no copy the old: " << out;
            for (const std::string& violation : Storage.Violations)
                ADD_FAILURE() << violation;
        }
    }
}

// Power is lost at each call in turn: what the disk kept holds the old
// content or the new under the name, or else the whole old content in the
// recovery copy.
TEST_P(SaveStepsTest, APowerLossAtAnyCallKeepsTheOldContentOrTheNew)
{
    int calls = static_cast<int>(Save(Fault::None, 0).Log.size());
    for (int at = 1; at <= calls; ++at) {
        SetUp();
        Outcome run = Save(Fault::PowerLoss, at);
        SCOPED_TRACE(Describe(run, at));
        EXPECT_FALSE(run.Done);
        ExpectSound(run);
    }
}

// Another program changes the output before each call in turn, once the
// run has found it: its change is kept, or the run took the output's place
// before it and it changed ours.
TEST_P(SaveStepsTest, AChangeMadeMeanwhileIsNeverOverwritten)
{
    if (GetParam().Device)
        return;  // it takes the bytes as they come: there is no old content to keep
    std::vector<std::string> clean = Save(Fault::None, 0).Log;
    int calls = static_cast<int>(clean.size());
    // Where the system cannot swap, a change in the moment between the last
    // check and the rename is lost; and in a rewrite, a write into the file
    // once the new content is being copied in (no lock keeps other programs
    // out, only other runs).
    int copying = PositionOfTheCopiedTargetsCheck(clean);
    const Abilities& can = GetParam().Can;
    auto lossAccepted = [&](int at, Fault fault) {
        const std::string& op = clean[at - 1];
        // (Reading the file checked is part of that moment; on Windows the
        // file stays held meanwhile, which this disk does not show.)
        return (!can.Swaps && (op == "Swap" || op == "Rename" || op == "DigestLooked" ||
                               (op == "KeepAttributes" && !can.AttributesBeforeFlush))) ||
               (copying != 0 && at > copying && fault == Fault::TheirWrite);
    };
    // A file of theirs put under the name before the run's last look at the
    // name makes the run give way, not report its result done elsewhere. A
    // rewrite, where a name can change while a file is open, looks at the
    // name right after the target it opened (its open and its look).
    auto lastLook = std::find(clean.rbegin(), clean.rend(), "LookNamed");
    int lookedLast = lastLook == clean.rend() ? 0 : static_cast<int>(clean.rend() - lastLook);
    int opened = PositionOf(clean, "OpenTarget");
    if (opened != 0 && can.ReplacesOpenFiles)
        lookedLast = std::max(lookedLast, opened + 2);
    for (Fault fault : {Fault::TheirWrite, Fault::TheirFile, Fault::TheirMode}) {
        for (int at = 2; at <= calls; ++at) {
            SetUp();
            Outcome run = Save(fault, at);
            SCOPED_TRACE(Describe(run, at) + (fault == Fault::TheirWrite  ? ", they wrote"
                                              : fault == Fault::TheirFile ? ", they put a file"
                                                                          : ", they changed its mode"));
            if (fault == Fault::TheirMode && GetParam().Existing) {
                // The mode stays theirs, on the file found or on a result
                // that took it from there after the change.
                EXPECT_TRUE(lossAccepted(at, fault) || Storage.Files.at(Storage.Names.at(kOut)).Mode == 1)
                    << "another program's change of mode was lost";
            } else if (fault != Fault::TheirMode && !lossAccepted(at, fault)) {
                EXPECT_EQ(Output(), kTheirs) << "another program's change was overwritten";
            }
            if (fault == Fault::TheirFile && at <= lookedLast) {
                EXPECT_FALSE(run.Done) << "reported done, but the output holds another program's file";
            }
            EXPECT_FALSE(Exists(kCopyName));
            for (const auto& [name, id] : Storage.Names)
                EXPECT_TRUE(name == kOut) << "left behind: " << name;
        }
    }
}

// The same, with any later call failing too (swapping back, say): what
// another program wrote is never removed, whatever name it is left under.
TEST_P(SaveStepsTest, AChangeMadeMeanwhileIsNeverRemovedWhateverFailsAfter)
{
    if (GetParam().Device)
        return;  // it takes the bytes as they come: there is no old content to keep
    std::vector<std::string> clean = Save(Fault::None, 0).Log;
    int calls = static_cast<int>(clean.size());
    int copying = PositionOfTheCopiedTargetsCheck(clean);
    for (Fault fault : {Fault::TheirWrite, Fault::TheirFile}) {
        for (int at = 2; at <= calls; ++at) {
            SetUp();
            int stalledCalls = static_cast<int>(Save(fault, at).Log.size());
            for (int fail = at + 1; fail <= stalledCalls; ++fail) {
                SetUp();
                Outcome run = Save(fault, at, fail);
                SCOPED_TRACE(Describe(run, at) + ", call " + std::to_string(fail) + " failing too");
                bool kept = false;
                for (const auto& [name, id] : Storage.Names)
                    kept = kept || Storage.Files.at(id).Data == kTheirs;
                // Lost only where a change is lost with no failure at all,
                // or where it was written into the run's own result, which
                // the failed run then withdrew or undid (a new output taken
                // away again, a rewrite put back from its copy, a result
                // swapped back out).
                int swapped = GetParam().Can.Swaps ? PositionOf(clean, "Swap") : 0;
                bool intoOurs = fault == Fault::TheirWrite && (!GetParam().Existing || (copying != 0 && at > copying) ||
                                                               (swapped != 0 && at > swapped));
                SetUp();
                Save(fault, at);
                bool keptWithoutFailure = Output() == kTheirs;
                if (keptWithoutFailure && !intoOurs) {
                    EXPECT_TRUE(kept) << "another program's file was removed";
                }
            }
        }
    }
}

// A recovery copy's name taken beside a file to be rewritten: refused
// before the input is read, not after.
TEST(SaveStepsRefusal, ACopyNameTakenIsRefusedAtTheStart)
{
    Disk storage;
    disk = &storage;
    storage.SharedName = true;
    storage.Names[kOut] = storage.NewFile(kOld, true);
    storage.Names[kCopyName] = storage.NewFile("someone's", true);
    SaveSeam seam = MakeSeam(Linux());
    InputFile input;
    EXPECT_THROW(BeginOutputWith(seam, NamedFile{"OUT", "out"}, input), EFCreateError);
    EXPECT_EQ(storage.Files[storage.Names[kCopyName]].Data, "someone's");
    disk = nullptr;
}

// What may not be written is refused before anything is made, in one order
// on every system: the output converted in place must still be the input;
// no link, no folder; no file with an earlier run's recovery copy, which
// is named.
struct RefusalCase {
    const char* Name;
    bool Existing;
    FoundKind Odd;
    bool InPlace;
    bool IsInput;
    bool EarlierCopy;
    std::string Refused;  // the file the failure names
};

class SaveStepsRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SaveStepsRefusalTest, IsRefusedBeforeAnythingIsMade)
{
    const RefusalCase& c = GetParam();
    Disk storage;
    disk = &storage;
    if (c.Existing)
        storage.Names[kOut] = storage.NewFile(kOld, true);
    storage.Odd = c.Odd;
    storage.IsInput = c.IsInput;
    storage.EarlierCopy = c.EarlierCopy;
    SaveSeam seam = MakeSeam(Linux());
    InputFile input;
    input.Path = c.InPlace ? "out" : "input";
    std::string refused;
    try {
        BeginOutputWith(seam, NamedFile{"OUT", "out"}, input);
    } catch (const EFCreateError& e) {
        refused = e.Name;
    }
    EXPECT_EQ(refused, c.Refused);
    EXPECT_EQ(PositionOf(storage.Log, "CreateTemporary"), 0) << "a file was made";
    EXPECT_EQ(storage.Files.size(), c.Existing ? 1u : 0u);
    disk = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Found, SaveStepsRefusalTest, ::testing::Values(
    RefusalCase{"InPlaceButGone", false, FoundKind::File, true, false, false, "out"},
    RefusalCase{"InPlaceButAnotherFile", true, FoundKind::File, true, false, false, "out"},
    RefusalCase{"InPlaceButAnotherFileWithACopy", true, FoundKind::File, true, false, true, "out"},
    RefusalCase{"ALink", true, FoundKind::Link, false, false, false, "out"},
    RefusalCase{"AFolder", true, FoundKind::Folder, false, false, false, "out"},
    RefusalCase{"AnEarlierRunsCopy", true, FoundKind::File, false, false, true, kCopyName},
    RefusalCase{"InPlaceWithAnEarlierRunsCopy", true, FoundKind::File, true, true, true, kCopyName}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Ways, SaveStepsTest, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) { return info.param.Name; });

}  // namespace
