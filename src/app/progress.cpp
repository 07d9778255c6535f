#include "app/progress.h"

#include <string>

#include "system/console.h"

std::int32_t ProgressCount = 0;

void ShowProgressFrame(std::string_view inputName, std::string_view outputName)
{
    ConsoleWrite(BannerText(ConsoleShownName(inputName), ConsoleShownName(outputName)) + "\r\n");
    std::string frame = FrameText(0);
    ConsoleWrite(frame);
    ConsoleMoveBackInLine(static_cast<int>(frame.size()), static_cast<int>(kFrameStart.size()));
}

void UpdateProgress(std::int64_t position, std::int64_t size)
{
    std::int32_t value = StarsDue(position, size);
    // Each star is a write of its own, so the bar moves as the work does.
    for (std::int32_t i = ProgressCount; i < value; ++i)
        ConsoleWrite("*");
    ProgressCount = value;
}

void EndProgressLine()
{
    // On a console narrower than the frame the cursor may stand rows above
    // the frame's last one. Going over the rest of the frame again brings it
    // after the bracket, so that the next line starts under the whole frame.
    ConsoleRedraw(std::string(static_cast<std::size_t>(kProgressCells - ProgressCount), ' ') + "]");
    ConsoleWrite("\r\n");
}
