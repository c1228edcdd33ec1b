// The status codes and unit texts a fact's pieces are written with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "compress/compressor.h"
#include "compress/fact_pieces.h"
#include "compress/text_memo.h"
#include "compress/unit_text.h"
#include "util/same_bytes.h"

namespace kv {

// Status codes and unit texts go through the thread's memo when the
// compressor has a serial number; the memo only saves the work of deriving
// them again, the text is the same either way.
class CodeSource {
public:
    explicit CodeSource(const FactCompressor& c)
        : c_(c), memo_(c.serial ? &thread_text_memo() : nullptr),
          unit_tag_(TextMemo::tag(c.serial, TextMemo::kUnit)),
          status_tag_(TextMemo::tag(c.serial, TextMemo::kStatus)) {}

    // The code to write for `status` at `piece`; false when it (or the
    // status itself, without a table) cannot stand there. The view stays
    // valid until the next call: a code from the memo is copied out first,
    // as a later store may reuse its slot. The memo keeps only codes free of
    // the bytes refused in a sensor's status, which are the ones refused in
    // the header too, so a remembered code needs no scan there (the header's
    // own "{TS}" rule still runs, once per fact). Inlined, as unit_text(),
    // where the pieces are written: each runs for every sensor.
    [[gnu::always_inline]] bool status_code(std::string_view status, FactPiece piece, std::string_view& code) {
        // The sensors of a fact mostly share one status: the last sensor's
        // code is kept here (it passed the sensor rule) and reused as is,
        // without a call.
        if (piece == FactPiece::kSensorStatus && last_len_ <= kLastCode && same_bytes(status, last_status_)) {
            code = std::string_view(last_code_, last_len_);
            return true;
        }
        return look_up_status(status, piece, code);
    }

    // The unit text of `unit`; false when it holds a byte that ends a
    // segment. The memo keeps only texts that fit. The view stays valid
    // until the next call.
    [[gnu::always_inline]] bool unit_text(std::string_view unit, std::string_view& text) {
        if (memo_ && memo_->find(unit_tag_, unit, text)) return true;
        derived_.clear();
        push_unit_text(derived_, c_, unit);
        text = derived_;
        if (!piece_fits(FactPiece::kTail, text)) return false;
        if (memo_) memo_->store(unit_tag_, unit, text);
        return true;
    }

private:
    [[gnu::noinline]] bool look_up_status(std::string_view status, FactPiece piece, std::string_view& code) {
        if (c_.status_map.empty()) {
            code = status;  // no table: the text itself, nothing to look up
        } else if (memo_ && memo_->find(status_tag_, status, code)) {
            if (piece == FactPiece::kHeader && !piece_rule(piece, code)) return false;
            remember(status, code);  // memo codes are short enough to be kept
            code = std::string_view(last_code_, last_len_);
            return true;
        } else {
            code = code_of(c_.status_map, status);
            if (!piece_fits(FactPiece::kSensorStatus, code)) return false;
            if (memo_) memo_->store(status_tag_, status, code);
        }
        if (!piece_fits(piece, code)) return false;
        if (piece == FactPiece::kSensorStatus) remember(status, code);
        return true;
    }

    void remember(std::string_view status, std::string_view code) {
        if (code.size() > kLastCode) return;
        last_status_ = status;  // a slice of the record, which outlives this
        std::memcpy(last_code_, code.data(), code.size());
        last_len_ = code.size();
    }

    static constexpr size_t kLastCode = 24;
    static_assert(TextMemo::kMaxValue <= kLastCode, "every code from the memo can be kept");
    const FactCompressor& c_;
    TextMemo* memo_;
    uint64_t unit_tag_, status_tag_;
    std::string_view last_status_;
    size_t last_len_ = kLastCode + 1;  // nothing kept yet
    char last_code_[kLastCode];
    std::string derived_;  // a unit text the memo did not hold
};

}  // namespace kv
