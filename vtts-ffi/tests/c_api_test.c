/* The C interface as a C program sees it, on the exported test model folder
 * (argument 1): NUL-separated lists, quoted names in messages, the per-thread
 * error of vtts_new, a callback that stops, the statistics. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vtts.h"

static int failures = 0;

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                   \
    }                                                               \
  } while (0)

static void check_text(const char *got, const char *want, int line) {
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, line, got ? got : "(null)", want);
    ++failures;
  }
}
#define CHECK_TEXT(got, want) check_text((got), (want), __LINE__)

/* The bytes of a NUL-separated list up to and including its closing NUL. */
static int list_equals(const char *list, const char *want, size_t want_len) {
  size_t n = 0;
  while (list[n] != '\0' || (n > 0 && list[n - 1] != '\0')) ++n;
  return n + 1 == want_len && memcmp(list, want, want_len) == 0;
}

struct Recorder {
  size_t calls;
  size_t samples;
  size_t stop_after; /* answer false on this call (1-based); 0: never */
  pthread_t caller;
  int wrong_thread;
  int non_finite;
};

static bool record(const float *samples, size_t count, void *user) {
  struct Recorder *r = user;
  size_t i;
  ++r->calls;
  r->samples += count;
  if (!pthread_equal(pthread_self(), r->caller)) r->wrong_thread = 1;
  if (samples == NULL) r->non_finite = 1;
  for (i = 0; i < count; ++i)
    if (!isfinite(samples[i])) r->non_finite = 1;
  return r->stop_after == 0 || r->calls < r->stop_after;
}

static void *fail_elsewhere(void *arg) {
  const char **seen = arg;
  CHECK(vtts_new("/nonexistent-velmur-model", 3, "en") == NULL);
  *seen = vtts_last_error(NULL); /* this thread's own slot */
  CHECK_TEXT(*seen, "unknown compute unit 3");
  return NULL;
}

static void per_thread_errors(void) {
  pthread_t other;
  const char *seen = NULL;
  CHECK(vtts_last_error(NULL) == NULL);
  CHECK(vtts_new("/nonexistent-velmur-model", 1, "en") == NULL);
  CHECK_TEXT(vtts_last_error(NULL), "unknown compute unit 1");
  /* The folder is not looked at before the compute unit is refused. */
  CHECK(vtts_new("/nonexistent-velmur-model", 0, "en") == NULL);
  CHECK_TEXT(vtts_last_error(NULL), "bundle.json: No such file or directory");
  CHECK(pthread_create(&other, NULL, fail_elsewhere, &seen) == 0);
  CHECK(pthread_join(other, NULL) == 0);
  CHECK_TEXT(vtts_last_error(NULL), "bundle.json: No such file or directory");
}

static void invalid_utf8_folder(const char *model) {
  /* "dir/\xFF" is looked up as "dir/" U+FFFD. */
  char base[] = "/tmp/vtts-ffi-c-XXXXXX";
  char link[256], arg[256];
  VttsHandle *h;
  CHECK(mkdtemp(base) != NULL);
  snprintf(link, sizeof link, "%s/\xEF\xBF\xBD", base);
  snprintf(arg, sizeof arg, "%s/\xFF", base);
  CHECK(symlink(model, link) == 0);
  h = vtts_new(arg, 0, "none");
  CHECK(h != NULL);
  if (h == NULL) fprintf(stderr, "  %s\n", vtts_last_error(NULL));
  vtts_free(h);
  unlink(link);
  rmdir(base);
}

