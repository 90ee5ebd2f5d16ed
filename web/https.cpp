// The HTTPS server (see https.h).
#include "web/https.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "config/hosts.h"
#include "config/secrets.h"
#include "core/log/logger.h"
#include "fs/util/file_copy.h"
#include "web/webproc.h"
#include "web/ztsock.h"

namespace {

// Serves HTTPS by wrapping an accepted socket in an OpenSSL session and then running the plain
// HTTP handler on it. https_init must succeed first: it fetches or makes the pass phrase, loads or
// makes the certificate and key, and leaves one shared server context for later connections. The
// pass phrase sits in a static buffer read by both the key writer and OpenSSL's callback, so it
// has to be loaded before either runs. A connection gets its own session, which the socket layer
// holds only while the handler runs.
constexpr const char *PASSPHRASE_SECRET = "https_passphrase";

// Held by https_init and https_reset_for_test, so two threads starting the server cannot both
// build a context.
std::mutex g_mutex;
SSL_CTX *g_ctx = nullptr;
bool g_initialised = false;
std::string g_drive;  // empty: the application drive
char g_passphrase[128] = "";

// The drive set for tests wins, then the application drive, then "mdd0", which gives the path
// "/mdd0/etc/server.pem".
const char *system_drive() {
  if (!g_drive.empty()) return g_drive.c_str();
  const char *d = hostrd_app_drive();
  return (d && d[0]) ? d : "mdd0";
}

// The pass phrase of the key: the secret, made at random when missing.
bool load_passphrase() {
  // A key written here opens only with the pass phrase it was encrypted under, so the stored
  // secret and server.pem must be kept or replaced together.
  if (secrets_fetch(PASSPHRASE_SECRET, g_passphrase, sizeof g_passphrase) > 0)
    return true;
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  // Each byte writes two digits and a NUL that the next byte overwrites: 24 bytes give 48
  // characters and one final NUL.
  for (size_t i = 0; i < sizeof raw; ++i) snprintf(g_passphrase + 2 * i, 3, "%02x", raw[i]);
  // A phrase that cannot be stored counts as failure, because a key encrypted under it could not
  // be opened after a restart.
  if (secrets_store(PASSPHRASE_SECRET, g_passphrase) != SECRETS_OK) {
    logger_print(LOG_DEBUG, "HTTPS: cannot keep the key pass phrase\n");
    return false;
  }
  return true;
}

// A P-256 key and a self-signed certificate for the unit, as PEM text with
// the key encrypted under the pass phrase.
bool make_certificate(std::string *pem) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial fits 16 bytes as a signed ASN.1 integer, without an extra
    // leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Ten years of 365 days are 315,360,000 seconds, which still fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 3650);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("CCTV unit"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("unit"), -1, -1, 0);
    // Using the subject as issuer makes the certificate self-signed. It must follow the name
    // entries, and signing comes last because the signature covers all the fields set above.
    X509_set_issuer_name(cert, name);
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  BIO *out = BIO_new(BIO_s_mem());
  if (ok && out) {
    ok = PEM_write_bio_X509(out, cert) == 1 &&
         PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(),
                                  reinterpret_cast<unsigned char *>(g_passphrase),
                                  int(strlen(g_passphrase)), nullptr, nullptr) == 1;
    char *data = nullptr;
    // The data pointer refers to memory of the BIO, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(out, &data);
    if (ok && n > 0) pem->assign(data, size_t(n));
  }
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok && !pem->empty();
}

// Certificate chain and key of PEM text into the context.
bool use_pem(SSL_CTX *ctx, const std::string &pem, const char *path) {
  BIO *in = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509 *cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  if (!cert || SSL_CTX_use_certificate(ctx, cert) != 1) {
    logger_print(LOG_DEBUG, "HTTPS: Cannot read certificate file %s\n", path);
    X509_free(cert);
    BIO_free(in);
    return false;
  }
  // The context took its own reference to the certificate. An extra chain certificate, by
  // contrast, passes to the context on success and is freed here only on failure.
  X509_free(cert);
  // Further certificates of the chain.
  while (X509 *extra = PEM_read_bio_X509(in, nullptr, nullptr, nullptr))
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
  // The chain loop ends on a failed read, which leaves an error queued that a later OpenSSL call
  // could seem to have caused.
  ERR_clear_error();
  BIO_free(in);
  // The key is read through a second BIO from the start of the text, since the chain loop has
  // consumed the first one to its end.
  SSL_CTX_set_default_passwd_cb(ctx, https_passphrase_callback);
  in = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY *key = in ? PEM_read_bio_PrivateKey(in, nullptr, https_passphrase_callback, nullptr) : nullptr;
  BIO_free(in);
  bool ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) logger_print(LOG_DEBUG, "HTTPS: Cannot read key file %s\n", path);
  return ok;
}

// DH parameters of the file when OpenSSL accepts them, else its own.
void use_dh(SSL_CTX *ctx, const char *path) {
  std::string text;
  bool set = false;
  if (!util_read_file_text(path, &text)) {
    logger_print(LOG_DEBUG, "HTTPS: Could not open DH file %s\n", path);
  } else {
    BIO *in = BIO_new_mem_buf(text.data(), int(text.size()));
    EVP_PKEY *dh = in ? PEM_read_bio_Parameters(in, nullptr) : nullptr;
    BIO_free(in);
    // On success the context owns the parameters; on failure they still belong to this function
    // and are freed below.
    if (dh && SSL_CTX_set0_tmp_dh_pkey(ctx, dh) == 1) {
      set = true;
    } else {
      EVP_PKEY_free(dh);
      logger_print(LOG_DEBUG, "HTTPS: Could not set DH parameters\n");
    }
  }
  if (!set) {
    logger_print(LOG_DEBUG, "HTTPS: Error loading DH params\n");
    logger_print(LOG_DEBUG, "HTTPS: using the library's own DH parameters\n");
    SSL_CTX_set_dh_auto(ctx, 1);
  }
  ERR_clear_error();
}

}  // namespace

