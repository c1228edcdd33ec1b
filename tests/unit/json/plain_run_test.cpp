// The word scan for the end of a plain string run, against a byte-by-byte
// reference, with the neighbours that make a borrow mark a byte that does not
// stop the run: the scan must still name the first real stop, on machines of
// either byte order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "json/json_scan.h"

namespace {

size_t reference(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && uint8_t(s[i]) >= 0x20 && s[i] != '"' && s[i] != '\\') ++i;
    return i;
}

TEST(PlainRun, EndsAtFirstStopByte) {
    // A stop byte, then the byte a borrow from it would falsely mark.
    const std::string stops[] = {std::string("\"#"), std::string("\\]"), std::string("\x1f "),
                                 std::string(1, '\0') + "\x01", std::string("\n\x0b")};
    for (const std::string& stop : stops) {
        for (size_t at = 0; at < 20; ++at) {
            for (size_t len = at; len <= 24; ++len) {
                std::string s(len, 'x');
                s.replace(at, std::min(stop.size(), len - at), stop.substr(0, len - at));
                if (at > 0) s[at - 1] = '!';  // '"' - 1: no stop before the real one
                const char* end = kv::json::plain_run_end(s.data(), s.data() + s.size());
                EXPECT_EQ(size_t(end - s.data()), reference(s)) << "stop " << int(stop[0]) << " at " << at << " len " << len;
            }
        }
    }
}

TEST(PlainRun, RunsToEndWithoutStop) {
    for (size_t len : {0, 1, 7, 8, 9, 23}) {
        const std::string s(len, 'a');
        EXPECT_EQ(kv::json::plain_run_end(s.data(), s.data() + len), s.data() + len);
    }
    const std::string high = "\xc3\xa9\xe2\x82\xac plain \x7f\xff";  // UTF-8 and high bytes do not stop
    EXPECT_EQ(kv::json::plain_run_end(high.data(), high.data() + high.size()), high.data() + high.size());
}

}  // namespace
