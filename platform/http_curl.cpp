#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/http_backend.h"

namespace vesk {

namespace {

std::mutex g_test_mutex;
std::string g_ca_file;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw NetworkError("curl_global_init failed");
    });
}

// Bytes that curl delivers while no read is waiting are kept here; past this the transfer is
// paused until the reader catches up, so memory stays bounded whatever the file's size. One
// receive buffer's worth: a reader held to a bandwidth limit has little read ahead of it, so
// that the server sends at the limit too instead of filling a buffer first.
constexpr std::size_t kSpillLimit = 256 * 1024;

// A new connection's socket: the receive buffer that set_receive_buffer asks for, if any.
int set_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
    const int bytes = http_backend::receive_buffer();
    if (purpose == CURLSOCKTYPE_IPCXN && bytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                     sizeof bytes);
    return CURL_SOCKOPT_OK;
}

// Header lines kept of the final answer; a server cannot make the launcher hold more.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Easy handles with their multi handles, kept per thread between requests so that connections
// (and TLS sessions) to the same server are reused. Two, since a delta keeps a second range
// request open beside the one it reads: both connections stay for the next file's delta.
struct Handles {
    struct Pair {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
        // The answer's spill buffer goes with its handles: a buffer of a receive buffer's
        // size made and freed for every file would land in the allocator's arenas for good.
        std::vector<char> spill;
    };
    std::array<Pair, 2> kept{};
    std::size_t count = 0;

    bool take(CURLM*& multi, CURL*& easy, std::vector<char>& spill) {
        if (count == 0) return false;
        Pair& p = kept[--count];
        multi = p.multi;
        easy = p.easy;
        spill = std::move(p.spill);
        return true;
    }
    bool give(CURLM* multi, CURL* easy, std::vector<char>& spill) {
        if (count == kept.size()) return false;
        spill.clear();
        kept[count++] = {multi, easy, std::move(spill)};
        return true;
    }
    ~Handles() {
        while (count > 0) {
            const Pair& p = kept[--count];
            curl_easy_cleanup(p.easy);
            curl_multi_cleanup(p.multi);
        }
    }
};

thread_local Handles t_cached;

}  // namespace

http_backend::TlsCause http_backend::tls_cause_of_verify_result(long verify) {
    switch (verify) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
            return TlsCause::dates;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return TlsCause::untrusted_root;
        default:
            return TlsCause::other;
    }
}

