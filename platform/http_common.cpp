// The parts of http.h that do not depend on the back end.
#include <atomic>

#include "platform/http.h"
#include "platform/http_backend.h"

namespace vesk {

namespace {

// Milliseconds; 0 stands for TIMEOUT. Both settings are atomic because requests on several threads
// may read them while another thread sets them.
std::atomic<long long> g_timeout_ms{0};
std::atomic<int> g_receive_buffer{0};

}  // namespace

std::vector<std::string> http_backend::request_headers(const std::string& ranges) {
    std::vector<std::string> lines{"Cache-Control: no-cache"};
    if (!ranges.empty()) lines.push_back("Range: bytes=" + ranges);
    return lines;
}

std::string http_backend::tls_hint(TlsCause cause) {
    if (cause == TlsCause::dates) return CLOCK_HINT;
    if (cause == TlsCause::untrusted_root) return INSPECTION_HINT;
    return {};
}

std::chrono::milliseconds http_backend::request_timeout() {
    const long long t = g_timeout_ms.load();
    // A negative setting falls back as zero does: TIMEOUT's 60 seconds become 60000 ms.
    return t > 0 ? std::chrono::milliseconds(t) : std::chrono::milliseconds(TIMEOUT);
}

int http_backend::receive_buffer() {
    return g_receive_buffer.load();
}

void set_receive_buffer(int bytes) {
    g_receive_buffer = bytes > 0 ? bytes : 0;
}

std::string HttpResponse::read_all() {
    std::string body;
    char buf[64 * 1024];
    // A short read does not end the loop, only a read of 0 bytes. If the transfer fails midway,
    // read throws NetworkError and the part collected here is lost.
    while (std::size_t n = read(buf, sizeof buf))
        body.append(buf, n);
    return body;
}

std::unique_ptr<HttpResponse> http_open(const std::string& url, std::int64_t start) {
    // A start of 4096 gives "4096-", sent as "Range: bytes=4096-"; zero or less sends no Range
    // header.
    return http_backend::open_request(url, start > 0 ? std::to_string(start) + "-" : std::string());
}

std::unique_ptr<HttpResponse> http_open_ranges(const std::string& url, const std::string& ranges) {
    return http_backend::open_request(url, ranges);
}

void http_testing::set_timeout(std::chrono::milliseconds timeout) {
    g_timeout_ms = timeout.count();
}

}  // namespace vesk
