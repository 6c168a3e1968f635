// Settings that let a test drive the program end to end before the recording window exists:
// FERROWAVE_TEST_CONFIRMATION ("record" or "decline") answers every confirmation that way. It is
// read only when given, from the program's own environment, and announced on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/capture/CaptureController.h"
#include "platform/executor/MainExecutor.h"

namespace ferrowave {
namespace {

class AnsweringWindow final : public CaptureWindow {
public:
    explicit AnsweringWindow(bool record) : record_(record) {}
    void show() override {}
    void update(const Json&) override {}
    void showConfirmation(const std::string&, const CaptureRequest&, std::function<void()> accept,
                          std::function<void()> decline) override {
        // Answered after the request's own answer has gone out, as a person would.
        mainExecutor().post(record_ ? std::move(accept) : std::move(decline));
    }
    void refreshHelper(const HelperLine&) override {}
    void setStatus(const std::string& text) override { std::fprintf(stderr, "Ferrowave: %s\n", text.c_str()); }

private:
    bool record_;
};

}  // namespace

void applyCaptureTestSettings(CaptureController& controller) {
    const char* answer = std::getenv("FERROWAVE_TEST_CONFIRMATION");
    if (answer == nullptr || *answer == '\0') return;
    const bool record = std::strcmp(answer, "record") == 0;
    std::fprintf(stderr, "Ferrowave: test setting: every recording request is answered \"%s\"\n",
                 record ? "record" : "decline");
    controller.setWindow(std::make_shared<AnsweringWindow>(record));
}

}  // namespace ferrowave
