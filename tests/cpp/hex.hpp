// Bytes written as hexadecimal pairs, for test tables and readable failures.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace tavi::testing_hex {

// "a4 74 79" -> the bytes a4 74 79.
inline std::string bytes(std::string_view hex)
{
    std::string out;
    std::istringstream in{std::string(hex)};
    std::string pair;
    while (in >> pair)
        out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    return out;
}

// The bytes a4 74 79 -> "a4 74 79".
inline std::string hex(std::string_view data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace tavi::testing_hex
