#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace android::hardware::details {

// Ends the process with `message` on stderr when `exp` is true.
void logAlwaysFatal(bool exp, const char* message);

// Whether this build counts as debuggable (reveals pids and object addresses
// in debug queries). False by default, as on a production device.
bool debuggable();
void setDebuggable(bool debuggable);

// This process's pid when debuggable(), else -1 (no pid).
int32_t getPidIfSharable();

// Instrumentation hooks of one interface (package, interface name). The
// stand-in has no hook libraries: configureInstrumentation only records
// whether instrumentation is enabled process-wide and how often it was asked.
// Thread-safe; lives as a base part of its proxy, stub or wrapper.
class HidlInstrumentor {
  public:
    HidlInstrumentor(const std::string& package, const std::string& interface);
    virtual ~HidlInstrumentor();

    // (Re)reads the process-wide instrumentation setting.
    void configureInstrumentation(bool log_load = true);

    const std::string& instrumentationPackage() const { return mPackage; }
    const std::string& instrumentationInterface() const { return mInterface; }
    bool isInstrumentationEnabled() const { return mEnabled.load(std::memory_order_relaxed); }
    int configureCount() const { return mConfigureCount.load(std::memory_order_relaxed); }

    // Process-wide switch read by configureInstrumentation.
    static void setInstrumentationEnabled(bool enabled);

  private:
    const std::string mPackage;
    const std::string mInterface;
    // Atomic: setHALInstrumentation may reconfigure one object from several
    // threads at once.
    std::atomic<bool> mEnabled{false};
    std::atomic<int> mConfigureCount{0};
};

}  // namespace android::hardware::details
