/*
 * Moves a private QObject to the application's thread, so queued invocations on it run on that
 * thread.
 */
#include "platform/executor/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace ferrowave {

QtMainExecutor::QtMainExecutor() { context_.moveToThread(QCoreApplication::instance()->thread()); }

bool QtMainExecutor::isMainThread() const { return QThread::currentThread() == context_.thread(); }

void QtMainExecutor::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection);
}

void QtMainExecutor::runSync(const std::function<void()>& fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    // The caller blocks until the main thread has run fn. The inline branch above stops the main
    // thread from waiting on itself.
    QMetaObject::invokeMethod(&context_, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

}  // namespace ferrowave
