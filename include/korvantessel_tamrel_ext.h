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
 * Durable contexts
 * ------------------------------------------------------------------------
 * A durable context is a fusion state the host opens explicitly on a
 * directory and names by a handle. Unlike the ctx_id contexts of the JSON
 * calls it is never evicted: it holds every source it has met. Each call
 * that changes it appends one record to a journal in the directory (a batch
 * or a transaction is one record), copied into a mapping of room reserved
 * ahead, so its cost is the codec's plus a copy instead of a registry file
 * rewrite per reading. The directory
 * keeps the ordinary per-source registry files (written by compaction, which
 * tools, the CLI and older versions read as before) plus `journal.kvj`;
 * opening reads the files and then the journal's records after them.
 * docs/durable.md describes the record format and the guarantees in full.
 *
 * Durability levels (option "level"):
 *   "none"   records go to the page cache only. Survives the process being
 *            killed; a machine crash may lose any recent calls.
 *   "group"  (default) a library thread fdatasyncs the journal at most every
 *            "group_ms" milliseconds (default 5), one sync serving every call
 *            written meanwhile; a call returns after its write, before that
 *            sync. Survives a process kill; a machine crash loses at most the
 *            calls of the last window, and never one reported durable
 *            (kvx_durable_status_v1's durable_seq, kvx_durable_position_v1).
 *   "each"   every call returns only after an fdatasync that covers its
 *            record (concurrent callers share one). Survives both.
 * Recovery always yields the state after some prefix of the calls made.
 *
 * Options: a JSON object, every key optional (NULL or length 0: defaults):
 *   {"level": "none"|"group"|"each", "group_ms": 5,
 *    "role": "receiver"|"sender",        default "receiver"
 *    "outbox_max_bytes": 67108864,       sender outbox bound, in packet bytes
 *    "compact_bytes": 67108864,          compact once the journal is this big
 *    "compact_ms": 300000}               ... or this old (0: never by age)
 *
 * Positions: every state-changing call takes an optional opaque position
 * (pos, pos_len; NULL or 0: none; at most 65,536 bytes) that is stored in
 * the same record as the state change, e.g. a stream sequence or file
 * offset. kvx_durable_position_v1 reads back the last durable one, so a host
 * restarts from exactly the position its state reflects.
 *
 * Sender outbox (role "sender"): the packets a call makes (run or batch,
 * HEART packets included) are kept in its record and in an outbox, each with
 * an outbox sequence number (1, 2, ... in the order made, never reused).
 * kvx_durable_pending_v1 hands out the unconfirmed ones in order,
 * kvx_durable_confirm_v1 drops them once delivered. They survive restarts and
 * compaction. When the outbox holds outbox_max_bytes or more, run and batch
 * calls are refused (0, last error "outbox full"), so no reading is ever
 * dropped; confirm to make room. The bound is checked before a call, so one
 * call may take the outbox past it by its own packets.
 *
 * Failures: a durable call that fails returns 0 (or for yes/no calls 0) and
 * sets the calling thread's last error (kvx_durable_last_error_v1), which
 * names the directory and the system error text. A record that cannot be
 * stored (no room can be reserved on a full disk, say) fails its call and
 * leaves nothing in the journal; the context's memory is then rebuilt from
 * the directory before the next call, so memory never runs ahead of the
 * journal and calls succeed again once space returns. A failed fdatasync is not retried: which records reached the disk
 * is unknown, so the context refuses every call until it is closed and
 * opened again. Answers that are not failures ({"error":...} texts of the
 * JSON calls, empty batch entries) are answered as by the kv_ calls and
 * change nothing.
 *
 * Threads: any thread may call; calls on one context are serialised. The
 * "group" level runs one library thread per open context, ended by close.
 * One directory must be open in one context at a time (a second open of the
 * same directory, in any process, fails: the journal is locked).
 * ------------------------------------------------------------------------ */

/* Opens (creating if needed) the durable context of directory `dir` (UTF-8,
 * dir_len bytes, no NUL) with `options` (JSON, above). Loads the registry
 * files and the journal; a torn last record (a write cut short by a crash)
 * is cut off, a damaged record before the end fails the open with its offset
 * in the last error. Returns a handle, or 0 with the last error set. */
KV_API uint64_t kvx_durable_open_v1(const uint8_t *dir, size_t dir_len, const uint8_t *options,
                                    size_t options_len) KV_NOEXCEPT;

/* Compacts (writes the changed sources' registry files, then drops the
 * journal's covered part), syncs, and frees the handle. 1 on success; 0 when
 * the handle is unknown or the compaction failed (the handle is freed anyway
 * and the journal still holds everything, so nothing is lost). */
KV_API int32_t kvx_durable_close_v1(uint64_t handle) KV_NOEXCEPT;

/* The three context calls on a durable context, with the request and answer
 * formats of kv_fusion_run_json_v1, kv_fusion_decompress_json_v1 and
 * kv_pipeline_batch_v1. The request's ctx_id and registry root are ignored:
 * the handle names the state and its directory. Size negotiation as for the
 * kv_ calls: the call takes effect (and is journaled) before it looks at
 * `out`, so a retry after a negative answer is a second call; offer a large
 * enough buffer. 0 with the last error set when the journal write fails, the
 * outbox is full or the context refuses calls. */
KV_API int32_t kvx_durable_run_json_v1(uint64_t handle, const uint8_t *in, size_t in_len, const uint8_t *pos,
                                       size_t pos_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;
KV_API int32_t kvx_durable_decompress_json_v1(uint64_t handle, const uint8_t *in, size_t in_len,
                                              const uint8_t *pos, size_t pos_len, uint8_t *out,
                                              size_t out_cap) KV_NOEXCEPT;
KV_API int32_t kvx_durable_batch_v1(uint64_t handle, const uint8_t *in, size_t in_len, const uint8_t *pos,
                                    size_t pos_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;

/* Extension: keeps packets made elsewhere (ready packets a gateway relays)
 * in a sender's outbox, journaled with `pos` as one record, to be handed out
 * by kvx_durable_pending_v1 and confirmed like the packets the context makes;
 * the context's state is left alone. `packets`: a 4-byte count, then per
 * packet a 4-byte length and its bytes (at least one). The outbox bound is
 * checked as for run and batch. Inside a transaction they join its record.
 * 1, or 0 (last error set) for a receiver, a malformed list, a full outbox
 * or a failed journal write; nothing of a refused list is kept. */
KV_API int32_t kvx_durable_forward_v1(uint64_t handle, const uint8_t *packets, size_t packets_len,
                                      const uint8_t *pos, size_t pos_len) KV_NOEXCEPT;

/* Transactions: between begin and commit, the calls on the context (from any
 * thread) write no records of their own; commit writes their changes as one
 * record carrying `pos` (the calls' own pos arguments are ignored), e.g. one
 * record per fetched batch of stream messages. Until commit returns 1 nothing
 * of the transaction is durable, so a sender must not hand out its packets
 * before that. abort (or a failed commit) forgets the transaction's changes:
 * the context's memory is rebuilt from the directory. Nested begin fails.
 * All three return 1 or 0 (last error set). */
KV_API int32_t kvx_durable_begin_v1(uint64_t handle) KV_NOEXCEPT;
KV_API int32_t kvx_durable_commit_v1(uint64_t handle, const uint8_t *pos, size_t pos_len) KV_NOEXCEPT;
KV_API int32_t kvx_durable_abort_v1(uint64_t handle) KV_NOEXCEPT;

/* Makes every record written so far durable now (fdatasync), at any level.
 * 1 or 0 (last error set; a failed sync makes the context refuse calls). */
KV_API int32_t kvx_durable_sync_v1(uint64_t handle) KV_NOEXCEPT;

/* Writes the changed sources' registry files and starts a new journal with
 * only what they do not hold (the unconfirmed outbox and the last position).
 * Runs on its own by the compact_bytes / compact_ms thresholds and at close.
 * 1 or 0 (last error set; nothing is lost on failure). */
KV_API int32_t kvx_durable_compact_v1(uint64_t handle) KV_NOEXCEPT;

/* The last durable position: 8 bytes, the sequence number of the record that
 * carried it (big-endian; 0 when no record carried one), then the position's
 * bytes. Size negotiation; 0 for an unknown handle. */
KV_API int32_t kvx_durable_position_v1(uint64_t handle, uint8_t *out, size_t out_cap) KV_NOEXCEPT;

/* Counters, 9 unsigned 64-bit big-endian fields (72 bytes):
 *   written_seq     sequence number of the last record written
 *   durable_seq     ... of the last one synced (level none: written_seq)
 *   outbox_first    outbox sequence of the oldest unconfirmed packet
 *   outbox_next     outbox sequence the next packet made will get
 *   outbox_packets  unconfirmed packets (outbox_next - outbox_first)
 *   outbox_bytes    their bytes
 *   journal_bytes   bytes of the journal's records (room reserved past them
 *                   is not counted)
 *   sources         sources held in memory
 *   flags           bit 0: refusing calls (reopen); bit 1: in a transaction
 * Size negotiation (72 or -72); 0 for an unknown handle. */
KV_API int32_t kvx_durable_status_v1(uint64_t handle, uint8_t *out, size_t out_cap) KV_NOEXCEPT;

/* Unconfirmed outbox packets, oldest first, starting at outbox sequence
 * `from_seq` (or the oldest, when it is older), at most `max_packets` (0: no
 * limit): a 4-byte count, then per packet its 8-byte outbox sequence, 4-byte
 * length and bytes. Size negotiation; 0 for an unknown handle. */
KV_API int32_t kvx_durable_pending_v1(uint64_t handle, uint64_t from_seq, uint32_t max_packets, uint8_t *out,
                                      size_t out_cap) KV_NOEXCEPT;

/* Marks every outbox packet up to and including outbox sequence `up_to` as
 * delivered; they leave the outbox (journaled, durable at the context's
 * level). Confirming past outbox_next - 1 fails. 1 or 0 (last error set). */
KV_API int32_t kvx_durable_confirm_v1(uint64_t handle, uint64_t up_to) KV_NOEXCEPT;

/* The calling thread's last durable-call error text (UTF-8: what failed, the
 * directory, and the system's error text). Size negotiation; 0 when the
 * thread has seen no durable failure. */
KV_API int32_t kvx_durable_last_error_v1(uint8_t *out, size_t out_cap) KV_NOEXCEPT;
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
 * With kvx_link_receiver_set_resend_v1 a receiver instead holds a source
 * at a gap, for sources that keep their last envelopes: check answers
 * KVX_LINK_HOLD for the packets after the gap (drop them and enter them
 * with kvx_link_receiver_hold_v1), and kvx_link_receiver_take_resend_v1
 * writes the resend requests (version 2: byte 0 the version 2, bytes 1 to
 * 4 a count N, then N pairs of a 4-byte source id and the 4-byte sequence
 * to resend from). A source answers one by publishing its envelopes again
 * from that sequence on, or with a FULL packet when it no longer has them;
 * a FULL packet ends a hold. A source asked `tries` times without an
 * answer (waits from timeout_seconds, doubling up to 8 times that) is given
 * up on: its next packet is applied after the gap, stale, and a FULL is
 * asked for in the resync request.
 *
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
#define KVX_LINK_HOLD 6                   /* after a gap the source is asked to resend: drop, then hold */
#define KVX_LINK_RESEND_VERSION 2

/* Outcomes of kvx_link_receiver_record_v1. */
#define KVX_LINK_EXACT 1    /* the reading is the one the sender encoded */
#define KVX_LINK_STALE 2    /* decoded, but values may be out of date */
#define KVX_LINK_REFUSED 3  /* the decoder could not apply it */
#define KVX_LINK_HELD 4     /* kvx_link_receiver_hold_v1: dropped, waiting for the resend */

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

/* Writes a resend request: ids[i] to resend from froms[i]; size
 * negotiation. */
KV_API int32_t kvx_link_resend_write_v1(const uint32_t* ids, const uint32_t* froms, size_t count, uint8_t* out,
                                        size_t out_cap) KV_NOEXCEPT;
/* Reads a resend request as kvx_link_resync_read_v1 reads a resync request
 * (ids and froms each need room for cap entries). A resync request gives
 * KVX_LINK_ERR_VERSION, so a host reads with both. */
KV_API int32_t kvx_link_resend_read_v1(const uint8_t* data, size_t len, uint32_t* ids, uint32_t* froms,
                                       size_t cap, uint32_t* count) KV_NOEXCEPT;

/* A receiver's state (all sources it heard of); 0 when retry_seconds is
 * negative or not a number. Free it with kvx_link_receiver_free_v1 (1 when
 * the handle was known). */
KV_API uint64_t kvx_link_receiver_create_v1(double retry_seconds) KV_NOEXCEPT;
KV_API int32_t kvx_link_receiver_free_v1(uint64_t receiver) KV_NOEXCEPT;

/* Looks at one received message without changing anything. With
 * has_envelope != 0, data is an envelope (sequence is ignored); else it is
 * a bare packet numbered by the transport's `sequence`. Fills info (see
 * KVX_LINK_INFO_) and returns KVX_LINK_APPLY, _DUPLICATE, _LATE or _HOLD, a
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

/* Holds sources at gaps and asks them to resend (see above): timeout_seconds
 * 0 turns it off (the default; every hold is released), else tries >= 1.
 * 1 on success, 0 for an unknown handle or bad values. */
KV_API int32_t kvx_link_receiver_set_resend_v1(uint64_t receiver, double timeout_seconds,
                                               uint32_t tries) KV_NOEXCEPT;
/* Enters a packet check answered KVX_LINK_HOLD for: starts the source's
 * hold (its first resend request is due at once) or continues it. Returns
 * KVX_LINK_HELD, or 0 for an unknown handle or source, holding off, or a
 * sequence not ahead of the source's newest. */
KV_API int32_t kvx_link_receiver_hold_v1(uint64_t receiver, uint32_t source, uint32_t sequence,
                                         double now) KV_NOEXCEPT;
/* Writes the resend request of the held sources due to be asked now (count
 * 0 when none), starting each one's next wait, and gives up on those asked
 * too often. Size negotiation as kvx_link_receiver_take_resync_v1. Call it
 * before take_resync so that a source given up on is asked for a FULL at
 * once. */
KV_API int32_t kvx_link_receiver_take_resend_v1(uint64_t receiver, double now, uint8_t* out,
                                                size_t out_cap) KV_NOEXCEPT;

/* 1 when readings of template_id from source would be marked stale now,
 * 2 when exact, 0 for an unknown handle. */
KV_API int32_t kvx_link_receiver_is_stale_v1(uint64_t receiver, uint32_t source,
                                             uint32_t template_id) KV_NOEXCEPT;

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

/* ------------------------------------------------------------------------
 * Byte layouts and size bounds
 * ------------------------------------------------------------------------
 * The offsets and sizes of the formats the library reads and writes, and the
 * upper bounds of the answers a host must size its buffers for, defined here
 * once: the library, the package accelerator, the services and the examples
 * use these names, and the Python package's constants are generated from
 * this block (scripts/gen_layout.py writes python/korvantessel/_layout.py).
 * docs/format.md describes every format with worked examples.
 *
 * They are macros and static inline functions: nothing here is exported.
 *
 * Buffers too small for a state-changing call. The run, the batch, the
 * decompression of a FULL or DIFF packet and every durable call change their
 * state before they look at `out`, so a negative answer means the call HAS
 * taken effect and its answer is lost. The one rule every host of this
 * project follows:
 *   1. Offer at least the bound below for the call's answer, so a negative
 *      answer cannot happen (kvx_run_bound, kvx_batch_entry_bound with
 *      kvx_fact_text_bound, kvx_render_bound for a FULL packet's reading).
 *   2. Never make a state-changing call again because its answer did not
 *      fit: that would be a second call (a run would send a HEART where the
 *      first made the FULL; a durable call would be journaled twice).
 *   3. The one answer a host cannot bound beforehand is the reading of a
 *      HEART or DIFF packet, rebuilt from a template only the library holds:
 *      offer KVX_ANSWER_START bytes and, when that is too small, ask for the
 *      reading with the HEART of the same source, template and timestamp
 *      (kvx_heart_of), which changes nothing and renders what the DIFF
 *      stored; only its packet meta names the HEART. A HEART may be asked
 *      again with the size it named.
 *   4. Any other negative answer of a state-changing call is an error,
 *      reported with the size offered and the size needed.
 * Calls that change nothing (compression, decomposition, the primitives,
 * the durable reads) may simply be asked again with the size they named.
 */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Packet: command, route count n, n source ids, template id, timestamp,
 * body, CRC-8 of the body, CRC-16 of everything before it. */
#define KVX_PACKET_CMD_AT 0
#define KVX_PACKET_ROUTE_COUNT_AT 1
#define KVX_PACKET_ROUTE_AT 2           /* the route's first aid */
#define KVX_PACKET_AID_BYTES 4
#define KVX_PACKET_TID_BYTES 1
#define KVX_PACKET_TIMESTAMP_BYTES 6    /* big-endian, 48 bits */
#define KVX_PACKET_CRC8_BYTES 1
#define KVX_PACKET_CRC16_BYTES 2        /* big-endian, the last two bytes */
#define KVX_PACKET_HEADER_MIN 5         /* fewer bytes are not read at all */
#define KVX_PACKET_FIXED_BYTES 12       /* a packet's bytes besides route and body */
#define KVX_PACKET_OVERHEAD 16          /* ... with the route of one aid the library writes */
#define KVX_PACKET_MAX_BYTES 1048576    /* the largest packet either end takes */
#define KVX_TIMESTAMP_TEXT_BYTES 8      /* the timestamp as URL-safe Base64 */

/* DIFF body: a change mask (one bit per stored value, first value in the
 * first byte's lowest bit) and, per changed value, a length byte and the
 * value's bytes. A template with more values is never sent as DIFF. */
#define KVX_DIFF_MAX_VALUES 128
#define KVX_DIFF_MASK_MAX_BYTES 16
#define KVX_DIFF_VALUE_MAX_BYTES 255
#define KVX_DIFF_PACKET_MAX (KVX_PACKET_OVERHEAD + KVX_DIFF_MASK_MAX_BYTES + KVX_DIFF_MAX_VALUES * 256)

/* Offsets in a packet whose route has n entries; the source is the last. */
static inline size_t kvx_packet_source_at(size_t n) { return n ? KVX_PACKET_ROUTE_AT + KVX_PACKET_AID_BYTES * (n - 1) : 0; }
static inline size_t kvx_packet_tid_at(size_t n) { return KVX_PACKET_ROUTE_AT + KVX_PACKET_AID_BYTES * n; }
static inline size_t kvx_packet_timestamp_at(size_t n) { return kvx_packet_tid_at(n) + KVX_PACKET_TID_BYTES; }
static inline size_t kvx_packet_body_at(size_t n) { return kvx_packet_timestamp_at(n) + KVX_PACKET_TIMESTAMP_BYTES; }
/* The shortest packet with n route entries (an empty body). */
static inline size_t kvx_packet_min_len(size_t n) { return KVX_PACKET_FIXED_BYTES + KVX_PACKET_AID_BYTES * n; }

/* Fact record (kv_compress_fact_v1, batch items): texts are a 4-byte length
 * and UTF-8 bytes, numbers 8-byte IEEE doubles; device id, status,
 * timestamp, sensor count, per sensor id, status, value and unit, then
 * geohash, url and message, each of which may be absent (length
 * KVX_RECORD_ABSENT, no bytes). */
#define KVX_RECORD_TEXT_LEN_BYTES 4
#define KVX_RECORD_NUMBER_BYTES 8
#define KVX_RECORD_COUNT_BYTES 4
#define KVX_RECORD_ABSENT 0xFFFFFFFFu

/* A fact record, written field by field in record order into a buffer the
 * host sized with the kvx_record_size_ functions (the sum of one _head, one
 * _sensor per sensor and three _optional): kvx_record_head, one
 * kvx_record_sensor per sensor, then kvx_record_optional for geohash, url
 * and message (text NULL: absent). Each writes at p and returns the end of
 * what it wrote. Texts are UTF-8, never NULL (but for an absent optional),
 * of fewer than KVX_RECORD_ABSENT bytes. */
static inline size_t kvx_record_size_head(size_t device_len, size_t status_len) {
    return 2 * KVX_RECORD_TEXT_LEN_BYTES + device_len + status_len + KVX_RECORD_NUMBER_BYTES + KVX_RECORD_COUNT_BYTES;
}
static inline size_t kvx_record_size_sensor(size_t id_len, size_t status_len, size_t unit_len) {
    return 3 * KVX_RECORD_TEXT_LEN_BYTES + id_len + status_len + KVX_RECORD_NUMBER_BYTES + unit_len;
}
static inline size_t kvx_record_size_optional(const char *text, size_t n) {
    return KVX_RECORD_TEXT_LEN_BYTES + (text ? n : 0);
}
static inline uint8_t *kvx_record_u32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
    return p + 4;
}
static inline uint8_t *kvx_record_text(uint8_t *p, const char *text, size_t n) {
    p = kvx_record_u32(p, (uint32_t)n);
    memcpy(p, text, n);
    return p + n;
}
static inline uint8_t *kvx_record_number(uint8_t *p, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return kvx_record_u32(kvx_record_u32(p, (uint32_t)(bits >> 32)), (uint32_t)bits);
}
static inline uint8_t *kvx_record_head(uint8_t *p, const char *device, size_t device_len, const char *status,
                                       size_t status_len, double timestamp, uint32_t sensors) {
    p = kvx_record_text(p, device, device_len);
    p = kvx_record_text(p, status, status_len);
    return kvx_record_u32(kvx_record_number(p, timestamp), sensors);
}
static inline uint8_t *kvx_record_sensor(uint8_t *p, const char *id, size_t id_len, const char *status,
                                         size_t status_len, double value, const char *unit, size_t unit_len) {
    p = kvx_record_text(p, id, id_len);
    p = kvx_record_text(p, status, status_len);
    return kvx_record_text(kvx_record_number(p, value), unit, unit_len);
}
static inline uint8_t *kvx_record_optional(uint8_t *p, const char *text, size_t n) {
    return text ? kvx_record_text(p, text, n) : kvx_record_u32(p, KVX_RECORD_ABSENT);
}

/* Batch request: compressor handle (8), ctx_id (8), item count (4), registry
 * root length (4) and bytes; per item source id (4), strategy (1), record
 * length (4) and the record. Result: the item count (4); per item a length
 * (4, 0 when the item gave no packet) and the packet. */
#define KVX_BATCH_REQUEST_HEAD_BYTES 24
#define KVX_BATCH_ITEM_HEAD_BYTES 9
#define KVX_BATCH_STRATEGY_AUTO 0
#define KVX_BATCH_STRATEGY_FULL 1
#define KVX_BATCH_RESULT_HEAD_BYTES 4
#define KVX_BATCH_ENTRY_HEAD_BYTES 4

/* Link resync request head: the version and the 4-byte count. */
#define KVX_LINK_RESYNC_HEAD_BYTES 5

/* A JSON run's answer for a reading of raw_len bytes: a FULL packet is the
 * reading plus its overhead; a DIFF packet a mask and, per changed value (a
 * slice of the reading), a length byte and its bytes; the error texts are
 * shorter than KVX_ERROR_TEXT_MAX. */
#define KVX_ERROR_TEXT_MAX 64
static inline uint64_t kvx_run_bound(uint64_t raw_len) {
    uint64_t full = raw_len + KVX_PACKET_OVERHEAD;
    uint64_t diff = 2 * raw_len + 2 * KVX_PACKET_OVERHEAD;
    if (diff > KVX_DIFF_PACKET_MAX) diff = KVX_DIFF_PACKET_MAX;
    if (full < diff) full = diff;
    return full > KVX_ERROR_TEXT_MAX ? full : KVX_ERROR_TEXT_MAX;
}

/* The decompression's answer for a reading text (or the FULL packet that
 * carries it): every byte appears at most once and JSON escaping makes at
 * most six of one; each sensor (each has its own ">") adds four keys and a
 * number; the header keys, link, geohash, message and packet meta fit in
 * KVX_RENDER_FIXED_BYTES. */
#define KVX_RENDER_BYTES_PER_BYTE 6
#define KVX_RENDER_BYTES_PER_SENSOR 80
#define KVX_RENDER_KEYS_PER_SENSOR 4   /* each holds the sensor's number */
#define KVX_RENDER_FIXED_BYTES 512
/* Where a HEART or DIFF packet's reading starts (rule 3 above). */
#define KVX_ANSWER_START 65536
static inline uint64_t kvx_render_bound(const uint8_t *text, size_t len) {
    uint64_t sensors = 0, digits = 1, v;
    size_t i;
    for (i = 0; i < len; ++i) sensors += text[i] == '>';
    for (v = sensors; v >= 10; v /= 10) ++digits;
    return KVX_RENDER_BYTES_PER_BYTE * (uint64_t)len +
           sensors * (KVX_RENDER_BYTES_PER_SENSOR + KVX_RENDER_KEYS_PER_SENSOR * digits) + KVX_RENDER_FIXED_BYTES;
}

/* The compressed text of a fact, in pieces, for a compressor whose longest
 * unit code is unit_code_max bytes and longest status code status_code_max:
 * a looked-up text becomes its code or stays; a unit gives per "/" piece a
 * number text (at most a sign and 11 Base62 digits), a comma and its rest
 * (cut to 68 bytes, plus a prefix of up to 2). */
#define KVX_FACT_NUMBER_MAX 12
#define KVX_FACT_UNIT_REST_MAX 70
static inline uint64_t kvx_fact_text_bound_code(uint64_t len, uint64_t code_max) { return len > code_max ? len : code_max; }
static inline uint64_t kvx_fact_text_bound_head(uint64_t device_len, uint64_t status_len, uint64_t status_code_max) {
    return device_len + kvx_fact_text_bound_code(status_len, status_code_max) + 11;
}
static inline uint64_t kvx_fact_text_bound_unit(const char *unit, size_t len, uint64_t unit_code_max) {
    uint64_t pieces = 1;
    size_t i;
    if (len == 0 || (len == 7 && memcmp(unit, "unknown", 7) == 0)) return 1;
    for (i = 0; i < len; ++i) pieces += unit[i] == '/';
    return len + pieces * (KVX_FACT_NUMBER_MAX + 1 + kvx_fact_text_bound_code(KVX_FACT_UNIT_REST_MAX, unit_code_max));
}
static inline uint64_t kvx_fact_text_bound_sensor(uint64_t id_len, uint64_t status_len, const char *unit, size_t unit_len,
                                                  uint64_t unit_code_max, uint64_t status_code_max) {
    return id_len + kvx_fact_text_bound_code(status_len, status_code_max) +
           kvx_fact_text_bound_unit(unit, unit_len, unit_code_max) + 16;
}
/* which: 0 geohash (as it is), 1 url and 2 message (URL-safe Base64). */
static inline uint64_t kvx_fact_text_bound_optional(int which, uint64_t len) {
    static const uint64_t tail[3] = {0, 2, 3};
    return which == 0 ? len + 2 : 4 * (len / 3) + tail[len % 3] + (which == 1 ? 2 : 1);
}
/* A record that does not read as a fact: bounded by its size alone (each of
 * its bytes can at most start a unit piece). */
static inline uint64_t kvx_fact_text_bound_unread(uint64_t record_len, uint64_t unit_code_max, uint64_t status_code_max) {
    uint64_t widest = kvx_fact_text_bound_code(kvx_fact_text_bound_code(KVX_FACT_UNIT_REST_MAX, unit_code_max), status_code_max);
    return (record_len + 1) * (KVX_FACT_NUMBER_MAX + 2 + widest) + 64;
}

/* One batch result entry (length word and packet) for a fact whose text is
 * at most text_bound bytes: a FULL body is the decimal source id (at most 10
 * digits), ";" and the text; a DIFF body a mask and a length byte per
 * changed value. A batch's result is KVX_BATCH_RESULT_HEAD_BYTES plus its
 * entries. */
static inline uint64_t kvx_batch_entry_bound(uint64_t text_bound) {
    uint64_t full = 11 + text_bound, diff = KVX_DIFF_MASK_MAX_BYTES + 2 * text_bound;
    return KVX_BATCH_ENTRY_HEAD_BYTES + KVX_PACKET_OVERHEAD + (full > diff ? full : diff);
}

/* Reads a record's 4-byte length at *at and, unless it is `absent_ok` and
 * KVX_RECORD_ABSENT, steps over the bytes it announces; 0 when the record
 * ends first. */
static inline int kvx_record_skip_text_(const uint8_t *record, size_t len, size_t *at, uint32_t *n, int absent_ok) {
    const uint8_t *p = record + *at;
    if (len - *at < KVX_RECORD_TEXT_LEN_BYTES) return 0;
    *n = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    *at += KVX_RECORD_TEXT_LEN_BYTES;
    if (absent_ok && *n == KVX_RECORD_ABSENT) return 1;
    if (len - *at < *n) return 0;
    *at += *n;
    return 1;
}

/* The bound of a whole fact record's text (the pieces above, in record
 * order; kvx_fact_text_bound_unread when it does not read as a fact). */
static inline uint64_t kvx_fact_text_bound(const uint8_t *record, size_t len, uint64_t unit_code_max,
                                           uint64_t status_code_max) {
    size_t at = 0;
    uint64_t total, i;
    uint32_t id, status, count, unit;
    int which;
    if (!kvx_record_skip_text_(record, len, &at, &id, 0) || !kvx_record_skip_text_(record, len, &at, &status, 0) ||
        len - at < KVX_RECORD_NUMBER_BYTES + KVX_RECORD_COUNT_BYTES)
        return kvx_fact_text_bound_unread(len, unit_code_max, status_code_max);
    total = kvx_fact_text_bound_head(id, status, status_code_max);
    at += KVX_RECORD_NUMBER_BYTES;
    count = (uint32_t)record[at] << 24 | (uint32_t)record[at + 1] << 16 | (uint32_t)record[at + 2] << 8 | record[at + 3];
    at += KVX_RECORD_COUNT_BYTES;
    for (i = 0; i < count; ++i) {
        if (!kvx_record_skip_text_(record, len, &at, &id, 0) || !kvx_record_skip_text_(record, len, &at, &status, 0) ||
            len - at < KVX_RECORD_NUMBER_BYTES)
            return kvx_fact_text_bound_unread(len, unit_code_max, status_code_max);
        at += KVX_RECORD_NUMBER_BYTES;
        if (!kvx_record_skip_text_(record, len, &at, &unit, 0))
            return kvx_fact_text_bound_unread(len, unit_code_max, status_code_max);
        total += kvx_fact_text_bound_sensor(id, status, (const char *)record + at - unit, unit, unit_code_max,
                                            status_code_max);
    }
    for (which = 0; which < 3; ++which) {
        if (!kvx_record_skip_text_(record, len, &at, &id, 1))
            return kvx_fact_text_bound_unread(len, unit_code_max, status_code_max);
        if (id != KVX_RECORD_ABSENT) total += kvx_fact_text_bound_optional(which, id);
    }
    return at == len ? total : kvx_fact_text_bound_unread(len, unit_code_max, status_code_max);
}

/* Rule 3 above: the HEART packet (KVX_PACKET_OVERHEAD bytes) of the same
 * source, template id, timestamp and secure flag as `packet`, written to
 * heart. 1 when written; 0 when packet's header cannot be read. */
static inline int32_t kvx_heart_of(const uint8_t *packet, size_t len, uint8_t heart[KVX_PACKET_OVERHEAD]) {
    size_t n, src;
    uint16_t crc;
    uint8_t cmd;
    int secure;
    if (packet == NULL || len < KVX_PACKET_HEADER_MIN) return 0;
    n = packet[KVX_PACKET_ROUTE_COUNT_AT];
    if (len < kvx_packet_min_len(n)) return 0;
    cmd = packet[KVX_PACKET_CMD_AT];
    secure = cmd == KV_CMD_FULL_SECURE || cmd == KV_CMD_HEART_SECURE || cmd == KV_CMD_DIFF_SECURE;
    heart[KVX_PACKET_CMD_AT] = secure ? KV_CMD_HEART_SECURE : KV_CMD_HEART;
    heart[KVX_PACKET_ROUTE_COUNT_AT] = 1;
    src = kvx_packet_source_at(n);
    if (n) memcpy(heart + KVX_PACKET_ROUTE_AT, packet + src, KVX_PACKET_AID_BYTES);
    else memset(heart + KVX_PACKET_ROUTE_AT, 0, KVX_PACKET_AID_BYTES);
    memcpy(heart + kvx_packet_tid_at(1), packet + kvx_packet_tid_at(n), KVX_PACKET_TID_BYTES + KVX_PACKET_TIMESTAMP_BYTES);
    heart[kvx_packet_body_at(1)] = 0; /* the CRC-8 of the empty body */
    crc = (uint16_t)kv_crc16_ccitt(heart, kvx_packet_body_at(1) + KVX_PACKET_CRC8_BYTES, 0x1021, 0xFFFF);
    heart[KVX_PACKET_OVERHEAD - 2] = (uint8_t)(crc >> 8);
    heart[KVX_PACKET_OVERHEAD - 1] = (uint8_t)crc;
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* KORVANTESSEL_TAMREL_EXT_H */
