#pragma once
// A public server list on the loopback interface, for tests: an HTTPS service
// (cpp-httplib) with a certificate made at construction and trusted through a
// CA file the test hands to the server (OSTREL_SERVERLIST_CA_FILE), a root key
// and a signing key it certifies. It records every request and answers each
// with what the test's responder returns (by default a genuine signed reply).
//
// Also here: the signed-response builder shared by the reply-check tables, and
// a listener that accepts connections and never answers.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "temp_dir.h"

namespace ostrel::test_support {

inline std::string b64(std::span<const uint8_t> bytes) { return crypto::base64Encode(bytes); }

// A signed-response body: `data` as it stands in the body, its signature by
// signer over signedData (normally the same text), and signer's key certified
// by certifier.
inline std::string signedResponse(std::string_view dataInBody, std::string_view signedData,
                                  const crypto::Ed25519KeyPair& signer, const crypto::Ed25519KeyPair& certifier) {
    const auto dataSig = crypto::ed25519Sign(signer.secretKey, signedData);
    const auto certSig = crypto::ed25519Sign(certifier.secretKey, std::span<const uint8_t>(signer.publicKey));
    return std::string("{\"data\":") + std::string(dataInBody) + ",\"data_sig\":\"" + b64(dataSig) +
           "\",\"signing_key\":\"" + b64(signer.publicKey) + "\",\"cert_sig\":\"" + b64(certSig) + "\"}";
}

// A self-signed certificate for 127.0.0.1 and localhost with its P-256 key.
class TestCertificate {
public:
    TestCertificate() {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        if (!key_ || !cert_) throw std::runtime_error("cannot make a test certificate");
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert_, name);
        addExtension(NID_basic_constraints, "critical,CA:TRUE");
        addExtension(NID_key_usage, "critical,digitalSignature,keyCertSign");
        addExtension(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
    }
    ~TestCertificate() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    X509* cert() const { return cert_; }
    EVP_PKEY* key() const { return key_; }

    // Writes the certificate as PEM (a CA file that trusts it).
    void writePem(const std::filesystem::path& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write " + path.string());
        PEM_write_X509(f, cert_);
        std::fclose(f);
    }

private:
    void addExtension(int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error("cannot make a certificate extension");
        X509_add_ext(cert_, ext, -1);
        X509_EXTENSION_free(ext);
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

class ServerListService {
public:
    struct Request {
        std::string path;
        std::multimap<std::string, std::string> headers;  // httplib's names match without regard to case
        std::string body;
        std::multimap<std::string, std::string> form;  // the body's fields as httplib decodes them
        bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? "<missing>" : it->second;
        }
        std::string field(const std::string& name) const {
            auto it = form.find(name);
            return it == form.end() ? "<missing>" : it->second;
        }
    };
    struct Answer {
        int status = 200;
        std::string body;
        // Larger than the body: the reply declares this length, sends the
        // body and closes the connection (a body that breaks off).
        size_t declaredLength = 0;
    };
    using Responder = std::function<Answer(const Request&)>;

    ServerListService() {
        // A client that gives up mid-reply must not end the test process.
        ::signal(SIGPIPE, SIG_IGN);
        cert_.writePem(caFile());
        root = crypto::ed25519Generate();
        signer = crypto::ed25519Generate();
        server_ = std::make_unique<httplib::SSLServer>(cert_.cert(), cert_.key());
        if (!server_->is_valid()) throw std::runtime_error("the test HTTPS service cannot start");
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Request r;
            r.path = req.path;
            for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
            r.body = req.body;
            for (const auto& [k, v] : req.params) r.form.emplace(k, v);
            Responder responder;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(r);
                responder = responder_;
            }
            const Answer a = responder ? responder(r) : Answer{200, genuineReply("{\"is_official\":false}")};
            res.status = a.status;
            if (a.declaredLength > a.body.size()) {
                res.set_content_provider(a.declaredLength, "application/json",
                                         [body = a.body](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset != 0) return false;
                                             sink.write(body.data(), body.size());
                                             return true;
                                         });
            } else {
                res.set_content(a.body, "application/json");
            }
        };
        server_->Post("/announce", handle);
        server_->Post("/delete", handle);
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the test HTTPS service cannot bind");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServerListService() {
        server_->stop();
        thread_.join();
    }
    ServerListService(const ServerListService&) = delete;
    ServerListService& operator=(const ServerListService&) = delete;

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path caFile() const { return dir_.path() / "ca.pem"; }
    std::string rootKeyB64() const { return b64(root.publicKey); }
    const TestCertificate& certificate() const { return cert_; }

    void respond(Responder r) {
        std::lock_guard lock(mu_);
        responder_ = std::move(r);
    }
    // Every answer the same.
    void answer(int status, std::string body) {
        respond([status, body](const Request&) { return Answer{status, body}; });
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    size_t count() const {
        std::lock_guard lock(mu_);
        return requests_.size();
    }

    // A reply the server must accept: data signed by the certified signing key.
    std::string genuineReply(std::string_view data) const { return signedResponse(data, data, signer, root); }

    crypto::Ed25519KeyPair root;
    crypto::Ed25519KeyPair signer;

private:
    TempDir dir_;
    TestCertificate cert_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    Responder responder_;
};

// A listening TCP socket on a free port of 127.0.0.1.
inline int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A TLS endpoint (the list's certificate) that keeps the head of every
// request exactly as it arrived, header lines and all, and answers each with a
// fixed 503. The service above sees headers only as cpp-httplib parses them,
// which leaves out a header whose value is empty.
class RawHeadRecorder {
public:
    explicit RawHeadRecorder(const TestCertificate& cert) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate(ctx_, cert.cert()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_, cert.key()) != 1) {
            throw std::runtime_error("cannot set up the TLS recorder");
        }
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHeadRecorder() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    RawHeadRecorder(const RawHeadRecorder&) = delete;
    RawHeadRecorder& operator=(const RawHeadRecorder&) = delete;

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    void serve() {
        for (;;) {
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) == 1) {
                std::string received;
                char buf[4096];
                while (received.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    received.append(buf, static_cast<size_t>(n));
                }
                const size_t end = received.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::lock_guard lock(mu_);
                    heads_.push_back(received.substr(0, end + 2));
                }
                static const std::string kReply =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                SSL_write(ssl, kReply.data(), static_cast<int>(kReply.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(conn);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> heads_;
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the
// kernel and then nothing ever answers (not even the TLS handshake).
class SilentListener {
public:
    SilentListener() { fd_ = listenOnLoopback(port_); }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace ostrel::test_support
