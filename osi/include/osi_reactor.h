// A poll loop over registered descriptors, stopped through a control pipe.
// Any descriptor number works (no select set size limit).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct osi_reactor osi_reactor;

enum {
  REACTOR_INTEREST_READ = 0x01,
  REACTOR_INTEREST_WRITE = 0x02,
};

// Owned by the caller and registered by pointer; it must stay valid while
// registered. Callbacks get `context`.
typedef struct osi_reactor_object {
  void *context;
  int fd;
  uint32_t interest;  // REACTOR_INTEREST_* bits
  void (*read_ready)(void *context);
  void (*write_ready)(void *context);
} osi_reactor_object;

typedef enum {
  REACTOR_STATUS_STOP = 0,     // a stop request was read
  REACTOR_STATUS_TIMEOUT = 1,  // nothing became ready in time
  REACTOR_STATUS_ERROR = 2,    // the wait failed (or a registered descriptor is not open)
  REACTOR_STATUS_DONE = 3,     // the requested number of passes ran
} osi_reactor_status;

osi_reactor *reactor_new(void);
void reactor_free(osi_reactor *reactor);

// Runs until stopped or failed.
osi_reactor_status reactor_start(osi_reactor *reactor);
// One pass, without or with a time limit in ms.
osi_reactor_status reactor_run_once(osi_reactor *reactor);
osi_reactor_status reactor_run_once_timeout(osi_reactor *reactor, int timeout_ms);

// Asks a running (or the next) loop to stop; callable from any thread.
void reactor_stop(osi_reactor *reactor);

// Objects are registered and unregistered on the reactor's own thread or
// before it runs.
bool reactor_register(osi_reactor *reactor, osi_reactor_object *obj);
bool reactor_unregister(osi_reactor *reactor, osi_reactor_object *obj);

#ifdef __cplusplus
}
#endif
