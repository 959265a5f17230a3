#include <hidl/Manifest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <hidl/ServiceManagement.h>

namespace android::hardware::details {

const ManifestEntry* Manifest::find(const std::string& descriptor, const std::string& instance) const {
    for (const ManifestEntry& e : entries) {
        if (e.fqName == descriptor && (e.instance == "*" || e.instance == instance)) return &e;
    }
    return nullptr;
}

ManifestTransport Manifest::transportOf(const std::string& descriptor, const std::string& instance) const {
    const ManifestEntry* e = find(descriptor, instance);
    return e != nullptr ? e->transport : ManifestTransport::kHwbinder;
}

std::string manifestPath() {
    if (const char* p = std::getenv("CAMRES_MANIFEST"); p != nullptr && *p != '\0') return p;
    return runtimeDirectory() + "/manifest";
}

Manifest parseManifest(const std::string& text, const std::string& path) {
    Manifest m;
    m.path = path;
    m.exists = true;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string name, transport, extra;
        if (!(fields >> name)) continue;  // blank or comment only
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (!(fields >> transport) || (fields >> extra)) {
            m.problems.push_back(where + "want \"<fqName>/<instance> hwbinder|passthrough\", got \"" + line + "\"");
            continue;
        }
        const size_t slash = name.rfind('/');
        const size_t at = name.find('@');
        const size_t colons = name.find("::");
        if (slash == std::string::npos || slash + 1 == name.size() || at == std::string::npos ||
            colons == std::string::npos || colons > slash || at > colons) {
            m.problems.push_back(where + "\"" + name + "\" is not <package>@<version>::<IName>/<instance>");
            continue;
        }
        ManifestEntry e;
        e.fqName = name.substr(0, slash);
        e.instance = name.substr(slash + 1);
        e.line = number;
        if (transport == "passthrough") {
            e.transport = ManifestTransport::kPassthrough;
        } else if (transport == "hwbinder") {
            e.transport = ManifestTransport::kHwbinder;
        } else {
            m.problems.push_back(where + "unknown transport \"" + transport + "\" (hwbinder or passthrough)");
            continue;
        }
        m.entries.push_back(std::move(e));
    }
    return m;
}

Manifest readManifest() {
    const std::string path = manifestPath();
    std::ifstream in(path);
    if (!in) {
        const int err = errno;
        Manifest none;
        none.path = path;
        if (err != ENOENT) none.problems.push_back(path + ": cannot be read: " + std::strerror(err));
        return none;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseManifest(text.str(), path);
}

}  // namespace android::hardware::details