struct HttpResponse::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Where a waiting read wants its bytes, and how many it has got there.
    char* target = nullptr;
    std::size_t target_cap = 0;
    std::size_t target_len = 0;
    std::vector<char> spill;
    std::size_t spill_limit = kSpillLimit;
    std::size_t spill_pos = 0;
    bool paused = false;

    // The time-out covers each wait for data: measured from the start of a wait or the last
    // bytes received, whichever is later, never across time that the reader spends elsewhere.
    std::chrono::milliseconds timeout{};
    std::chrono::steady_clock::time_point last_data{};
    bool timed_out = false;

    bool headers_done = false;
    std::vector<std::string> header_lines;  // of the answer being received
    std::size_t header_bytes = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    long status = 0;

    ~Impl() {
        if (easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_reset(easy);
        }
        if (headers) curl_slist_free_all(headers);
        // Hand the handles back to this thread's cache (or free them if it is full).
        if (!easy || !multi || !t_cached.give(multi, easy, spill)) {
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
        }
    }

    static size_t on_write(char* data, size_t size, size_t nmemb, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t len = size * nmemb;
        self->last_data = std::chrono::steady_clock::now();
        size_t used = 0;
        if (self->target) {
            used = std::min(len, self->target_cap - self->target_len);
            std::memcpy(self->target + self->target_len, data, used);
            self->target_len += used;
        }
        if (used < len) {
            if (self->spill.size() - self->spill_pos >= self->spill_limit) {
                if (used > 0) {
                    // curl redelivers the whole block after a pause; keep what was taken.
                    self->spill.insert(self->spill.end(), data + used, data + len);
                    return len;
                }
                self->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            self->spill.insert(self->spill.end(), data + used, data + len);
        }
        return len;
    }

    static size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t len = size * nmemb;
        self->last_data = std::chrono::steady_clock::now();
        if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
            // A new answer begins (after a redirect or an interim one): only the last one's
            // headers count.
            self->header_lines.clear();
            self->header_bytes = 0;
        } else if (len > 2 && !self->headers_done && self->header_bytes + len <= kHeaderLimit) {
            self->header_lines.emplace_back(data, len);
            self->header_bytes += len;
        }
        if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
            // End of one header block: final once it is a success; redirects are followed.
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200 && code < 300) {
                self->status = code;
                self->headers_done = true;
            }
        }
        return len;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(user);
        if (std::chrono::steady_clock::now() - self->last_data < self->timeout) return 0;
        self->timed_out = true;
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }

    // Lets curl work once, waiting up to a second for the socket when nothing is ready.
    void pump() {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            finish(CURLE_SEND_ERROR, curl_multi_strerror(mc));
            return;
        }
        collect();
        if (done || running == 0) {
            if (!done) finish(CURLE_OK, nullptr);
            return;
        }
        if (target && target_len > 0) return;
        if (!target && headers_done) return;
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }

    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
                finish(msg->data.result, nullptr);
        }
    }

    void finish(CURLcode code, const char* text) {
        done = true;
        if (code == CURLE_ABORTED_BY_CALLBACK && timed_out) {
            code = CURLE_OPERATION_TIMEDOUT;
            std::snprintf(errbuf, sizeof errbuf,
                          "Operation timed out: no data received for %lld milliseconds",
                          static_cast<long long>(timeout.count()));
        }
        result = code;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (text && !errbuf[0]) std::snprintf(errbuf, sizeof errbuf, "%s", text);
    }

    std::string error_text() const {
        if (errbuf[0]) {
            std::string t(errbuf);
            while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
                t.pop_back();
            return t;
        }
        return curl_easy_strerror(result);
    }

    // Moves up to `n` spilled bytes to `buf`; returns how many.
    std::size_t take_spill(char* buf, std::size_t n) {
        const std::size_t take = std::min(n, spill.size() - spill_pos);
        if (take == 0) return 0;  // nothing spilled (and memcpy must not see a null source)
        std::memcpy(buf, spill.data() + spill_pos, take);
        spill_pos += take;
        if (spill_pos == spill.size()) {
            spill.clear();
            spill_pos = 0;
        }
        return take;
    }

    // What the verification of the server's certificate found, when that refused it. libcurl
    // reports OpenSSL's verification result.
    http_backend::TlsCause tls_cause() const {
        if (result != CURLE_PEER_FAILED_VERIFICATION) return http_backend::TlsCause::other;
        long verify = X509_V_OK;
        if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) != CURLE_OK)
            return http_backend::TlsCause::other;
        return http_backend::tls_cause_of_verify_result(verify);
    }

    [[noreturn]] void throw_failure() const {
        if (result == CURLE_HTTP_RETURNED_ERROR)
            throw HttpError(static_cast<int>(status), error_text());
        throw NetworkError(error_text(), http_backend::tls_hint(tls_cause()));
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const {
    return static_cast<int>(impl_->status);
}

std::string HttpResponse::header(const std::string& name) const {
    for (const std::string& line : impl_->header_lines) {
        const std::size_t colon = line.find(':');
        if (colon != name.size() ||
            !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            continue;
        std::size_t first = colon + 1, last = line.size();
        while (first < last && (line[first] == ' ' || line[first] == '\t'))
            ++first;
        while (last > first && std::isspace(static_cast<unsigned char>(line[last - 1])))
            --last;
        return line.substr(first, last - first);
    }
    return {};
}

std::size_t HttpResponse::read(char* buf, std::size_t n) {
    Impl& s = *impl_;
    std::size_t got = s.take_spill(buf, n);
    if (got < n) s.last_data = std::chrono::steady_clock::now();  // a new wait begins
    while (got < n && !s.done) {
        s.target = buf + got;
        s.target_cap = n - got;
        s.target_len = 0;
        if (s.paused) {
            s.paused = false;
            curl_easy_pause(s.easy, CURLPAUSE_CONT);
        }
        if (!s.paused) s.pump();
        got += s.target_len;
        s.target = nullptr;
        // Whatever spilled while we were waiting goes to the caller first.
        got += s.take_spill(buf + got, n - got);
    }
    if (got == 0 && s.done && s.result != CURLE_OK) s.throw_failure();
    return got;
}

std::size_t HttpResponse::read_some(char* buf, std::size_t n) {
    Impl& s = *impl_;
    std::size_t got = s.take_spill(buf, n);
    if (got > 0) return got;
    s.last_data = std::chrono::steady_clock::now();  // a new wait begins
    while (got == 0 && !s.done) {
        s.target = buf;
        s.target_cap = n;
        s.target_len = 0;
        if (s.paused) {
            s.paused = false;
            curl_easy_pause(s.easy, CURLPAUSE_CONT);
        }
        if (!s.paused) s.pump();
        got = s.target_len;
        s.target = nullptr;
        got += s.take_spill(buf + got, n - got);
    }
    if (got == 0 && s.done && s.result != CURLE_OK) s.throw_failure();
    return got;
}

std::unique_ptr<HttpResponse> http_backend::open_request(const std::string& url,
                                                         const std::string& ranges) {
    global_init();
    auto impl = std::make_unique<HttpResponse::Impl>();
    if (!t_cached.take(impl->multi, impl->easy, impl->spill)) {
        impl->multi = curl_multi_init();
        impl->easy = curl_easy_init();
        if (!impl->multi || !impl->easy) throw NetworkError("curl: out of memory");
    }
    CURL* e = impl->easy;

    const long long timeout_ms = http_backend::request_timeout().count();
    std::string ca_file;
    {
        std::lock_guard lock(g_test_mutex);
        ca_file = g_ca_file;
    }

    for (const std::string& line : http_backend::request_headers(ranges))
        impl->headers = curl_slist_append(impl->headers, line.c_str());

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, UA);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->headers);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(http_backend::MAX_REDIRECTS));
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    // The limit covers connecting and every wait for data; a transfer that keeps delivering
    // is never cut off, so there is no overall limit.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
    impl->timeout = std::chrono::milliseconds(timeout_ms);
    impl->last_data = std::chrono::steady_clock::now();
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpResponse::Impl::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, impl.get());
    // Under a bandwidth limit (a small receive buffer asked for) curl reads no more at once
    // than that buffer holds: each read of the socket lets the server send as much again.
    // Nor does it keep more than that ahead of the reader.
    const int receive_buffer = http_backend::receive_buffer();
    const long buffer_size =
        receive_buffer > 0 ? std::clamp(static_cast<long>(receive_buffer), 16L * 1024, 256L * 1024)
                           : 256L * 1024;
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, buffer_size);
    impl->spill_limit = receive_buffer > 0 ? static_cast<std::size_t>(buffer_size) : kSpillLimit;
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());

    if (CURLMcode mc = curl_multi_add_handle(impl->multi, e); mc != CURLM_OK)
        throw NetworkError(curl_multi_strerror(mc));

    while (!impl->headers_done && !impl->done)
        impl->pump();
    // Once a success status has arrived, a failure later in the body is reported by read(),
    // after the bytes that did arrive.
    if (impl->done && impl->result != CURLE_OK && !impl->headers_done) impl->throw_failure();
    if (impl->status < 200 || impl->status > 299)
        throw HttpError(static_cast<int>(impl->status),
                        "HTTP status " + std::to_string(impl->status));
    return std::make_unique<HttpResponse>(std::move(impl));
}

namespace http_testing {

void set_ca_file(const std::string& path) {
    std::lock_guard lock(g_test_mutex);
    g_ca_file = path;
}

}  // namespace http_testing

}  // namespace vesk
