// The CI form of the fuzz targets: one program holding every target's entry
// point (see BRELK_FUZZ_ENTRY), run as `fuzz_replay <target> <dir>...`.
// Every file under the directories given (the committed corpus and the
// generated seeds), in name order, is fed to the named target's entry point
// once. A finding aborts under the sanitizers like it would under the
// fuzzer. A directory that does not exist is skipped; no input at all is a
// failure, since it means the seeds were not generated.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const auto& entries = brelk_fuzz::entries();
  const auto entry = argc > 1 ? entries.find(argv[1]) : entries.end();
  if (entry == entries.end()) {
    std::string names;
    for (const auto& [name, _] : entries) names += " " + std::string(name);
    std::fprintf(stderr, "usage: %s <target> <dir>...\nunknown or missing target%s%s; the targets are:%s\n",
                 argv[0], argc > 1 ? " " : "", argc > 1 ? argv[1] : "", names.c_str());
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (!fs::is_directory(argv[i], ec)) continue;
    for (const auto& file : fs::recursive_directory_iterator(argv[i]))
      if (file.is_regular_file()) files.push_back(file.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    entry->second(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs into %s\n", files.size(), argv[1]);
  if (files.empty()) {
    std::fprintf(stderr, "no inputs found: run fuzz_seeds first (CTest does so as a fixture)\n");
    return 1;
  }
  return 0;
}
