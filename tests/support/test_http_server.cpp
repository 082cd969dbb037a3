#include "tests/support/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace vesk::testing {

namespace {

using std::chrono::milliseconds;

// Reads errno as it stands, so it must come straight after the failing call, before anything else
// can change it.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

// Reports the earliest error in this thread's OpenSSL queue and removes it; later entries stay
// queued.
[[noreturn]] void throw_openssl(const char* what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs only, at both ends: " a b\t" has its first kept character at 1 and its
// last at 3, so 3 characters, "a b", remain. A blank string gives an empty one.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A status outside the table still gets a phrase, so a test may ask for any number. The phrase
// also goes into the body that send_simple writes.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// ---- Certificates made in memory -------------------------------------------------------------

struct KeyDeleter {
    // make_cert and setup_tls can throw half-way; these deleters are what frees the keys and
    // certificates made up to then.
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// The curve is tied to full_length_signature, whose 32 bytes hold for P-256 only: change both
// together.
Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw_openssl("EC key generation");
    return key;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". `ctx` names the issuer
// and subject certificates that values like "hash" and "keyid" are worked out from.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext) throw_openssl("X509V3_EXT_conf_nid");
    const int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not adding worked, and before
    // the check that may throw.
    X509_EXTENSION_free(ext);
    if (!ok) throw_openssl("X509_add_ext");
}

// Whether both halves of the certificate's ECDSA signature take the full 32 bytes of P-256.
bool full_length_signature(const X509* cert) {
    // This pointer, like r and s below, is borrowed from the object it is read from and must not
    // be freed on its own.
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, cert);
    if (!bits) return false;
    // d2i_ECDSA_SIG moves the pointer it is given past what it read, hence a separate variable.
    const unsigned char* p = ASN1_STRING_get0_data(bits);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(bits));
    if (!sig) return false;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    // BN_num_bytes leaves out leading zero bytes, so a value below 2^248 counts as 31 bytes or
    // fewer. That has a chance of 1 in 256 for each of r and s, about 1 in 128 for the pair.
    const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ECDSA_SIG_free(sig);
    return full;
}

// A certificate for `key`, signed by `issuer` with `issuer_key` (self-signed when null).
// Valid from `valid_from` to `valid_until`, both seconds from now.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, bool ca, const std::string& alt_names,
               X509* issuer, EVP_PKEY* issuer_key, long valid_from = -3600,
               long valid_until = 7 * 24 * 3600) {
    Cert cert(X509_new());
    if (!cert) throw_openssl("X509_new");
    X509* x = cert.get();
    // The version field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    std::uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        throw_openssl("RAND_bytes");
    // Dropping two bits leaves at most 2^62 - 1, so the signed value cannot turn negative, and
    // adding 1 rules out zero. The random number keeps apart certificates of different servers,
    // whose CAs all bear the same name.
    ASN1_INTEGER_set_int64(X509_get_serialNumber(x), static_cast<std::int64_t>(serial >> 2) + 1);
    // Both times are offsets in seconds from now and may be negative: -7200 and -3600 make a
    // certificate that ran out an hour ago. The default start an hour back allows for a client
    // clock that is a little slow.
    X509_gmtime_adj(X509_getm_notBefore(x), valid_from);
    X509_gmtime_adj(X509_getm_notAfter(x), valid_until);
    // Must come before the extensions: the subject key identifier "hash" is computed from this
    // key.
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // The issuer name is copied, so a self-signed certificate needs its own subject name filled in
    // first.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // A self-signed certificate stands as its own issuer here.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    add_extension(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage,
                  ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    // "keyid:always" fails when the issuer has no subject key identifier. The CA has one because
    // it was made by this same function.
    if (issuer) add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    if (!ca) add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against these names; the CA passes an empty string
    // and gets no such extension.
    if (!alt_names.empty()) add_extension(x, &ctx, NID_subject_alt_name, alt_names);

    // Wine's crypt32 refuses an ECDSA signature whose r or s is shorter than the curve's 32
    // bytes (one signature in about 128; Windows takes them): such a signature is made again, so
    // that the Windows tests under Wine meet what Windows would.
    for (int tries = 0;; ++tries) {
        // Signing comes last since the signature covers every field above. Each ECDSA signature
        // uses a fresh random number, so signing the same content again gives other values of r
        // and s.
        if (!X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256())) throw_openssl("X509_sign");
        // At most 65 signatures are made (tries 0 to 64); after that a short one is kept rather
        // than failing the test or looping on.
        if (full_length_signature(x) || tries == 64) break;
    }
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !PEM_write_bio_X509(bio, cert)) throw_openssl("PEM_write_bio_X509");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied out before BIO_free.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

// Returns the path of a new file that the caller must delete; on a failed write the file is
// removed here. An empty TMPDIR counts as unset.
std::string write_temp_file(const std::string& content) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-test-ca-XXXXXX.pem";
    // The 4 is the length of the ".pem" suffix that stays after the XXXXXX. mkstemps writes the
    // chosen name into `path` itself, so `path` is the real name from here on.
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) throw_errno("mkstemps");
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from `done`; a call interrupted by
    // a signal is simply repeated.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close and unlink can overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw std::system_error(err, std::system_category(), "write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

// ---- Faults ----------------------------------------------------------------------------------

