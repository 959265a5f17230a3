#pragma once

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
class HidlInstrumentor {
  public:
    HidlInstrumentor(const std::string& package, const std::string& interface);
    virtual ~HidlInstrumentor();

    // (Re)reads the process-wide instrumentation setting.
    void configureInstrumentation(bool log_load = true);

    const std::string& instrumentationPackage() const { return mPackage; }
    const std::string& instrumentationInterface() const { return mInterface; }
    bool isInstrumentationEnabled() const { return mEnabled; }
    int configureCount() const { return mConfigureCount; }

    // Process-wide switch read by configureInstrumentation.
    static void setInstrumentationEnabled(bool enabled);

  private:
    const std::string mPackage;
    const std::string mInterface;
    bool mEnabled = false;
    int mConfigureCount = 0;
};

}  // namespace android::hardware::details
