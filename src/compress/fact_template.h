// The template and the value slices written beside the fact text, and the
// template of the pieces that came from the source's fact memo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compress/text_sink.h"
#include "decompose/decompose.h"
#include "util/fact_memo.h"

namespace kv {

// The decomposition, written while the text is: the template goes straight
// to its own sink, and the values go straight to their list as slices of the
// text. Those hold only while the text stays where it was when the first one
// was written (`base`); room for the whole text is made first, so it
// practically always does, and otherwise the text is decomposed again.
struct PartsOut {
    TextSink& tmpl;
    Decomposition& d;
    uint8_t (&ts_bytes)[6];
    MemoRepeat& repeat;          // what the record shares with the memo's last one
    const char* base = nullptr;  // the text's buffer under the value slices
    size_t ts_at = 0;            // where the timestamp's text starts
    size_t tail = 0;            // where the geohash, link and message start
    bool geohash_splits = false;  // a geohash with ">" reads back as a sensor
    bool message = false;
};

// The template of a fact whose pieces all came from the memo is the one the
// memo keeps, so it is written only from the first piece that did not come
// from there, after a copy of the memo's template up to that piece.
class TemplateOut {
public:
    TemplateOut(PartsOut* parts, const FactMemo* memo) : parts_(parts), memo_(memo), replay_(memo != nullptr) {}

    // Piece k was not in the memo: its template and every later one are
    // written. False when there is no template to write.
    bool write_from(size_t k) {
        if (replay_) {
            replay_ = false;
            parts_->tmpl.put(std::string_view(memo_->tmpl.data(), memo_->tmpl_start(k)));
        }
        return parts_ != nullptr;
    }
    // Piece k came from the memo.
    void copy(size_t k) {
        if (!replay_ && parts_) parts_->tmpl.put(memo_->piece_tmpl(k));
    }
    // After the last piece: when all came from the memo, its whole template.
    void finish() {
        if (replay_) parts_->tmpl.put(memo_->tmpl);
    }

private:
    PartsOut* parts_;
    const FactMemo* memo_;
    bool replay_;
};

}  // namespace kv
