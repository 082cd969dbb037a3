// The request form of http.h over WinHTTP: the system's certificate store and proxy settings.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/http_backend.h"
#include "platform/platform.h"
#include "platform/windows_error.h"

namespace vesk {

namespace {

using platform::narrow;
using platform::widen;

// WinHTTP's errors have no text in the system's message tables: ours name the error.
std::string describe(DWORD code) {
    struct Known {
        DWORD code;
        const char* name;
        const char* text;
    };
    static const Known known[] = {
        {ERROR_WINHTTP_TIMEOUT, "ERROR_WINHTTP_TIMEOUT", "timed out"},
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, "ERROR_WINHTTP_NAME_NOT_RESOLVED",
         "could not resolve the host name"},
        {ERROR_WINHTTP_CANNOT_CONNECT, "ERROR_WINHTTP_CANNOT_CONNECT", "could not connect"},
        {ERROR_WINHTTP_CONNECTION_ERROR, "ERROR_WINHTTP_CONNECTION_ERROR",
         "the connection was reset or closed"},
        {ERROR_WINHTTP_INVALID_URL, "ERROR_WINHTTP_INVALID_URL", "invalid URL"},
        {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "ERROR_WINHTTP_UNRECOGNIZED_SCHEME",
         "unsupported URL scheme"},
        {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "ERROR_WINHTTP_INVALID_SERVER_RESPONSE",
         "the server's response could not be read"},
        {ERROR_WINHTTP_REDIRECT_FAILED, "ERROR_WINHTTP_REDIRECT_FAILED", "redirect failed"},
        {ERROR_WINHTTP_RESEND_REQUEST, "ERROR_WINHTTP_RESEND_REQUEST",
         "the request would have to be sent again"},
        {ERROR_WINHTTP_SECURE_FAILURE, "ERROR_WINHTTP_SECURE_FAILURE",
         "the server's certificate is not valid"},
        {ERROR_WINHTTP_SECURE_INVALID_CA, "ERROR_WINHTTP_SECURE_INVALID_CA",
         "the server's certificate is not issued by a trusted authority"},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "ERROR_WINHTTP_SECURE_CERT_CN_INVALID",
         "the server's certificate is for another host name"},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID",
         "the server's certificate has expired or is not yet valid"},
        {ERROR_WINHTTP_SECURE_CERT_REVOKED, "ERROR_WINHTTP_SECURE_CERT_REVOKED",
         "the server's certificate has been revoked"},
        {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "ERROR_WINHTTP_SECURE_CERT_REV_FAILED",
         "the revocation of the server's certificate could not be checked"},
        {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE",
         "the server's certificate is not meant for a server"},
        {ERROR_WINHTTP_SECURE_INVALID_CERT, "ERROR_WINHTTP_SECURE_INVALID_CERT",
         "the server's certificate is invalid"},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "ERROR_WINHTTP_SECURE_CHANNEL_ERROR",
         "the TLS connection failed"},
        {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED",
         "the server asks for a client certificate"},
        {ERROR_WINHTTP_OPERATION_CANCELLED, "ERROR_WINHTTP_OPERATION_CANCELLED",
         "the operation was cancelled"},
        {ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR, "ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR",
         "the proxy could not be found"},
        {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT",
         "the proxy script failed"},
        {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT",
         "the proxy script could not be downloaded"},
        {ERROR_WINHTTP_INTERNAL_ERROR, "ERROR_WINHTTP_INTERNAL_ERROR", "internal WinHTTP error"},
        {ERROR_WINHTTP_SHUTDOWN, "ERROR_WINHTTP_SHUTDOWN", "WinHTTP is shutting down"},
        // Socket errors, as some WinHTTP implementations (Wine's) pass them through.
        {WSAETIMEDOUT, "WSAETIMEDOUT", "timed out"},
        {WSAECONNREFUSED, "WSAECONNREFUSED", "could not connect: connection refused"},
        {WSAECONNRESET, "WSAECONNRESET", "the connection was reset"},
        {WSAECONNABORTED, "WSAECONNABORTED", "the connection was aborted"},
        {WSAENETUNREACH, "WSAENETUNREACH", "the network is unreachable"},
        {WSAEHOSTUNREACH, "WSAEHOSTUNREACH", "the host is unreachable"},
        {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND", "could not resolve the host name"},
    };
    for (const Known& k : known)
        if (k.code == code)
            return std::string(k.text) + " (" + k.name + ", " + std::to_string(code) + ")";
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
        return "WinHTTP error " + std::to_string(code);
    return platform::windows_category().message(static_cast<int>(code)) + " (error " +
           std::to_string(code) + ")";
}

