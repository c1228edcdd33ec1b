// Splits a raw reading into its template, timestamp text and values.
#pragma once

#include <string>
#include <string_view>

#include "util/small_vec.h"
#include "wire/template_marks.h"

namespace kv {

using ValueList = SmallVec<std::string_view, 16>;

// ts and values are slices of the decomposed text, which must outlive this.
struct Decomposition {
    std::string_view ts;
    ValueList values;
};

// Decomposes `text` (valid UTF-8). `tmpl` is emptied and receives the
// template. False when the text has no "|" or no "." before its first "|".
bool decompose(std::string_view text, std::string& tmpl, Decomposition& d);

}  // namespace kv
