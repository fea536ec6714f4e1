// Linked in place of GKI_delay (-Wl,--wrap=GKI_delay): the stack's pauses
// only let a log drain or a controller settle, which has no meaning for an
// input, and at 10 ms each they would cost more than all the decoding.
#include <cstdint>

extern "C" void __wrap_GKI_delay(uint32_t) {}
