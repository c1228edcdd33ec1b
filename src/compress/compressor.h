// Fact compressors: immutable code tables and number settings, shared by
// reference count through their own handle table (first handle 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "decompose/decompose.h"
#include "util/fact_memo.h"
#include "util/keyed_hash.h"
#include "util/text_buffer.h"

namespace kv {

using CodeTable = KeyedMap<std::string, std::string>;  // keys lower-cased (ASCII)

struct FactCompressor {
    CodeTable unit_map;
    CodeTable status_map;
    int64_t scale = 1;
    bool seconds_to_ms = false;
    // Process-unique number of a compressor built from a configuration; it
    // tags the compression's per-thread memo entries (text_memo.h). 0, as in
    // a compressor assembled by hand, turns the memo off for it.
    uint64_t serial = 0;
};

// Builds a compressor from its configuration blob; null when malformed.
std::shared_ptr<FactCompressor> compressor_from_config(const uint8_t* config, size_t len);

// The configured code of `text` (looked up lower-cased), or `text` itself.
std::string_view code_of(const CodeTable& table, std::string_view text);

// Replaces `out` with the compressed fact text; false when the record is
// malformed or holds what the text cannot carry unchanged (a separator
// inside a piece, a value or time that does not fit; out is then
// unspecified).
bool compress_fact(const FactCompressor& c, const uint8_t* record, size_t len, std::string& out);

// A compressed fact with its decomposition, and the scratch that builds it.
struct FactParts {
    TextBuffer text;
    TextBuffer tmpl;
    Decomposition parts;  // slices of text
    uint8_t ts_bytes[6] = {};  // the timestamp that parts.ts encodes
    MemoRepeat repeat;         // with a memo: what the record shares with its last one
    std::string redo_tmpl;     // the template when the text has to be decomposed again
};

// compress_fact into f.text, and f.tmpl and f.parts as decompose(f.text)
// gives them, noted while writing instead of a second scan of the text; f.ts_bytes holds the timestamp's 6 bytes.
// With `memo` (the source's last record, piece by piece), pieces whose record
// bytes repeat are copied from it, and it is brought up to this record; the
// result is the same as without it, and f.repeat tells what repeated.
bool compress_fact_parts(const FactCompressor& c, const uint8_t* record, size_t len, FactParts& f,
                         FactMemo* memo = nullptr);

}  // namespace kv
