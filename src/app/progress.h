#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "app/progress_rule.h"

// The program's name and version, shown as the window title and in the banner.
inline constexpr std::string_view kProgramTitle = "Talvenir ZEMRIK v1.0";

// What the frame's line starts with, before its cells.
inline constexpr std::string_view kFrameStart = "Progress: [";

// The banner line without its line end: the title and both names as shown.
// (The page builds its banner with this too.)
inline std::string BannerText(std::string_view shownInput, std::string_view shownOutput)
{
    std::string banner(kProgramTitle);
    banner += ' ';
    banner += shownInput;
    banner += " -> ";
    banner += shownOutput;
    return banner;
}

// The frame as it stands once `stars` of its cells (0 to kProgressCells)
// are drawn.
inline std::string FrameText(std::int32_t stars)
{
    std::string frame(kFrameStart);
    frame.append(static_cast<std::size_t>(stars), '*');
    frame.append(static_cast<std::size_t>(kProgressCells - stars), ' ');
    frame += ']';
    return frame;
}

// Stars drawn so far in this run.
extern std::int32_t ProgressCount;

// Writes the banner line naming both files and the empty frame, and puts the
// cursor on the frame's first cell.
void ShowProgressFrame(std::string_view inputName, std::string_view outputName);

// Draws the stars due at `position` of `size` bytes (0 < position <= size).
void UpdateProgress(std::int64_t position, std::int64_t size);

// Ends the frame's line; on a console the next line starts under the whole
// frame, however many rows it wrapped onto.
void EndProgressLine();
