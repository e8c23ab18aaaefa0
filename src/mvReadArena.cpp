#include "mvReadArena.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>

namespace mv::detail {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr unsigned kChunkShift = 16;
static_assert(kChunkSize == std::size_t{1} << kChunkShift);
// Objects larger than this come from the heap, so a chunk holds many.
constexpr std::size_t kLargestCarved = 2 * 1024;
// A chunk being filled counts kBias live objects more than it has, so no
// delete on another thread can free it; the surplus is given back when the
// arena moves on (Seal).
constexpr std::int64_t kBias = std::int64_t{1} << 40;

// Sanitizers see each object as its own allocation: no arena under them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kArenaEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kArenaEnabled = false;
#else
constexpr bool kArenaEnabled = true;
#endif
#else
constexpr bool kArenaEnabled = true;
#endif

// A chunk is aligned to its size, so the chunk an object is in is its
// address with the low bits cleared; the chunk map says whether an address
// is in a chunk at all. Objects carry no header.
struct alignas(kValueAlignment) TChunk {
    std::atomic<std::int64_t> Live{kBias};
};

// One bit per chunk-sized region of the address space: set while an arena
// chunk occupies the region. A chunk owns its whole region, so an object
// from the heap never lies in a region whose bit is set. Two levels, the
// leaves (8 KB, 4 GB of addresses each) made on first use and kept for the
// process's life; regions past the map's reach are never used for chunks
// (a thread that meets one carves no more, see TReadArena::NoChunks).
class TChunkMap {
public:
    static constexpr unsigned kLeafBits = 16;
    // 48-bit addresses (user space on x86-64 and on aarch64 with four-level
    // tables); the root is 512 KB of zeros, of which only touched pages
    // take memory.
    static constexpr unsigned kRootBits = 48 - kChunkShift - kLeafBits;
    static constexpr std::size_t kWordsPerLeaf = (std::size_t{1} << kLeafBits) / 64;
    using TLeaf = std::atomic<std::uint64_t>[kWordsPerLeaf];

    // False when the region is beyond the map (the chunk is then not used).
    bool Mark(const void* AChunk) noexcept {
        const std::uintptr_t root = Region(AChunk) >> kLeafBits;
        if (root >= std::size(FRoot)) return false;
        if (!FRoot[root].load(std::memory_order_acquire) && !MakeLeaf(FRoot[root])) return false;
        Word(AChunk)->fetch_or(Bit(AChunk), std::memory_order_release);
        return true;
    }
    // Only for a marked chunk.
    void Unmark(const void* AChunk) noexcept { Word(AChunk)->fetch_and(~Bit(AChunk), std::memory_order_release); }
    bool Contains(const void* AObject) const noexcept {
        const std::atomic<std::uint64_t>* word = Word(AObject);
        return word && (word->load(std::memory_order_acquire) & Bit(AObject)) != 0;
    }

private:
    static std::uintptr_t Region(const void* AAddress) { return reinterpret_cast<std::uintptr_t>(AAddress) >> kChunkShift; }
    static std::uint64_t Bit(const void* AAddress) { return std::uint64_t{1} << (Region(AAddress) % 64); }
    // The word holding an address's bit; nullptr where no leaf covers it.
    std::atomic<std::uint64_t>* Word(const void* AAddress) const noexcept {
        const std::uintptr_t region = Region(AAddress);
        const std::uintptr_t root = region >> kLeafBits;
        if (root >= std::size(FRoot)) return nullptr;
        TLeaf* leaf = FRoot[root].load(std::memory_order_acquire);
        return leaf ? &(*leaf)[(region % (std::uintptr_t{1} << kLeafBits)) / 64] : nullptr;
    }
    static TLeaf* MakeLeaf(std::atomic<TLeaf*>& ASlot) noexcept {
        auto* made = static_cast<TLeaf*>(std::calloc(1, sizeof(TLeaf)));
        if (!made) return nullptr;
        TLeaf* expected = nullptr;
        if (ASlot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
        std::free(made);  // another thread made it first
        return expected;
    }

    std::atomic<TLeaf*> FRoot[std::size_t{1} << kRootBits] = {};
};

// Constant-initialised, so it is there before any static constructor runs
// and stays after every destructor.
constinit TChunkMap gChunkMap;
std::atomic<std::size_t> gChunks{0};

void Release(TChunk* AChunk, std::int64_t ACount) noexcept {
    if (AChunk->Live.fetch_sub(ACount, std::memory_order_acq_rel) == ACount) {
        gChunkMap.Unmark(AChunk);
        AChunk->~TChunk();
        std::free(AChunk);
        gChunks.fetch_sub(1, std::memory_order_relaxed);
    }
}

std::size_t Rounded(std::size_t ASize) { return (ASize + kValueAlignment - 1) / kValueAlignment * kValueAlignment; }

TChunk* ChunkOf(void* AObject) {
    return reinterpret_cast<TChunk*>(reinterpret_cast<std::uintptr_t>(AObject) & ~(std::uintptr_t{kChunkSize} - 1));
}

[[gnu::noinline]] void* FromHeap(std::size_t ASize) {
    void* object = std::malloc(ASize ? ASize : 1);
    if (!object) throw std::bad_alloc();
    return object;
}

// The thread's arena lives as long as the thread, so that documents read one
// after another share chunks (a small resource does not hold a chunk of its
// own). Carving says whether a scope is open, Gone whether the thread is
// ending (a later read then uses the heap). Trivially destructible, so that
// reaching it costs no thread-local guard on every allocation; TArenaEnd
// gives the chunk back as the thread ends.
//
// The thread's frees are counted in their chunk a run at a time: a tree is
// freed in about the order it was carved, so most frees fall in the chunk
// of the free before, and one atomic subtraction per run replaces one per
// object. Pending is the chunk of the current run (its count not yet
// subtracted keeps it alive, so no heap object lies in its region). Only
// threads that have carved keep runs (their TArenaEnd flushes the last one);
// a thread that only frees subtracts each free at once.
struct TReadArena {
    bool Carving = false;
    bool Gone = false;
    // A chunk could not be placed in the chunk map: this thread allocates
    // from the heap from then on, without trying again for each object.
    bool NoChunks = false;
    // The thread's TArenaEnd is alive: its destructor will flush the frees
    // of the current run, so runs of frees may be kept.
    bool EndRegistered = false;
    TChunk* Chunk = nullptr;
    char* Next = nullptr;
    char* End = nullptr;
    std::int64_t Carved = 0;
    TChunk* Pending = nullptr;
    std::int64_t PendingFrees = 0;

