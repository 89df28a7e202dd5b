/*
 * Holds the program's one QApplication and two ways to let the event loop run. WaitUntil checks a
 * condition against a deadline and serves events only on the application's thread. Pump serves
 * events for a fixed time whatever happens.
 */
#include "tests/support/QtTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <string>

namespace tbtest {

QApplication& Application(const char* programName) {
    // The lambda runs once, on the first call, under C++'s thread-safe initialisation of statics.
    // Later calls ignore programName and return the same object, which is never deleted.
    static QApplication* app = [programName] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps argc and argv for its whole life.
        static int argc = 1;
        static std::string name = programName;
        static char* argv[] = {name.data(), nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    const QCoreApplication* app = QCoreApplication::instance();
    // Only the thread that owns the application may process its events; any other thread just
    // sleeps and checks again.
    const bool serveEvents = app != nullptr && QThread::currentThread() == app->thread();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        if (serveEvents) {
            // The 20 ms cap keeps done and the deadline checked often, even while events keep
            // arriving.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(1);
        } else {
            QThread::msleep(10);
        }
    }
    return true;
}

void Pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace tbtest
