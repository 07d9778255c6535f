/*
 * Console helpers shared by every system: masking control characters in names shown on a console,
 * and the row arithmetic for moving the cursor back over wrapped text.
 */
#include "system/console_shared.h"

#include "system/console.h"

std::string WithoutControlCharacters(std::string_view text)
{
    std::string shown(text);
    for (char& c : shown) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return shown;
}

int RowsBack(int length, int offset, int width, bool wrapDeferred)
{
    int cursorRow = length / width;
    // For example, with width 80 and length 160 under deferred wrap, the cursor stays on row 1
    // rather than row 2.
    if (wrapDeferred && length > 0 && length % width == 0)
        --cursorRow;  // still on the row the last character filled
    return cursorRow - offset / width;
}

std::string ConsoleShownName(std::string_view name)
{
    return StandardOutputIsConsole() ? WithoutControlCharacters(name) : std::string(name);
}
