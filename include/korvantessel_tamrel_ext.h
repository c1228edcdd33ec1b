/*
 * korvantessel_tamrel extensions — entry points beyond the 32 kv_ names.
 *
 * The kv_ names of korvantessel_tamrel.h are the library's stable interface
 * and keep their behaviour; everything this project added since lives here,
 * under its own prefix kvx_, so a host can tell at a glance which calls a
 * peer implementation of the kv_ interface would not have.
 *
 * Every convention of korvantessel_tamrel.h holds here too: caller-owned
 * buffers, the size negotiation of byte-producing calls (> 0 written, < 0
 * the size needed with nothing written, 0 failure), state-changing calls
 * that take effect before they look at `out`, any thread, no call ever
 * aborting on bad input, and every entry point noexcept for C++ callers.
 * The plain library and the Python module file export these names beside
 * the kv_ ones.
 */
#ifndef KORVANTESSEL_TAMREL_EXT_H
#define KORVANTESSEL_TAMREL_EXT_H

#include "korvantessel_tamrel.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORVANTESSEL_TAMREL_EXT_H */
