#pragma once

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace android {

// The integer that all of `text` spells, or nullopt: no spaces, no '+', no
// trailing characters, nothing outside T's range, no '-' for an unsigned T.
// `base` is 2..36, or 0 for the prefixes of C literals: "0x"/"0X" hex, a
// leading "0" octal, else decimal. The one number parser of the tree, on
// std::from_chars: no locale, no errno.
template <typename T>
std::optional<T> parseInt(std::string_view text, int base = 10) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "parseInt reads integers");
    using U = std::make_unsigned_t<T>;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) {
        if constexpr (std::is_unsigned_v<T>) return std::nullopt;
        text.remove_prefix(1);
    }
    if (base == 0) {
        if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        } else if (text.size() > 1 && text[0] == '0') {
            base = 8;
            text.remove_prefix(1);
        } else {
            base = 10;
        }
    }
    // from_chars takes a '-' of its own for signed types; the sign is ours.
    if (text.empty() || text.front() == '-' || base < 2 || base > 36) return std::nullopt;
    U magnitude = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, base);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        const U limit = static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
        if (magnitude > limit) return std::nullopt;
        // Modular conversion: -magnitude is exact, also for the minimum.
        return static_cast<T>(negative ? U{0} - magnitude : magnitude);
    } else {
        return magnitude;
    }
}

}  // namespace android