    void FlushFrees() noexcept {
        if (!Pending) return;
        TChunk* chunk = Pending;
        const std::int64_t frees = PendingFrees;
        Pending = nullptr;
        PendingFrees = 0;
        Release(chunk, frees);
    }
    // Starts a run of frees in AChunk, ending the one before.
    [[gnu::noinline]] void BeginFrees(TChunk* AChunk) noexcept;

    void Seal() noexcept {
        if (!Chunk) return;
        Release(Chunk, kBias - Carved);
        Chunk = nullptr;
        Next = End = nullptr;
        Carved = 0;
    }

    // A new chunk to carve from; false (no chunk) when the map cannot hold it.
    // Out of line, so that carving from the chunk in hand stays a few
    // instructions.
    [[gnu::noinline]] bool NewChunk();

    void* Carve(std::size_t ASize) {
        const std::size_t size = Rounded(ASize);
        if (static_cast<std::size_t>(End - Next) < size && !NewChunk()) return FromHeap(ASize);
        void* object = Next;
        Next += size;
        ++Carved;
        return object;
    }
};

constinit thread_local TReadArena tArena;

struct TArenaEnd {
    TArenaEnd() { tArena.EndRegistered = true; }
    ~TArenaEnd() {
        tArena.Seal();
        tArena.FlushFrees();
        tArena.EndRegistered = false;
        tArena.Gone = true;
    }
};

// Made on a thread's first chunk, so that its destructor runs as the thread
// ends. Not made for frees: a thread's first free may come while the thread
// or the process is ending, when a new thread-local destructor may never run.
thread_local TArenaEnd tArenaEnd;

void TReadArena::BeginFrees(TChunk* AChunk) noexcept {
    FlushFrees();
    Pending = AChunk;
    PendingFrees = 1;
}

bool TReadArena::NewChunk() {
    [[maybe_unused]] TArenaEnd& end = tArenaEnd;
    Seal();
    void* raw = std::aligned_alloc(kChunkSize, kChunkSize);
    if (!raw) return false;  // the object may still fit on the heap
    if (!gChunkMap.Mark(raw)) {
        std::free(raw);
        NoChunks = true;
        return false;
    }
    Chunk = new (raw) TChunk;
    gChunks.fetch_add(1, std::memory_order_relaxed);
    Next = static_cast<char*>(raw) + sizeof(TChunk);
    End = static_cast<char*>(raw) + kChunkSize;
    return true;
}

}  // namespace

void* AllocateValue(std::size_t ASize) {
    TReadArena& arena = tArena;
    if (arena.Carving && !arena.Gone && !arena.NoChunks && ASize <= kLargestCarved) return arena.Carve(ASize);
    return FromHeap(ASize);
}

void DeallocateValue(void* APointer) noexcept {
    if (!APointer) return;
    TReadArena& arena = tArena;
    TChunk* chunk = ChunkOf(APointer);
    if (chunk == arena.Pending) {
        ++arena.PendingFrees;
        return;
    }
    if (!gChunkMap.Contains(APointer)) {
        std::free(APointer);
        return;
    }
    if (!arena.EndRegistered) {
        Release(chunk, 1);
        return;
    }
    arena.BeginFrees(chunk);
}

bool ReadArenaEnabled() { return kArenaEnabled; }

std::size_t ReadArenaChunks() {
    tArena.FlushFrees();
    return gChunks.load(std::memory_order_relaxed);
}

TReadArenaSwitch::TReadArenaSwitch(bool ACarve) : FWasCarving(tArena.Carving) {
    tArena.Carving = ACarve && kArenaEnabled;
}

TReadArenaSwitch::~TReadArenaSwitch() { tArena.Carving = FWasCarving; }

}  // namespace mv::detail
