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

// In the back end: GET `url`, with "Range: bytes=" + `ranges` when `ranges` is not empty.
// Returns once the final status is known; throws HttpError or NetworkError.
std::unique_ptr<HttpResponse> open_request(const std::string& url, const std::string& ranges);

}  // namespace vesk::http_backend
