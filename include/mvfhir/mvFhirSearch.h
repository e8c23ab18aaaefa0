// The pages of a search as one range of typed resources: SearchResults<T>
// (what FhirClient::Search gives) over SearchPager, which fetches the pages.
//
// Thread safety: a search is used by one thread at a time, the thread that
// uses its client (it sends its page requests through that client).
#pragma once

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mvfhir/mvFhirBundles.h"

namespace mv {

class FhirClient;

// Fetches a search's pages one after the other, keeping only the current one.
class SearchPager {
public:
    // Sends the search and keeps its first page; FhirStatusError on an error
    // status. AMaxPages below 1 raises EMVError and sends nothing.
    SearchPager(FhirClient& AClient, const std::string& AType, const SearchParams& AParams, int AMaxPages);
    // The current page (a searchset Bundle).
    const TMVFHIRObject& Page() const { return *FPage; }
    // 1 for the first page.
    int PageNumber() const { return FPageNumber; }
    int MaxPages() const { return FMaxPages; }
    // Follows the current page's "next" link: false when it has none. An
    // error status raises FhirStatusError; a "next" link after MaxPages pages
    // raises EMVFHIRPageLimitError (the first pages are never passed off as all).
    bool Advance();

private:
    FhirClient* FClient;
    std::string FType;
    int FMaxPages;
    int FPageNumber = 1;
    std::unique_ptr<TMVFHIRObject> FPage;
};

// The matches of a search, page after page, as T; pages are fetched as the
// iteration reaches them. Single pass: a resource stays valid while the
// iteration is on its page (keep what you need as values, ids or text).
//   for (mv::TPatient& patient : client.Search<mv::TPatient>({{"family", "Chalmers"}})) ...
template <class T>
class SearchResults {
public:
    SearchResults(FhirClient& AClient, const std::string& AType, const SearchParams& AParams, int AMaxPages)
        : FPager(std::make_unique<SearchPager>(AClient, AType, AParams, AMaxPages)) {
        Load();
        SkipEmptyPages();
    }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        iterator() = default;
        explicit iterator(SearchResults* AOwner) : FOwner(AOwner) {}
        T& operator*() const { return *FOwner->FItems[FOwner->FIndex]; }
        T* operator->() const { return FOwner->FItems[FOwner->FIndex]; }
        iterator& operator++() {
            FOwner->Next();
            return *this;
        }
        void operator++(int) { FOwner->Next(); }
        bool operator==(std::default_sentinel_t) const { return !FOwner || FOwner->AtEnd(); }

    private:
        SearchResults* FOwner = nullptr;
    };

    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() const { return {}; }

    // The page the iteration is on, and the resources of type U it holds as
    // included resources (_include, _revinclude).
    const TMVFHIRObject& Page() const { return FPager->Page(); }
    template <class U>
    std::vector<U*> Included() const {
        return Resources<U>(FPager->Page(), EntryMode::Include);
    }
    int PageNumber() const { return FPager->PageNumber(); }
    // Every remaining match's id, fetching the remaining pages.
    std::vector<std::string> Ids() {
        std::vector<std::string> ids;
        for (T& resource : *this) ids.push_back(resource.id());
        return ids;
    }

private:
    void Load() {
        FItems = Resources<T>(FPager->Page(), EntryMode::Match);
        FIndex = 0;
    }
    void SkipEmptyPages() {
        while (FIndex >= FItems.size() && !FDone) {
            if (!FPager->Advance()) {
                FDone = true;
                return;
            }
            Load();
        }
    }
    void Next() {
        ++FIndex;
        SkipEmptyPages();
    }
    bool AtEnd() const { return FIndex >= FItems.size(); }

    std::unique_ptr<SearchPager> FPager;
    std::vector<T*> FItems;
    std::size_t FIndex = 0;
    bool FDone = false;
};

}  // namespace mv
