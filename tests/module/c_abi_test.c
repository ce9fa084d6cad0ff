/* The public header and both functions used from C: the header compiles as
 * C, the result is exactly 1 or 0, and a file comes back unchanged. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvel.h"

static int failures = 0;

/* Counts a failure and goes on, so one run reports each check that fails; main turns the count
   into the exit status. */
static void Check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Ends the program with 2, apart from the 1 of a failed check, since nothing after it would mean
   anything without its files. */
static void WriteText(const char* path, const char* text) {
  FILE* file = fopen(path, "wb");
  if (file == NULL || fputs(text, file) < 0 || fclose(file) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
}

/* A file that cannot be opened gives the largest size_t, which matches no expected length. */
static size_t ReadAll(const char* path, char* buffer, size_t size) {
  FILE* file = fopen(path, "rb");
  size_t got;
  if (file == NULL) return (size_t)-1;
  got = fread(buffer, 1, size, file);
  fclose(file);
  return got;
}

int main(void) {
  char dir[] = "/tmp/quorvel-c-XXXXXX";
  char key[64], plain[64], cipher[64], back[64], missing[64];
  char text[256];
  const char* content = "A text from C, 31 bytes long..";
  QuorvelResult result;
  size_t size;

  if (mkdtemp(dir) == NULL) return 2;
  snprintf(key, sizeof key, "%s/c.key", dir);
  snprintf(plain, sizeof plain, "%s/plain", dir);
  snprintf(cipher, sizeof cipher, "%s/cipher", dir);
  snprintf(back, sizeof back, "%s/back", dir);
  snprintf(missing, sizeof missing, "%s/missing", dir);
  WriteText(key, "00112233445566778899aabbccddeeff\n");
  WriteText(plain, content);
  setenv("QUORVEL_KEY_FILE", key, 1);

  /* The third argument differs between the calls (all bits set, 0, 7), while the expected results
     do not depend on it. */
  result = QuorvelEncrypt(plain, cipher, 0xFFFFFFFFu);
  Check(result == 1, "encryption returns 1");
  /* The length is rounded up to four blocks, so 8 * 4 + 1 = 33 bytes are expected. */
  Check(ReadAll(cipher, text, sizeof text) == 8 * ((strlen(content) + 7) / 8) + 1,
        "the encrypted file has its blocks and the trailer");
  result = QuorvelDecrypt(cipher, back, 0);
  Check(result == 1, "decryption returns 1");
  size = ReadAll(back, text, sizeof text);
  /* The size is compared first, so memcmp never runs with the size that stands for an unreadable
     file. */
  Check(size == strlen(content) && memcmp(text, content, size) == 0, "the text comes back");

  /* Failures return exactly 0 (their text goes to standard error). */
  result = QuorvelEncrypt(missing, cipher, 0);
  Check(result == 0, "encrypting a missing file returns 0");
  result = QuorvelDecrypt(missing, back, 7);
  Check(result == 0, "decrypting a missing file returns 0");

  /* rmdir removes only an empty folder, so the files go first. */
  unlink(key);
  unlink(plain);
  unlink(cipher);
  unlink(back);
  rmdir(dir);
  return failures == 0 ? 0 : 1;
}
