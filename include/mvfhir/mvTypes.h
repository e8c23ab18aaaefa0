// Types shared by every unit of the library.
#pragma once

#include <string>
#include <vector>

namespace mv {

// The array-of-strings type: search parameters, split texts, string items.
using TArrayOfString = std::vector<std::string>;
using TStringArray = TArrayOfString;

}  // namespace mv