// ---- settings that tests change ----------------------------------------------------------------

struct CertDeleter {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;

// The proxy a session is opened for: a named one with its exceptions, or (proxy empty) the
// session that goes by the system's own resolution.
struct ProxyChoice {
    std::wstring proxy, bypass;
    bool operator<(const ProxyChoice& o) const {
        return std::tie(proxy, bypass) < std::tie(o.proxy, o.bypass);
    }
};

// One WinHTTP session: its pool of connections, the CA it trusts (none: the system's) and its
// proxy. A session of its own for a test CA, so that no connection verified under one trust is
// reused under another; one for each named proxy, since a proxy given when the session opens is
// the form every WinHTTP honours.
struct Session {
    HINTERNET handle = nullptr;
    Cert ca;
    // Opened with WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1 on): WinHTTP itself then runs
    // the automatic detection and the configuration script of the player's settings.
    bool automatic_proxy = false;
    // Otherwise the answers of the automatic configuration, by scheme, host and port (empty:
    // none, go by the named proxy): its detection can take seconds, once per server is enough.
    std::mutex auto_proxy_mutex;
    std::map<std::wstring, std::wstring> auto_proxy;
    ~Session() {
        if (handle) WinHttpCloseHandle(handle);
    }
};

std::mutex g_session_mutex;
std::map<ProxyChoice, std::shared_ptr<Session>> g_system_sessions;
std::map<ProxyChoice, std::shared_ptr<Session>> g_test_sessions;
Cert g_test_ca;
std::string g_ca_file;

void CALLBACK on_secure_failure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !info ||
        length < sizeof(DWORD))
        return;
    *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
}

