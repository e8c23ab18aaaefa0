// A search's pages, fetched one after the other.
#include "mvfhir/mvFhirSearch.h"

#include "mvFHIRClientChecks.h"
#include "mvfhir/mvFhirRestClient.h"

namespace mv {

// Holds one page of a search at a time: the constructor fetches the first, and Advance swaps in
// the following page while the current one has a "next" link.
SearchPager::SearchPager(FhirClient& AClient, const std::string& AType, const SearchParams& AParams, int AMaxPages)
    : FClient(&AClient), FType(AType), FMaxPages(AMaxPages) {
    if (AMaxPages < 1)
        throw EMVError("a search needs at least one page (maximum " + std::to_string(AMaxPages) +
                       "); nothing was sent");
    TStringArray lines;
    for (const auto& [name, value] : AParams) lines.push_back(name + "=" + value);
    FPage = FClient->Checked(FClient->Lower().Search(AType, lines));
}

bool SearchPager::Advance() {
    if (detail::LinkURL(*FPage, {"next"}).empty()) return false;
    // Tested only once a next link is known, so a search that ends exactly on the last allowed
    // page finishes normally; only a longer one throws, instead of passing for complete.
    if (FPageNumber == FMaxPages)
        throw EMVFHIRPageLimitError(FMaxPages, "the search of " + FType + " has more than " +
                                                   std::to_string(FMaxPages) +
                                                   " pages; raise the page limit or narrow the search");
    std::unique_ptr<TMVFHIRObject> next = FClient->Checked(FClient->Lower().NextPage(*FPage));
    if (!next) return false;
    FPage = std::move(next);
    ++FPageNumber;
    return true;
}

}  // namespace mv
