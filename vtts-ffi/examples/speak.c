/* Speaks a text through the C interface into a WAV file (32-bit float mono,
 * 24000 samples per second).
 *   vtts-speak-c MODEL_DIR OUT.wav "Text to speak."
 * Build against an installed library with:
 *   cc speak.c $(pkg-config --cflags --libs vtts-ffi) -o speak */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vtts.h"

static void put_u32(FILE *f, uint32_t v) {
  unsigned char b[4] = {v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF};
  fwrite(b, 1, 4, f);
}

static void put_u16(FILE *f, uint16_t v) {
  unsigned char b[2] = {v & 0xFF, (v >> 8) & 0xFF};
  fwrite(b, 1, 2, f);
}

/* The header of a float WAV holding `samples` samples (little-endian fields). */
static void wav_header(FILE *f, uint32_t samples) {
  fwrite("RIFF", 1, 4, f);
  put_u32(f, 36 + samples * 4);
  fwrite("WAVEfmt ", 1, 8, f);
  put_u32(f, 16);
  put_u16(f, 3); /* IEEE float */
  put_u16(f, 1);
  put_u32(f, 24000);
  put_u32(f, 24000 * 4);
  put_u16(f, 4);
  put_u16(f, 32);
  fwrite("data", 1, 4, f);
  put_u32(f, samples * 4);
}

/* Called with each block of audio as soon as it is made; the samples must be
 * copied (here: written out) before returning. */
static bool write_block(const float *samples, size_t count, void *user) {
  FILE *f = user;
  size_t i;
  for (i = 0; i < count; ++i) {
    uint32_t bits;
    memcpy(&bits, &samples[i], 4);
    put_u32(f, bits);
  }
  return !ferror(f);
}

int main(int argc, char **argv) {
  VttsHandle *engine;
  VttsStats stats;
  FILE *out;
  if (argc != 4) {
    fprintf(stderr, "usage: vtts-speak-c MODEL_DIR OUT.wav TEXT\n");
    return 2;
  }
  engine = vtts_new(argv[1], 0, "en");
  if (engine == NULL) {
    fprintf(stderr, "cannot open %s: %s\n", argv[1], vtts_last_error(NULL));
    return 1;
  }
  out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    vtts_free(engine);
    return 1;
  }
  wav_header(out, 0);
  if (!vtts_speak(engine, argv[3], write_block, out, &stats)) {
    fprintf(stderr, "cannot speak: %s\n", vtts_last_error(engine));
    fclose(out);
    vtts_free(engine);
    return 1;
  }
  rewind(out); /* now the length is known */
  wav_header(out, (uint32_t)stats.samples);
  if (fclose(out) != 0) {
    perror(argv[2]);
    vtts_free(engine);
    return 1;
  }
  printf("%llu samples written to %s (first audio after %.1f ms, %.1f ms in all)\n",
         (unsigned long long)stats.samples, argv[2], stats.first_audio_ms, stats.total_ms);
  vtts_free(engine);
  return 0;
}
