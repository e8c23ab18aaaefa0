#include "mvReadArena.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace mv::detail {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
// Objects larger than this come from the heap, so a chunk holds many.
constexpr std::size_t kLargestCarved = 2 * 1024;
// Each object is preceded by a header whose last word names the chunk it is
// in (nullptr: from the heap); the header keeps objects aligned.
constexpr std::size_t kHeader = kValueAlignment;
static_assert(kHeader >= sizeof(void*) && kHeader % alignof(void*) == 0);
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

struct alignas(16) TChunk {
    std::atomic<std::int64_t> Live{kBias};
};

std::atomic<std::size_t> gChunks{0};

void Release(TChunk* AChunk, std::int64_t ACount) noexcept {
    if (AChunk->Live.fetch_sub(ACount, std::memory_order_acq_rel) == ACount) {
        AChunk->~TChunk();
        std::free(AChunk);
        gChunks.fetch_sub(1, std::memory_order_relaxed);
    }
}

std::size_t Rounded(std::size_t ASize) { return (ASize + kHeader - 1) / kHeader * kHeader; }

// The word just before an object: its chunk.
TChunk*& ChunkOf(void* AObject) { return *reinterpret_cast<TChunk**>(static_cast<char*>(AObject) - sizeof(void*)); }

void* FromHeap(std::size_t ASize) {
    void* raw = std::malloc(kHeader + ASize);
    if (!raw) throw std::bad_alloc();
    void* object = static_cast<char*>(raw) + kHeader;
    ChunkOf(object) = nullptr;
    return object;
}

struct TReadArena {
    TChunk* Chunk = nullptr;
    char* Next = nullptr;
    char* End = nullptr;
    std::int64_t Carved = 0;

    ~TReadArena();

    void Seal() noexcept {
        if (!Chunk) return;
        Release(Chunk, kBias - Carved);
        Chunk = nullptr;
        Next = End = nullptr;
        Carved = 0;
    }

    void* Carve(std::size_t ASize) {
        const std::size_t size = kHeader + Rounded(ASize);
        if (static_cast<std::size_t>(End - Next) < size) {
            Seal();
            void* raw = std::malloc(kChunkSize);
            if (!raw) throw std::bad_alloc();
            Chunk = new (raw) TChunk;
            gChunks.fetch_add(1, std::memory_order_relaxed);
            Next = static_cast<char*>(raw) + sizeof(TChunk);
            End = static_cast<char*>(raw) + kChunkSize;
        }
        void* object = Next + kHeader;
        Next += size;
        ++Carved;
        ChunkOf(object) = Chunk;
        return object;
    }
};

// The thread's arena lives as long as the thread, so that documents read one
// after another share chunks (a small resource does not hold a chunk of its
// own); tCarving says whether a scope is open, tArenaGone whether the arena
// was destroyed as the thread ends (a later read then uses the heap).
thread_local TReadArena tArena;
thread_local bool tCarving = false;
thread_local bool tArenaGone = false;

TReadArena::~TReadArena() {
    Seal();
    tArenaGone = true;
}

}  // namespace

void* AllocateValue(std::size_t ASize) {
    if (tCarving && !tArenaGone && ASize <= kLargestCarved) return tArena.Carve(ASize);
    return FromHeap(ASize);
}

void DeallocateValue(void* APointer) noexcept {
    if (!APointer) return;
    if (TChunk* chunk = ChunkOf(APointer))
        Release(chunk, 1);
    else
        std::free(static_cast<char*>(APointer) - kHeader);
}

bool ReadArenaEnabled() { return kArenaEnabled; }

std::size_t ReadArenaChunks() { return gChunks.load(std::memory_order_relaxed); }

TReadArenaSwitch::TReadArenaSwitch(bool ACarve) : FWasCarving(tCarving) { tCarving = ACarve && kArenaEnabled; }

TReadArenaSwitch::~TReadArenaSwitch() { tCarving = FWasCarving; }

}  // namespace mv::detail
