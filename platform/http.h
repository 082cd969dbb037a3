// The one request form that reaches the update servers: GET with the launcher's headers,
// a time-out for connecting and for each wait for data, redirects followed, certificates
// verified, bodies delivered byte for byte. libcurl here; a Windows build may use WinHTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vesk {

inline constexpr const char* UA = "VeskUpdater/1.0";
inline constexpr std::chrono::seconds TIMEOUT{60};

// The server answered with a status outside 200-299. The text names the status code.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// What a player can check when TLS fails on a certificate's dates (a computer's clock set wrong)
// or on a chain that ends at an unknown root (security software or a proxy that opens HTTPS to
// inspect it): one line added under the HTTP client's own text.
inline constexpr const char* CLOCK_HINT = "컴퓨터의 날짜와 시간이 맞는지 확인해 주세요.";
inline constexpr const char* INSPECTION_HINT =
    "HTTPS 연결을 검사하는 보안 프로그램(백신)이나 프록시가 있는지 확인해 주세요.";

// Name resolution, connection, TLS, time-out, or a body cut short; the HTTP client's own text,
// and CLOCK_HINT or INSPECTION_HINT where one applies (what() holds both, the hint on a line of
// its own after the text).
class NetworkError : public std::runtime_error {
  public:
    explicit NetworkError(const std::string& text, std::string hint = {})
        : std::runtime_error(hint.empty() ? text : text + "\n" + hint),
          text_(text),
          hint_(std::move(hint)) {}
    const std::string& text() const { return text_; }  // the HTTP client's own
    const std::string& hint() const { return hint_; }  // empty when none applies

  private:
    std::string text_, hint_;
};

class HttpResponse {
  public:
    struct Impl;
    explicit HttpResponse(std::unique_ptr<Impl> impl);
    ~HttpResponse();  // closes the connection's transfer
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    int status() const;
    // The value of the final answer's header `name` (letter case aside), empty when it has none.
    std::string header(const std::string& name) const;
    // Reads up to `n` bytes, waiting until `n` have arrived or the body has ended; returns 0 at
    // the end of the body. Throws NetworkError when the transfer fails.
    std::size_t read(char* buf, std::size_t n);
    // Reads what has arrived: waits for at least one byte, then takes what is there without
    // waiting further, at most `n`; 0 at the end of the body. Throws as read does. A download
    // writes each block as it comes, so that a killed run has little held in memory.
    std::size_t read_some(char* buf, std::size_t n);
    std::string read_all();

  private:
    std::unique_ptr<Impl> impl_;
};

// Sends GET `url`; with `start` > 0 asks for the bytes from `start` on ("Range: bytes=N-").
// Returns once the final status is known; throws HttpError or NetworkError.
// Safe to call from several threads at once; connections are reused within a thread.
std::unique_ptr<HttpResponse> http_open(const std::string& url, std::int64_t start = 0);
// The same request asking for the byte ranges `ranges`, as the Range header writes them after
// "bytes=" ("0-99,4096-8191"). The caller reads the answer's status and headers: a server may
// answer 206 with one range or multipart/byteranges, or 200 with the whole file.
std::unique_ptr<HttpResponse> http_open_ranges(const std::string& url, const std::string& ranges);

// The receive buffer of connections opened from now on, in bytes; 0: the system's own, which
// grows with the transfer to megabytes. Downloads held to a bandwidth limit keep it small, so
// that the server sends at the limit instead of filling large buffers first. (libcurl only:
// WinHTTP keeps the system's.)
void set_receive_buffer(int bytes);

namespace http_testing {
// Trust this CA bundle instead of the system's roots (empty: back to the system's).
void set_ca_file(const std::string& path);
// Use this time-out instead of TIMEOUT (zero: back to TIMEOUT).
void set_timeout(std::chrono::milliseconds timeout);
}  // namespace http_testing

}  // namespace vesk
