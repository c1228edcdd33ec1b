#include "flows/render.h"

#include "flows/render_parts.h"
#include "wire/base62.h"

namespace kv {

int64_t fact_fixed(std::string_view text) {
    bool neg = false;
    if (!text.empty() && text[0] == '-') {
        neg = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    int64_t m = 0;
    if (text.size() <= 10) {
        // 62^10 - 1 is below 2^63: ten digits or fewer cannot overflow.
        for (char c : text) {
            const int d = base62_digit(static_cast<unsigned char>(c));
            if (d < 0) return 0;
            m = m * 62 + d;
        }
        return neg ? -m : m;
    }
    for (char c : text) {
        const int d = base62_digit(static_cast<unsigned char>(c));
        if (d < 0) return 0;
        if (__builtin_mul_overflow(m, int64_t(62), &m) || __builtin_add_overflow(m, int64_t(d), &m)) return 0;
    }
    return neg ? -m : m;
}

double fact_value(std::string_view text) { return double(fact_fixed(text)) / 10000.0; }

bool render_fact(std::string_view text, ReadingAnswer& answer, size_t max_readings) {
    return render_into(text, answer, max_readings);
}

}  // namespace kv
