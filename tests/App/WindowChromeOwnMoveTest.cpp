// The main window's chrome without a window manager: the window follows the mouse by itself.
#include "ChromeTestSupport.h"

#include <gtest/gtest.h>

using PelloroTest::ChromedWindow;

TEST(WindowChromeOwnMove, TransportBarBackgroundMovesTheWindowButAButtonDoesNot)
{
    ChromedWindow w;
    const QPoint start = w.settledPosition();
    // The window follows the pointer from the press on, the first motion included.
    const QPoint moved = w.drag(w.barBackground(), QPoint(120, 80), start + QPoint(121, 80));
    EXPECT_EQ(moved, start + QPoint(121, 80));

    const QPoint still = w.drag(w.playButton(), QPoint(120, 80), moved + QPoint(121, 80), 1500);
    EXPECT_EQ(still, moved);
}
