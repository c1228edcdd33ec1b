#include "compress/text_memo.h"

namespace kv {

TextMemo& thread_text_memo() {
    thread_local TextMemo memo;
    return memo;
}

}  // namespace kv
