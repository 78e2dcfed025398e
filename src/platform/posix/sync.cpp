/*
 * Eases a spin loop with the processor's pause hint on x86 and 64-bit ARM, and does nothing
 * elsewhere.
 */
#include "platform/sync.h"

namespace probelink {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace probelink
