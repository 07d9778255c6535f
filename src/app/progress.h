#pragma once
#include <cstdint>
#include <string_view>

#include "app/progress_rule.h"

// The program's name and version, shown as the window title and in the banner.
inline constexpr std::string_view kProgramTitle = "Talvenir ZEMRIK v1.0";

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
