/*
 * Decides for each service instance whether it is loaded in-process or reached over hwbinder,
 * based on an optional text file. readManifest finds the file and passes its text to
 * parseManifest, which builds the ordered entries that find and transportOf search. Trouble never
 * aborts the process here: a bad line or an unusable file is recorded in `problems`, and whatever
 * could be read still counts. An instance without an entry goes over hwbinder, so an empty
 * manifest is a working one.
 */
#include <hidl/Manifest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <hidl/ServiceManagement.h>
#include <utils/Settings.h>

namespace android::hardware::details {

// The first match in file order wins, so a "*" line placed above an exact line for the same
// interface hides it. The pointer refers into `entries` and is valid only while that vector is
// unchanged.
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

namespace {

constexpr PathSetting kManifestSetting{"CAMRES_MANIFEST", PathSetting::Kind::kFile,
                                       "no manifest (every instance over hwbinder)"};

}  // namespace

std::string manifestPath() {
    if (const std::optional<std::string_view> p = settingText(kManifestSetting.name)) return std::string(*p);
    return runtimeDirectory() + "/manifest";
}

Manifest parseManifest(const std::string& text, const std::string& path) {
    Manifest m;
    m.path = path;
    m.exists = true;
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the number in messages and in e.line matches the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string name, transport, extra;
        if (!(fields >> name)) continue;  // blank or comment only
        const std::string where = "manifest " + path + ":" + std::to_string(number) + ": ";
        constexpr char kIgnored[] = "; line ignored";
        // Exactly two fields are accepted; a third word rejects the line instead of being silently
        // dropped.
        if (!(fields >> transport) || (fields >> extra)) {
            m.problems.push_back(where + "want \"<fqName>/<instance> hwbinder|passthrough\", got \"" + line + "\"" +
                                 kIgnored);
            continue;
        }
        const size_t slash = name.rfind('/');
        const size_t at = name.find('@');
        const size_t colons = name.find("::");
        if (slash == std::string::npos || slash + 1 == name.size() || at == std::string::npos ||
            colons == std::string::npos || colons > slash || at > colons) {
            m.problems.push_back(where + "\"" + name + "\" is not <package>@<version>::<IName>/<instance>" + kIgnored);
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
            m.problems.push_back(where + "unknown transport \"" + transport + "\" (hwbinder or passthrough)" +
                                 kIgnored);
            continue;
        }
        m.entries.push_back(std::move(e));
    }
    return m;
}

Manifest readManifest() {
    const std::string path = manifestPath();
    // A manifest named by the setting must be there: a typo in the path would
    // otherwise turn every passthrough instance into a lookup that fails.
    const SettingValue<std::optional<std::string>> given =
            parseSetting(kManifestSetting, settingText(kManifestSetting.name));
    if (!given.warning.empty()) {
        Manifest none;
        none.path = path;
        none.problems.push_back(given.warning);
        return none;
    }
    // A directory opens as a file and reads as nothing: say what it is.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Manifest none;
        none.path = path;
        none.problems.push_back("manifest " + path +
                                " is a directory; reading no manifest (every instance over hwbinder)");
        return none;
    }
    std::ifstream in(path);
    if (!in) {
        // Saved at once, as the string work below may change errno. A file that does not exist is
        // the normal case without a manifest and stays silent.
        const int err = errno;
        Manifest none;
        none.path = path;
        if (err != ENOENT) {
            none.problems.push_back("manifest " + path + " cannot be read (" + std::strerror(err) +
                                    "); reading no manifest (every instance over hwbinder)");
        }
        return none;
    }
    std::ostringstream text;
    // An empty file yields an empty string, hence a manifest that exists but has no entries.
    text << in.rdbuf();
    return parseManifest(text.str(), path);
}

}  // namespace android::hardware::details
