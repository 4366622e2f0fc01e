// Test API: drive the screens as a person would and look at the result.
#pragma once

#include "mmsgui.h"

#include <string>
#include <vector>

// Queues a touch in screen coordinates, as the touch device would.
void mmsTestInject(MMSINPUTEVENTTYPE type, int x, int y);
void mmsTestTap(int x, int y);
// Waits until every queued input was handled and the screen is drawn.
bool mmsTestWaitIdle(unsigned int timeoutMs = 3000);
// Shown windows, topmost first; a child as "parent/child", listed just
// above its parent.
std::vector<std::string> mmsTestWindowStack();
// A widget by window and widget name among the loaded windows; null when
// there is none.
MMSWidget* mmsTestFindWidget(const std::string& window, const std::string& widget);
// The text a widget shows (translated), "" for widgets without text.
std::string mmsTestWidgetText(MMSWidget* w);
// The picture a widget shows now ("" none).
std::string mmsTestWidgetPicture(MMSWidget* w);
// Visible on screen: the widget and every window up to the top are shown.
bool mmsTestWidgetOnScreen(MMSWidget* w);
// Writes the screen as drawn last to a PNG file.
bool mmsTestScreenshot(const std::string& path);
// Frames drawn so far.
unsigned long mmsTestFrameCount();