struct Fault {
    enum class Kind {
        status,
        ignore_range,
        cut_after,
        stall,
        stall_after,
        corrupt,
        throttle,
        redirect,
        html,
        endless,
        multipart,
        shift_range
    };
    // The setters of TestHttpServer fill these fields by position, so their order must not change
    // without changing those calls.
    Kind kind = Kind::status;
    // The status code to send, for `status` and `redirect`.
    int status = 0;
    // For cut_after and stall_after the body bytes sent first, for throttle the size of a chunk,
    // for shift_range how far to move the start.
    std::size_t bytes = 0;
    // The pause for stall and stall_after, and the one between two chunks for throttle.
    milliseconds wait{0};
    std::string location;
    // How many more requests the fault applies to; a negative number means no limit. Zero is not
    // stored: set_fault takes it as a request to clear the path.
    int times = -1;
    TestHttpServer::Multipart multipart = TestHttpServer::Multipart::whole_file;
};

// ---- One connection's byte stream, plain or TLS ----------------------------------------------

// Every wait also watches the server's stop pipe, so that nothing outlives the server.
// The body bytes sent on every connection: in all, and in each whole second from the first.
struct SendMeter {
    // Guards the fields below, which the workers of all connections update; it is separate from
    // Impl::mu, so counting does not hold up table lookups.
    std::mutex mu;
    // Second 0 starts with the first body bytes counted, not with the start of the server.
    std::optional<std::chrono::steady_clock::time_point> first;
    std::vector<std::int64_t> per_second;
    std::int64_t total = 0;

    // Returns the second that the bytes count in, for take_back.
    std::size_t add(std::size_t n) {
        // Read before the lock, so another thread may meanwhile have set `first` a moment later
        // than this. duration_cast rounds toward zero, so such a slightly negative difference
        // still lands in second 0.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu);
        if (!first) first = now;
        const auto second = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - *first).count());
        // Silent seconds become zero entries: bytes at the start and again 2.4 seconds later give
        // three entries, the middle one 0.
        if (per_second.size() <= second) per_second.resize(second + 1, 0);
        per_second[second] += static_cast<std::int64_t>(n);
        total += static_cast<std::int64_t>(n);
        return second;
    }
    // Takes the second that add returned instead of reading the clock again: the send may have
    // crossed into the next second, whose entry would then be too low. The vector never shrinks,
    // so the index stays good.
    void take_back(std::size_t second, std::size_t n) {
        std::lock_guard lock(mu);
        per_second[second] -= static_cast<std::int64_t>(n);
        total -= static_cast<std::int64_t>(n);
    }
};

