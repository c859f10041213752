// GoogleTest's thread start-up signal, for the win32 thread flavour of
// MinGW-w64, whose libstdc++ has no std::mutex: a Windows event serves.
// Built with GTEST_HAS_NOTIFICATION_=1, GoogleTest takes this one instead of
// its own. Only the test programs use it; the plug-in has no threads.
#pragma once

#if defined(__cplusplus)
#include <windows.h>

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Notification() { CloseHandle(event_); }
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    void Notify() { SetEvent(event_); }
    void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

}  // namespace internal
}  // namespace testing
#endif
