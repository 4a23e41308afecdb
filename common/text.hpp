// Texts of progress lines and messages: counts with "," between groups of three digits, as
// Python's format(n, ",") writes them.
#pragma once

#include <cstdint>
#include <string>

namespace vardle {

inline std::string with_thousands(uint64_t v) {
    const std::string digits = std::to_string(v);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace vardle
