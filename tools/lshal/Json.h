#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace camres::lshal {

// A JSON value to print: null, bool, signed or unsigned integer, string,
// array or object (keys kept in insertion order, so output is stable).
//
// Thread rule: a plain value, no sharing. Lifetime rule: owns its children.
class Json {
  public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;

    Json() = default;  // null
    Json(bool v) : mValue(v) {}                       // NOLINT
    Json(int32_t v) : mValue(int64_t{v}) {}           // NOLINT
    Json(int64_t v) : mValue(v) {}                    // NOLINT
    Json(uint32_t v) : mValue(uint64_t{v}) {}         // NOLINT
    Json(uint64_t v) : mValue(v) {}                   // NOLINT
    Json(const char* v) : mValue(std::string(v)) {}   // NOLINT
    Json(std::string v) : mValue(std::move(v)) {}     // NOLINT
    Json(Array v) : mValue(std::move(v)) {}           // NOLINT
    Json(Object v) : mValue(std::move(v)) {}          // NOLINT

    static Json object() { return Json(Object{}); }
    static Json array() { return Json(Array{}); }

    // Adds a member (this must be an object) and returns *this.
    Json& set(std::string key, Json value);
    // Appends an element (this must be an array) and returns *this.
    Json& push(Json value);

    // Compact JSON text, strings escaped (control characters as \u00XX;
    // bytes >= 0x80 pass through, the tool only prints UTF-8 it was given).
    std::string dump() const;

  private:
    void dumpTo(std::string* out) const;
    std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string, Array, Object> mValue{nullptr};
};

}  // namespace camres::lshal
