#pragma once
#include <string>
#include <string_view>

// The few console operations the program needs, one implementation per
// system. None of them reports failure: the display must never stop the work.

// Writes `text` to standard output and flushes it at once. Once standard
// output has failed (closed, a broken pipe, a full device) later text is
// dropped quietly.
void ConsoleWrite(std::string_view text);

// Writes `line` to standard error, on a console in its own characters
// (as ConsoleWrite does for standard output). Fails quietly.
void ConsoleWriteError(std::string_view line);

// Writes `text` like ConsoleWrite, but only where standard output is a
// console: for going over what the screen already shows, which a file or a
// pipe holds once already.
void ConsoleRedraw(std::string_view text);

// A file name as standard output may show it: on a console its control
// characters (bytes below 0x20, and 0x7F) become '?', so that a name cannot
// retitle or clear the user's terminal; files and pipes get its exact bytes.
std::string ConsoleShownName(std::string_view name);

// Sets the console window's title, where standard output is a console,
// keeping the title it had so that ConsoleRestore can put it back.
void ConsoleSetTitle(std::string_view title);

// Leaves the console as the program found it: puts back the title
// ConsoleSetTitle found (nothing if it set none) and, where the system
// allows, ends a line that ConsoleMoveBackInLine went back into and nothing
// has ended yet, so that whatever comes next starts on a line of its own
// under the whole of it. Every way the program ends calls it, a failure
// before its report.
void ConsoleRestore();

// The same for a signal handler: async-signal-safe (on POSIX a write(2) of a
// fixed byte sequence for each, and only what is due).
void ConsoleRestoreForSignal();

// The cursor stands just after `length` characters written from the start of
// a row. Moves it onto character `offset` (0 = first) of them, on whichever
// row it landed when the text wrapped on a console narrower than it; where
// standard output is not a console, does nothing. The line stays open until
// a line end is written or ConsoleRestore ends it.
void ConsoleMoveBackInLine(int length, int offset);
