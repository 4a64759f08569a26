#include "platform_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk_http::detail {

namespace {

// The bundle's roots by the hash of their canonical subject (the hash
// OpenSSL's hashed directory uses), each kept as its DER encoding; a hash
// may be shared, so a lookup still compares the names it parses.
struct BundleIndex {
  std::string path;
  std::once_flag read_once;
  std::multimap<unsigned long, std::string> roots;  // subject hash -> DER

  void read() {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (bio) {
      // One certificate at a time: each is parsed, indexed and freed before
      // the next, so the heap never holds the whole bundle parsed.
      while (X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        const int n = i2d_X509_AUX(cert, &der);
        if (n > 0) roots.emplace(X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr),
                                 std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
        OPENSSL_free(der);
        X509_free(cert);
      }
    }
    // A missing or unreadable bundle trusts nothing from it, as with
    // OpenSSL's own loader; the loop ends on "no start line".
    ERR_clear_error();
  }
};

// Puts every root of the bundle whose subject is `name` into the lookup's
// store and hands back one of them, borrowed from the store as OpenSSL's
// own lookups do.
int by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* index = static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || index == nullptr || name == nullptr) return 0;
  std::call_once(index->read_once, [index] { index->read(); });
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
  bool added = false;
  auto [first, last] = index->roots.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const auto* p = reinterpret_cast<const unsigned char*>(it->second.data());
    X509* cert = d2i_X509_AUX(nullptr, &p, static_cast<long>(it->second.size()));
    if (cert == nullptr) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1) added = true;
    X509_free(cert);
  }
  ERR_clear_error();  // a root already in the store is not an error here
  if (!added) return 0;
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* kept = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = kept != nullptr ? X509_OBJECT_get0_X509(kept) : nullptr;
  // set1 takes a reference and the caller takes another on return: the
  // first is given back so that the store's own stays the only lasting one.
  const int ok = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  if (ok) X509_free(cert);
  X509_STORE_unlock(store);
  return ok;
}

void free_index(X509_LOOKUP* lookup) {
  delete static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* bundle_method() {
  // Lives as long as the process: every lookup made from it points at it.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("brelk platform bundle, read on demand");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, by_subject);
      X509_LOOKUP_meth_set_free(m, free_index);
    }
    return m;
  }();
  return method;
}

}  // namespace

void add_platform_roots(X509_STORE* store, const std::string& bundle_path) {
  if (X509_LOOKUP_METHOD* method = bundle_method()) {
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method)) {
      auto* index = new BundleIndex;
      index->path = bundle_path;
      X509_LOOKUP_set_method_data(lookup, index);
    }
  }
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
    X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
  ERR_clear_error();
}

}  // namespace vesk_http::detail
