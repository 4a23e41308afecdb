// The texts of community detection: numbers with "," thousands separators, the string form of a
// resolution as Python's str() writes a float, and the messages of the two data errors.
#pragma once

#include "../common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vardle::modclust {

// str(v) of a Python float: the shortest digits that read back as v, written positionally when
// the decimal point falls within 16 digits of the first digit (decpt in (-4, 16]), otherwise as
// d.ddde±XX with at least two exponent digits. For a float32, the shortest digits that read back
// as that float32, in the same layout (NumPy's str of a float32 scalar).
template <class Float>
std::string python_float_str(Float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const std::string text(buf, end);
    size_t pos = 0;
    std::string out;
    if (text[0] == '-') {
        out = "-";
        pos = 1;
    }
    const size_t e_at = text.find('e');
    std::string digits;
    for (size_t i = pos; i < e_at; ++i)
        if (text[i] != '.') digits += text[i];
    const int exponent = std::atoi(text.c_str() + e_at + 1);
    const int decpt = exponent + 1;
    const int n = static_cast<int>(digits.size());
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) return out + "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
        if (decpt >= n) return out + digits + std::string(static_cast<size_t>(decpt - n), '0') + ".0";
        return out + digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
    }
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    return out + std::to_string(magnitude);
}

// The comparison is made in float32 and is false for NaN.
inline bool above_one(float resolution) { return resolution > 1.0f; }

inline std::string all_alone_message(float resolution, const std::string& suffix) {
    return std::string("every cell ended up in a cluster by itself") +
           (above_one(resolution) ? "; consider decreasing resolution" : "") + suffix;
}

inline std::string unlabelled_cell_message(uint64_t cell, uint64_t k, uint32_t min_cluster_size, float resolution,
                                           const std::string& suffix) {
    return "cell " + std::to_string(cell) + " and all of its " + with_thousands(k) +
           " nearest neighbors are in clusters smaller than min_cluster_size (" + with_thousands(min_cluster_size) +
           "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size" +
           (above_one(resolution) ? " and/or resolution" : "") + suffix;
}

}  // namespace vardle::modclust
