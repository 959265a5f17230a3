#include <log/log.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <utils/Settings.h>

namespace {

// One line never exceeds this, so one write(2) to a pipe stays atomic
// (PIPE_BUF is 4096) and lines of concurrent writers cannot interleave.
constexpr size_t kMaxLine = 4000;

// 0: not read yet. Otherwise the priority from CAMRES_LOG_LEVEL.
std::atomic<int> settingPriority{0};
// ANDROID_LOG_DEFAULT: no override, the setting applies.
std::atomic<int> overridePriority{ANDROID_LOG_DEFAULT};

// The one list of levels: the setting, its warning and every usage text
// (android::logging::levelNames) come from it.
constexpr android::SettingWord kLevels[] = {
        {"verbose", ANDROID_LOG_VERBOSE}, {"debug", ANDROID_LOG_DEBUG}, {"info", ANDROID_LOG_INFO},
        {"warn", ANDROID_LOG_WARN},       {"error", ANDROID_LOG_ERROR}, {"silent", ANDROID_LOG_SILENT},
};
constexpr android::WordSetting kLevelSetting{"CAMRES_LOG_LEVEL", ANDROID_LOG_INFO, kLevels};

int writeLine(int priority, const char* tag, const char* text);

int readSetting() {
    // Parsed here, not with readSetting(): its warning would ask this very
    // level whether it may be written.
    const android::SettingValue<int64_t> level =
            android::parseSetting(kLevelSetting, android::settingText(kLevelSetting.name));
    int expected = 0;
    // The first thread to get here decides, and only it reports a bad value.
    if (settingPriority.compare_exchange_strong(expected, static_cast<int>(level.value)) && !level.warning.empty()) {
        writeLine(ANDROID_LOG_WARN, "settings", level.warning.c_str());
    }
    return settingPriority.load();
}

int minimumPriority() {
    const int forced = overridePriority.load(std::memory_order_relaxed);
    if (forced != ANDROID_LOG_DEFAULT) return forced;
    const int setting = settingPriority.load(std::memory_order_relaxed);
    return setting != 0 ? setting : readSetting();
}

char levelLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        default: return '?';
    }
}

// Formats the prefix and `text` into one line and writes it with a single
// write(2). Thread-safe by construction: no shared buffer, no lock.
int writeLine(int priority, const char* tag, const char* text) {
    char line[kMaxLine];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    int n = std::snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5ld %c %s: ", local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000,
                          static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), levelLetter(priority),
                          tag != nullptr ? tag : "");
    if (n < 0) return -EINVAL;
    size_t used = static_cast<size_t>(n) < sizeof(line) - 1 ? static_cast<size_t>(n) : sizeof(line) - 1;
    const char* body = text != nullptr ? text : "";
    size_t length = std::strlen(body);
    while (length > 0 && (body[length - 1] == '\n' || body[length - 1] == '\r')) --length;  // we end the line
    for (size_t i = 0; i < length && used < sizeof(line) - 1; ++i) {
        line[used++] = (body[i] == '\n' || body[i] == '\r') ? ' ' : body[i];
    }
    line[used++] = '\n';
    ssize_t written;
    do {
        written = write(STDERR_FILENO, line, used);
    } while (written < 0 && errno == EINTR);
    return written < 0 ? -errno : static_cast<int>(written);
}

}  // namespace

extern "C" {

int __android_log_is_loggable(int priority, const char*, int) {
    return priority >= minimumPriority() && priority < ANDROID_LOG_SILENT ? 1 : 0;
}

int __android_log_write(int priority, const char* tag, const char* text) {
    if (!__android_log_is_loggable(priority, tag, ANDROID_LOG_INFO)) return 0;
    return writeLine(priority, tag, text);
}

int __android_log_print(int priority, const char* tag, const char* format, ...) {
    if (!__android_log_is_loggable(priority, tag, ANDROID_LOG_INFO)) return 0;
    char text[kMaxLine];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return writeLine(priority, tag, text);
}

int32_t __android_log_set_minimum_priority(int32_t priority) {
    const int32_t previous = minimumPriority();
    overridePriority.store(priority, std::memory_order_relaxed);
    return previous;
}

int32_t __android_log_get_minimum_priority(void) { return minimumPriority(); }

}  // extern "C"

namespace android::logging {

const char* levelNames() {
    static const std::string names = [] {
        std::string all;
        for (const SettingWord& level : kLevels) all += (all.empty() ? "" : ", ") + std::string(level.word);
        return all;
    }();
    return names.c_str();
}

}  // namespace android::logging