std::shared_ptr<Session> open_session(Cert ca, const ProxyChoice& proxy) {
    auto s = std::make_shared<Session>();
    if (!proxy.proxy.empty()) {
        s->handle =
            WinHttpOpen(widen(UA).c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                        proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0);
    } else {
        // The user's proxy settings, automatic detection included; where that is not offered,
        // WinHTTP's own (and the player's settings are applied per request).
        s->handle = WinHttpOpen(widen(UA).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        s->automatic_proxy = s->handle != nullptr;
        if (!s->handle)
            s->handle = WinHttpOpen(widen(UA).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!s->handle) throw NetworkError("WinHttpOpen: " + describe(GetLastError()));
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!WinHttpSetOption(s->handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(s->handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    // Windows says why a certificate was refused only in this notification (the call itself
    // fails with ERROR_WINHTTP_SECURE_FAILURE); it comes on the calling thread, to the request
    // whose context is its Impl's secure_flags.
    WinHttpSetStatusCallback(s->handle, &on_secure_failure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
    s->ca = std::move(ca);
    return s;
}

Cert load_test_ca(const std::string& file) {
    std::string pem;
    try {
        pem = platform::read_file(platform::path_from_utf8(file), 1 << 20);
    } catch (const std::exception& e) {
        throw NetworkError(std::string("test CA: ") + e.what());
    }
    DWORD der_size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr, nullptr))
        throw NetworkError("test CA: not a PEM certificate: " + file);
    std::vector<BYTE> der(der_size);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &der_size, nullptr, nullptr);
    Cert ca(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der_size));
    if (!ca) throw NetworkError("test CA: not a certificate: " + file);
    return ca;
}

std::shared_ptr<Session> session(const ProxyChoice& proxy) {
    std::lock_guard lock(g_session_mutex);
    if (!g_ca_file.empty()) {
        if (!g_test_ca) g_test_ca = load_test_ca(g_ca_file);
        std::shared_ptr<Session>& s = g_test_sessions[proxy];
        if (!s) s = open_session(Cert(CertDuplicateCertificateContext(g_test_ca.get())), proxy);
        return s;
    }
    std::shared_ptr<Session>& s = g_system_sessions[proxy];
    if (!s) s = open_session(nullptr, proxy);
    return s;
}

// ---- the player's proxy settings ---------------------------------------------------------------

struct IeProxyConfig {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
    bool read = false;
    IeProxyConfig() { read = WinHttpGetIEProxyConfigForCurrentUser(&c); }
    ~IeProxyConfig() {
        for (LPWSTR text : {c.lpszAutoConfigUrl, c.lpszProxy, c.lpszProxyBypass})
            if (text) GlobalFree(text);
    }
    IeProxyConfig(const IeProxyConfig&) = delete;
    IeProxyConfig& operator=(const IeProxyConfig&) = delete;
    bool automatic() const { return read && (c.fAutoDetect || c.lpszAutoConfigUrl); }
};

// The proxy list that the automatic configuration gives for `url` (empty: none, or it failed).
std::wstring automatic_proxy_for(Session& s, const std::wstring& url, const std::wstring& origin,
                                 const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& ie) {
    {
        std::lock_guard lock(s.auto_proxy_mutex);
        if (auto found = s.auto_proxy.find(origin); found != s.auto_proxy.end())
            return found->second;
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (ie.lpszAutoConfigUrl) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    }
    if (ie.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    std::wstring proxy;
    if (WinHttpGetProxyForUrl(s.handle, url.c_str(), &options, &info)) {
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy)
            proxy = info.lpszProxy;
        if (info.lpszProxy) GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    }
    std::lock_guard lock(s.auto_proxy_mutex);
    s.auto_proxy[origin] = proxy;
    return proxy;
}

// The session that sends a request the way the player's own settings (Internet Options) say:
// read for every request, so that settings changed while the launcher runs count from the next
// file on. With an automatic configuration, the system's session (on Windows 8.1 on, WinHTTP
// runs it; before that, `apply_automatic_proxy` does); with only a named proxy, that proxy's.
std::shared_ptr<Session> players_session(const IeProxyConfig& ie) {
    if (ie.automatic() || !ie.read || !ie.c.lpszProxy || !*ie.c.lpszProxy) return session({});
    return session({ie.c.lpszProxy, ie.c.lpszProxyBypass ? ie.c.lpszProxyBypass : L""});
}

// Where the system's session cannot run the automatic configuration itself: its answer for
// `url`, else the named proxy of the settings, set on `request`.
void apply_automatic_proxy(Session& s, const IeProxyConfig& ie, HINTERNET request,
                           const std::wstring& url, const std::wstring& origin) {
    if (!ie.automatic() || s.automatic_proxy) return;
    std::wstring proxy = automatic_proxy_for(s, url, origin, ie.c);
    std::wstring bypass;
    if (proxy.empty() && ie.c.lpszProxy) {
        proxy = ie.c.lpszProxy;
        if (ie.c.lpszProxyBypass) bypass = ie.c.lpszProxyBypass;
    }
    if (proxy.empty()) return;
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.data();
    info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
}

// Whether `cert` names `host` among its DNS names (a leading "*." standing for one label).
bool names_host(const CERT_CONTEXT* cert, const std::wstring& host) {
    const CERT_EXTENSION* ext = CertFindExtension(
        szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (!ext) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        if (names->rgAltEntry[i].dwAltNameChoice != CERT_ALT_NAME_DNS_NAME) continue;
        std::wstring name = names->rgAltEntry[i].pwszDNSName;
        std::wstring wanted = host;
        if (name.rfind(L"*.", 0) == 0) {
            const auto dot = wanted.find(L'.');
            if (dot == std::wstring::npos) continue;
            name = name.substr(1);
            wanted = wanted.substr(dot);
        }
        found = CompareStringOrdinal(name.c_str(), -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL;
    }
    LocalFree(names);
    return found;
}

enum class Chain { sound, other_host, dates, other_root, unsound };

// Whether the server's certificate names `host` and its chain ends at `ca`, sound otherwise
// (signatures, usage, dates). WinHTTP was told to accept an unknown root, which some
// implementations take as leave to skip the name as well: both are checked here.
Chain chain_ends_at(HINTERNET request, const CERT_CONTEXT* ca, const std::wstring& host) {
    const CERT_CONTEXT* leaf_raw = nullptr;
    DWORD size = sizeof leaf_raw;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf_raw, &size) ||
        !leaf_raw)
        return Chain::unsound;
    Cert leaf(leaf_raw);
    if (!names_host(leaf.get(), host)) return Chain::other_host;
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!extra) return Chain::unsound;
    CertAddCertificateContextToStore(extra, ca, CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    const bool built =
        CertGetCertificateChain(nullptr, leaf.get(), nullptr, extra, &para, 0, nullptr, &chain);
    Chain verdict = Chain::unsound;
    if (built && chain && chain->cChain > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        const DWORD allowed = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                              CERT_TRUST_IS_OFFLINE_REVOCATION;
        const DWORD errors = chain->TrustStatus.dwErrorStatus & ~allowed;
        if (simple->cElement < 2 ||
            !CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, ca->pCertInfo))
            verdict = Chain::other_root;
        else if (errors & CERT_TRUST_IS_NOT_TIME_VALID)
            verdict = Chain::dates;
        else if (errors == 0)
            verdict = Chain::sound;
    }
    if (chain) CertFreeCertificateChain(chain);
    CertCloseStore(extra, 0);
    return verdict;
}

