#pragma once

// Helpers of the recording tests: a private directory, finding a process's
// file, reading the answers of the control topic.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <hidl/CaptureFile.h>

namespace camres::capture_test {

// A fresh directory under TMPDIR (or /tmp), removed with the object.
class TempDir {
  public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/camcap-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }

  private:
    std::string dir;
};

// The capture files in `dir` whose name says they are of `pid`, sorted.
inline std::vector<std::string> filesOf(const std::string& dir, pid_t pid) {
    std::vector<std::string> out;
    const std::string mark = "-" + std::to_string(pid);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const size_t at = name.rfind(mark);
        if (at == std::string::npos || name.size() < 7 || name.compare(name.size() - 7, 7, ".camcap") != 0) continue;
        const char after = name[at + mark.size()];
        if (after == '.') out.push_back(entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The value of `"name":` in a flat JSON object: a number, true/false, or a
// string without escapes (what the tests' paths are).
inline std::optional<std::string> jsonField(std::string_view json, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    const size_t at = json.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    size_t from = at + key.size();
    if (from < json.size() && json[from] == '"') {
        const size_t end = json.find('"', from + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(json.substr(from + 1, end - from - 1));
    }
    size_t end = from;
    while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
    return std::string(json.substr(from, end - from));
}

inline uint64_t jsonNumber(std::string_view json, std::string_view name) {
    const std::optional<std::string> v = jsonField(json, name);
    return v.has_value() ? std::stoull(*v) : UINT64_MAX;
}

// FNV-1a 64, as docs/capture.md gives it for descriptor contents.
inline uint64_t fnv1a(std::string_view bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

inline std::vector<uint8_t> fromHex(std::string_view text) {
    std::vector<uint8_t> out;
    if (text == "_") return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

}  // namespace camres::capture_test
