#pragma once

#include <cstdio>
#include <cstdlib>

namespace camres::fuzz {

// Aborts on a broken invariant, so that libFuzzer reports the input.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace camres::fuzz
