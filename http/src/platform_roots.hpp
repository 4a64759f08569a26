// The platform's root bundle, read on demand. Internal to http/.
#pragma once

#include <string>

typedef struct x509_store_st X509_STORE;

namespace vesk_http::detail {

// Makes `store` trust the platform roots as SSL_CTX_set_default_verify_paths
// does (the bundle file, then the hashed directory, then OpenSSL's store
// URI, each from its SSL_CERT_* variable or OpenSSL's default), except that
// the bundle `bundle_path` is not parsed into the store up front: OpenSSL's
// own loader turns every root of it into a certificate object when the
// context is built (about 0.9 MB of heap and 50 ms in every process that
// speaks TLS), where a daemon's peers chain to one or two of them. The
// bundle is indexed by subject at the first lookup, keeping where each root
// starts in the file, and a verification that asks for an issuer parses
// only the roots of that subject, once, into the store.
void add_platform_roots(X509_STORE* store, const std::string& bundle_path);

}  // namespace vesk_http::detail
