/*
 * Keeps the version last accepted for an org and class in one JSON file beside the manifest.
 * Reading turns the nested object into a FloorMap, and writing replaces the whole file from such a
 * map. A caller that changes one entry must therefore write back the map it has read, and the
 * loader holds its own lock from its second read to the write.
 */
#include "class_manifest/floor.hpp"

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "common/umask.hpp"
#include "file_io.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_class_manifest {
namespace {


// One org's classes; a repeated name keeps its last value.
struct OrgFloor {
  std::map<std::string, std::uint64_t> classes;
};

// Called by read_map for the values of the outer map in read_floor.
bool json_read(vesk_json::Reader& r, OrgFloor& org) { return vesk_json::read_map(r, org.classes, false); }

ClassManifestLoadError io_errno(const std::filesystem::path& p, const std::error_code& err) {
  return ClassManifestLoadError::io(path_text(p), brelk::os_error_text(err));
}

}  // namespace

std::filesystem::path floor_path_for(const std::filesystem::path& manifest_path) {
  // A bare "m.json" has an empty parent, so the floor is then looked up in the current directory.
  return manifest_path.parent_path() / kFloorFileName;
}

std::expected<FloorMap, ClassManifestLoadError> read_floor(const std::filesystem::path& floor_path) {
  auto bytes = detail::read_file_within(floor_path, detail::kMaxFloorFileBytes);
  if (!bytes) {
    // Only a missing file means an empty floor. Taking another error for one would let a rollback
    // pass.
    if (bytes.error() == std::errc::no_such_file_or_directory) return FloorMap{};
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

  brelk::AtomicWriteOptions options;
  options.temp = floor_path;
  // The ".json" ending becomes ".tmp" in the same directory, so the rename stays on one
  // filesystem.
  options.temp.replace_extension("tmp");
  // Readable by every reader of the manifest: the default mode under the
  // process's own umask, never under the narrowed mask of a socket bind
  // running elsewhere in the process at that moment.
  options.mode = 0666;
  options.umask_applies = true;
  auto written =
      brelk::with_umask(brelk::process_umask, [&] { return brelk::write_file_atomic(floor_path, text, options); });
  if (!written) return std::unexpected(io_errno(written.error().path, written.error().error));
  return {};
}

}  // namespace vesk_class_manifest
