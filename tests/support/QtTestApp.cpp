#include "tests/support/QtTestApp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

namespace zuv::test
{

QApplication& QtTestApp()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "zuv-test";
    static char* argv[] = {name, nullptr};
    // Kept for the whole process: Qt objects of several tests may outlive any one test.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

bool PumpEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    QtTestApp();
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

} // namespace zuv::test

// Fontconfig keeps a cache for the life of the process, which LeakSanitizer reports at
// exit; it is the system library's, not ours. Lives here so that every test process
// that makes a Qt application picks it up.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
