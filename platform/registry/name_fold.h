// The case-blind form of registry names: what the store compares and sorts by. ISO-8859-1 letters
// become upper case, as the names' own comparison does; everything else stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace platform::registry {

std::string FoldName(std::string_view name);
void AppendFolded(std::string& out, std::string_view name);

}  // namespace platform::registry
