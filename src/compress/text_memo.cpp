/*
 * Gives each calling thread its own TextMemo, held in that thread's workspace.
 */
#include "compress/text_memo.h"

#include "util/workspace.h"

namespace kv {

TextMemo& thread_text_memo() { return thread_work<TextMemo>(); }

}  // namespace kv
