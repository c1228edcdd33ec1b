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

/* ------------------------------------------------------------------------
 * Registry failures and reading limits
 * ------------------------------------------------------------------------
 * The JSON calls and the batch load and save registry files (registry_root)
 * without ever failing because of them. What went wrong is recorded for the
 * thread that made the call, so a host calls these right after it, on the
 * same thread:
 *
 * kvx_registry_failure_count: how many registry failures this thread has met
 *   so far (0 at first). A host compares it before and after a call.
 *
 * kvx_registry_last_failure: this thread's latest failure as a compact JSON
 *   object (size negotiation; 0 when there has been none), keys in byte
 *   order:
 *     {"count":N,"errno":E,"operation":"load|save|remove","path":"...","reason":"..."}
 *   - "load": the file at path was refused, whole or some of its templates
 *     (reason says which and why: unreadable, past the size cap, more than
 *     232 templates, not a registry file, a value that is not Base64, a value
 *     count that is not the template's slot count, left stale by a failed
 *     save). What was refused is not used: the source, or those templates,
 *     start fresh (a sender sends FULL; a receiver refuses their HEART and
 *     DIFF until a FULL). The context does not read that version again.
 *   - "save": the source's state could not be written; the older file was
 *     removed (or none stood there), so no later load takes old values for
 *     current ones. errno is the save's.
 *   - "remove": the state could not be written AND the older file, now stale,
 *     could not be removed (errno is the removal's; a folder this process
 *     may not change). This process never loads it again; a restarted one
 *     would, so the operator has to make the folder writable or remove the
 *     file before restarting.
 *   errno is 0 when the file itself was at fault.
 *
 * kvx_reading_sensor_limit / kvx_set_reading_sensor_limit: the most sensor
 *   segments one reading may hold, for every context and thread of the
 *   process (default 4,096). Set accepts 1 to 262,144 and answers 1, or 0
 *   (changing nothing) for any other value. Both ends apply it: set the same
 *   on senders and receivers.
 */
KV_API uint64_t kvx_registry_failure_count(void) KV_NOEXCEPT;
KV_API int32_t kvx_registry_last_failure(uint8_t *out, size_t out_cap) KV_NOEXCEPT;
KV_API uint32_t kvx_reading_sensor_limit(void) KV_NOEXCEPT;
KV_API int32_t kvx_set_reading_sensor_limit(uint32_t sensors) KV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVANTESSEL_TAMREL_EXT_H */
