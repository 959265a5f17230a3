#include <hidl/HidlInternal.h>

#include <unistd.h>

#include <atomic>

namespace android::hardware::details {

namespace {
std::atomic<bool> gDebuggable{false};
std::atomic<bool> gInstrumentationEnabled{false};
}  // namespace

bool debuggable() { return gDebuggable.load(std::memory_order_relaxed); }

void setDebuggable(bool debuggable) { gDebuggable.store(debuggable, std::memory_order_relaxed); }

int32_t getPidIfSharable() { return debuggable() ? static_cast<int32_t>(::getpid()) : -1; }

// The constructor takes the process-wide setting as it stands without
// counting it as a request: configureCount() tells how often someone asked.
HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : mPackage(package), mInterface(interface), mEnabled(gInstrumentationEnabled.load(std::memory_order_relaxed)) {}

HidlInstrumentor::~HidlInstrumentor() = default;

// There are no hook libraries to load, so `log_load` has nothing to report.
void HidlInstrumentor::configureInstrumentation(bool /*log_load*/) {
    mEnabled.store(gInstrumentationEnabled.load(std::memory_order_relaxed), std::memory_order_relaxed);
    mConfigureCount.fetch_add(1, std::memory_order_relaxed);
}

void HidlInstrumentor::setInstrumentationEnabled(bool enabled) {
    gInstrumentationEnabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace android::hardware::details
