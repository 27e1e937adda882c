// What the X server and the window manager hold of a window, read with xdotool and xprop: where
// it is shown, its window-manager states and the window it belongs to; and whether a dialog shows
// centred on the window it belongs to. Header-only; for the GUI tests of the main window and of
// the program.
#pragma once

#include "support/Command.h"

#include <QRect>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace PelloroTest {

// The window's own area (without the window manager's frame) in screen coordinates.
inline QRect serverGeometry(unsigned long window)
{
    std::map<std::string, int> values;
    std::istringstream lines(
        runCommand("xdotool getwindowgeometry --shell " + std::to_string(window) + " 2>/dev/null").output);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

inline std::string describe(const QRect& rect)
{
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) + "x" +
           std::to_string(rect.height());
}

// The window manager's states of the window (_NET_WM_STATE).
inline std::string windowManagerState(unsigned long window)
{
    return runCommand("xprop -id " + std::to_string(window) + " _NET_WM_STATE").output;
}

// The window it belongs to (WM_TRANSIENT_FOR), or 0.
inline unsigned long transientFor(unsigned long window)
{
    const std::string text = runCommand("xprop -id " + std::to_string(window) + " WM_TRANSIENT_FOR").output;
    const size_t hash = text.find('#');
    return hash == std::string::npos ? 0 : std::strtoul(text.c_str() + hash + 1, nullptr, 0);
}

// Empty when the dialog belongs to the window and shows centred on it: its centre within 10
// pixels of the window's centre across, and inside the window. Otherwise what is wrong.
inline std::string placementOn(unsigned long dialog, unsigned long window)
{
    const QRect shown = serverGeometry(dialog);
    const QRect owner = serverGeometry(window);
    std::string fault;
    if (transientFor(dialog) != window)
        fault += "it belongs to window " + std::to_string(transientFor(dialog)) + ", not " + std::to_string(window) +
                 "; ";
    const QPoint centre = shown.center();
    if (std::abs(centre.x() - owner.center().x()) > 10 || !owner.contains(centre))
        fault += "it shows at " + describe(shown) + " over the window at " + describe(owner);
    return fault;
}

} // namespace PelloroTest
