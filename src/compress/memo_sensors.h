// The sensors of a fact that repeat those of the source's fact memo.
#pragma once

#include <cstdint>
#include <string_view>

#include "compress/compressor.h"
#include "compress/fact_template.h"
#include "compress/text_sink.h"
#include "util/bytes.h"
#include "util/fact_memo.h"

namespace kv {

// Writes the sensors that repeat from the first one on, in one run over the
// memo (nothing is kept or dropped meanwhile, so its buffers stay put), with
// their value slices at `view` and their templates through `tmpl`, and
// notes in `moves` the values that differ from the memo's. The same bytes
// around the value mean the same id, status and unit (their lengths are
// among the bytes), so the same text up to the value; the value's text is
// kept too. Returns how many sensors came from the memo, or -1 for a value
// the text cannot carry. Kept out of the first reading's path, so that its
// helpers stay inlined there.
int64_t repeat_sensors(const FactCompressor& c, FactMemo& memo, uint32_t n, ByteReader& r, TextSink& out,
                       std::string_view*& view, TemplateOut& tmpl, MemoRepeat& moves);

}  // namespace kv