// One worker's view of its connection; it owns the socket. For TLS, received bytes go from
// raw_recv through in_bio_ and SSL_read to `buffer`, and sent ones from SSL_write through out_bio_
// and flush_tls to raw_send. Plain connections use raw_recv and raw_send directly.
class Stream {
  public:
    // A null `ctx` means plain HTTP. The socket must be non-blocking, or a send could block inside
    // the system where the stop pipe is not watched.
    Stream(int fd, int stop_fd, SSL_CTX* ctx) : fd_(fd), stop_fd_(stop_fd), tls_(ctx != nullptr) {
        if (!tls_) return;
        ssl_ = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!ssl_ || !in || !out) {
            // BIO_free accepts null, so it does not matter which of the three failed. in_bio_
            // stays null, and that is what read_more and write test.
            BIO_free(in);
            BIO_free(out);
            return;  // fails on the first read
        }
        // Memory BIOs: the socket is read and written here, with MSG_NOSIGNAL and the stop pipe.
        SSL_set_bio(ssl_, in, out);
        // SSL_set_bio handed both BIOs to ssl_, and SSL_free will free them; these are plain
        // pointers for later use.
        in_bio_ = in;
        out_bio_ = out;
        // There is no separate handshake step: the first SSL_read in read_more carries it out.
        SSL_set_accept_state(ssl_);
    }

    ~Stream() {
        // The closing alert may be sent only after a finished handshake and not after a fatal
        // error. A body cut short by a fault does not set broken_, so over TLS the client still
        // gets a proper close and can tell the loss only from the length.
        if (ssl_ && in_bio_ && !broken_ && SSL_is_init_finished(ssl_)) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
            // SSL_shutdown only puts the alert into the memory BIO; this sends it. The client's
            // own alert is not waited for.
            flush_tls();
        }
        if (ssl_) SSL_free(ssl_);
        ::shutdown(fd_, SHUT_WR);
        ::close(fd_);
        ERR_clear_error();
    }

    // A copy would close the socket and free the TLS state twice.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Request bytes received and not yet consumed.
    std::string buffer;

    // Appends more request bytes to `buffer`; false at the end of the stream, on error or stop.
    bool read_more() {
        if (!tls_) return raw_recv(buffer);
        if (!in_bio_) return false;
        // With nothing to decrypt, SSL_read asks for more input; each turn then feeds it one raw
        // read and tries again, until decrypted bytes come out.
        for (;;) {
            char buf[16 * 1024];
            // SSL_get_error also looks at this thread's error queue, so an old entry would make a
            // harmless result look like a failure.
            ERR_clear_error();
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                buffer.append(buf, static_cast<std::size_t>(n));
                // Reading can also produce output, such as the last handshake messages, which must
                // be sent now.
                return flush_tls();
            }
            // Must directly follow SSL_read: the flush below can change errno and the state this
            // call judges by.
            const int err = SSL_get_error(ssl_, n);
            // Flushed before waiting for input: during the handshake the client answers only once
            // it has our messages, so both sides would otherwise wait for each other. A failed
            // handshake's alert goes out here too.
            if (!flush_tls()) return false;
            if (err != SSL_ERROR_WANT_READ) {
                // SSL_ERROR_ZERO_RETURN is the client's orderly close, after which the destructor
                // may still send its own alert.
                broken_ = err != SSL_ERROR_ZERO_RETURN;
                return false;
            }
            std::string raw;
            if (!raw_recv(raw)) return false;
            BIO_write(in_bio_, raw.data(), static_cast<int>(raw.size()));
        }
    }

    bool write(const char* data, std::size_t len) {
        if (!tls_) return raw_send(data, len);
        if (!in_bio_) return false;
        while (len > 0) {
            // 16 KiB is the most one TLS record carries. Flushing after each piece keeps little in
            // memory and the meter close to what was really sent: 40 KiB goes out as 16, 16 and 8.
            const int piece = static_cast<int>(std::min<std::size_t>(len, 16 * 1024));
            ERR_clear_error();
            const int n = SSL_write(ssl_, data, piece);
            if (n <= 0) {
                broken_ = true;
                return false;
            }
            if (!flush_tls()) return false;
            // Over TLS the plain bytes are counted here, after the flush; raw_send leaves TLS out,
            // since it sees encrypted bytes with their overhead.
            if (body_ && meter_) meter_->add(static_cast<std::size_t>(n));
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool write(const std::string& s) { return write(s.data(), s.size()); }

    // A body's bytes, counted by the meter as they go.
    bool write_body(const char* data, std::size_t len) {
        // Only bytes written while this flag is set are counted. Heads, short status texts, the
        // HTML page and the endless body go through write and stay out of the meter.
        body_ = true;
        const bool ok = write(data, len);
        body_ = false;
        return ok;
    }
    void set_meter(SendMeter* meter) { meter_ = meter; }

  private:
    // Waits until the socket is ready for `events`; false when the server stops.
    bool wait_for(short events) {
        // There is no time limit: a silent client holds its worker until the socket or the stop
        // pipe stirs.
        pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            // Checked before the socket, so a stop wins even when data is ready as well.
            if (rc < 0 || fds[1].revents) return false;
            // A hang-up or socket error also sets revents, and the recv or send that follows then
            // reports it.
            if (fds[0].revents) return true;
        }
    }

    bool raw_recv(std::string& out) {
        for (;;) {
            if (!wait_for(POLLIN)) return false;
            char buf[16 * 1024];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            // Readiness can prove false by the time of the call, so these cases go back to
            // waiting.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            // Also reached when the peer closes (n is 0): over TLS that is an end without the
            // closing alert, so none is sent back.
            broken_ = true;
            return false;
        }
    }

    bool raw_send(const char* data, std::size_t len) {
        while (len > 0) {
            if (!wait_for(POLLOUT)) {
                broken_ = true;
                return false;
            }
            // Counted before the bytes can reach the client, so that a client that has taken
            // them finds them counted (counted after, a busy machine showed a finished download
            // short of its last bytes); what the system did not take is taken back.
            const bool counted = body_ && meter_ && !tls_;
            // Counts the whole rest on each turn: with 100000 bytes left of which send takes
            // 60000, 40000 are taken back and counted again on the next turn, which makes 100000
            // in all.
            const std::size_t second = counted ? meter_->add(len) : 0;
            // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
            // SIGPIPE and by default end the whole test process.
            const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
            const std::size_t took = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (counted && took < len) meter_->take_back(second, len - took);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                broken_ = true;
                return false;
            }
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends everything OpenSSL has left in out_bio_. To be called only when the BIOs are set.
    bool flush_tls() {
        char buf[16 * 1024];
        while (BIO_ctrl_pending(out_bio_) > 0) {
            const int n = BIO_read(out_bio_, buf, sizeof buf);
            if (n <= 0) break;
            if (!raw_send(buf, static_cast<std::size_t>(n))) return false;
        }
        return true;
    }

    int fd_;
    // Borrowed from the server, which closes it only after the workers have been joined.
    int stop_fd_;
    bool tls_;
    SSL* ssl_ = nullptr;
    BIO* in_bio_ = nullptr;
    BIO* out_bio_ = nullptr;
    // Set once the connection has failed; from then on the destructor sends no closing alert.
    bool broken_ = false;
    bool body_ = false;
    SendMeter* meter_ = nullptr;
};

// The request line and headers of `head`; `version` gets the protocol version.
std::optional<HttpRequest> parse_request(const std::string& head, std::string& version) {
    HttpRequest req;
    // `head` comes without the blank line that ended it, so the last line has no "\r\n" and the
    // search for its end yields npos.
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    // The target lies between the first and the last space, so spaces inside it are kept. A line
    // with no space or only one, and so without a version, is refused.
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // A target in absolute form ("https://host:port/path") is served as its path, as HTTP/1.1
    // servers must (Wine's WinHTTP sends that form inside a proxy's tunnel).
    std::string origin_form = req.target;
    for (const char* scheme : {"http://", "https://"}) {
        if (origin_form.rfind(scheme, 0) != 0) continue;
        const auto slash = origin_form.find('/', std::strlen(scheme));
        origin_form = slash == std::string::npos ? "/" : origin_form.substr(slash);
    }
    const auto q = origin_form.find('?');
    // Nothing is percent-decoded: files, faults and extra headers are found by exactly these
    // characters.
    req.path = origin_form.substr(0, q);
    if (q != std::string::npos) req.query = origin_form.substr(q + 1);
    version = line.substr(sp2 + 1);
    while (line_end != std::string::npos && line_end + 2 < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string h = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = h.find(':');
        // A line without a colon is passed over instead of failing the request.
        if (colon == std::string::npos) continue;
        const std::string name = lower(trim(h.substr(0, colon)));
        const std::string value = trim(h.substr(colon + 1));
        // Names are stored in lower case, so lookups must use "range" or "content-length". A
        // repeated header is joined to the first value with ", ", in the order received.
        auto [it, fresh] = req.headers.emplace(name, value);
        if (!fresh) it->second += ", " + value;
    }
    return req;
}

// Whether a "Connection" header's token list names `token`.
bool has_token(const std::string& list, const std::string& token) {
    // Only the list is lowered, so `token` must be given in lower case: "Keep-Alive, Close"
    // contains "close".
    std::size_t pos = 0;
    const std::string l = lower(list);
    while (pos <= l.size()) {
        const auto comma = l.find(',', pos);
        if (trim(l.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)) ==
            token)
            return true;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return false;
}

struct Range {
    // `length` is at least 1 in each range that parse_one_range returns; answer relies on it when
    // it computes length - 1.
    std::size_t first = 0, length = 0;
};

// One range "N-", "N-M" or "-N" of a file of `size` bytes. Absent for text that cannot be read;
// `satisfiable` false when it lies beyond the file.
std::optional<Range> parse_one_range(const std::string& wanted, std::size_t size,
                                     bool& satisfiable) {
    // An absent result has two meanings: with this still true the text could not be read, with
    // false the range was readable but covers no byte of the file.
    satisfiable = true;
    const auto dash = wanted.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string a = trim(wanted.substr(0, dash)), b = trim(wanted.substr(dash + 1));
    auto number = [](const std::string& s, unsigned long long& out) {
        // Allowing digits only shuts out the signs and blanks that strtoull would accept; errno
        // then tells a number too big for the type.
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
        errno = 0;
        out = std::strtoull(s.c_str(), nullptr, 10);
        return errno == 0;
    };
    unsigned long long first = 0, last = 0;
    if (a.empty()) {  // the last N bytes
        if (!number(b, last)) return std::nullopt;
        if (last == 0 || size == 0) {
            satisfiable = false;
            return std::nullopt;
        }
        // Asking for more than the file holds gives all of it: "-300" of 1000 bytes is 700 with
        // length 300, "-500" of 200 bytes is 0 with length 200.
        const std::size_t n = std::min<std::size_t>(last, size);
        return Range{size - n, n};
    }
    if (!number(a, first)) return std::nullopt;
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else {
        // A backward range such as "5-3" counts as unreadable, not as beyond the file, so it leads
        // to the header being ignored and not to a 416.
        if (!number(b, last) || last < first) return std::nullopt;
        // An end past the file is pulled back: "900-5000" of 1000 bytes ends at 999 and has length
        // 100.
        last = std::min<unsigned long long>(last, size == 0 ? 0 : size - 1);
    }
    // Must stand before the subtraction below: "1000-1500" of 1000 bytes has had its end pulled
    // back to 999, and 999 - 1000 + 1 works only by wrapping. It also catches the empty file.
    if (first >= size) {
        satisfiable = false;
        return std::nullopt;
    }
    return Range{static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1)};
}

