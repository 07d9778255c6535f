// Console operations for Linux terminals: control sequences go out only when
// standard output is a terminal, so that files and pipes receive nothing but
// the program's text.
#include "system/console.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "system/console_shared.h"
#include "system/linux/descriptors.h"
#include "system/linux/system_calls.h"

namespace {

bool outputFailed = false;

// Set once the terminal's title is pushed onto its title stack; read by the
// signal handler's restore.
volatile std::sig_atomic_t titlePushed = 0;

// Set while the cursor stands inside a line that ConsoleMoveBackInLine went
// back into (the progress frame) and no line end has been written since.
// The terminal then keeps the place where that line ended (DECSC), to which
// an ending run returns before it ends the line.
volatile std::sig_atomic_t lineLeftOpen = 0;

// Back to the place kept (DECRC), then a line of its own under it: correct
// wherever the cursor stands in the line, even after the terminal echoed ^C
// into it or the stars were part-way.
constexpr char kLeaveLine[] = "\x1b" "8\r\n";

// xterm's title stack, which tmux and many other terminals keep too: push
// and pop both the window title and the icon name, which the title sequence
// sets together.
constexpr char kPushTitle[] = "\x1b[22;0t";
constexpr char kPopTitle[] = "\x1b[23;0t";

bool IsTerminal()
{
    static const bool terminal = os.isatty(STDOUT_FILENO) == 1;
    return terminal;
}

// The terminal's width in columns, 0 when it does not say.
int TerminalWidth()
{
    winsize size{};
    if (os.ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

// One write(2) of a fixed sequence, as a signal handler may make.
void WriteForSignal(const char* sequence, std::size_t size)
{
    RetryInterrupted([&] { return os.write(STDOUT_FILENO, sequence, size); });
}

}  // namespace

void ConsoleWrite(std::string_view text)
{
    const bool endsLine = text.find('\n') != std::string_view::npos;
    while (!text.empty() && !outputFailed) {
        ssize_t n = RetryInterrupted([&] { return os.write(STDOUT_FILENO, text.data(), text.size()); });
        if (n <= 0) {
            outputFailed = true;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // A line end takes the cursor under the line left open.
    if (endsLine)
        lineLeftOpen = 0;
}

void ConsoleWriteError(std::string_view line)
{
    while (!line.empty()) {
        ssize_t n = RetryInterrupted([&] { return os.write(STDERR_FILENO, line.data(), line.size()); });
        if (n <= 0)
            return;  // nobody to tell
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ConsoleRedraw(std::string_view text)
{
    if (IsTerminal())
        ConsoleWrite(text);
}

bool StandardOutputIsConsole()
{
    return IsTerminal();
}

void ConsoleSetTitle(std::string_view title)
{
    if (!IsTerminal())
        return;
    std::string sequence;
    if (!titlePushed) {
        sequence = kPushTitle;
        titlePushed = 1;
    }
    sequence += "\x1b]0;";
    sequence += title;
    sequence += '\x07';
    ConsoleWrite(sequence);
}

void ConsoleRestore()
{
    if (lineLeftOpen)
        ConsoleWrite(kLeaveLine);
    if (!titlePushed)
        return;
    titlePushed = 0;
    ConsoleWrite(kPopTitle);
}

void ConsoleRestoreForSignal()
{
    int savedErrno = errno;
    if (lineLeftOpen) {
        lineLeftOpen = 0;
        WriteForSignal(kLeaveLine, sizeof kLeaveLine - 1);
    }
    if (titlePushed) {
        titlePushed = 0;
        WriteForSignal(kPopTitle, sizeof kPopTitle - 1);
    }
    errno = savedErrno;
}

void ConsoleMoveBackInLine(int length, int offset)
{
    if (!IsTerminal())
        return;
    int width = TerminalWidth();
    // The cursor stands where the text ends: kept there for a run that ends
    // before the line does.
    std::string sequence = "\x1b" "7";
    int column = offset;
    if (width > 0) {
        // A terminal defers the wrap after its last column: when the text
        // fills its last row exactly, the cursor is still on that row.
        int rowsUp = RowsBack(length, offset, width, true);
        if (rowsUp > 0)  // Cursor Up takes 0 as 1
            sequence += "\x1b[" + std::to_string(rowsUp) + "A";
        column = offset % width;
    }
    // Cursor Horizontal Absolute counts columns from 1; it also cancels a
    // deferred wrap.
    sequence += "\x1b[" + std::to_string(column + 1) + "G";
    // A signal sees either no place kept or the right one.
    sigset_t all, before;
    sigfillset(&all);
    os.pthread_sigmask(SIG_BLOCK, &all, &before);
    ConsoleWrite(sequence);
    lineLeftOpen = 1;
    os.pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