int https_passphrase_callback(char *buffer, int size, int, void *) {
  logger_print(LOG_DEBUG, "HTTPS: Password callback\n");
  int n = int(strlen(g_passphrase));
  // The NUL needs room too: a phrase of 48 characters requires a size of at least 49.
  if (buffer == nullptr || size <= n) return 0;
  memcpy(buffer, g_passphrase, size_t(n) + 1);
  return n;
}

int https_init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_initialised) return 0;
  char cert_path[HTTPS_PATH_MAX + 1], dh_path[HTTPS_PATH_MAX + 1];
  snprintf(cert_path, sizeof cert_path, "/%s/etc/%s", system_drive(), "server.pem");
  snprintf(dh_path, sizeof dh_path, "/%s/etc/%s", system_drive(), "dh1024.pem");
  // TLS writes go through the socket's write call: a peer that has gone
  // must give an error there, not end the program.
  signal(SIGPIPE, SIG_IGN);
  // OpenSSL seeds its generator from the operating system's.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return -1;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  std::string pem;
  // The pass phrase comes before the certificate because make_certificate encrypts with it and
  // use_pem decrypts with it.
  bool ok = load_passphrase();
  if (ok && !util_read_file_text(cert_path, &pem)) {
    logger_print(LOG_DEBUG, "HTTPS: no certificate, making one for this unit in %s\n", cert_path);
    ok = make_certificate(&pem) && util_write_file_text(cert_path, pem);
    if (!ok) logger_print(LOG_DEBUG, "HTTPS: Cannot read certificate file %s\n", cert_path);
  }
  if (!ok || !use_pem(ctx, pem, cert_path)) {
    logger_print(LOG_DEBUG, "HTTPS: Error initialising context\n");
    SSL_CTX_free(ctx);
    return -1;
  }
  logger_print(LOG_DEBUG, "HTTPS: Initialised context\n");
  use_dh(ctx, dh_path);
  // The context and the flag are set last, so a failed start leaves both untouched and https_init
  // can be called again.
  g_ctx = ctx;
  g_initialised = true;
  logger_print(LOG_DEBUG, "HTTPS: Server initialised\n");
  return 0;
}

int https_initialised() { return g_initialised ? 1 : 0; }

void https_serve_connection(int socket, int, daemon_connection *) {
  if (!g_initialised) {
    logger_print(LOG_DEBUG, "HTTPS: Server not initialised\n");
    return;
  }
  logger_print(LOG_DEBUG, "HTTPS: New connection on sock %d\n", socket);
  SSL *ssl = SSL_new(g_ctx);
  if (!ssl) return;
  // BIO_NOCLOSE leaves the descriptor open when the session is freed, as closing it is the
  // caller's task. The session owns this BIO from SSL_set_bio on.
  BIO *sock_bio = BIO_new_socket(socket, BIO_NOCLOSE);
  SSL_set_bio(ssl, sock_bio, sock_bio);
  int rc = SSL_accept(ssl);
  if (rc <= 0) {
    logger_print(LOG_DEBUG, "HTTPS: SSL_accept returned %d\n", rc);
    // A session whose handshake failed is never read as plain text.
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  BIO *ssl_bio = BIO_new(BIO_f_ssl());
  BIO *chain = BIO_new(BIO_f_buffer());
  // BIO_NOCLOSE keeps BIO_free_all from freeing the session along with the chain, which is why
  // SSL_free follows separately.
  BIO_set_ssl(ssl_bio, ssl, BIO_NOCLOSE);
  BIO_push(chain, ssl_bio);
  if (sock_assign_ssl(socket, ssl, chain) != 0) {
    // No entry free: the connection is closed rather than read as plain
    // text.
    SSL_shutdown(ssl);
    BIO_free_all(chain);
    SSL_free(ssl);
    return;
  }
  wserver_serve_connection(socket);
  // The session is unbound before it is torn down, so the socket layer cannot reach a freed
  // session through this socket number.
  sock_remove_ssl(socket);
  // Buffered reply data has to leave before the close notice, after which nothing more can be
  // sent.
  if (BIO_flush(chain) <= 0) logger_print(LOG_DEBUG, "HTTPS: Error flushing BIO\n");
  rc = SSL_shutdown(ssl);
  logger_print(LOG_DEBUG, "HTTPS: First SSL shutdown returned %d\n", rc);
  // Zero means our close notice went out but the peer's has not arrived; the second call waits for
  // it, and 1 means both were exchanged.
  if (rc == 0) {
    shutdown(socket, SHUT_WR);
    // The peer's close notice is waited for a short while only.
    timeval wait{2, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    rc = SSL_shutdown(ssl);
    logger_print(LOG_DEBUG, "HTTPS: Second SSL shutdown returned %d\n", rc);
  }
  if (rc != 1) logger_print(LOG_DEBUG, "HTTPS: SSL shutdown failed (%d)\n", rc);
  ERR_clear_error();
  // The chain's SSL filter still points at the session, so the chain is freed first.
  BIO_free_all(chain);
  SSL_free(ssl);
}

// Call this before https_init, which builds its file paths from the drive only once.
void https_set_drive_for_test(const char *drive) { g_drive = drive ? drive : ""; }

// The pass phrase is cleared as well, so the next https_init fetches it again; the certificate
// file stays on disk.
void https_reset_for_test() {
  std::lock_guard<std::mutex> lock(g_mutex);
  SSL_CTX_free(g_ctx);
  g_ctx = nullptr;
  g_initialised = false;
  g_passphrase[0] = 0;
}
