/* file_timing: the wall-clock time of whole-file calls through the C ABI,
 * best of several rounds: QuorvelEncrypt of SOURCE into SOURCE.enc, then
 * QuorvelDecrypt of that into SOURCE.out. The key file is the one
 * QUORVEL_KEY_FILE names. The same source builds against libquorvel.so and
 * against Quorvel.dll (run under Wine), so the two can be compared on one
 * file (dll_wine_native.sh does).
 *
 *   file_timing SOURCE [rounds]
 *
 * prints "encrypt SECONDS MB/s" and "decrypt SECONDS MB/s" (10^6 bytes a
 * second of the source's length), the best of the rounds (default 3). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"

#if defined(_WIN32)
#include <windows.h>
static double Now(void) {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (double)count.QuadPart / (double)frequency.QuadPart;
}
#else
#include <time.h>
static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: file_timing SOURCE [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 3;
  FILE* source = fopen(argv[1], "rb");
  if (source == NULL || fseek(source, 0, SEEK_END) != 0) {
    fprintf(stderr, "file_timing: cannot read %s\n", argv[1]);
    return 1;
  }
  const double bytes = (double)ftell(source);
  fclose(source);
  const size_t length = strlen(argv[1]);
  char* cipher = malloc(length + 5);
  char* back = malloc(length + 5);
  if (cipher == NULL || back == NULL) return 1;
  sprintf(cipher, "%s.enc", argv[1]);
  sprintf(back, "%s.out", argv[1]);
  double best_encrypt = 0, best_decrypt = 0;
  for (int round = 0; round < rounds; ++round) {
    const double start = Now();
    if (QuorvelEncrypt(argv[1], cipher, 0) != 1) return 1;
    const double middle = Now();
    if (QuorvelDecrypt(cipher, back, 0) != 1) return 1;
    const double end = Now();
    if (round == 0 || middle - start < best_encrypt) best_encrypt = middle - start;
    if (round == 0 || end - middle < best_decrypt) best_decrypt = end - middle;
  }
  printf("encrypt %.3f %.1f\n", best_encrypt, bytes / best_encrypt / 1e6);
  printf("decrypt %.3f %.1f\n", best_decrypt, bytes / best_decrypt / 1e6);
  free(cipher);
  free(back);
  return 0;
}
