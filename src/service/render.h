// Turns a compact fact text into the flat JSON object a host reads.
#pragma once

#include <string_view>

#include "service/flat_object.h"
#include "service/json_writer.h"

namespace kv {

// Never fails: parts that do not have the expected form are left out.
json::Value render_fact(std::string_view text);
// The same members added to a flat object (which is not cleared first);
// false, with the object incomplete, when the text holds more than
// max_readings sensor readings.
bool render_fact(std::string_view text, json::FlatObject& obj, size_t max_readings);

// The Base62 fixed-point value of a reading (four implied decimals); 0.0 for
// any text that is not a well-formed, non-overflowing number.
double fact_value(std::string_view text);

}  // namespace kv
