/* Speaks a text through the C interface into a WAV file (32-bit float mono,
 * 24000 samples per second).
 *   vtts-speak-c MODEL_DIR OUT.wav "Text to speak."
 * Build against an installed library with:
 *   cc speak.c $(pkg-config --cflags --libs vtts-ffi) -o speak
 * The audio goes to a fresh file beside OUT.wav that this run creates
 * (OUT.wav.<16 random hex digits>; for a name too long to take that, its
 * start, '~' and a digest of the whole name stand for it), renamed to OUT.wav
 * once complete: a failed run leaves no file behind, and runs writing one
 * output never meet. */
#define _POSIX_C_SOURCE 200809L /* O_NOFOLLOW, pathconf, fdopen */
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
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

/* 16 hex digits for a temporary's name: from /dev/urandom, or where that
 * cannot be read, from the time, the process and a count (a name taken by
 * then only costs another try). */
static void random_hex(char out[17]) {
  static unsigned long count;
  uint64_t bits = 0;
  FILE *urandom = fopen("/dev/urandom", "rb");
  if (urandom == NULL || fread(&bits, sizeof bits, 1, urandom) != 1) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    bits = ((uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec) ^ ((uint64_t)getpid() << 32) ^ ++count;
    bits *= 0x9E3779B97F4A7C15u;
  }
  if (urandom != NULL) fclose(urandom);
  sprintf(out, "%016llx", (unsigned long long)bits);
}

/* Creates a new file beside `output` under a name no file, link or anything
 * else had, with the mode any new file gets here (0666 less the umask): its
 * descriptor, and its name in `temp` (room for strlen(output) + 35 bytes). */
static int create_beside(const char *output, char *temp) {
  const char *slash = strrchr(output, '/');
  const char *name = slash == NULL ? output : slash + 1;
  const size_t dir_len = (size_t)(name - output), name_len = strlen(name);
  size_t name_max = 255, keep = name_len;
  int attempt;
  long got;
  char folder[4096];
  /* The longest name the output's folder takes. */
  if (dir_len == 0) {
    strcpy(folder, ".");
  } else if (dir_len < sizeof folder) {
    memcpy(folder, output, dir_len);
    folder[dir_len] = '\0';
  } else {
    folder[0] = '\0';
  }
  got = folder[0] != '\0' ? pathconf(folder, _PC_NAME_MAX) : -1;
  if (got > 0) name_max = (size_t)got;
  memcpy(temp, output, dir_len + name_len);
  if (name_len + 17 > name_max) {
    /* Too long to take ".<16 hex>": its start (cut between UTF-8
     * characters), '~' and 16 hex digits of FNV-1a over the whole name. */
    uint64_t digest = 0xcbf29ce484222325u;
    size_t i;
    for (i = 0; i < name_len; ++i) digest = (digest ^ (unsigned char)name[i]) * 0x100000001b3u;
    keep = name_max > 34 ? name_max - 34 : 0;
    if (keep > name_len) keep = name_len;
    while (keep > 0 && ((unsigned char)name[keep] & 0xC0) == 0x80) --keep;
    sprintf(temp + dir_len + keep, "~%016llx", (unsigned long long)digest);
    keep += 17;
  }
  for (attempt = 0; attempt < 100; ++attempt) {
    int fd;
    temp[dir_len + keep] = '.';
    random_hex(temp + dir_len + keep + 1);
    /* O_EXCL: a fresh file or nothing, never through a link (O_NOFOLLOW
     * says so again); the kernel takes the umask off 0666. */
    fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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
  temp = malloc(strlen(argv[2]) + 36);
  if (temp == NULL) {
    vtts_free(engine);
    return 1;
  }
  fd = create_beside(argv[2], temp);
  if (fd < 0) {
    perror(argv[2]);
    free(temp);
    vtts_free(engine);
    return 1;
  }
  if (fstat(fd, &made) != 0 || (out.file = fdopen(fd, "wb")) == NULL) {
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
