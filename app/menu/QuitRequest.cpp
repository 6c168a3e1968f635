/*
 * Quits at most once. When the radio is busy, the terminate callback is handed to the recording to
 * run once the radio is free; otherwise it runs at once.
 */
#include "app/menu/QuitRequest.h"

#include <utility>

namespace ferrowave {

QuitRequest::QuitRequest(Radio radio, std::function<void()> terminate)
    : radio_(std::move(radio)), terminate_(std::move(terminate)) {}

void QuitRequest::request() {
    if (requested_) return;
    requested_ = true;
    if (radio_.isBusy()) {
        radio_.beginTermination(terminate_);
        return;
    }
    terminate_();
}

}  // namespace ferrowave
