#include "app/BusyWork.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>

#include <exception>
#include <thread>

void RunWhileBusy(const std::function<void()>& work) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued behind whatever the work posted, so that comes first; a
        // quit posted before the loop runs still ends it once it does.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Input waits for the end (it is kept, not dropped): nothing the
    // operator does can start other work in between.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    QApplication::restoreOverrideCursor();
    if (failure)
        std::rethrow_exception(failure);
}
