#pragma once
#include <QObject>

#include "platform/executor/MainExecutor.h"

namespace ferrowave {

// The main executor of the program: work runs on the thread of the QCoreApplication.
class QtMainExecutor final : public MainExecutor {
public:
    QtMainExecutor();
    void post(std::function<void()> fn) override;
    void runSync(const std::function<void()>& fn) override;
    bool isMainThread() const override;

private:
    QObject context_;
};

}  // namespace ferrowave
