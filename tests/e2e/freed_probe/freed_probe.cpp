// Preloaded into the real program by the tests that look for key material
// in the memory it frees. Every block freed through free() (operator delete
// ends there too) or moved by realloc() is searched, before it goes back to
// the allocator, for the byte strings the test named; each one found is
// written to the report file with the stack that freed it.
//
//   BRELK_FREED_PROBE         hex strings, comma-separated (at most 16, each
//                             at most 128 bytes)
//   BRELK_FREED_PROBE_REPORT  the report file, appended to: one line
//                             "found <index> in <size> bytes" per find, then
//                             the stack's frames
//
// Nothing here allocates while searching or reporting: the strings live in
// fixed storage and the report is written with write(2).
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

constexpr std::size_t kMaxPatterns = 16;
constexpr std::size_t kMaxLength = 128;

unsigned char g_patterns[kMaxPatterns][kMaxLength];
std::size_t g_lengths[kMaxPatterns];
std::size_t g_count = 0;
int g_report = -1;
bool g_armed = false;
thread_local bool t_reporting = false;

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void write_text(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(g_report, text, n);
    if (done <= 0) return;
    text += done;
    n -= static_cast<std::size_t>(done);
  }
}

// Decimal, into `out` (at least 21 bytes); its length.
std::size_t decimal(std::size_t v, char* out) {
  char rev[24];
  std::size_t n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

void report(std::size_t index, std::size_t size) {
  char line[96];
  std::size_t n = 0;
  std::memcpy(line + n, "found ", 6);
  n += 6;
  n += decimal(index, line + n);
  std::memcpy(line + n, " in ", 4);
  n += 4;
  n += decimal(size, line + n);
  std::memcpy(line + n, " bytes\n", 7);
  n += 7;
  write_text(line, n);
  void* frames[32];
  const int depth = ::backtrace(frames, 32);
  ::backtrace_symbols_fd(frames, depth, g_report);
}

void search(void* block) {
  if (!g_armed || block == nullptr || t_reporting) return;
  const std::size_t size = ::malloc_usable_size(block);
  for (std::size_t i = 0; i < g_count; ++i) {
    if (::memmem(block, size, g_patterns[i], g_lengths[i]) == nullptr) continue;
    t_reporting = true;
    report(i, size);
    t_reporting = false;
  }
}

__attribute__((constructor)) void arm() {
  const char* list = std::getenv("BRELK_FREED_PROBE");
  const char* path = std::getenv("BRELK_FREED_PROBE_REPORT");
  if (list == nullptr || path == nullptr) return;
  for (const char* p = list; *p != '\0' && g_count < kMaxPatterns;) {
    std::size_t len = 0;
    while (p[0] != '\0' && p[0] != ',' && len < kMaxLength) {
      const int hi = nibble(p[0]);
      const int lo = p[1] == '\0' ? -1 : nibble(p[1]);
      if (hi < 0 || lo < 0) return;  // a malformed list arms nothing
      g_patterns[g_count][len++] = static_cast<unsigned char>(hi * 16 + lo);
      p += 2;
    }
    if (len > 0) g_lengths[g_count++] = len;
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  g_report = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The first backtrace loads the unwinder, which allocates: done here,
  // before any search can ask for one.
  t_reporting = true;
  void* frames[4];
  (void)::backtrace(frames, 4);
  t_reporting = false;
  g_armed = g_count > 0 && g_report >= 0;
}

}  // namespace

extern "C" void free(void* block) {
  search(block);
  __libc_free(block);
}

// A block that moves is freed where it was, as it was: copied to a new
// block first, then searched and freed like any other.
extern "C" void* realloc(void* block, std::size_t size) {
  if (!g_armed || block == nullptr) return __libc_realloc(block, size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  const std::size_t old = ::malloc_usable_size(block);
  std::memcpy(moved, block, old < size ? old : size);
  free(block);
  return moved;
}
