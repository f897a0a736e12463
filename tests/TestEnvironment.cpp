// Linked into every test program: the build's folders and the offscreen Qt platform
// are set before any test runs, whether it is started by ctest or by hand. Values
// already in the environment win.
#include <cstdlib>

namespace {

const bool environmentSet = [] {
    setenv("ZUV_BUILD_DIR", ZUV_TEST_BUILD_DIR, 0);
    setenv("ZUV_SOURCE_DIR", ZUV_TEST_SOURCE_DIR, 0);
    setenv("ZUV_SHARED_DIR", ZUV_TEST_SHARED_DIR, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return true;
}();

} // namespace
