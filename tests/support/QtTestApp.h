#pragma once

#include <functional>

class QApplication;

namespace zuv::test
{

// The one Qt application object of a test process (offscreen unless told otherwise),
// created on first use on the calling thread, which must be the main thread.
QApplication& QtTestApp();

// Runs the Qt event loop of the main thread until done() holds or timeoutMs passed;
// the result is done() at the end.
bool PumpEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000);

} // namespace zuv::test
