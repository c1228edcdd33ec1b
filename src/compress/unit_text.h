// The compact form of a sensor's unit text: configured codes, numbers in
// Base62 and decimal prefixes folded into the unit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "compress/compressor.h"

namespace kv {

// Length of the longest prefix of s that is a number: an optional sign, then
// inf, infinity or nan in any letter case, or a decimal mantissa ("1", "1.",
// "1.5", ".5") with an optional exponent ("e3", "E-7"). 0 when none is.
size_t number_prefix_length(std::string_view s);

// The nearest binary64 of a text that number_prefix_length accepts whole.
double number_value(std::string_view s);

// Appends the unit text of `unit` for compressor c.
void push_unit_text(std::string& out, const FactCompressor& c, std::string_view unit);

}  // namespace kv
