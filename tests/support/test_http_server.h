// An HTTP/1.1 server on 127.0.0.1 for tests, plain or with TLS, that serves files from memory
// (one range as 206, several as multipart/byteranges in the order asked, as nginx does) and
// injects faults per path: error statuses, ignored ranges, faulty multipart answers, cut or
// stalled or corrupted bodies, slow bodies, redirects and HTML pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::testing {

struct HttpRequest {
    std::string method, target;                  // target as sent: path plus "?query"
    std::string path, query;                     // split, path percent-decoding NOT applied
    std::map<std::string, std::string> headers;  // header names in lower case
};

struct TlsOptions {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ips{"127.0.0.1"};
    // The server certificate's validity, from now (its CA's is always from an hour ago to a
    // week ahead): dates in the future or the past stand for a computer's wrong clock.
    std::chrono::seconds valid_from{-3600};
    std::chrono::seconds valid_until{7 * 24 * 3600};
};

class TestHttpServer {
  public:
    // Plain HTTP.
    TestHttpServer();
    // HTTPS with a certificate signed by a CA made at start-up.
    explicit TestHttpServer(TlsOptions tls);
    // Plain HTTP on a chosen port, which may be one that a RefusingPort still holds: a base that
    // refuses connections first and answers later.
    explicit TestHttpServer(int port);
    // Stops, closes every connection, joins threads.
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::string base() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    int port() const;
    std::string ca_file() const;  // TLS only: path of a PEM file holding the CA certificate

    // Serves `body` at `path` ("/a/b.txt", compared with the request's raw path, query ignored).
    void put(const std::string& path, std::string body);
    void remove(const std::string& path);
    // A header line ("Content-Encoding: gzip") added to every answer that serves `path`'s file.
    void add_header(const std::string& path, const std::string& line);

    // Faults for one path. times < 0: every request; otherwise only the next `times` requests
    // for that path, after which it is served normally again. A later call for the same path
    // replaces the earlier fault.
    void answer_status(const std::string& path, int status, int times = -1);  // with a small body
    // Answers 200 with the whole file even when a range was asked.
    void ignore_range(const std::string& path, int times = -1);
    // A request for one range is answered with the range that starts `bytes` later (at most at
    // the range's last byte), as its Content-Range tells: a range answer that is not the one
    // asked.
    void shift_range(const std::string& path, std::size_t bytes, int times = -1);
    // The headers announce the full length, then the connection closes after `bytes` body bytes.
    void cut_after(const std::string& path, std::size_t bytes, int times = -1);
    // Reads the request, then sends nothing for `d` before answering.
    void stall(const std::string& path, std::chrono::milliseconds d, int times = -1);
    // Sends the headers and `bytes` body bytes, then nothing for `d`, then the rest.
    void stall_after(const std::string& path, std::size_t bytes, std::chrono::milliseconds d,
                     int times = -1);
    // The right length, wrong bytes (every byte flipped; of a multipart answer, its parts' bytes).
    void corrupt(const std::string& path, int times = -1);
    // Sends the body in `chunk`-byte pieces with `pause` between them.
    void throttle(const std::string& path, std::size_t chunk, std::chrono::milliseconds pause,
                  int times = -1);
    void redirect(const std::string& path, const std::string& location, int status = 302,
                  int times = -1);
    // 200 without a length, then bytes without end until the client closes the connection.
    void endless(const std::string& path, int times = -1);
    // 200 text/html with a small HTML document.
    void html_page(const std::string& path, int times = -1);
    // Faulty answers to requests for several ranges (one range is served as usual): the whole
    // file with 200, the parts in reverse order, boundary lines that are not the announced
    // boundary, or parts that name another file size.
    enum class Multipart { whole_file, reversed, no_boundary, wrong_total };
    void multipart_fault(const std::string& path, Multipart how, int times = -1);

    std::vector<HttpRequest> requests() const;  // every request so far, in arrival order
    std::vector<HttpRequest> requests_for(const std::string& path) const;
    void clear_requests();
    // Called on the connection's thread as each request arrives, before it is answered. False
    // where the server runs in another process (the Windows tests' host): it is then not called.
    bool on_request(std::function<void(const HttpRequest&)> seen);

    // The bytes of answers' bodies sent so far (multipart framing included), and the same per
    // whole second counted from the first body byte sent.
    // With the system's usual send buffers (megabytes on loopback), bytes count as sent long
    // before the client takes them: this keeps the buffer of every connection accepted from
    // now on at about `bytes`, so that what is counted is what the client reads.
    void limit_send_buffer(int bytes);
    std::int64_t body_bytes_sent() const;
    std::vector<std::int64_t> body_bytes_per_second() const;

    // How many connections the server has accepted so far.
    std::size_t connections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, so that no other
// program is given it while the test runs.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:PORT"

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace vesk::testing
