// A small, immutable-once-built index from names to values: open addressing
// over one slot array, linear probing, names kept with a key of their ends
// and length (TKey). Made for the member names of a type's layout, looked up
// once per member read, where a node-based hash map costs a hash of the
// whole name, a pointer chase and a comparison of the text.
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
        const TKey key = KeyOf(AName);
        if (FindSlot(AName, key) >= 0) return false;
        FEntries.push_back({std::string(AName), key, AValue});
        if (FEntries.size() * 2 > FSlots.size()) Rehash();
        else Place(static_cast<std::int32_t>(FEntries.size() - 1));
        return true;
    }
    const TValue* Find(std::string_view AName) const {
        const std::int32_t slot = FindSlot(AName, KeyOf(AName));
        return slot < 0 ? nullptr : &FEntries[static_cast<std::size_t>(slot)].Value;
    }
    std::size_t size() const { return FEntries.size(); }

private:
    // A name's first and last eight bytes (four, or three single bytes, for
    // shorter names; overlapping when the name is shorter than twice that),
    // its length, and a hash of them. For names of up to sixteen bytes the
    // bytes taken are all the name's, so equal keys are equal names; member
    // names are short, so a lookup seldom compares the text itself.
    struct TKey {
        std::uint64_t First = 0;
        std::uint64_t Last = 0;
        std::uint32_t Size = 0;
        std::uint32_t Hash = 0;
        bool operator==(const TKey&) const = default;
    };
    static constexpr std::size_t kWholeInKey = 16;
    static TKey KeyOf(std::string_view AName) {
        TKey key;
        const char* text = AName.data();
        const std::size_t size = AName.size();
        key.Size = static_cast<std::uint32_t>(size);
        if (size >= 8) {
            std::memcpy(&key.First, text, 8);
            std::memcpy(&key.Last, text + size - 8, 8);
        } else if (size >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, text, 4);
            std::memcpy(&tail, text + size - 4, 4);
            key.First = head;
            key.Last = tail;
        } else if (size > 0) {
            key.First = static_cast<unsigned char>(text[0]) | static_cast<unsigned char>(text[size / 2]) << 8 |
                        static_cast<std::uint64_t>(static_cast<unsigned char>(text[size - 1])) << 16;
        }
        // Two multiplications mix them, without a loop over the bytes.
        const std::uint64_t mixed = key.First * 0x9E3779B97F4A7C15ull ^ (key.Last + size) * 0xC2B2AE3D27D4EB4Full;
        key.Hash = static_cast<std::uint32_t>(mixed >> 32) ^ static_cast<std::uint32_t>(mixed);
        return key;
    }
    struct TEntry {
        std::string Name;
        TKey Key;
        TValue Value;
    };
    // The entry's position, or -1 when AName is not present.
    std::int32_t FindSlot(std::string_view AName, const TKey& AKey) const {
        if (FSlots.empty()) return -1;
        const std::size_t mask = FSlots.size() - 1;
        for (std::size_t at = AKey.Hash & mask;; at = (at + 1) & mask) {
            const std::int32_t entry = FSlots[at];
            if (entry < 0) return -1;
            const TEntry& candidate = FEntries[static_cast<std::size_t>(entry)];
            if (candidate.Key == AKey && (AKey.Size <= kWholeInKey || candidate.Name == AName)) return entry;
        }
    }
    void Place(std::int32_t AEntry) {
        const std::size_t mask = FSlots.size() - 1;
        std::size_t at = FEntries[static_cast<std::size_t>(AEntry)].Key.Hash & mask;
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
