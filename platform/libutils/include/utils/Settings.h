#pragma once

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <log/log.h>
#include <utils/ParseInt.h>

// The settings of this system: environment variables CAMRES_*, as the device
// has system properties. Every setting is read through parseSetting (the text
// alone, for callers that log on their own) or readSetting (the environment,
// warning through the log). A value that does not fit is never taken
// silently: the warning always has one form,
//
//   CAMRES_NAME="value" is not <what the setting wants>; using <what is used>
//
// and the setting's fallback is used. Unset and empty mean the fallback, with
// no warning.
//
// Families: an integer in a range with a unit (and words for special values,
// such as "forever"), one of a set of words, a list of tags (names or one
// number), a path that must exist.
//
// Thread rule: plain functions; reading the environment races only with a
// setenv of the same process. Header only, so that liblog, which the rest
// depends on, reads its level the same way.
namespace android {

// A word a setting may hold: one of an enum's values, or the name of a
// special number ("forever").
struct SettingWord {
    std::string_view word;
    int64_t value;
};

// An integer in [min, max] counted in `unit` ("ms", "bytes"; empty for a
// plain count). `words` name values outside the range; `binarySuffixes`
// allows k, m and g (powers of 1024) after the number.
struct IntegerSetting {
    std::string_view name;
    int64_t fallback;
    int64_t min;
    int64_t max;
    std::string_view unit = {};
    std::span<const SettingWord> words = {};
    bool binarySuffixes = false;
};

// One of `words`, compared without case.
struct WordSetting {
    std::string_view name;
    int64_t fallback;
    std::span<const SettingWord> words;
};

// Tags (bits): names separated by commas, or one number (decimal or 0x hex)
// that is the mask itself. An unknown name is refused with the whole value.
struct TagSetting {
    std::string_view name;
    uint64_t fallback;
    std::span<const SettingWord> tags;
};

// A path that must exist as a file or as a directory. `instead` says what the
// caller does without one ("reading no manifest").
struct PathSetting {
    enum class Kind { kFile, kDirectory };
    std::string_view name;
    Kind kind;
    std::string_view instead;
};

// What one setting came to: the value used, whether the setting was given at
// all, and the warning line when the given text was refused (empty when not).
template <typename T>
struct SettingValue {
    T value{};
    bool given = false;
    std::string warning;
};

// Helpers of the readers below.
namespace settingsImpl {

inline std::string quoted(std::string_view text) {
    constexpr size_t kShown = 120;  // a pasted blob does not fill the log
    std::string out = "\"";
    out.append(text.substr(0, kShown));
    if (text.size() > kShown) out += "...";
    return out + "\"";
}

inline std::string refusal(std::string_view name, std::string_view text, const std::string& wanted,
                           const std::string& used) {
    return std::string(name) + "=" + quoted(text) + " is not " + wanted + "; using " + used;
}

inline std::string wordList(std::span<const SettingWord> words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        out += i == 0 ? "" : i + 1 == words.size() ? " or " : ", ";
        out.append(words[i].word);
    }
    return out;
}

inline const SettingWord* findWord(std::span<const SettingWord> words, std::string_view text) {
    for (const SettingWord& w : words) {
        if (w.word.size() == text.size() && strncasecmp(w.word.data(), text.data(), text.size()) == 0) return &w;
    }
    return nullptr;
}

inline const SettingWord* wordOf(std::span<const SettingWord> words, int64_t value) {
    for (const SettingWord& w : words) {
        if (w.value == value) return &w;
    }
    return nullptr;
}

inline std::string integerText(const IntegerSetting& s, int64_t value) {
    if (const SettingWord* w = wordOf(s.words, value)) return std::string(w->word);
    return std::to_string(value) + (s.unit.empty() ? "" : " " + std::string(s.unit));
}

inline std::string wordText(std::span<const SettingWord> words, int64_t value) {
    if (const SettingWord* w = wordOf(words, value)) return std::string(w->word);
    return std::to_string(value);
}

inline std::string tagText(const TagSetting& s, uint64_t mask) {
    std::string out;
    for (const SettingWord& t : s.tags) {
        if ((mask & static_cast<uint64_t>(t.value)) != 0) out += (out.empty() ? "" : ",") + std::string(t.word);
    }
    return out.empty() ? (mask == 0 ? "no tags" : "mask " + std::to_string(mask)) : out;
}

// Takes a k, m or g (powers of 1024, either case) off the end of `digits`;
// the scale it stood for, 1 when there was none.
inline int64_t takeBinarySuffix(std::string_view* digits) {
    if (digits->empty()) return 1;
    int64_t scale = 1;
    switch (digits->back()) {
        case 'k':
        case 'K': scale = int64_t{1} << 10; break;
        case 'm':
        case 'M': scale = int64_t{1} << 20; break;
        case 'g':
        case 'G': scale = int64_t{1} << 30; break;
        default: break;
    }
    if (scale != 1) digits->remove_suffix(1);
    return scale;
}

}  // namespace settingsImpl

