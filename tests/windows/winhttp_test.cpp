// What only Windows' own WinHTTP shows, through the seams of the WinHTTP back end: Wine's
// refuses a certificate's dates and an unknown root with ERROR_WINHTTP_SECURE_CHANNEL_ERROR and
// no notification, where Windows fails with ERROR_WINHTTP_SECURE_FAILURE and names the reason in
// the flags of its secure-failure notification.
#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

#include "platform/http_backend.h"

namespace vesk::http_backend {
namespace {

TEST(WinHttpTls, TheErrorAndTheNotificationsFlagsNameWhatThePlayerCanCheck) {
    struct Case {
        DWORD error, flags;
        TlsCause cause;
    };
    const Case cases[] = {
        // Windows: the reason is in the notification's flags.
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         TlsCause::dates},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
         TlsCause::untrusted_root},
        // A wrong clock can make a chain look broken too: the clock is named.
        {ERROR_WINHTTP_SECURE_FAILURE,
         WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         TlsCause::dates},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
         TlsCause::other},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, TlsCause::other},
        {ERROR_WINHTTP_SECURE_FAILURE, 0, TlsCause::other},
        // The particular errors, as WinHTTP also reports them.
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0, TlsCause::dates},
        {ERROR_WINHTTP_SECURE_INVALID_CA, 0, TlsCause::untrusted_root},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, TlsCause::other},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 0, TlsCause::other},
        // Flags left from a notification do not turn another failure into a certificate's.
        {ERROR_WINHTTP_TIMEOUT, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, TlsCause::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tls_cause_of_winhttp_error(c.error, c.flags), c.cause)
            << "error " << c.error << ", flags " << c.flags;
}

}  // namespace
}  // namespace vesk::http_backend