// The ranges of a Range header ("bytes=" and one or more ranges joined by ",") of a file of
// `size` bytes, in the order asked. Empty for a header that cannot be read (which is then
// ignored); `satisfiable` false when every range lies beyond the file. Ranges beyond the file
// are left out, as nginx does.
std::vector<Range> parse_ranges(const std::string& value, std::size_t size, bool& satisfiable) {
    satisfiable = true;
    const std::string prefix = "bytes=";
    // Units other than "bytes", or another spelling of it, make the header one to ignore.
    if (value.compare(0, prefix.size(), prefix) != 0) return {};
    std::vector<Range> out;
    bool any_beyond = false;
    std::size_t start = prefix.size();
    for (;;) {
        const std::size_t comma = value.find(',', start);
        bool ok = true;
        const std::optional<Range> r = parse_one_range(
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
            size, ok);
        // One unreadable range discards the whole header, including ranges already taken. Of
        // "bytes=0-9,2000-2100" for 1000 bytes only the first stays, and the answer is then a
        // plain 206 and not a multipart one.
        if (r)
            out.push_back(*r);
        else if (!ok)
            any_beyond = true;
        else
            return {};
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (out.empty() && any_beyond) satisfiable = false;
    return out;
}

}  // namespace

// ---- The server ------------------------------------------------------------------------------

struct TestHttpServer::Impl {
    // Guards the members from `files` to `accepted`. It is not held while sending or while the
    // callback runs.
    mutable std::mutex mu;
    // A worker holds its own shared_ptr while it sends, so put and remove can replace a file in
    // the middle of an answer without harming it.
    std::map<std::string, std::shared_ptr<const std::string>> files;
    // One fault per path; setting another replaces it.
    std::map<std::string, Fault> faults;
    std::map<std::string, std::vector<std::string>> headers;  // extra header lines per path
    std::vector<HttpRequest> log;
    std::function<void(const HttpRequest&)> on_request;
    std::size_t accepted = 0;
    SendMeter meter;
    // Read by the accept thread without `mu`; zero or less leaves the system's own size.
    std::atomic<int> send_buffer{0};

    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    int port = 0;
    bool tls = false;
    SSL_CTX* ssl_ctx = nullptr;
    std::string ca_path;

