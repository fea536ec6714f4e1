// Fatal program errors of the osi modules: a broken caller contract (a
// missing argument, front of an empty list). The check stays in release
// builds: the text of the condition goes to stderr and the log sink, then the
// process aborts.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) void osi_assert_fail(const char *condition, const char *file, int line,
                                               const char *function);

#ifdef __cplusplus
}
#endif

#define OSI_ASSERT(condition) \
  ((condition) ? (void)0 : osi_assert_fail(#condition, __FILE__, __LINE__, __func__))
