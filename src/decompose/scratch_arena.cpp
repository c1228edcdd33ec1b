/*
 * A bump allocator built from chunks linked newest to oldest, each one operator-new block holding
 * a header followed by its usable bytes. alloc carves from the newest chunk and, when that is
 * short, opens one twice its size (at least the request). extend and give_back act only on the
 * topmost allocation. reset frees all but the newest chunk, which is the largest, so a thread
 * settles on a single chunk sized to its peak.
 */
#include "decompose/scratch_arena.h"

#include <cstdint>
#include <new>

#include "util/workspace.h"

namespace kv {

struct ScratchArena::Chunk {
    Chunk* prev;
    size_t size;  // usable bytes after the header
    size_t used;
    // The usable bytes start right after the header, at an alignment matching Chunk's.
    char* base() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

constexpr size_t kMinChunk = 4096;

}  // namespace

ScratchArena::~ScratchArena() {
    while (head_) {
        Chunk* prev = head_->prev;
        ::operator delete(head_);
        head_ = prev;
    }
}

void ScratchArena::reset() {
    if (!head_) return;
    // The newest chunk is kept because its size is at least that of every older one: each new size
    // is the larger of twice the previous and the request.
    Chunk* old = head_->prev;
    while (old) {
        Chunk* prev = old->prev;
        ::operator delete(old);
        old = prev;
    }
    head_->prev = nullptr;
    head_->used = 0;
}

void ScratchArena::trim() {
    reset();
    if (head_ && head_->size > kKeepBytes) {
        ::operator delete(head_);
        head_ = nullptr;
    }
}

char* ScratchArena::alloc(size_t n) {
    if (!head_ || head_->size - head_->used < n) {
        // Example: newest chunk 4096 bytes with 4000 used and n = 200 gives a new 8192-byte chunk;
        // n = 10000 gives 10000. The unused tail of the old chunk is not reused.
        size_t size = head_ ? head_->size * 2 : kMinChunk;
        if (size < n) size = n;
        // Guards the addition below against wrapping past SIZE_MAX.
        if (size > SIZE_MAX - sizeof(Chunk)) throw std::bad_alloc();
        auto* c = static_cast<Chunk*>(::operator new(sizeof(Chunk) + size));
        c->prev = head_;
        c->size = size;
        c->used = 0;
        head_ = c;
    }
    char* p = head_->base() + head_->used;
    head_->used += n;
    return p;
}

bool ScratchArena::extend(char* p, size_t old_n, size_t new_n) {
    if (!head_ || new_n < old_n) return false;
    char* top = head_->base() + head_->used;
    // p + old_n equal to the top proves p is the latest allocation.
    if (p + old_n != top || head_->size - head_->used < new_n - old_n) return false;
    head_->used += new_n - old_n;
    return true;
}

void ScratchArena::give_back(char* p, size_t n) {
    if (head_ && p + n == head_->base() + head_->used) head_->used -= n;
}

size_t ScratchArena::capacity() const { return head_ ? head_->size : 0; }

ScratchArena& thread_scratch_arena() { return thread_work<ScratchArena>(); }

}  // namespace kv
