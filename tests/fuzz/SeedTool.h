#pragma once

// The main of a seed tool: the program that writes a fuzzer's seed corpus,
// so that seeds are built with the real encoders instead of typed in by hand.
//
//   <fuzzer>_seeds <dir>          writes every seed into <dir> (regenerate)
//   <fuzzer>_seeds --check <dir>  exit 1 if a seed is missing from <dir> or
//                                 differs; other files in <dir> (crash inputs
//                                 kept as regressions) are allowed
//
// A tool is one function returning the seeds plus
//   int main(int argc, char** argv) { return camres::fuzz::runSeedTool(argc, argv, seeds()); }

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace camres::fuzz {

struct Seed {
    // The file name: says what the seed exercises.
    std::string name;
    std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> readFile(const std::string& path, bool* found) {
    std::ifstream in(path, std::ios::binary);
    *found = static_cast<bool>(in);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline int runSeedTool(int argc, char** argv, const std::vector<Seed>& seeds) {
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (!check && argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir> | --check <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[argc - 1];
    int stale = 0;
    for (const Seed& seed : seeds) {
        const std::string path = dir + "/" + seed.name;
        if (check) {
            bool found = false;
            if (readFile(path, &found) != seed.bytes) {
                std::fprintf(stderr, "%s: %s; regenerate with: %s %s\n", path.c_str(),
                             found ? "differs from the seed tool's output" : "missing", argv[0], dir.c_str());
                ++stale;
            }
            continue;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return stale == 0 ? 0 : 1;
}

}  // namespace camres::fuzz