// The text of setting `name`, or nullopt when it is unset or empty.
inline std::optional<std::string_view> settingText(std::string_view name) {
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string_view(v);
}

inline SettingValue<int64_t> parseSetting(const IntegerSetting& s, std::optional<std::string_view> text) {
    SettingValue<int64_t> out{s.fallback, text.has_value(), {}};
    if (!text) return out;
    if (const SettingWord* w = settingsImpl::findWord(s.words, *text)) {
        out.value = w->value;
        return out;
    }
    std::string_view digits = *text;
    const int64_t scale = s.binarySuffixes ? settingsImpl::takeBinarySuffix(&digits) : 1;
    const std::optional<int64_t> n = parseInt<int64_t>(digits);
    if (n && *n <= s.max / scale && *n >= s.min / scale && *n * scale >= s.min && *n * scale <= s.max) {
        out.value = *n * scale;
        return out;
    }
    std::string wanted = "a number";
    if (!s.unit.empty()) wanted += " of " + std::string(s.unit);
    wanted += " in " + std::to_string(s.min) + ".." + std::to_string(s.max);
    if (s.binarySuffixes) wanted += " (k, m, g allowed)";
    if (!s.words.empty()) wanted += " or " + settingsImpl::wordList(s.words);
    out.warning = settingsImpl::refusal(s.name, *text, wanted, settingsImpl::integerText(s, s.fallback));
    return out;
}

inline SettingValue<int64_t> parseSetting(const WordSetting& s, std::optional<std::string_view> text) {
    SettingValue<int64_t> out{s.fallback, text.has_value(), {}};
    if (!text) return out;
    if (const SettingWord* w = settingsImpl::findWord(s.words, *text)) {
        out.value = w->value;
        return out;
    }
    out.warning = settingsImpl::refusal(s.name, *text, "one of " + settingsImpl::wordList(s.words),
                                        settingsImpl::wordText(s.words, s.fallback));
    return out;
}

inline SettingValue<uint64_t> parseSetting(const TagSetting& s, std::optional<std::string_view> text) {
    SettingValue<uint64_t> out{s.fallback, text.has_value(), {}};
    if (!text) return out;
    if (const std::optional<uint64_t> mask = parseInt<uint64_t>(*text, 0)) {
        out.value = *mask;
        return out;
    }
    uint64_t mask = 0;
    bool known = true;
    for (std::string_view rest = *text; known;) {
        const size_t comma = rest.find(',');
        const std::string_view word = rest.substr(0, comma);
        const SettingWord* tag = settingsImpl::findWord(s.tags, word);
        known = tag != nullptr;
        if (known) mask |= static_cast<uint64_t>(tag->value);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (known) {
        out.value = mask;
        return out;
    }
    out.warning = settingsImpl::refusal(
            s.name, *text, "a list of tags (" + settingsImpl::wordList(s.tags) + ", comma-separated) or a mask",
            settingsImpl::tagText(s, s.fallback));
    return out;
}

inline SettingValue<std::optional<std::string>> parseSetting(const PathSetting& s,
                                                             std::optional<std::string_view> text) {
    SettingValue<std::optional<std::string>> out{std::nullopt, text.has_value(), {}};
    if (!text) return out;
    const std::string path(*text);
    struct stat st {};
    const bool isDirectory = s.kind == PathSetting::Kind::kDirectory;
    std::string problem;
    if (stat(path.c_str(), &st) != 0) {
        problem = std::string(" (") + std::strerror(errno) + ")";
    } else if (S_ISDIR(st.st_mode) != isDirectory) {
        problem = isDirectory ? " (it is not a directory)" : " (it is a directory)";
    } else {
        out.value = path;
        return out;
    }
    out.warning = settingsImpl::refusal(
            s.name, *text, std::string(isDirectory ? "an existing directory" : "an existing file") + problem,
            std::string(s.instead));
    return out;
}

// Writes a refusal under the log tag "settings", once per text: a setting
// read at every lookup does not repeat itself.
inline void warnSetting(const std::string& warning) {
    static std::mutex lock;
    static auto* said = new std::set<std::string>();  // leaked: settings are read during exit too
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!said->insert(warning).second) return;
    }
    __android_log_write(ANDROID_LOG_WARN, "settings", warning.c_str());
}

// The refusal line for a setting whose kind is the caller's own (a user or
// group name, say), in the form of all the others.
inline std::string settingRefusal(std::string_view name, std::string_view text, const std::string& wanted,
                                  const std::string& used) {
    return settingsImpl::refusal(name, text, wanted, used);
}

// The setting from the environment: parsed, and when refused, warned about
// (warnSetting).
template <typename Setting>
auto readSetting(const Setting& s) {
    auto out = parseSetting(s, settingText(s.name));
    if (!out.warning.empty()) warnSetting(out.warning);
    return out.value;
}

}  // namespace android
