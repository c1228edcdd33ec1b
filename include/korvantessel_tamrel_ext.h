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

/* ---- Link sequence rules ---------------------------------------------
 *
 * The packet format has no sequence number, so links that lose, repeat or
 * reorder packets number each source's packets around them. These calls
 * hold the one implementation of those rules, for the Python package's
 * link layer and for the scale-out services alike.
 *
 * Envelope, version 1 (integers big-endian): byte 0 the version 1, bytes 1
 * to 4 the packet's sequence within its source (modulo 2^32), then the
 * packet unchanged. Resync request, version 1: byte 0 the version 1, bytes
 * 1 to 4 a count N, then N source ids of 4 bytes.
 *
 * A receiver (a handle) keeps per source the newest sequence and decides:
 * a sequence up to 2^31 - 1 ahead is newer (those between are a gap); up
 * to KVX_LINK_REORDER_WINDOW behind is a duplicate or late and must be
 * dropped; further behind starts a new run (the sender restarted). Readings
 * are stale from a gap, a refused packet or the first packet after the
 * receiver started until a FULL packet refreshes their template id. Stale
 * and refused sources are collected for a resync request; a source is
 * asked again after the receiver's retry interval if still not exact.
 *
 * Receiving one packet takes two calls around the host's own decoding:
 * kvx_link_receiver_check_v1 (changes nothing) and, when it answers
 * KVX_LINK_APPLY, kvx_link_receiver_record_v1 with the decoder's result.
 * Each call locks the receiver; a host that decodes from several threads
 * keeps check, decode and record of one source under a lock of its own.
 * Times (`now`) are seconds of any monotonic clock of the host's.
 */
#define KVX_LINK_VERSION 1
#define KVX_LINK_ENVELOPE_OVERHEAD 5
#define KVX_LINK_REORDER_WINDOW 1024

/* Results of reading an envelope or a resync request, and of a check. */
#define KVX_LINK_ERR_EMPTY (-1)           /* no bytes */
#define KVX_LINK_ERR_VERSION (-2)         /* first byte is not version 1 */
#define KVX_LINK_ERR_TRUNCATED (-3)       /* shorter than its header (envelope: header plus one byte) */
#define KVX_LINK_ERR_LENGTH (-4)          /* resync request: size disagrees with its count */
#define KVX_LINK_APPLY 1                  /* decode it, then record the result */
#define KVX_LINK_DUPLICATE 2              /* arrived before: drop it */
#define KVX_LINK_LATE 3                   /* behind a newer packet: drop it, values never roll back */
#define KVX_LINK_PACKET_TOO_SHORT 4       /* the packet is under 5 bytes */
#define KVX_LINK_PACKET_INCOMPLETE 5      /* the packet is shorter than its header says */

/* Outcomes of kvx_link_receiver_record_v1. */
#define KVX_LINK_EXACT 1    /* the reading is the one the sender encoded */
#define KVX_LINK_STALE 2    /* decoded, but values may be out of date */
#define KVX_LINK_REFUSED 3  /* the decoder could not apply it */

/* Words of the `info` array of kvx_link_receiver_check_v1. */
#define KVX_LINK_INFO_SEQUENCE 0
#define KVX_LINK_INFO_SOURCE 1
#define KVX_LINK_INFO_TEMPLATE 2
#define KVX_LINK_INFO_COMMAND 3
#define KVX_LINK_INFO_GAP 4      /* sequences missing right before this one */
#define KVX_LINK_INFO_NEW_RUN 5  /* 1: nothing is known about what came before */
#define KVX_LINK_INFO_OFFSET 6   /* where the packet starts in `data` */
#define KVX_LINK_INFO_WORDS 7

/* Writes `packet` in a version-1 envelope with `sequence`; size negotiation
 * (needs len + 5 bytes; 0 for an empty packet). */
KV_API int32_t kvx_link_envelope_wrap_v1(uint32_t sequence, const uint8_t* packet, size_t len, uint8_t* out,
                                         size_t out_cap) KV_NOEXCEPT;
/* Reads a version-1 envelope: the packet's offset (5) with *sequence set,
 * or a KVX_LINK_ERR_ code; 0 when sequence is NULL. */
KV_API int32_t kvx_link_envelope_read_v1(const uint8_t* data, size_t len, uint32_t* sequence) KV_NOEXCEPT;

/* Writes a resync request naming `count` source ids; size negotiation. */
KV_API int32_t kvx_link_resync_write_v1(const uint32_t* ids, size_t count, uint8_t* out,
                                        size_t out_cap) KV_NOEXCEPT;
/* Reads a resync request: *count is set to its number of ids; they are
 * copied into ids when cap is at least that (returns 1), else nothing is
 * copied (returns 2). A KVX_LINK_ERR_ code when malformed; 0 when count is
 * NULL. */
KV_API int32_t kvx_link_resync_read_v1(const uint8_t* data, size_t len, uint32_t* ids, size_t cap,
                                       uint32_t* count) KV_NOEXCEPT;

/* A receiver's state (all sources it heard of); 0 when retry_seconds is
 * negative or not a number. Free it with kvx_link_receiver_free_v1 (1 when
 * the handle was known). */
KV_API uint64_t kvx_link_receiver_create_v1(double retry_seconds) KV_NOEXCEPT;
KV_API int32_t kvx_link_receiver_free_v1(uint64_t receiver) KV_NOEXCEPT;

/* Looks at one received message without changing anything. With
 * has_envelope != 0, data is an envelope (sequence is ignored); else it is
 * a bare packet numbered by the transport's `sequence`. Fills info (see
 * KVX_LINK_INFO_) and returns KVX_LINK_APPLY, _DUPLICATE or _LATE, a
 * KVX_LINK_PACKET_ code (the packet's header is unreadable: nothing is
 * known of its source; only SEQUENCE and OFFSET are filled), a
 * KVX_LINK_ERR_ code for a malformed envelope, or 0 for an unknown handle
 * or a NULL info. */
KV_API int32_t kvx_link_receiver_check_v1(uint64_t receiver, const uint8_t* data, size_t len,
                                          int32_t has_envelope, uint32_t sequence,
                                          uint32_t* info) KV_NOEXCEPT;

/* Enters the decoder's result for a packet that check answered
 * KVX_LINK_APPLY: decoded = 1 when it produced the reading, 0 when it could
 * not apply the packet to the state it had (the source then needs a FULL).
 * A packet whose bytes the decoder rejected before reading its source is
 * not recorded at all. Returns KVX_LINK_EXACT, _STALE or _REFUSED, or 0 for
 * an unknown handle or a packet check would drop (nothing recorded). */
KV_API int32_t kvx_link_receiver_record_v1(uint64_t receiver, uint32_t source, uint32_t sequence,
                                           uint32_t template_id, uint32_t command, int32_t decoded,
                                           double now) KV_NOEXCEPT;

/* Writes the resync request of the sources that need a FULL packet now
 * (count 0 when none) and starts their retry interval. Size negotiation,
 * except that a buffer too small takes nothing: ask again with the size
 * returned. 0 for an unknown handle. */
KV_API int32_t kvx_link_receiver_take_resync_v1(uint64_t receiver, double now, uint8_t* out,
                                                size_t out_cap) KV_NOEXCEPT;

/* 1 when readings of template_id from source would be marked stale now,
 * 2 when exact, 0 for an unknown handle. */
KV_API int32_t kvx_link_receiver_is_stale_v1(uint64_t receiver, uint32_t source,
                                             uint32_t template_id) KV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVANTESSEL_TAMREL_EXT_H */
