#include "platform_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_read.hpp"
#include "http/root_pem_file.hpp"

namespace vesk_http::detail {

namespace {

// Where each root of the bundle starts in the file, by the hash of its
// canonical subject (the hash OpenSSL's hashed directory uses). Only the
// offsets are kept: a lookup reads the few roots of its hash again, and as a
// hash may be shared, compares the names it parses. The index is made again
// when the file is replaced or changes size or time.
class BundleIndex {
 public:
  explicit BundleIndex(std::string path) : path_(std::move(path)) {}

  // The roots of `name`'s hash, read from the file.
  std::vector<X509*> roots_named(const X509_NAME* name) {
    std::lock_guard lock(mu_);
    std::vector<X509*> out;
    // A regular file only (SSL_CERT_FILE may name anything): a FIFO there
    // would hold the handshake, a device feed the index without end.
    auto fd = brelk::open_regular_file(path_, O_RDONLY);
    if (!fd) return out;  // a missing bundle trusts nothing
    struct stat st {};
    // Past the cap every PEM file has, the bundle trusts nothing, as a
    // missing one does: it is never read whole into memory.
    if (::fstat(*fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRootPemFileBytes) {
      ::close(*fd);
      return out;
    }
    // Buffered, as a BIO of the path would be; the stream owns the descriptor.
    FILE* file = ::fdopen(*fd, "r");
    if (file == nullptr) {
      ::close(*fd);
      return out;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_fp(file, BIO_CLOSE), BIO_free);
    if (!bio) {
      std::fclose(file);
      return out;
    }
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (!indexed_ || stamp != stamp_) {
      reindex(bio.get());
      stamp_ = stamp;
      indexed_ = true;
    }
    auto [first, last] = offsets_.equal_range(X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
    for (auto it = first; it != last; ++it) {
      if (BIO_seek(bio.get(), it->second) < 0) continue;
      X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) continue;
      if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) out.push_back(cert);
      else X509_free(cert);
    }
    return out;
  }

 private:
  struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t sec;
    long nsec;
    bool operator==(const Stamp&) const = default;
  };

  // One certificate at a time: each is parsed, indexed and freed before the
  // next, so the heap never holds the bundle parsed. The loop ends on "no
  // start line".
  void reindex(BIO* bio) {
    offsets_.clear();
    for (;;) {
      const long at = BIO_tell(bio);
      X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      offsets_.emplace(X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr), at);
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_seek(bio, 0);
  }

  std::mutex mu_;
  const std::string path_;
  bool indexed_ = false;
  Stamp stamp_{};
  std::multimap<unsigned long, long> offsets_;
};

// Puts every root of the bundle whose subject is `name` into the lookup's
// store and hands back one of them, borrowed from the store as OpenSSL's
// own lookups do.
int by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* index = static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || index == nullptr || name == nullptr) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (X509* cert : index->roots_named(name)) {
    if (X509_STORE_add_cert(store, cert) == 1) added = true;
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
      X509_LOOKUP_set_method_data(lookup, new BundleIndex(bundle_path));
    }
  }
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
    X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
  ERR_clear_error();
}

}  // namespace vesk_http::detail
