/* Speaks a text through the C interface into a WAV file (32-bit float mono,
 * 24000 samples per second).
 *   vtts-speak-c MODEL_DIR OUT.wav "Text to speak."
 * Build against an installed library with:
 *   cc speak.c $(pkg-config --cflags --libs vtts-ffi) -o speak
 * The audio goes to a fresh file beside OUT.wav that this run creates
 * (OUT.wav.XXXXXX, the X's random), renamed to OUT.wav once complete: a failed
 * run leaves no file behind, and runs writing one output never meet. */
#define _POSIX_C_SOURCE 200809L /* mkstemp, fchmod, fdopen */
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vtts.h"

/* RIFF sizes are 32-bit: at most this many data bytes (about 12 hours). */
#define MAX_DATA_BYTES (0xFFFFFFFFu - 50u)

static void put_u32(FILE *f, uint32_t v) {
  unsigned char b[4];
  b[0] = v & 0xFF, b[1] = (v >> 8) & 0xFF, b[2] = (v >> 16) & 0xFF, b[3] = (v >> 24) & 0xFF;
  fwrite(b, 1, 4, f);
}

static void put_u16(FILE *f, uint16_t v) {
  unsigned char b[2];
  b[0] = v & 0xFF, b[1] = (v >> 8) & 0xFF;
  fwrite(b, 1, 2, f);
}

/* The header of a float WAV holding `samples` samples: a fmt chunk of 18
 * bytes and a fact chunk, as a non-PCM format needs (little-endian fields). */
static void wav_header(FILE *f, uint32_t samples) {
  fwrite("RIFF", 1, 4, f);
  put_u32(f, 4 + 26 + 12 + 8 + samples * 4);
  fwrite("WAVEfmt ", 1, 8, f);
  put_u32(f, 18);
  put_u16(f, 3); /* IEEE float */
  put_u16(f, 1); /* mono */
  put_u32(f, 24000);
  put_u32(f, 24000 * 4);
  put_u16(f, 4);
  put_u16(f, 32);
  put_u16(f, 0); /* no extension */
  fwrite("fact", 1, 4, f);
  put_u32(f, 4);
  put_u32(f, samples);
  fwrite("data", 1, 4, f);
  put_u32(f, samples * 4);
}

struct Output {
  FILE *file;
  uint64_t samples;
  const char *error; /* why writing stopped, or NULL */
};

/* Called with each block of audio as soon as it is made; the samples must be
 * copied (here: written out) before returning. */
static bool write_block(const float *samples, size_t count, void *user) {
  struct Output *out = user;
  size_t i;
  if ((out->samples + count) * 4 > MAX_DATA_BYTES) {
    out->error = "the audio passes the WAV format's 4 GiB";
    return false;
  }
  for (i = 0; i < count; ++i) {
    uint32_t bits;
    memcpy(&bits, &samples[i], 4);
    put_u32(out->file, bits);
  }
  out->samples += count;
  if (ferror(out->file)) {
    out->error = strerror(errno);
    return false;
  }
  return true;
}

/* True while `path` still names the file made (never follow a link there). */
static bool names_file(const char *path, const struct stat *made) {
  struct stat now;
  return lstat(path, &now) == 0 && now.st_dev == made->st_dev && now.st_ino == made->st_ino;
}

int main(int argc, char **argv) {
  VttsHandle *engine;
  VttsStats stats;
  struct Output out = {NULL, 0, NULL};
  struct stat made = {0}; /* names no file until fstat fills it */
  char *temp;
  int fd;
  mode_t mask;
  bool spoken;
  if (argc != 4) {
    fprintf(stderr, "usage: vtts-speak-c MODEL_DIR OUT.wav TEXT\n");
    return 2;
  }
  engine = vtts_new(argv[1], 0, "en");
  if (engine == NULL) {
    fprintf(stderr, "cannot open %s: %s\n", argv[1], vtts_last_error(NULL));
    return 1;
  }
  temp = malloc(strlen(argv[2]) + sizeof ".XXXXXX");
  if (temp == NULL) {
    vtts_free(engine);
    return 1;
  }
  strcat(strcpy(temp, argv[2]), ".XXXXXX");
  /* mkstemp creates a new file under a name nobody had (O_EXCL): never a
   * file or link that stands at a fixed name. */
  fd = mkstemp(temp);
  if (fd < 0) {
    perror(argv[2]);
    free(temp);
    vtts_free(engine);
    return 1;
  }
  /* It is made private (0600): give it the mode any new file gets here. */
  mask = umask(0);
  umask(mask);
  if (fstat(fd, &made) != 0 || fchmod(fd, 0666 & ~mask) != 0 || (out.file = fdopen(fd, "wb")) == NULL) {
    perror(temp);
    close(fd);
    if (names_file(temp, &made)) remove(temp);
    free(temp);
    vtts_free(engine);
    return 1;
  }
  wav_header(out.file, 0);
  spoken = vtts_speak(engine, argv[3], write_block, &out, &stats);
  if (spoken && out.error == NULL) {
    rewind(out.file); /* now the length is known */
    wav_header(out.file, (uint32_t)out.samples);
  }
  if (fclose(out.file) != 0 && spoken && out.error == NULL) out.error = strerror(errno);
  if (!spoken || out.error != NULL || rename(temp, argv[2]) != 0) {
    if (!spoken)
      fprintf(stderr, "cannot speak: %s\n", vtts_last_error(engine));
    else if (out.error != NULL)
      fprintf(stderr, "%s: %s\n", argv[2], out.error);
    else
      perror(argv[2]);
    /* Only while the name still means this run's file. */
    if (names_file(temp, &made)) remove(temp);
    free(temp);
    vtts_free(engine);
    return 1;
  }
  printf("%llu samples written to %s (first audio after %.1f ms, %.1f ms in all)\n",
         (unsigned long long)out.samples, argv[2], stats.first_audio_ms, stats.total_ms);
  free(temp);
  vtts_free(engine);
  return 0;
}
