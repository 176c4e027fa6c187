/* Compiles the interface header as plain C11 (its layout checks included). */
#include "vtts.h"

size_t vtts_fake_stats_size(void) { return sizeof(VttsStats); }