// ---- URLs
// ----------------------------------------------------------------------------------------

struct Url {
    bool https = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query
};

std::optional<Url> crack(const std::string& url) {
    const std::wstring w = widen(url);
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof c;
    c.dwSchemeLength = c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &c)) return std::nullopt;
    if (c.nScheme != INTERNET_SCHEME_HTTP && c.nScheme != INTERNET_SCHEME_HTTPS)
        return std::nullopt;
    Url u;
    u.https = c.nScheme == INTERNET_SCHEME_HTTPS;
    u.host.assign(c.lpszHostName, c.dwHostNameLength);
    u.port = c.nPort;
    u.path.assign(c.lpszUrlPath, c.dwUrlPathLength);
    u.path.append(c.lpszExtraInfo, c.dwExtraInfoLength);
    if (u.path.empty()) u.path = L"/";
    return u;
}

std::string scheme_of(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return {};
    std::string s = url.substr(0, colon);
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s.empty() ||
        s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") != std::string::npos)
        return {};
    return s;
}

// `location` resolved against `base` (an absolute http or https URL).
std::string resolve(const std::string& base, const std::string& location) {
    if (!scheme_of(location).empty()) return location;
    const std::string scheme = scheme_of(base);
    if (location.rfind("//", 0) == 0) return scheme + ":" + location;
    const auto authority_end = base.find('/', scheme.size() + 3);
    const std::string origin = base.substr(0, authority_end);
    if (location.rfind('/', 0) == 0) return origin + location;
    std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    if (location.rfind('?', 0) == 0) return origin + path + location;
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD info) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

std::optional<std::int64_t> parse_count(const std::wstring& s) {
    if (s.empty() || s.find_first_not_of(L"0123456789") != std::wstring::npos || s.size() > 18)
        return std::nullopt;
    return std::stoll(s);
}

// How many body bytes the response announces: Content-Length, or for a partial answer the
// length of its Content-Range.
std::optional<std::int64_t> announced_length(HINTERNET request) {
    if (auto cl = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH))
        if (auto n = parse_count(*cl)) return n;
    if (auto cr = query_header(request, WINHTTP_QUERY_CONTENT_RANGE)) {
        // "bytes FIRST-LAST/TOTAL"
        const auto space = cr->find(L' '), dash = cr->find(L'-'), slash = cr->find(L'/');
        if (space != std::wstring::npos && dash != std::wstring::npos && dash > space) {
            auto first = parse_count(cr->substr(space + 1, dash - space - 1));
            auto last = parse_count(cr->substr(
                dash + 1, slash == std::wstring::npos ? std::wstring::npos : slash - dash - 1));
            if (first && last && *last >= *first) return *last - *first + 1;
        }
    }
    return std::nullopt;
}

