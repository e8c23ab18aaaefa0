// Where the values and members of a read document are allocated.
//
// While a TReadArenaScope is open on a thread, the values (TMVValue) and
// members (TMVPair) made on that thread are carved one after another out of
// 64 KB chunks instead of being allocated one by one: a read makes hundreds
// of thousands of small objects, and the allocator's work per object (and
// per free) was a fifth of a read and of freeing what it read. The chunk
// being filled stays the thread's between reads, so documents read one after
// another share chunks.
//
// Each object stays an object of its own: it is destroyed and deleted as any
// other, may move into another tree, and may outlive the scope and the
// thread. A chunk counts the objects in it that are alive and goes back to
// the heap when the last of them is deleted (and the chunk is no longer the
// one being filled), so a value kept from a read keeps its chunk (64 KB)
// alive: a program that keeps a few values of each of many documents it
// reads holds more than the values themselves.
//
// Anything made of these classes while a scope is open comes from the arena,
// also what a caller's code makes then (a class factory called by the
// reader, for one).
//
// Thread safety: a scope belongs to its thread; objects from a chunk may be
// deleted on any thread at once (the count is atomic; a thread that has
// read adds its own frees to it a run at a time).
#pragma once

#include <cstddef>

namespace mv::detail {

// Allocation for TMVValue and TMVPair (their class operator new and delete):
// from the thread's open arena, or from the heap.
// Objects are aligned as the global operator new aligns them.
inline constexpr std::size_t kValueAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
void* AllocateValue(std::size_t ASize);
void DeallocateValue(void* APointer) noexcept;

// Whether reads use arenas (not under AddressSanitizer, which should see
// each object as an allocation of its own).
bool ReadArenaEnabled();
// The chunks of all threads not yet given back to the heap, once the calling
// thread's frees are all counted (a thread that has read counts its frees
// in their chunks a run at a time, so until it frees in another chunk, or
// ends, the chunk of its last frees may stay although nothing in it is
// alive).
std::size_t ReadArenaChunks();

// Turns carving from the thread's arena on or off for its lifetime, then
// back to what it was (switches nest).
class TReadArenaSwitch {
public:
    explicit TReadArenaSwitch(bool ACarve);
    ~TReadArenaSwitch();
    TReadArenaSwitch(const TReadArenaSwitch&) = delete;
    TReadArenaSwitch& operator=(const TReadArenaSwitch&) = delete;

private:
    bool FWasCarving;
};

// Values and members made on this thread while it is open come from the
// thread's arena.
class TReadArenaScope : public TReadArenaSwitch {
public:
    TReadArenaScope() : TReadArenaSwitch(true) {}
};

// Suspends the thread's arena, for objects made during a read that live
// far longer than what is read (a definition's members read on first use).
class TReadArenaPause : public TReadArenaSwitch {
public:
    TReadArenaPause() : TReadArenaSwitch(false) {}
};

}  // namespace mv::detail
