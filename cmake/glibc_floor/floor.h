/* Included first in every C++ source of a module made for an older glibc (TOLVEX_GLIBC_FLOOR).
 * libstdc++ was configured on this machine, whose glibc waits on a steady-clock deadline with
 * pthread_cond_clockwait and pthread_mutex_clocklock (glibc 2.30). Without them, the standard
 * library's waits with a timeout take the way it takes on every older glibc: the deadline is carried
 * over to the system clock and waited for with pthread_cond_timedwait, and checked again against the
 * steady clock on waking. */
#pragma once
#ifdef __cplusplus
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#endif