struct Handle {
    HINTERNET h = nullptr;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        std::swap(h, o.h);
        return *this;
    }
};

}  // namespace

http_backend::TlsCause http_backend::tls_cause_of_winhttp_error(unsigned long error,
                                                                unsigned long secure_flags) {
    if (error == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) return TlsCause::dates;
    if (error == ERROR_WINHTTP_SECURE_INVALID_CA) return TlsCause::untrusted_root;
    if (error != ERROR_WINHTTP_SECURE_FAILURE) return TlsCause::other;
    // A wrong clock first: it also explains a chain that looks broken, and is the simpler fix.
    if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return TlsCause::dates;
    if (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return TlsCause::untrusted_root;
    return TlsCause::other;
}

struct HttpResponse::Impl {
    std::shared_ptr<Session> session;
    Handle connection;
    Handle request;
    std::string url;
    int status = 0;
    std::optional<std::int64_t> expected;
    std::int64_t received = 0;
    bool ended = false;
    std::string failure;  // why the body ended early, reported once its bytes are delivered

    std::string peer;        // "host port N", as the texts name it
    DWORD secure_flags = 0;  // what the secure-failure notification said of the certificate

    [[noreturn]] void fail(DWORD code, const char* when) const {
        throw NetworkError(
            describe(code) + " " + when + " " + peer + ": " + url,
            http_backend::tls_hint(http_backend::tls_cause_of_winhttp_error(code, secure_flags)));
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const {
    return impl_->status;
}

std::string HttpResponse::header(const std::string& name) const {
    const std::wstring wanted = widen(name);
    DWORD size = 0;
    WinHttpQueryHeaders(impl_->request.h, WINHTTP_QUERY_CUSTOM, wanted.c_str(),
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    // A server cannot make the launcher hold more than this of one header.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size > 64 * 1024) return {};
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(impl_->request.h, WINHTTP_QUERY_CUSTOM, wanted.c_str(), value.data(),
                             &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    value.resize(size / sizeof(wchar_t));
    return narrow(value);
}

std::size_t HttpResponse::read(char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        std::size_t piece = 0;
        try {
            piece = read_some(buf + got, n - got);
        } catch (const NetworkError&) {
            if (got > 0) return got;  // the failure comes with the next read
            throw;
        }
        if (piece == 0) break;
        got += piece;
    }
    return got;
}

std::size_t HttpResponse::read_some(char* buf, std::size_t n) {
    Impl& s = *impl_;
    std::size_t got = 0;
    // The bytes that did arrive first; a failure on the read after them.
    if (s.ended && !s.failure.empty()) throw NetworkError(s.failure);
    while (got == 0 && !s.ended) {
        DWORD piece = 0;
        // Asking first what has arrived keeps the read from waiting for a whole buffer: a
        // synchronous WinHttpReadData may wait until it has all it was asked for. Each wait
        // lasts at most the receive time-out; a body that keeps arriving is never cut off.
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(s.request.h, &available)) {
            s.ended = true;
            s.failure = describe(GetLastError()) + " while reading " + s.url;
            break;
        }
        const DWORD want = static_cast<DWORD>(
            std::min<std::size_t>({n - got, std::size_t{1} << 30, std::max<DWORD>(available, 1)}));
        if (!WinHttpReadData(s.request.h, buf + got, want, &piece)) {
            s.ended = true;
            s.failure = describe(GetLastError()) + " while reading " + s.url;
            break;
        }
        if (piece == 0) {
            s.ended = true;
            // WinHTTP ends a body that the server cut short as if it were complete.
            if (s.expected && s.received < *s.expected)
                s.failure = "the connection closed after " + std::to_string(s.received) + " of " +
                            std::to_string(*s.expected) + " bytes: " + s.url;
            break;
        }
        got += piece;
        s.received += piece;
    }
    if (got == 0 && !s.failure.empty()) throw NetworkError(s.failure);
    return got;
}

std::unique_ptr<HttpResponse> http_backend::open_request(const std::string& url,
                                                         const std::string& ranges) {
    const IeProxyConfig ie;
    const std::shared_ptr<Session> sess = players_session(ie);
    const int timeout = static_cast<int>(http_backend::request_timeout().count());

    std::wstring headers;
    for (const std::string& line : http_backend::request_headers(ranges))
        headers += widen(line) + L"\r\n";

    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        const std::optional<Url> u = crack(current);
        if (!u) throw NetworkError("unsupported or invalid URL: " + current);

        auto impl = std::make_unique<HttpResponse::Impl>();
        impl->session = sess;
        impl->url = current;
        impl->peer = narrow(u->host) + " port " + std::to_string(u->port);
        impl->connection.h = WinHttpConnect(sess->handle, u->host.c_str(), u->port, 0);
        if (!impl->connection.h) impl->fail(GetLastError(), "connecting to");
        impl->request.h = WinHttpOpenRequest(impl->connection.h, L"GET", u->path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             u->https ? WINHTTP_FLAG_SECURE : 0);
        if (!impl->request.h) impl->fail(GetLastError(), "opening");
        HINTERNET r = impl->request.h;
        apply_automatic_proxy(
            *sess, ie, r, widen(current),
            (u->https ? L"https://" : L"http://") + u->host + L":" + std::to_wstring(u->port));

        // Connecting and every wait for data are limited; name resolution is not.
        WinHttpSetTimeouts(r, 0, timeout, timeout, timeout);
        DWORD receive_response = static_cast<DWORD>(timeout);
        WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_response,
                         sizeof receive_response);
        // Redirects are followed here, so that each hop is checked (http and https only, never
        // from https to http) and carries the same headers.
        DWORD disable = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
        if (u->https && sess->ca) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&impl->secure_flags);
        WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

        if (!WinHttpSendRequest(r, headers.c_str(), static_cast<DWORD>(-1L),
                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            impl->fail(GetLastError(), "sending to");
        if (u->https && sess->ca) {
            using http_backend::tls_hint;
            using http_backend::TlsCause;
            switch (chain_ends_at(r, sess->ca.get(), u->host)) {
                case Chain::sound:
                    break;
                case Chain::dates:
                    throw NetworkError(
                        "the server's certificate has expired or is not yet valid: " + current,
                        tls_hint(TlsCause::dates));
                case Chain::other_root:
                    throw NetworkError(
                        "the server's certificate is not issued by the trusted CA: " + current,
                        tls_hint(TlsCause::untrusted_root));
                case Chain::other_host:
                    throw NetworkError("the server's certificate is for another host name: " +
                                       current);
                case Chain::unsound:
                    throw NetworkError("the server's certificate is not valid: " + current);
            }
        }
        if (!WinHttpReceiveResponse(r, nullptr)) impl->fail(GetLastError(), "waiting for");

        DWORD status = 0, size = sizeof status;
        if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX))
            impl->fail(GetLastError(), "reading the status of");
        impl->status = static_cast<int>(status);

        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect) {
            const std::optional<std::wstring> location = query_header(r, WINHTTP_QUERY_LOCATION);
            if (location) {
                if (redirects == http_backend::MAX_REDIRECTS)
                    throw NetworkError("more than " + std::to_string(http_backend::MAX_REDIRECTS) +
                                       " redirects: " + url);
                const std::string next = resolve(current, narrow(*location));
                const std::string scheme = scheme_of(next);
                if (scheme != "http" && scheme != "https")
                    throw NetworkError("redirect to an unsupported scheme refused: " + next);
                if (u->https && scheme == "http")
                    throw NetworkError("redirect from https to http refused: " + next);
                current = next;
                continue;
            }
        }
        if (status < 200 || status > 299)
            throw HttpError(impl->status,
                            "The requested URL returned error: " + std::to_string(status));
        impl->expected = announced_length(r);
        return std::make_unique<HttpResponse>(std::move(impl));
    }
}

namespace http_testing {

void set_ca_file(const std::string& path) {
    std::lock_guard lock(g_session_mutex);
    if (path == g_ca_file) return;
    g_ca_file = path;
    g_test_sessions.clear();  // responses still open keep theirs
    g_test_ca.reset();
}

}  // namespace http_testing

}  // namespace vesk
