// A per-thread bump allocator for short-lived work buffers. Decomposition
// builds every template in it, so once a thread has seen inputs of a given
// size it builds further templates without touching the general heap.
#pragma once

#include <cstddef>

namespace kv {

class ScratchArena {
public:
    ScratchArena() = default;
    ScratchArena(const ScratchArena&) = delete;
    ScratchArena& operator=(const ScratchArena&) = delete;
    ~ScratchArena();

    // Frees every chunk but the newest and rewinds that one. Everything handed
    // out before becomes invalid.
    void reset();

    // n bytes, valid until the next reset.
    char* alloc(size_t n);

    // Grows the block [p, p + old_n) to new_n bytes in place; true when that
    // worked, which needs p to be the latest allocation and room in its chunk.
    bool extend(char* p, size_t old_n, size_t new_n);

    // reset(), and lets go of the newest chunk too when it is larger than
    // the workspace keeps (util/workspace.h): called when a call is done.
    void trim();
    void keep_small() { trim(); }

    // Hands back the block [p, p + n) if it is the latest allocation.
    void give_back(char* p, size_t n);

    // Bytes of the newest chunk, 0 before the first allocation.
    size_t capacity() const;

private:
    struct Chunk;
    Chunk* head_ = nullptr;  // newest chunk; older ones follow through `prev`
};

// The calling thread's arena, created on first use and kept in its
// workspace.
ScratchArena& thread_scratch_arena();

}  // namespace kv