    std::thread acceptor;
    std::mutex workers_mu;
    // Threads of finished connections stay in this list until the destructor joins them.
    std::vector<std::thread> workers;

    Impl(const TlsOptions* tls_options, int chosen_port) {
        // Outside the try block because nothing needs releasing yet if it fails.
        if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw_errno("pipe2");
        try {
            if (tls_options) setup_tls(*tls_options);
            listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (listen_fd < 0) throw_errno("socket");
            // Shares the port with a RefusingPort's socket, which is bound but never listens.
            const int on = 1;
            ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(chosen_port));
            if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                throw_errno("bind");
            // Clients can connect as soon as the constructor returns, even before the accept
            // thread runs, since the system queues them from here on.
            if (::listen(listen_fd, 64) != 0) throw_errno("listen");
            socklen_t len = sizeof addr;
            // With port 0 the system picks a free port at bind; this reads back which.
            if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
                throw_errno("getsockname");
            port = ntohs(addr.sin_port);
            // Started last, when all it reads is set. A throw after this point would destroy a
            // running std::thread, which terminates the program.
            acceptor = std::thread([this] { accept_loop(); });
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the cleanup
            // has to be done here.
            release();
            throw;
        }
    }

    ~Impl() {
        // The stop pipe is never read: once written it wakes every wait, now and later.
        const char byte = 1;
        while (::write(stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
        // Joined before the workers, because until it has ended it may still add to the list. A
        // worker inside the on_request callback is not woken by the pipe, so a callback that
        // blocks holds up this destructor.
        if (acceptor.joinable()) acceptor.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(workers_mu);
            threads.swap(workers);
        }
        for (std::thread& t : threads)
            t.join();
        // Only now, since the threads were using the pipe and the TLS context.
        release();
    }

    // Copes with members that were never set, because a constructor that fails part-way calls it
    // too.
    void release() {
        if (listen_fd >= 0) ::close(listen_fd);
        for (int& fd : stop_pipe)
            if (fd >= 0) ::close(std::exchange(fd, -1));
        if (ssl_ctx) SSL_CTX_free(ssl_ctx);
        if (!ca_path.empty()) ::unlink(ca_path.c_str());
        listen_fd = -1;
        ssl_ctx = nullptr;
    }

    void setup_tls(const TlsOptions& options) {
        tls = true;
        Key ca_key = make_key();
        Cert ca = make_cert(ca_key.get(), "Vesk Test CA", true, "", nullptr, nullptr);
        // Builds a list such as "DNS:a.test,DNS:b.test". With no names and no addresses it stays
        // empty and the certificate gets no alternative names.
        std::string alt_names;
        for (const std::string& name : options.dns_names)
            alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
        for (const std::string& ip : options.ips)
            alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
        const std::string common_name = !options.dns_names.empty() ? options.dns_names.front()
                                        : !options.ips.empty()     ? options.ips.front()
                                                                   : "Vesk test server";
        Key key = make_key();
        Cert cert = make_cert(key.get(), common_name, false, alt_names, ca.get(), ca_key.get(),
                              static_cast<long>(options.valid_from.count()),
                              static_cast<long>(options.valid_until.count()));

        ssl_ctx = SSL_CTX_new(TLS_server_method());
        if (!ssl_ctx) throw_openssl("SSL_CTX_new");
        // The context takes its own references, so `cert` and `key` may be freed at the end of
        // this function. The CA is not put in the context: clients must load it from ca_path to
        // trust the server.
        if (SSL_CTX_use_certificate(ssl_ctx, cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ssl_ctx, key.get()) != 1 ||
            SSL_CTX_check_private_key(ssl_ctx) != 1)
            throw_openssl("server certificate");
        // The last step, so a failure above leaves no file behind; one later in the constructor
        // deletes it through release.
        ca_path = write_temp_file(pem_of(ca.get()));
    }

    void accept_loop() {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        for (;;) {
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || fds[1].revents) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // The client may have gone between poll and accept; as the listening socket is
            // non-blocking, that returns an error instead of hanging.
            if (fd < 0) continue;
            // Heads and bodies go out in separate writes; no waiting for acknowledgements.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Read once per connection, so a new limit affects only connections accepted later.
            if (const int bytes = send_buffer.load(); bytes > 0)
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            {
                std::lock_guard lock(mu);
                // Counted before the worker starts, so a logged request's connection is already
                // included in connections().
                ++accepted;
            }
            std::lock_guard lock(workers_mu);
            workers.emplace_back([this, fd] {
                Stream stream(fd, stop_pipe[0], ssl_ctx);
                stream.set_meter(&meter);
                serve_connection(stream);
            });
        }
    }

    // Waits `d` unless the server stops first; false when it stops.
    bool pause(milliseconds d) {
        pollfd fd{stop_pipe[0], POLLIN, 0};
        // A fixed end time keeps the total right when a signal interrupts poll: the next turn
        // waits only for what is left.
        const auto end = std::chrono::steady_clock::now() + d;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            // poll takes an int of milliseconds, so one turn waits at most 2^30 of them, about 12
            // days, and the loop makes up any longer wait.
            const int rc =
                ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            if (rc > 0) return false;
        }
    }

    void serve_connection(Stream& stream) {
        for (;;) {
            std::size_t end;
            while ((end = stream.buffer.find("\r\n\r\n")) == std::string::npos) {
                // More than 64 KiB without a blank line ends the connection with no answer.
                if (stream.buffer.size() > 64 * 1024 || !stream.read_more()) return;
            }
            const std::string head = stream.buffer.substr(0, end);
            // The 4 is the blank line. What follows, a body or the next request sent ahead, stays
            // in the buffer for later.
            stream.buffer.erase(0, end + 4);
            std::string version;
            std::optional<HttpRequest> parsed = parse_request(head, version);
            if (!parsed) {
                // Closes as well, because after a line that cannot be read there is no telling
                // where the next request starts.
                send_simple(stream, 400, {}, true);
                return;
            }
            HttpRequest req = std::move(*parsed);
            // A request body (none is expected) is read and dropped.
            if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
                const std::size_t length = std::strtoull(it->second.c_str(), nullptr, 10);
                while (stream.buffer.size() < length)
                    if (!stream.read_more()) return;
                // If left in the buffer, the body would be taken for the head of the next request.
                stream.buffer.erase(0, length);
            }
            const auto connection = req.headers.find("connection");
            // HTTP/1.1 keeps the connection unless told "close"; for 1.0 the rule turns round, and
            // it ends unless "keep-alive" is asked for.
            bool close = connection != req.headers.end() && has_token(connection->second, "close");
            if (version == "HTTP/1.0")
                close =
                    connection == req.headers.end() || !has_token(connection->second, "keep-alive");
            std::function<void(const HttpRequest&)> seen;
            {
                std::lock_guard lock(mu);
                // Logged before the answer, so a client that has its answer finds the request in
                // requests().
                log.push_back(req);
                seen = on_request;
            }
            // Called on a copy and without the lock, so the callback may itself call the server's
            // methods, which take `mu`. It runs before answer looks up faults and files, so
            // changes it makes apply to this very request. Several workers may call it at once.
            if (seen) seen(req);
            if (!answer(stream, req, close) || close) return;
        }
    }

    std::optional<Fault> take_fault(const std::string& path) {
        std::lock_guard lock(mu);
        auto it = faults.find(path);
        if (it == faults.end()) return std::nullopt;
        // Copied before the count goes down, since the last use erases the entry. With times 2,
        // two requests get the fault and the third a normal answer; each request for the path uses
        // one up, even if the fault has no bearing on it.
        Fault fault = it->second;
        if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
        return fault;
    }

    static bool send_head(Stream& stream, int status, std::size_t length,
                          const std::vector<std::string>& extra, bool close) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        head += "Content-Length: " + std::to_string(length) + "\r\n";
        for (const std::string& h : extra)
            head += h + "\r\n";
        if (close) head += "Connection: close\r\n";
        head += "\r\n";
        return stream.write(head);
    }

    // `extra` is taken by value because the content type is added to it. The per-path header lines
    // are not included unless the caller passes them.
    static bool send_simple(Stream& stream, int status, std::vector<std::string> extra,
                            bool close) {
        const std::string body = std::to_string(status) + " " + reason(status) + "\n";
        extra.push_back("Content-Type: text/plain");
        return send_head(stream, status, body.size(), extra, close) && stream.write(body);
    }

    // Answers one request; false when the connection must end.
    bool answer(Stream& stream, const HttpRequest& req, bool close) {
        const std::optional<Fault> fault = take_fault(req.path);
        using Kind = Fault::Kind;
        // Kind::status only fills in when there is no fault, which is why each test below also
        // checks `fault`.
        const Kind kind = fault ? fault->kind : Kind::status;
        // The pause comes before the file lookup, so the answer shows the files as they are after
        // the wait.
        if (fault && kind == Kind::stall && !pause(fault->wait)) return false;

        std::shared_ptr<const std::string> file;
        // The content type must stay the first entry: a multipart answer overwrites extra[0].
        std::vector<std::string> extra{"Content-Type: application/octet-stream",
                                       "Accept-Ranges: bytes"};
        {
            std::lock_guard lock(mu);
            if (auto it = files.find(req.path); it != files.end()) file = it->second;
            if (auto it = headers.find(req.path); it != headers.end())
                extra.insert(extra.end(), it->second.begin(), it->second.end());
        }
        if (fault && kind == Kind::status) {
            // Hides the outer list on purpose of this branch: the status answer carries neither
            // the file's headers nor those from add_header.
            std::vector<std::string> extra;
            if (fault->status == 416 && file)
                extra.push_back("Content-Range: bytes */" + std::to_string(file->size()));
            return send_simple(stream, fault->status, extra, close);
        }
        if (fault && kind == Kind::redirect)
            return send_simple(stream, fault->status, {"Location: " + fault->location}, close);
        if (fault && kind == Kind::html) {
            static const std::string page =
                "<!DOCTYPE html>\n<html><head><title>Welcome</title></head>"
                "<body><h1>Welcome</h1><p>This page is not what you asked for.</p></body></html>\n";
            return send_head(stream, 200, page.size(), {"Content-Type: text/html; charset=utf-8"},
                             close) &&
                   stream.write(page);
        }
        if (fault && kind == Kind::endless) {
            // No length: the body lasts until the client gives up.
            if (!stream.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Connection: close\r\n\r\n"))
                return false;
            const std::string block(64 * 1024, 'x');
            // Goes on until a write fails, because the client has closed or the server is
            // stopping.
            while (stream.write(block)) {
            }
            return false;
        }
        // The faults handled above work without a file; those below need one to spoil.
        if (!file) return send_simple(stream, 404, {}, close);

        int status = 200;
        std::size_t first = 0, length = file->size();
        // Holds any body built here. `body` points into it or into the file, so it must not change
        // after `body` is set and must live until the sending is done.
        std::string flipped;
        const char* body = file->data();
        const auto range_header = req.headers.find("range");
        std::vector<Range> ranges;
        if (range_header != req.headers.end() && !(fault && kind == Kind::ignore_range)) {
            bool satisfiable = true;
            // An empty result with `satisfiable` true is a header to ignore, and the whole file
            // goes out with status 200.
            ranges = parse_ranges(range_header->second, file->size(), satisfiable);
            if (!satisfiable)
                return send_simple(
                    stream, 416, {"Content-Range: bytes */" + std::to_string(file->size())}, close);
        }
        using Multipart = TestHttpServer::Multipart;
        if (ranges.size() > 1 && fault && kind == Kind::multipart &&
            fault->multipart == Multipart::whole_file)
            ranges.clear();
        const bool several = ranges.size() > 1;
        // A single range served from `bytes` further on than asked, as its Content-Range says.
        if (ranges.size() == 1 && fault && kind == Kind::shift_range) {
            // At least one byte is left: 100-199 shifted by 30 becomes 130-199, and shifted by 500
            // it is held to 99 and becomes 199-199.
            const std::size_t by = std::min(fault->bytes, ranges[0].length - 1);
            ranges[0].first += by;
            ranges[0].length -= by;
        }
        if (ranges.size() == 1) {
            status = 206;
            first = ranges[0].first;
            length = ranges[0].length;
            extra.push_back("Content-Range: bytes " + std::to_string(first) + "-" +
                            std::to_string(first + length - 1) + "/" +
                            std::to_string(file->size()));
            body = file->data() + first;
        } else if (several) {
            // multipart/byteranges as nginx writes it: the parts in the order asked.
            const Multipart how =
                fault && kind == Kind::multipart ? fault->multipart : Multipart::whole_file;
            const bool faulty = fault && kind == Kind::multipart;
            const std::string boundary = "00000000000000000042";
            // For no_boundary the header announces one boundary and the body uses another, so the
            // client finds no delimiter it knows.
            const std::string written =
                faulty && how == Multipart::no_boundary ? "00000000000000000043" : boundary;
            // The bool adds 1 for wrong_total: the parts of a 1000-byte file then say "/1001".
            const std::size_t total = file->size() + (faulty && how == Multipart::wrong_total);
            if (faulty && how == Multipart::reversed) std::reverse(ranges.begin(), ranges.end());
            for (const Range& r : ranges) {
                flipped += "\r\n--" + written +
                           "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                           std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) +
                           "/" + std::to_string(total) + "\r\n\r\n";
                std::string data = file->substr(r.first, r.length);
                // Flips only the data of the parts, leaving delimiters and part headers readable;
                // that is why the general case below leaves out multipart answers.
                if (fault && kind == Kind::corrupt)
                    for (char& c : data)
                        c = static_cast<char>(~c);
                flipped += data;
            }
            flipped += "\r\n--" + written + "--\r\n";
            status = 206;
            extra[0] = "Content-Type: multipart/byteranges; boundary=" + boundary;
            body = flipped.data();
            length = flipped.size();
        }
        if (fault && kind == Kind::corrupt && !several) {
            // Works on a copy because other answers may share the file's bytes. Inverting every
            // bit changes each byte and keeps the length, so the head still fits.
            flipped.assign(body, length);
            for (char& c : flipped)
                c = static_cast<char>(~c);
            body = flipped.data();
        }
        const bool cut = fault && kind == Kind::cut_after;
        // The head promises the full length even for a cut. It also leaves out "Connection: close"
        // then, so nothing in it warns the client.
        if (!send_head(stream, status, length, extra, close && !cut)) return false;

        if (cut) {
            stream.write_body(body, std::min(fault->bytes, length));
            return false;
        }
        if (fault && kind == Kind::stall_after) {
            const std::size_t head = std::min(fault->bytes, length);
            return stream.write_body(body, head) && pause(fault->wait) &&
                   stream.write_body(body + head, length - head);
        }
        if (fault && kind == Kind::throttle) {
            // A chunk of zero is raised to 1, or the loop would never advance.
            const std::size_t chunk = std::max<std::size_t>(fault->bytes, 1);
            for (std::size_t at = 0; at < length; at += chunk) {
                // Pauses fall between chunks only: 10 bytes in chunks of 4 go out as 4, 4 and 2
                // with two pauses.
                if (at > 0 && !pause(fault->wait)) return false;
                if (!stream.write_body(body + at, std::min(chunk, length - at))) return false;
            }
            return true;
        }
        return stream.write_body(body, length);
    }

    void set_fault(const std::string& path, Fault fault) {
        std::lock_guard lock(mu);
        if (fault.times == 0)
            faults.erase(path);
        else
            faults[path] = std::move(fault);
    }
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>(nullptr, 0)) {}
// The constructor of Impl reads the options and keeps no pointer to them, so the address of a
// parameter is enough.
TestHttpServer::TestHttpServer(TlsOptions tls) : impl_(std::make_unique<Impl>(&tls, 0)) {}
TestHttpServer::TestHttpServer(int port) : impl_(std::make_unique<Impl>(nullptr, port)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TestHttpServer::~TestHttpServer() = default;

// Has no slash at the end, as paths bring their own. Reads without a lock, since port and tls do
// not change after construction.
std::string TestHttpServer::base() const {
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

int TestHttpServer::port() const {
    return impl_->port;
}

// Empty for a plain server. The file is deleted with the server, so it must be read before then.
std::string TestHttpServer::ca_file() const {
    return impl_->ca_path;
}

void TestHttpServer::put(const std::string& path, std::string body) {
    // Made before locking, so the workers wait only for the swap of a pointer.
    auto shared = std::make_shared<const std::string>(std::move(body));
    std::lock_guard lock(impl_->mu);
    impl_->files[path] = std::move(shared);
}

// Faults and extra headers set for the path stay in place.
void TestHttpServer::remove(const std::string& path) {
    std::lock_guard lock(impl_->mu);
    impl_->files.erase(path);
}

// `line` is a whole header without its line end. Lines add up and go out only with answers that
// carry the file's content.
void TestHttpServer::add_header(const std::string& path, const std::string& line) {
    std::lock_guard lock(impl_->mu);
    impl_->headers[path].push_back(line);
}

void TestHttpServer::answer_status(const std::string& path, int status, int times) {
    impl_->set_fault(path, {Fault::Kind::status, status, 0, {}, {}, times});
}

void TestHttpServer::ignore_range(const std::string& path, int times) {
    impl_->set_fault(path, {Fault::Kind::ignore_range, 0, 0, {}, {}, times});
}

void TestHttpServer::cut_after(const std::string& path, std::size_t bytes, int times) {
    impl_->set_fault(path, {Fault::Kind::cut_after, 0, bytes, {}, {}, times});
}

void TestHttpServer::stall(const std::string& path, milliseconds d, int times) {
    impl_->set_fault(path, {Fault::Kind::stall, 0, 0, d, {}, times});
}

void TestHttpServer::stall_after(const std::string& path, std::size_t bytes, milliseconds d,
                                 int times) {
    impl_->set_fault(path, {Fault::Kind::stall_after, 0, bytes, d, {}, times});
}

void TestHttpServer::shift_range(const std::string& path, std::size_t bytes, int times) {
    impl_->set_fault(path, {Fault::Kind::shift_range, 0, bytes, {}, {}, times});
}

void TestHttpServer::corrupt(const std::string& path, int times) {
    impl_->set_fault(path, {Fault::Kind::corrupt, 0, 0, {}, {}, times});
}

void TestHttpServer::throttle(const std::string& path, std::size_t chunk, milliseconds pause,
                              int times) {
    impl_->set_fault(path, {Fault::Kind::throttle, 0, chunk, pause, {}, times});
}

void TestHttpServer::redirect(const std::string& path, const std::string& location, int status,
                              int times) {
    impl_->set_fault(path, {Fault::Kind::redirect, status, 0, {}, location, times});
}

void TestHttpServer::endless(const std::string& path, int times) {
    impl_->set_fault(path, {Fault::Kind::endless, 0, 0, {}, {}, times});
}

void TestHttpServer::html_page(const std::string& path, int times) {
    impl_->set_fault(path, {Fault::Kind::html, 0, 0, {}, {}, times});
}

// Acts only on requests that still have more than one range after those beyond the file are
// dropped; others are answered as usual.
void TestHttpServer::multipart_fault(const std::string& path, Multipart how, int times) {
    impl_->set_fault(path, {Fault::Kind::multipart, 0, 0, {}, {}, times, how});
}

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

// Compares the path without its query, so "/a?x=1" is found under "/a".
std::vector<HttpRequest> TestHttpServer::requests_for(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

// Replaces the earlier callback; an empty function turns it off. A worker that copied the old one
// just before may still call it after this returns, so what it refers to must live on.
bool TestHttpServer::on_request(std::function<void(const HttpRequest&)> seen) {
    std::lock_guard lock(impl_->mu);
    impl_->on_request = std::move(seen);
    return true;
}

// Leaves the connection count and the byte meter as they are.
void TestHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

void TestHttpServer::limit_send_buffer(int bytes) {
    impl_->send_buffer = bytes;
}

// Takes the meter's own lock, not `mu`. For a plain connection the number can briefly run ahead,
// as bytes are counted before they are sent.
std::int64_t TestHttpServer::body_bytes_sent() const {
    std::lock_guard lock(impl_->meter.mu);
    return impl_->meter.total;
}

std::vector<std::int64_t> TestHttpServer::body_bytes_per_second() const {
    std::lock_guard lock(impl_->meter.mu);
    return impl_->meter.per_second;
}

// Counts connections accepted, including those that never send a request.
std::size_t TestHttpServer::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepted;
}

// Holds a port that is bound but never listens, so connecting to it is refused, and keeps others
// from being given it meanwhile. SO_REUSEADDR here and on the server's socket lets a
// TestHttpServer later start on this same port.
RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw_errno("socket");
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Kept because close may overwrite errno before the exception is built.
        const int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::system_category(), "bind");
    }
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
    ::close(fd_);
}

std::string RefusingPort::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vesk::testing
