// A small, immutable-once-built index from names to values: open addressing
// over one slot array, linear probing, names kept with their hash. Made for
// the member names of a type's layout, looked up once per member read, where
// a node-based hash map costs a hash of the whole name and a pointer chase.
//
// Thread safety: Add is for the one thread that builds the index; Find is
// safe from any number of threads once it is built and shared.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

template <typename TValue>
class TMVNameIndex {
public:
    // Adds AName unless it is present; returns whether it was added (the
    // first value given for a name stays).
    bool Add(std::string_view AName, const TValue& AValue) {
        const std::uint32_t hash = Hash(AName);
        if (FindSlot(AName, hash) >= 0) return false;
        FEntries.push_back({std::string(AName), hash, AValue});
        if (FEntries.size() * 2 > FSlots.size()) Rehash();
        else Place(static_cast<std::int32_t>(FEntries.size() - 1));
        return true;
    }
    const TValue* Find(std::string_view AName) const {
        const std::int32_t slot = FindSlot(AName, Hash(AName));
        return slot < 0 ? nullptr : &FEntries[static_cast<std::size_t>(slot)].Value;
    }
    std::size_t size() const { return FEntries.size(); }

private:
    struct TEntry {
        std::string Name;
        std::uint32_t Hash;
        TValue Value;
    };
    // Member names are short: the first and the last eight bytes (four, or
    // three single bytes, for shorter names; overlapping when the name is
    // shorter than twice that) and the length, mixed by two multiplications,
    // without a loop. Names that share all of those only probe further.
    static std::uint32_t Hash(std::string_view AName) {
        const char* text = AName.data();
        const std::size_t size = AName.size();
        std::uint64_t first = 0, last = 0;
        if (size >= 8) {
            std::memcpy(&first, text, 8);
            std::memcpy(&last, text + size - 8, 8);
        } else if (size >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, text, 4);
            std::memcpy(&tail, text + size - 4, 4);
            first = head;
            last = tail;
        } else if (size > 0) {
            first = static_cast<unsigned char>(text[0]) | static_cast<unsigned char>(text[size / 2]) << 8 |
                    static_cast<std::uint64_t>(static_cast<unsigned char>(text[size - 1])) << 16;
        }
        const std::uint64_t mixed = first * 0x9E3779B97F4A7C15ull ^ (last + size) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<std::uint32_t>(mixed >> 32) ^ static_cast<std::uint32_t>(mixed);
    }
    // The entry's position, or -1 when AName is not present.
    std::int32_t FindSlot(std::string_view AName, std::uint32_t AHash) const {
        if (FSlots.empty()) return -1;
        const std::size_t mask = FSlots.size() - 1;
        for (std::size_t at = AHash & mask;; at = (at + 1) & mask) {
            const std::int32_t entry = FSlots[at];
            if (entry < 0) return -1;
            const TEntry& candidate = FEntries[static_cast<std::size_t>(entry)];
            if (candidate.Hash == AHash && candidate.Name == AName) return entry;
        }
    }
    void Place(std::int32_t AEntry) {
        const std::size_t mask = FSlots.size() - 1;
        std::size_t at = FEntries[static_cast<std::size_t>(AEntry)].Hash & mask;
        while (FSlots[at] >= 0) at = (at + 1) & mask;
        FSlots[at] = AEntry;
    }
    // At most half the slots are used, so a probe ends at an empty slot.
    void Rehash() {
        std::size_t size = FSlots.empty() ? 16 : FSlots.size();
        while (size < FEntries.size() * 2) size *= 2;
        FSlots.assign(size, -1);
        for (std::size_t i = 0; i < FEntries.size(); ++i) Place(static_cast<std::int32_t>(i));
    }

    std::vector<TEntry> FEntries;
    std::vector<std::int32_t> FSlots;
};

}  // namespace mv
