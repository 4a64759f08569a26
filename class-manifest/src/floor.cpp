#include "class_manifest/floor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/umask.hpp"
#include "file_io.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_class_manifest {
namespace {

using vesk_proc_hardening::os_error_text;

// One org's classes; a repeated name keeps its last value.
struct OrgFloor {
  std::map<std::string, std::uint64_t> classes;
};

bool json_read(vesk_json::Reader& r, OrgFloor& org) { return vesk_json::read_map(r, org.classes, false); }

ClassManifestLoadError io_errno(const std::filesystem::path& p, int err) {
  return ClassManifestLoadError::io(path_text(p), os_error_text(err));
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path floor_path_for(const std::filesystem::path& manifest_path) {
  return manifest_path.parent_path() / kFloorFileName;
}

std::expected<FloorMap, ClassManifestLoadError> read_floor(const std::filesystem::path& floor_path) {
  auto bytes = detail::read_whole_file(floor_path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return FloorMap{};
    return std::unexpected(io_errno(floor_path, bytes.error()));
  }
  std::map<std::string, OrgFloor> orgs;
  auto done = vesk_json::parse_text(*bytes, [&orgs](vesk_json::Reader& r) { return vesk_json::read_map(r, orgs, false); });
  if (!done) return std::unexpected(ClassManifestLoadError::io(path_text(floor_path), done.error().message()));
  FloorMap floor;
  for (auto& [org, entry] : orgs) floor.emplace(org, std::move(entry.classes));
  return floor;
}

std::expected<void, ClassManifestLoadError> write_floor(const std::filesystem::path& floor_path, const FloorMap& floor) {
  vesk_json::Writer w;
  w.begin_object();
  for (const auto& [org, classes] : floor) {
    w.key(org);
    w.begin_object();
    for (const auto& [cls, version] : classes) {
      w.key(cls);
      w.unsigned_int(version);
    }
    w.end_object();
  }
  w.end_object();
  const std::string text = std::move(w).take();

  std::filesystem::path tmp = floor_path;
  tmp.replace_extension("tmp");
  // A leftover or planted temporary (a symlink included) is removed, and the
  // new one is created exclusively without following links, so the write
  // can never land in some other file.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_errno(tmp, errno));
  // A socket bind elsewhere in the process may have narrowed the umask for a
  // moment; the floor must get the default mode so every reader can read it.
  const int fd = brelk::with_umask(brelk::process_umask, [&] {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (fd < 0) return std::unexpected(io_errno(tmp, errno));
  const bool wrote = write_all(fd, text);
  const int write_err = errno;
  if (::close(fd) != 0 || !wrote) {
    const int err = wrote ? errno : write_err;
    ::unlink(tmp.c_str());
    return std::unexpected(io_errno(tmp, err));
  }
  if (::rename(tmp.c_str(), floor_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_errno(floor_path, err));
  }
  return {};
}

}  // namespace vesk_class_manifest
