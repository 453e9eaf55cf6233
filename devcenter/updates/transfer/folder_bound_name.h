// Whether a name taken from a file (an entry name, a store file name) may be joined to a folder:
// it must stay inside that folder. A check only; it neither maps nor creates anything.
#pragma once

#include <string>

// Relative, no drive, no ".." component.
inline bool StaysInsideFolder(const std::string& name) {
    if (name.empty() || name.front() == '\\' || name.front() == '/' || name.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("\\/", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}
