// Peak memory of one QuorvelEncrypt call on a large file: the process's peak
// resident size (VmHWM) before and after the call, from /proc/self/status.
//
//   memory_probe SOURCE DESTINATION KEYFILE
// (bench/README.md shows how to make a 1 GiB source.)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvel.h"

namespace {

long StatusKib(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) value = std::strtol(line + length, nullptr, 10);
  }
  std::fclose(status);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: memory_probe SOURCE DESTINATION KEYFILE\n");
    return 2;
  }
  setenv("QUORVEL_KEY_FILE", argv[3], 1);
  const long before_rss = StatusKib("VmRSS:");
  const long before_peak = StatusKib("VmHWM:");
  const int ok = QuorvelEncrypt(argv[1], argv[2], 0);
  const long after_peak = StatusKib("VmHWM:");
  std::printf("QuorvelEncrypt: %s\n", ok ? "ok" : "failed");
  std::printf("resident before: %ld KiB, peak before: %ld KiB, peak after: %ld KiB\n", before_rss,
              before_peak, after_peak);
  std::printf("peak growth over the size before the call: %ld KiB\n", after_peak - before_rss);
  return ok ? 0 : 1;
}
