// Turns a compact fact text into the flat JSON object a host reads.
#pragma once

#include <cstddef>
#include <string_view>

#include "flows/reading_answer.h"

namespace kv {

// The members of a rendered text given to the decompression's answer (not
// cleared first); parts that do not have the expected form are left out.
// The answer keeps views of `text`, which must outlive its writing. False,
// with the answer incomplete, when the text holds more than max_readings
// sensor readings.
bool render_fact(std::string_view text, ReadingAnswer& answer, size_t max_readings);

// The Base62 fixed-point value of a reading (four implied decimals); 0.0 for
// any text that is not a well-formed, non-overflowing number. fact_fixed
// gives the integer before the scaling (0 in the same cases).
double fact_value(std::string_view text);
int64_t fact_fixed(std::string_view text);

}  // namespace kv
