// A library that brings back a placeholder's call log: the symbol check
// must refuse it.
#include <stdint.h>

extern "C" void standin_record(const char *name, uintptr_t arg) {
  (void)name;
  (void)arg;
}
