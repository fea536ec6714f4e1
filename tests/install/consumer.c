/* A head-unit application in miniature, built against the installed tree:
 * the public header compiles as C, its callback record has the layout the
 * library expects on this target, and the installed libqxbt.so is the one
 * loaded at run time. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <qxbt/qxbt.h>

static const char *loaded_qxbt;

static int find_qxbt(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  const char *name = strrchr(info->dlpi_name, '/');
  if (name != NULL && strncmp(name, "/libqxbt.so", 11) == 0) {
    loaded_qxbt = info->dlpi_name;
    return 1;
  }
  return 0;
}

static void diag(QXBT_DIAG_CODE code, intptr_t argument) {
  (void)code;
  (void)argument;
}

int main(void) {
  const size_t slot = sizeof(QXBT_opaque_cb);
  const size_t first = offsetof(QXBT_CALLBACKS, LocalDeviceInfo);
  int failures = 0;
  if (first < sizeof(uint32_t) || first % _Alignof(QXBT_opaque_cb) != 0) {
    printf("slot 1 at offset %zu\n", first);
    ++failures;
  }
  if (offsetof(QXBT_CALLBACKS, DiagMessage) != first + 4 * slot ||
      offsetof(QXBT_CALLBACKS, slots_6_to_99) != first + 5 * slot ||
      sizeof(QXBT_CALLBACKS) != first + 99 * slot) {
    printf("the 99 slots do not follow each other\n");
    ++failures;
  }
  if (sizeof(intptr_t) != sizeof(void *)) {
    printf("the diagnostic argument cannot hold a pointer\n");
    ++failures;
  }
  QXBT_CALLBACKS record;
  memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.DiagMessage = diag;

  dl_iterate_phdr(find_qxbt, NULL);
  if (loaded_qxbt == NULL) {
    printf("libqxbt.so is not loaded\n");
    ++failures;
  } else {
    printf("loaded: %s\n", loaded_qxbt);
  }
  printf("callback record: %zu bytes, slot 1 at %zu\n", sizeof record, first);
  return failures == 0 ? 0 : 1;
}
