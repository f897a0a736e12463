// Linked into the voice library's test programs: in the wrap run, the library's real clock is
// moved before any test runs, and stays so when a test restores it after a clock of its own.
#include "WrapRun.h"

#include "xqjserver/common/CustomTime.h"

namespace
{

const bool wrapRunClockSet = []
{
    if (xqjtest::isWrapRun())
        xqj::setTimeMsOffset((xqjtest::kWrapRunStartMs - xqj::getTimeMs()) & 0xFFFFFFFFu);
    return true;
}();

} // namespace
