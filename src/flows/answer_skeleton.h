// The decompression's answer to a HEART or DIFF from the source's answer
// skeleton (fusion/answer_skeleton.h) instead of a rebuilt reading text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fusion/decoder.h"
#include "wire/header.h"

namespace kv {

// Writes the answer for the values `v` read for template `tid` at the start
// of `out` (grown when too small, otherwise only overwritten) and returns
// its length: the same bytes as rendering the rebuilt reading. Builds the
// source's skeleton first when it has none for this template. Returns 0,
// with the text path left to answer, when the template's answer has no
// fixed pieces or the values would move them (a value holding a separator);
// what it wrote to `out` by then is left to be overwritten. Caller holds the
// state's lock.
size_t answer_from_skeleton(const ReceivedValues& v, uint32_t tid, const HeaderMin& h, std::string_view ts_text,
                            std::string& out);

}  // namespace kv
