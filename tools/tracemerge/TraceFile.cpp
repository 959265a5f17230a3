#include "TraceFile.h"

#include <algorithm>
#include <cstring>

namespace camres::tracemerge {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Deeper nesting than any trace event has; the cap keeps a hostile file from
// exhausting the stack of the recursive walk.
constexpr int kMaxDepth = 256;

// Walks JSON text and checks it without building values. Every step returns
// false at the first fault; `fault` says what and `pos` where, and
// `ranOut` whether the text simply ended (a file cut short) rather than
// holding something wrong.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text(text) {}

    void skipSpace() {
        while (pos < text.size() && isSpace(text[pos])) ++pos;
    }
    bool atEnd() {
        skipSpace();
        return pos >= text.size();
    }
    bool peek(char c) {
        skipSpace();
        return pos < text.size() && text[pos] == c;
    }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++pos;
        return true;
    }
    bool expect(char c, const char* what) { return eat(c) || fail(what); }

    // A string; its raw text (escapes left as they are) goes to `raw`.
    bool string(std::string_view* raw) {
        if (!expect('"', "a string was expected")) return false;
        const size_t start = pos;
        while (pos < text.size()) {
            const char c = text[pos++];
            if (c == '"') {
                if (raw != nullptr) *raw = text.substr(start, pos - 1 - start);
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character inside a string");
            if (c == '\\') {
                if (pos >= text.size()) break;
                const char e = text[pos++];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i, ++pos) {
                        if (pos >= text.size()) return fail("a string ends inside an escape");
                        if (!isHexDigit(text[pos])) return fail("a bad \\u escape");
                    }
                } else if (e == '\0' || std::strchr("\"\\/bfnrt", e) == nullptr) {
                    return fail("a bad escape in a string");
                }
            }
        }
        return fail("a string that does not end");
    }

    // Any value, checked and passed over.
    bool value(int depth = 0) {
        if (depth > kMaxDepth) return fail("values nested too deeply");
        skipSpace();
        if (pos >= text.size()) return fail("a value was expected");
        const char c = text[pos];
        if (c == '{') {
            ++pos;
            if (eat('}')) return true;
            do {
                if (!string(nullptr) || !expect(':', "':' was expected") || !value(depth + 1)) return false;
            } while (eat(','));
            return expect('}', "',' or '}' was expected");
        }
        if (c == '[') {
            ++pos;
            if (eat(']')) return true;
            do {
                if (!value(depth + 1)) return false;
            } while (eat(','));
            return expect(']', "',' or ']' was expected");
        }
        if (c == '"') return string(nullptr);
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        for (const char* word : {"true", "false", "null"}) {
            const size_t n = std::strlen(word);
            if (text.compare(pos, n, word, 0, std::min(n, text.size() - pos)) == 0) {
                if (pos + n > text.size()) {
                    pos = text.size();
                    return fail("the text ends inside a literal");
                }
                pos += n;
                return true;
            }
        }
        return fail("a value was expected");
    }

    bool fail(const char* what) {
        if (fault == nullptr) {
            fault = what;
            ranOut = pos >= text.size();
        }
        return false;
    }

    std::string_view text;
    size_t pos = 0;
    const char* fault = nullptr;
    bool ranOut = false;

  private:
    bool digits() {
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        return pos > start || fail("a digit was expected");
    }
    bool number() {
        if (text[pos] == '-') ++pos;
        if (!digits()) return false;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            if (!digits()) return false;
        }
        if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
            ++pos;
            if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
            if (!digits()) return false;
        }
        return true;
    }
};

// The array of events at the scanner's position; each element must be an
// object. Whole elements are kept even when a later one fails.
bool readEvents(Scanner& s, TraceEvents* out) {
    if (!s.expect('[', "\"traceEvents\" is not an array")) return false;
    if (s.eat(']')) return true;
    do {
        if (!s.atEnd() && !s.peek('{')) return s.fail("an event that is not an object");
        const size_t start = s.pos;
        if (!s.value()) return false;
        out->events.push_back(s.text.substr(start, s.pos - start));
    } while (s.eat(','));
    return s.expect(']', "',' or ']' was expected between events");
}

bool readObject(Scanner& s, TraceEvents* out, bool* sawEvents) {
    if (s.eat('}')) return true;
    do {
        std::string_view key;
        if (!s.string(&key) || !s.expect(':', "':' was expected")) return false;
        if (key == "traceEvents") {
            *sawEvents = true;
            if (!readEvents(s, out)) return false;
        } else if (!s.value()) {
            return false;
        }
    } while (s.eat(','));
    return s.expect('}', "',' or '}' was expected");
}

}  // namespace

bool readTrace(std::string_view text, TraceEvents* out, std::string* error) {
    *out = TraceEvents();
    Scanner s(text);
    if (s.atEnd()) {
        out->cutShort = true;
        return true;
    }
    bool sawEvents = false;
    bool ok = false;
    if (s.peek('[')) {
        sawEvents = true;
        ok = readEvents(s, out);
    } else if (s.eat('{')) {
        ok = readObject(s, out, &sawEvents);
    } else {
        s.fail("neither a JSON object nor an array");
    }
    if (!ok && s.ranOut) {
        // The writer was stopped in the middle of a block: what came before
        // the cut is whole.
        out->cutShort = true;
        return true;
    }
    if (ok && !s.atEnd()) s.fail("text after the end of the trace");
    if (ok && s.fault == nullptr && !sawEvents) s.fail("no \"traceEvents\" array");
    if (s.fault != nullptr) {
        *error = std::string(s.fault) + " at byte " + std::to_string(s.pos);
        return false;
    }
    return true;
}

std::string mergedTrace(const std::vector<std::string_view>& events) {
    size_t size = 64;
    for (std::string_view e : events) size += e.size() + 2;
    std::string out;
    out.reserve(size);
    out.append("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
    for (size_t i = 0; i < events.size(); ++i) {
        if (i != 0) out.append(",\n");
        out.append(events[i]);
    }
    out.append("\n]}\n");
    return out;
}

}  // namespace camres::tracemerge
