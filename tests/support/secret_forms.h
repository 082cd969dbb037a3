// A secret searched for in a text in every form it could leak in: as it is, in hexadecimal and
// in base64.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testing {

inline std::string hex_of(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string base64_of(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[n & 63] : '=';
    }
    return out;
}

// A secret as it could leak: as it is, in hexadecimal (both cases) and in base64 (without the
// padding, which depends on where it would stand); a secret given in hexadecimal also as its
// bytes in base64.
inline std::vector<std::string> forms_of(const std::string& secret) {
    std::vector<std::string> forms{secret, hex_of(secret, false), hex_of(secret, true)};
    const std::string b64 = base64_of(secret);
    forms.push_back(b64.substr(0, b64.find('=')));
    if (secret.find_first_not_of("0123456789abcdef") == std::string::npos) {
        const std::string raw = base64_of(bytes_of_hex(secret));
        forms.push_back(raw.substr(0, raw.find('=')));
    }
    return forms;
}

inline void expect_none_of(const std::string& log, const std::string& secret, const char* what) {
    ASSERT_FALSE(secret.empty());
    for (const std::string& form : forms_of(secret))
        EXPECT_EQ(log.find(form), std::string::npos) << what << " in the log as " << form;
}

}  // namespace vesk::testing
