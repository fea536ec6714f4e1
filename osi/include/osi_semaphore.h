// A counting semaphore held in a pipe: every token is 4 bytes in the pipe, so
// the read end is readable for poll exactly while the count is above 0.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct osi_semaphore osi_semaphore;

// None when the pipe cannot be created or set up.
osi_semaphore *semaphore_new(unsigned int count);
void semaphore_free(osi_semaphore *semaphore);

// Waits without time limit and takes one token. Interruptions and a token
// taken by another waiter first are waited through; false only when the pipe
// itself fails (logged), in which case no token was taken.
bool semaphore_wait(osi_semaphore *semaphore);
// Takes one token when one is there at once.
bool semaphore_try_wait(osi_semaphore *semaphore);
void semaphore_post(osi_semaphore *semaphore);

// The read end: readable while tokens are present.
int semaphore_get_fd(const osi_semaphore *semaphore);

#ifdef __cplusplus
}
#endif
