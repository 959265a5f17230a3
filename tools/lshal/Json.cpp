#include "Json.h"

#include <cstdio>

namespace camres::lshal {
namespace {

void escapeTo(const std::string& s, std::string* out) {
    out->push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            case '\n': out->append("\\n"); break;
            case '\r': out->append("\\r"); break;
            case '\t': out->append("\\t"); break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out->append(buf);
                } else {
                    out->push_back(ch);
                }
        }
    }
    out->push_back('"');
}

}  // namespace

Json& Json::set(std::string key, Json value) {
    std::get<Object>(mValue).emplace_back(std::move(key), std::move(value));
    return *this;
}

Json& Json::push(Json value) {
    std::get<Array>(mValue).push_back(std::move(value));
    return *this;
}

std::string Json::dump() const {
    std::string out;
    dumpTo(&out);
    return out;
}

void Json::dumpTo(std::string* out) const {
    if (std::holds_alternative<std::nullptr_t>(mValue)) {
        out->append("null");
    } else if (const bool* b = std::get_if<bool>(&mValue)) {
        out->append(*b ? "true" : "false");
    } else if (const int64_t* i = std::get_if<int64_t>(&mValue)) {
        out->append(std::to_string(*i));
    } else if (const uint64_t* u = std::get_if<uint64_t>(&mValue)) {
        out->append(std::to_string(*u));
    } else if (const std::string* s = std::get_if<std::string>(&mValue)) {
        escapeTo(*s, out);
    } else if (const Array* a = std::get_if<Array>(&mValue)) {
        out->push_back('[');
        for (size_t k = 0; k < a->size(); ++k) {
            if (k) out->push_back(',');
            (*a)[k].dumpTo(out);
        }
        out->push_back(']');
    } else {
        const Object& o = std::get<Object>(mValue);
        out->push_back('{');
        for (size_t k = 0; k < o.size(); ++k) {
            if (k) out->push_back(',');
            escapeTo(o[k].first, out);
            out->push_back(':');
            o[k].second.dumpTo(out);
        }
        out->push_back('}');
    }
}

}  // namespace camres::lshal
