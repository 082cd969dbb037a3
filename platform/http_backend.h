// Inside the platform layer only: what http_common.cpp and the system's back end
// (http_curl.cpp or http_winhttp.cpp) give each other. Callers include http.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace vesk::http_backend {

// How many redirects one request follows.
inline constexpr int MAX_REDIRECTS = 10;

// In http_common.cpp: the header lines every request carries (without line ends): no cached
// copy, and "Range: bytes=" + `ranges` when `ranges` is not empty.
std::vector<std::string> request_headers(const std::string& ranges);

// In http_common.cpp: the time-out of connecting and of each wait for data (TIMEOUT unless a
// test has set another).
std::chrono::milliseconds request_timeout();
// What set_receive_buffer set: 0, or the bytes of a new connection's receive buffer.
int receive_buffer();

// Why a certificate was refused, as far as the player can act on it.
enum class TlsCause { other, dates, untrusted_root };

// In http_common.cpp: the player's line for `cause` (empty for `other`).
std::string tls_hint(TlsCause cause);

#ifdef _WIN32
// In http_winhttp.cpp: the cause behind WinHTTP's error `error` (ERROR_WINHTTP_SECURE_...),
// with `secure_flags` the flags that its secure-failure notification gave (0 when none came):
// Windows reports ERROR_WINHTTP_SECURE_FAILURE and says in those flags what was wrong, other
// implementations report the particular error itself.
TlsCause tls_cause_of_winhttp_error(unsigned long error, unsigned long secure_flags);
#else
// In http_curl.cpp: the cause behind OpenSSL's verification result `verify` (X509_V_ERR_...).
TlsCause tls_cause_of_verify_result(long verify);
#endif

// In the back end: GET `url`, with "Range: bytes=" + `ranges` when `ranges` is not empty.
// Returns once the final status is known; throws HttpError or NetworkError.
std::unique_ptr<HttpResponse> open_request(const std::string& url, const std::string& ranges);

}  // namespace vesk::http_backend
