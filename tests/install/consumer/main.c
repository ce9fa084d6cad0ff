/* A program built against an installed Quorvel: encrypts a file with the
 * key given, decrypts it and compares. Usage: consumer WORK_DIR */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quorvel.h>

/* The close counts as part of the write, because buffered text may reach the disk only then and
   fail there. */
static int Write(const char* path, const char* text) {
  FILE* file = fopen(path, "wb");
  return file != NULL && fputs(text, file) >= 0 && fclose(file) == 0;
}

int main(int argc, char** argv) {
  /* The zeros end the text: at most 63 bytes are read into it, so strcmp finds a terminator. */
  char key[512], plain[512], cipher[512], back[512], text[64] = {0};
  const char* content = "installed and found\n";
  FILE* file;
  if (argc != 2) return 2;
  snprintf(key, sizeof key, "%s/consumer.key", argv[1]);
  snprintf(plain, sizeof plain, "%s/plain.txt", argv[1]);
  snprintf(cipher, sizeof cipher, "%s/plain.enc", argv[1]);
  snprintf(back, sizeof back, "%s/back.txt", argv[1]);
  /* Exit status 2 means the set-up failed, 1 that the library did. */
  if (!Write(key, "ffeeddccbbaa99887766554433221100\n") || !Write(plain, content)) return 2;
  setenv("QUORVEL_KEY_FILE", key, 1);
  if (QuorvelEncrypt(plain, cipher, 0) != 1 || QuorvelDecrypt(cipher, back, 0) != 1) {
    fprintf(stderr, "a call failed\n");
    return 1;
  }
  file = fopen(back, "rb");
  /* The content has 20 bytes. Reading up to 63 also catches a result that is too long. */
  if (file == NULL || fread(text, 1, sizeof text - 1, file) != strlen(content)) return 1;
  fclose(file);
  if (strcmp(text, content) != 0) return 1;
  printf("round trip through the installed library: ok\n");
  return 0;
}
