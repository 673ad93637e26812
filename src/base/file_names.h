// Image file names are paths: the rules about a name (the "BIN" test, its
// length, where the bank digit goes) look at the file's own name, the part
// after the last "/", never at the folders before it.
#pragma once

#include <string>
#include <string_view>

namespace veldrune::base {

// The file's own name: the text after the last "/" of the path.
inline std::string_view ownFileName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name of bank `bank` (0..15) of a set of numbered image files: the digit
// "0".."9", "A".."F" goes in at the first "." of the file's own name, or at the
// end when that name has none ("dir.d/fw.hex" gives "dir.d/fw3.hex").
inline std::string numberedFileName(std::string_view path, unsigned bank) {
    static constexpr char BANK_DIGITS[] = "0123456789ABCDEF";
    const size_t nameStart = path.size() - ownFileName(path).size();
    const size_t dot = path.find('.', nameStart);
    const size_t insertAt = dot == std::string_view::npos ? path.size() : dot;
    std::string name;
    name.reserve(path.size() + 1);
    name.append(path.substr(0, insertAt));
    name.push_back(BANK_DIGITS[bank & 0xFu]);
    name.append(path.substr(insertAt));
    return name;
}

}  // namespace veldrune::base
