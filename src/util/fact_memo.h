// What a source's last fact record turned into, piece by piece (the header,
// each sensor, the tail): the record bytes of every piece, and the text and
// template written for it. A source mostly repeats its device, sensor names, states
// and units, and most of its values, so the next record's piece is compared
// with the kept bytes and, when they match, its text is copied instead of
// read, checked, looked up and formatted again.
//
// A plain record with its own bookkeeping: the fact compression
// (compress/compress_fact.cpp) fills and reads it, a sender's source state
// only keeps it. Every text in it follows from its record bytes and the
// compressor that wrote it, so it holds nothing that could go stale: a
// record that differs simply misses, and another compressor starts it
// afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct FactMemo {
    // Its size bounds what one source keeps: pieces past these limits are
    // simply not kept (a longer fact is compressed as without a memo from
    // there on).
    static constexpr size_t kMaxPieces = 66;     // the header, 64 sensors, the tail
    static constexpr size_t kMaxBytes = 2048;    // record bytes, text and template
    static constexpr size_t kValueChars = 12;    // the longest value text

    struct Piece {
        uint16_t raw_end;   // end of its record bytes in `raw` (start: the previous piece's end)
        uint16_t text_end;  // end of its text in `text` (likewise)
        uint16_t tmpl_end;  // end of its template in `tmpl` (likewise)
        uint16_t value_at;  // a sensor: where the value's 8 bytes stand in its record bytes
        uint8_t id_len;     // a sensor: the length of its id, which starts its text
        uint8_t value_len;  // a sensor: the length of value_text; the tail: its flags
        char value_text[kValueChars];  // a sensor: the value as written
    };

    uint64_t serial = 0;  // the compressor that wrote it; 0: nothing kept
    // Counts the records compressed through it (1 for the first): each
    // record's compression moves it on, whether it succeeds or not, so two
    // records never share a mark.
    uint64_t mark = 0;
    uint32_t sensors = 0;  // the sensor count of the record the pieces came from
    std::string raw;
    std::string text;
    std::string tmpl;
    std::vector<Piece> pieces;

    size_t raw_start(size_t k) const { return k == 0 ? 0 : pieces[k - 1].raw_end; }
    size_t text_start(size_t k) const { return k == 0 ? 0 : pieces[k - 1].text_end; }
    size_t tmpl_start(size_t k) const { return k == 0 ? 0 : pieces[k - 1].tmpl_end; }
    size_t bytes() const { return raw.size() + text.size() + tmpl.size(); }

    // What piece k keeps: its record bytes, text and template.
    char* piece_raw(size_t k) { return raw.data() + raw_start(k); }
    size_t piece_raw_len(size_t k) const { return pieces[k].raw_end - raw_start(k); }
    std::string_view piece_text(size_t k) const {
        return std::string_view(text.data() + text_start(k), pieces[k].text_end - text_start(k));
    }
    std::string_view piece_tmpl(size_t k) const {
        return std::string_view(tmpl.data() + tmpl_start(k), pieces[k].tmpl_end - tmpl_start(k));
    }

    // Keeps piece k (the next one in order); null when it does not fit the
    // bounds above, and every later piece of the record then stays out as
    // well.
    Piece* keep(size_t k, const uint8_t* piece_raw, size_t raw_len, std::string_view piece_text,
                std::string_view piece_tmpl) {
        if (pieces.size() != k || k >= kMaxPieces ||
            bytes() + raw_len + piece_text.size() + piece_tmpl.size() > kMaxBytes)
            return nullptr;
        raw.append(reinterpret_cast<const char*>(piece_raw), raw_len);
        text.append(piece_text);
        tmpl.append(piece_tmpl);
        Piece& p = pieces.emplace_back();
        p.raw_end = uint16_t(raw.size());
        p.text_end = uint16_t(text.size());
        p.tmpl_end = uint16_t(tmpl.size());
        p.value_at = 0;
        p.id_len = 0;
        p.value_len = 0;
        return &p;
    }

    // Keeps only the first k pieces.
    void truncate(size_t k) {
        if (k >= pieces.size()) return;
        raw.resize(raw_start(k));
        text.resize(text_start(k));
        tmpl.resize(tmpl_start(k));
        pieces.resize(k);
    }
    void reset(uint64_t by) {
        truncate(0);
        serial = by;
        sensors = 0;
    }
};

// Whether there is a memo that keeps piece k.
inline bool kept(const FactMemo* m, size_t k) { return m != nullptr && k < m->pieces.size(); }

// What a record shares with the one before it through the same memo, handed
// from the fact compression to the encoder. When `whole`, every piece of the
// record repeated the memo's byte for byte, except for the values of the
// sensors in `moved`: so the template and every value outside `moved` are
// exactly those of the record compressed under mark `before`. The encoder
// may lean on that only when the values it stored last are that record's.
struct MemoRepeat {
    uint64_t before = 0;  // the memo's mark before this record (0: no memo, or a fresh one)
    uint64_t after = 0;   // its mark with this record
    bool whole = false;
    uint64_t moved[2] = {0, 0};  // value positions 0..127 that may differ

    void move(size_t i) {
        if (i < 128) moved[i >> 6] |= uint64_t(1) << (i & 63);
    }
};

}  // namespace kv