static void speaking(const char *model) {
  VttsHandle *h = vtts_new(model, 0, "en");
  struct Recorder r;
  VttsStats stats, untouched;
  CHECK(h != NULL);
  if (h == NULL) {
    fprintf(stderr, "  vtts_new: %s\n", vtts_last_error(NULL));
    return;
  }
  CHECK(vtts_last_error(h) == NULL);
  CHECK(list_equals(vtts_voices(h), "alice\0bob\0", 11));
  CHECK(list_equals(vtts_languages(h), "en\0fr\0", 7));

  /* Names are compared exactly; the message quotes the name as given. */
  CHECK(!vtts_set_voice(h, "Alice"));
  CHECK_TEXT(vtts_last_error(h), "no voice named \"Alice\"");
  CHECK(!vtts_set_voice(h, "a\"b\\\n"));
  CHECK_TEXT(vtts_last_error(h), "no voice named \"a\\\"b\\\\\\n\"");
  CHECK(!vtts_set_voice(h, "../voices/alice"));
  CHECK_TEXT(vtts_last_error(h), "no voice named \"../voices/alice\"");
  CHECK(vtts_set_voice(h, "bob"));

  CHECK(!vtts_set_language(h, " XX "));
  CHECK_TEXT(vtts_last_error(h),
             "unsupported language code: xx; expected en, fr, de, es, pt, or none to skip normalization");
  CHECK(vtts_set_language(h, " FR "));

  /* A successful call leaves the last message in place. */
  memset(&r, 0, sizeof r);
  r.caller = pthread_self();
  CHECK(vtts_speak(h, "Bonjour. Il fait beau aujourd'hui, allons dehors.", record, &r, &stats));
  CHECK_TEXT(vtts_last_error(h),
             "unsupported language code: xx; expected en, fr, de, es, pt, or none to skip normalization");
  CHECK(r.calls > 0);
  CHECK(!r.wrong_thread);
  CHECK(!r.non_finite);
  CHECK(stats.samples == r.samples);
  CHECK(stats.frames >= r.calls); /* one block per frame; a refused block is not counted as a frame */
  CHECK(stats.first_audio_ms > 0.0);
  CHECK(stats.total_ms >= stats.first_audio_ms);

  /* Stopping on the first block: success, that block counted, nothing more. */
  memset(&r, 0, sizeof r);
  r.caller = pthread_self();
  r.stop_after = 1;
  CHECK(vtts_speak(h, "One sentence here. Another sentence there. And a third one after.", record, &r, &stats));
  CHECK(r.calls == 1);
  CHECK(stats.samples == r.samples);
  CHECK(stats.samples > 0);

  /* Blank text: refused before any audio, *out untouched. */
  memset(&r, 0, sizeof r);
  r.caller = pthread_self();
  memset(&untouched, 0x5A, sizeof untouched);
  stats = untouched;
  CHECK(!vtts_speak(h, "   ", record, &r, &stats));
  CHECK_TEXT(vtts_last_error(h), "nothing to synthesize: the text is empty");
  CHECK(r.calls == 0);
  CHECK(memcmp(&stats, &untouched, sizeof stats) == 0);

  vtts_free(h);
}

/* Every NULL argument is refused with a message naming it; a NULL handle
 * answers false or NULL without touching any message. */
static void null_arguments(const char *model) {
  VttsHandle *h;
  struct Recorder r;
  VttsStats stats, untouched;
  CHECK(vtts_new(NULL, 0, "en") == NULL);
  CHECK_TEXT(vtts_last_error(NULL), "model_dir is NULL");
  CHECK(vtts_new(model, 0, NULL) == NULL);
  CHECK_TEXT(vtts_last_error(NULL), "language is NULL");

  CHECK(vtts_voices(NULL) == NULL);
  CHECK(vtts_languages(NULL) == NULL);
  CHECK(!vtts_set_voice(NULL, "alice"));
  CHECK(!vtts_set_language(NULL, "en"));
  CHECK(!vtts_speak(NULL, "Hello.", record, &r, &stats));
  CHECK_TEXT(vtts_last_error(NULL), "language is NULL");

  h = vtts_new(model, 0, "en");
  CHECK(h != NULL);
  if (h == NULL) {
    fprintf(stderr, "  vtts_new: %s\n", vtts_last_error(NULL));
    return;
  }
  CHECK(!vtts_set_voice(h, NULL));
  CHECK_TEXT(vtts_last_error(h), "the voice name is NULL");
  CHECK(!vtts_set_language(h, NULL));
  CHECK_TEXT(vtts_last_error(h), "the language code is NULL");

  memset(&r, 0, sizeof r);
  r.caller = pthread_self();
  memset(&untouched, 0x5A, sizeof untouched);
  stats = untouched;
  CHECK(!vtts_speak(h, NULL, record, &r, &stats));
  CHECK_TEXT(vtts_last_error(h), "the text is NULL");
  CHECK(!vtts_speak(h, "Hello.", NULL, &r, &stats));
  CHECK_TEXT(vtts_last_error(h), "the audio callback is NULL");
  CHECK(r.calls == 0);
  CHECK(memcmp(&stats, &untouched, sizeof stats) == 0);
  /* The handle still speaks after the refusals. */
  CHECK(vtts_speak(h, "Hello.", record, &r, NULL));
  CHECK(r.calls > 0);
  vtts_free(h);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vtts_ffi_c_test MODEL_DIR\n");
    return 2;
  }
  per_thread_errors();
  invalid_utf8_folder(argv[1]);
  speaking(argv[1]);
  null_arguments(argv[1]);
  vtts_free(NULL);
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
