// io_probe: the measuring half of io_vs_cp.sh, for what a shell cannot
// measure well by itself. Each mode prints one line of "name=value" fields.
//
//   io_probe run [--poll-anon] COMMAND [ARG...]
//     runs COMMAND (its standard output to /dev/null) and prints
//     seconds=  wall-clock time from fork to the end of the wait
//     status=   its exit status (a signal N shows as 128+N)
//     nivcsw=   involuntary context switches, its own and those of the
//               children it waited for (wait4 counts both)
//     maxrss_kib=  its peak resident size, mapped files included
//     peak_anon_kib=  with --poll-anon, the highest RssAnon seen in
//               /proc/PID/status, read every 200 microseconds: anonymous
//               memory only, so pages of a mapped destination (the file's,
//               in the page cache) do not count; -1 without --poll-anon
//   io_probe library SOURCE DESTINATION
//     one QuorvelEncrypt call (the key file: QUORVEL_KEY_FILE), timed
//     in-process: seconds= status= nivcsw=
//   io_probe openssl SOURCE DESTINATION
//     the same file through OpenSSL's EVP des-ede-ecb (no padding) in
//     64 KiB reads and writes, with the key of QUORVEL_KEY_FILE: seconds=
//     status= nivcsw=; status=unavailable when built without libcrypto
//   io_probe check SOURCE OUTPUT [SOURCE OUTPUT...]
//     encrypts each SOURCE with QuorvelEncrypt into OUTPUT.lib, compares
//     it byte for byte with OUTPUT and removes it; prints equal=N, or
//     differ='OUTPUT' for the first that differs (status 1)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(QUORVEL_PROBE_OPENSSL)
#include <openssl/evp.h>
#endif

#include "quorvel.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long SelfInvoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nivcsw;
}

// The RssAnon of process `pid` in KiB, or -1 once it has none (it ended).
long RssAnonKib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* status = std::fopen(path, "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) {
      value = std::strtol(line + 8, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

int Run(int argc, char** argv) {
  bool poll_anon = false;
  int first = 0;
  if (first < argc && std::strcmp(argv[first], "--poll-anon") == 0) {
    poll_anon = true;
    ++first;
  }
  if (first >= argc) {
    std::fprintf(stderr, "io_probe run: no command\n");
    return 2;
  }
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("io_probe: fork");
    return 1;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "io_probe: cannot run '%s': %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }
  long peak_anon = -1;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, poll_anon ? WNOHANG : 0, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      std::perror("io_probe: wait4");
      return 1;
    }
    if (poll_anon) {
      const long anon = RssAnonKib(pid);
      if (anon > peak_anon) peak_anon = anon;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const double seconds = SecondsSince(start);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("seconds=%.6f status=%d nivcsw=%ld maxrss_kib=%ld peak_anon_kib=%ld\n", seconds, code,
              usage.ru_nivcsw, usage.ru_maxrss, peak_anon);
  return 0;
}

int Library(const char* source, const char* destination) {
  const long switches = SelfInvoluntarySwitches();
  const Clock::time_point start = Clock::now();
  const int ok = QuorvelEncrypt(source, destination, 0);
  const double seconds = SecondsSince(start);
  std::printf("seconds=%.6f status=%d nivcsw=%ld\n", seconds, ok ? 0 : 1,
              SelfInvoluntarySwitches() - switches);
  return 0;
}

#if defined(QUORVEL_PROBE_OPENSSL)
// The 16 key bytes of the key file (32 hex digits, K1 then K2), or false.
bool ReadKey(unsigned char key[24]) {
  const char* path = std::getenv("QUORVEL_KEY_FILE");
  std::FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (file == nullptr) return false;
  char text[33] = {};
  const bool read = std::fread(text, 1, 32, file) == 32;
  std::fclose(file);
  if (!read) return false;
  for (int i = 0; i < 16; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
    char* end = nullptr;
    key[i] = static_cast<unsigned char>(std::strtoul(pair, &end, 16));
    if (end != pair + 2) return false;
  }
  std::memcpy(key + 16, key, 8);  // K3 = K1
  return true;
}

int OpenSsl(const char* source, const char* destination) {
  unsigned char key[24];
  if (!ReadKey(key)) {
    std::fprintf(stderr, "io_probe: cannot read the key of QUORVEL_KEY_FILE\n");
    return 1;
  }
  const long switches = SelfInvoluntarySwitches();
  const Clock::time_point start = Clock::now();
  const int in = open(source, O_RDONLY);
  const int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  bool ok = in >= 0 && out >= 0 && context != nullptr &&
            EVP_EncryptInit_ex(context, EVP_des_ede_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(context, 0) == 1;
  std::vector<unsigned char> plain(64 * 1024), cipher(64 * 1024 + 8);
  while (ok) {
    const ssize_t got = read(in, plain.data(), plain.size());
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    int length = 0;
    ok = EVP_EncryptUpdate(context, cipher.data(), &length, plain.data(), static_cast<int>(got)) ==
             1 &&
         write(out, cipher.data(), static_cast<std::size_t>(length)) == length;
  }
  const double seconds = SecondsSince(start);
  EVP_CIPHER_CTX_free(context);
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  std::printf("seconds=%.6f status=%d nivcsw=%ld\n", seconds, ok ? 0 : 1,
              SelfInvoluntarySwitches() - switches);
  return 0;
}
#else
int OpenSsl(const char*, const char*) {
  std::printf("seconds=0 status=unavailable nivcsw=0\n");
  return 0;
}
#endif

// Whether the files at `a` and `b` hold the same bytes.
bool SameBytes(const char* a, const char* b) {
  std::FILE* first = std::fopen(a, "rb");
  std::FILE* second = std::fopen(b, "rb");
  bool same = first != nullptr && second != nullptr;
  std::vector<char> one(1 << 16), two(1 << 16);
  while (same) {
    const std::size_t got_one = std::fread(one.data(), 1, one.size(), first);
    const std::size_t got_two = std::fread(two.data(), 1, two.size(), second);
    same = got_one == got_two && std::memcmp(one.data(), two.data(), got_one) == 0;
    if (got_one == 0) break;
  }
  if (first != nullptr) std::fclose(first);
  if (second != nullptr) std::fclose(second);
  return same;
}

int Check(int argc, char** argv) {
  if (argc == 0 || argc % 2 != 0) {
    std::fprintf(stderr, "io_probe check: SOURCE OUTPUT pairs expected\n");
    return 2;
  }
  for (int i = 0; i < argc; i += 2) {
    const std::string library_output = std::string(argv[i + 1]) + ".lib";
    const bool same = QuorvelEncrypt(argv[i], library_output.c_str(), 0) == 1 &&
                      SameBytes(library_output.c_str(), argv[i + 1]);
    std::remove(library_output.c_str());
    if (!same) {
      std::printf("differ='%s'\n", argv[i + 1]);
      return 1;
    }
  }
  std::printf("equal=%d\n", argc / 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run") return Run(argc - 2, argv + 2);
  if (mode == "library" && argc == 4) return Library(argv[2], argv[3]);
  if (mode == "openssl" && argc == 4) return OpenSsl(argv[2], argv[3]);
  if (mode == "check") return Check(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: io_probe run [--poll-anon] COMMAND [ARG...]\n"
               "       io_probe library|openssl SOURCE DESTINATION\n"
               "       io_probe check SOURCE OUTPUT [SOURCE OUTPUT...]\n");
  return 2;
}
