/* The engine's plain C interface: open an engine on a model folder, list its
 * voices and languages, select a voice and a language, speak text through an
 * audio callback, read the last error, free the engine.
 *
 * Calls on one handle must not overlap (nothing inside is locked); different
 * handles may be used from different threads at once. Text arguments are
 * NUL-terminated; invalid UTF-8 is read with U+FFFD in its place. */
#ifndef VTTS_H
#define VTTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open engine. Created by vtts_new, released by vtts_free. */
typedef struct VttsHandle VttsHandle;

/* What one vtts_speak call produced. The layout is fixed: 32 bytes, 8-byte
 * alignment, fields at offsets 0, 8, 16 and 24 (the 4 bytes after frames are
 * padding and never read). */
typedef struct VttsStats {
  uint32_t frames;       /* latent frames over all chunks of the text, modulo 2^32 */
  uint64_t samples;      /* samples handed to the callback, the refused block included */
  double first_audio_ms; /* call start to the first audio; 0 when nothing was generated */
  double total_ms;       /* call start to the end of speaking */
} VttsStats;

#ifdef __cplusplus
#define VTTS_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define VTTS_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
VTTS_STATIC_ASSERT(sizeof(VttsStats) == 32, "VttsStats is 32 bytes");
VTTS_STATIC_ASSERT(offsetof(VttsStats, frames) == 0, "frames at offset 0");
VTTS_STATIC_ASSERT(offsetof(VttsStats, samples) == 8, "samples at offset 8");
VTTS_STATIC_ASSERT(offsetof(VttsStats, first_audio_ms) == 16, "first_audio_ms at offset 16");
VTTS_STATIC_ASSERT(offsetof(VttsStats, total_ms) == 24, "total_ms at offset 24");
#undef VTTS_STATIC_ASSERT

/* Receives one block of mono PCM at 24000 samples per second, synchronously on
 * the thread that called vtts_speak. samples is never NULL, also for a block of
 * count 0 (the callback is called for empty blocks too); it is valid only
 * during the call. Answer true to go on, false to stop speaking. */
typedef bool (*VttsAudioCallback)(const float *samples, size_t count, void *user);

/* compute_unit: 0 runs every graph on the CPU, 2 lets the flow model use the
 * Neural Engine; other values are refused. language: "en", "fr", "de", "es",
 * "pt", or "none"/"off" for no text normalisation. NULL on failure; the
 * message is then vtts_last_error(NULL) on the same thread. */
VttsHandle *vtts_new(const char *model_dir, uint32_t compute_unit, const char *language);

/* Releases the handle and everything it owns. NULL does nothing. */
void vtts_free(VttsHandle *handle);

/* The voice names and language codes, each followed by a NUL, the list ended
 * by one more NUL (an empty list is a single NUL). Fixed at vtts_new; valid
 * until vtts_free. */
const char *vtts_voices(VttsHandle *handle);
const char *vtts_languages(VttsHandle *handle);

/* Select a voice (exact, case-sensitive name) or a language code. False on
 * failure, with the message in vtts_last_error(handle). */
bool vtts_set_voice(VttsHandle *handle, const char *name);
bool vtts_set_language(VttsHandle *handle, const char *code);

/* Speaks text, handing every block to callback with user, and fills *out on
 * success. A stop asked for by the callback is a success. On failure *out is
 * untouched; blocks already delivered stay delivered. */
bool vtts_speak(VttsHandle *handle, const char *text, VttsAudioCallback callback, void *user,
                VttsStats *out);

/* The message of the last failed call on handle, or with NULL of the last
 * failed vtts_new on this thread; NULL when there is none. Reading clears
 * nothing; a later failure replaces the string. */
const char *vtts_last_error(VttsHandle *handle);

#ifdef __cplusplus
}
#endif

#endif /* VTTS_H */
