// Console operations for the Windows console. The program's text (WTF-8, see
// system/windows/utf16_names.h) goes to a console as UTF-16 through WriteConsoleW, so
// names show in their own characters; to a file or a pipe as bytes of the
// ANSI code page. The title and the cursor calls simply fail where standard
// output is not a console, and their results are ignored.
#include "system/console.h"

#include <atomic>
#include <string>
#include <windows.h>

#include "system/console_shared.h"
#include "system/windows/utf16_names.h"

namespace {

bool outputFailed = false;

// Held for every write and cursor move, so that the control handler, which
// runs in a thread of its own, never ends the line in the middle of one.
// Once it has (`stopped`), nothing more is drawn: the stars the main thread
// would still draw before the program ends would land after the line end.
SRWLOCK drawing = SRWLOCK_INIT;
bool stopped = false;

struct Drawing {
    Drawing() { AcquireSRWLockExclusive(&drawing); }
    ~Drawing() { ReleaseSRWLockExclusive(&drawing); }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
};

// The last character written to the console, which a one-column console
// shows at the cursor only where it defers its wrap.
wchar_t lastWritten = 0;

// The write calls count in DWORDs; a console also prefers moderate pieces.
constexpr std::size_t kMaxWrite = std::size_t(1) << 20;
constexpr std::size_t kMaxConsoleWrite = std::size_t(1) << 13;

// The title the console had before ConsoleSetTitle, as long as it is to be
// put back, in its own characters. A console title holds less than 64 KiB.
wchar_t savedTitle[32768];
std::atomic<bool> titleSaved = false;

// Where the line that ConsoleMoveBackInLine went back into (the progress
// frame) ends, as long as no line end has been written since: an ending run
// returns there before it ends the line, wherever the cursor stands in it.
COORD lineEnd = {0, 0};
std::atomic<bool> lineLeftOpen = false;

HANDLE StandardOutput()
{
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

bool IsConsole()
{
    static const bool console = [] {
        DWORD mode;
        return GetConsoleMode(StandardOutput(), &mode) != 0;
    }();
    return console;
}

bool IsAscii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// `text` in the ANSI code page, each character it cannot hold as '?': no
// "best fit" look-alike, which would show another name than the real one.
std::string AnsiText(std::string_view text)
{
    std::u16string units = Utf16FromName(text);
    const auto* wide = reinterpret_cast<const wchar_t*>(units.data());
    int length = static_cast<int>(units.size());
    // UTF-8 as the ANSI code page holds every character and takes neither
    // option (nor do a few others): then every character is converted as is.
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    const char* unknown = "?";
    int size = WideCharToMultiByte(CP_ACP, flags, wide, length, nullptr, 0, unknown, nullptr);
    if (size == 0) {
        flags = 0;
        unknown = nullptr;
        size = WideCharToMultiByte(CP_ACP, flags, wide, length, nullptr, 0, unknown, nullptr);
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, flags, wide, length, bytes.data(), size, unknown, nullptr);
    return bytes;
}

void WriteBytes(HANDLE out, std::string_view bytes)
{
    // WriteFile is unbuffered, so each piece is out before the call returns.
    while (!bytes.empty() && !outputFailed) {
        DWORD piece = static_cast<DWORD>(bytes.size() < kMaxWrite ? bytes.size() : kMaxWrite);
        DWORD written = 0;
        if (!WriteFile(out, bytes.data(), piece, &written, nullptr) || written == 0) {
            outputFailed = true;
            break;
        }
        bytes.remove_prefix(written);
    }
}

void WriteToConsole(HANDLE out, std::string_view text)
{
    std::u16string units = Utf16FromName(text);
    std::u16string_view left = units;
    while (!left.empty() && !outputFailed) {
        std::size_t piece = left.size() < kMaxConsoleWrite ? left.size() : kMaxConsoleWrite;
        if (piece < left.size() && IsLeadSurrogate(left[piece - 1]))
            --piece;  // a character's two halves go out together
        DWORD written = 0;
        if (!WriteConsoleW(out, left.data(), static_cast<DWORD>(piece), &written, nullptr) || written == 0) {
            outputFailed = true;
            break;
        }
        left.remove_prefix(written);
    }
    if (!units.empty())
        lastWritten = static_cast<wchar_t>(units.back());
}

// ConsoleWrite, with `drawing` held.
void WriteHeld(std::string_view text)
{
    if (stopped)
        return;
    HANDLE out = StandardOutput();
    if (IsConsole())
        WriteToConsole(out, text);
    else
        WriteBytes(out, IsAscii(text) ? std::string(text) : AnsiText(text));
    // A line end takes the cursor under the line left open.
    if (text.find('\n') != std::string_view::npos)
        lineLeftOpen = false;
}

// Ends the line left open and gives the title back, with `drawing` held.
void RestoreHeld()
{
    if (lineLeftOpen.exchange(false)) {
        SetConsoleCursorPosition(StandardOutput(), lineEnd);
        WriteHeld("\r\n");
    }
    if (titleSaved.exchange(false))
        SetConsoleTitleW(savedTitle);
}

}  // namespace

void ConsoleWrite(std::string_view text)
{
    Drawing held;
    WriteHeld(text);
}

void ConsoleWriteError(std::string_view line)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (error == INVALID_HANDLE_VALUE || error == nullptr)
        return;  // nobody to tell
    if (GetConsoleMode(error, &mode) != 0) {
        std::u16string units = Utf16FromName(line);
        DWORD written = 0;
        WriteConsoleW(error, reinterpret_cast<const wchar_t*>(units.data()), static_cast<DWORD>(units.size()), &written, nullptr);
        return;
    }
    std::string bytes = IsAscii(line) ? std::string(line) : AnsiText(line);
    DWORD written = 0;
    WriteFile(error, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool StandardOutputIsConsole()
{
    return IsConsole();
}

void ConsoleRedraw(std::string_view text)
{
    if (!IsConsole())
        return;
    Drawing held;
    if (stopped)
        return;
    WriteHeld(text);
    // A console that wraps as soon as the last column is written has moved
    // to the next row when the text ended there: back to that column, so
    // that the line end which follows leaves no empty row.
    HANDLE out = StandardOutput();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!text.empty() && GetConsoleScreenBufferInfo(out, &info) && info.dwCursorPosition.X == 0 &&
        info.dwCursorPosition.Y > 0 && info.dwSize.X > 0) {
        COORD back{static_cast<SHORT>(info.dwSize.X - 1), static_cast<SHORT>(info.dwCursorPosition.Y - 1)};
        SetConsoleCursorPosition(out, back);
    }
}

namespace {

// Ctrl+C, Ctrl+Break, closing the console, logging off or shutting down:
// the user's title comes back, then the event goes on to the handlers
// registered before this one and at last to the system's, which ends the
// program (and with it the temporary file, which the system deletes).
BOOL WINAPI GiveTitleBack(DWORD)
{
    ConsoleRestoreForSignal();
    return FALSE;
}

}  // namespace

void ConsoleSetTitle(std::string_view title)
{
    // Without a console both calls fail, and so does putting back the empty
    // title saved.
    if (!titleSaved) {
        savedTitle[0] = '\0';
        GetConsoleTitleW(savedTitle, sizeof savedTitle / sizeof savedTitle[0]);
        titleSaved = true;
        SetConsoleCtrlHandler(GiveTitleBack, TRUE);
    }
    SetConsoleTitleA(std::string(title).c_str());
}

void ConsoleRestore()
{
    Drawing held;
    RestoreHeld();
}

void ConsoleRestoreForSignal()
{
    // Console control handlers run in a thread of their own, where any call
    // may be made. The drawing stops before the line is ended, as the
    // program is about to end.
    Drawing held;
    RestoreHeld();
    stopped = true;
}

void ConsoleMoveBackInLine(int length, int offset)
{
    Drawing held;
    if (stopped)
        return;
    HANDLE out = StandardOutput();
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Not a console (a file, a pipe): there is no cursor, and the stars
    // simply follow the frame.
    if (!GetConsoleScreenBufferInfo(out, &info))
        return;
    COORD cursor = info.dwCursorPosition;
    int width = info.dwSize.X;
    // A console in terminal mode defers the wrap after the last column: then
    // the cursor still stands in that column after a text that filled its
    // last row exactly. One column wide, the cursor is in that column either
    // way: the wrap was deferred where the row above does not show the last
    // character written.
    bool deferred = false;
    if (width > 0 && length > 0 && length % width == 0 && cursor.X == width - 1) {
        deferred = true;
        wchar_t above = 0;
        DWORD read = 0;
        COORD cell{0, static_cast<SHORT>(cursor.Y - 1)};
        if (width == 1 && cursor.Y > 0 && ReadConsoleOutputCharacterW(out, &above, 1, cell, &read) && read == 1)
            deferred = above != lastWritten;
    }
    // Kept for a run that ends before the line does. A console that wrapped
    // as soon as the text filled its last row stands at the next row's
    // start: the line's end is the last column of the row before.
    lineEnd = cursor;
    if (width > 0 && !deferred && cursor.X == 0 && cursor.Y > 0 && length % width == 0)
        lineEnd = {static_cast<SHORT>(width - 1), static_cast<SHORT>(cursor.Y - 1)};
    if (width <= 0) {
        cursor.X = static_cast<SHORT>(offset);
    } else {
        int row = cursor.Y - RowsBack(length, offset, width, deferred);
        cursor.Y = static_cast<SHORT>(row < 0 ? 0 : row);
        cursor.X = static_cast<SHORT>(offset % width);
    }
    SetConsoleCursorPosition(out, cursor);
    lineLeftOpen = true;
}
