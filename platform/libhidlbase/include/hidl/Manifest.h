#pragma once

#include <string>
#include <vector>

// The device manifest of this system: which instances a client loads into
// itself (passthrough) and which it reaches over hwbinder. Read by the
// service lookup and by tools such as the HAL lister. Not part of the
// device's interface runtime: interface libraries never include this header.
//
// File: one line per entry, "<fqName>/<instance> <transport>", where instance
// may be "*" (every instance) and transport is "hwbinder" or "passthrough";
// '#' starts a comment, blank lines are skipped. The first entry that matches
// wins. No file at all means every instance is served over hwbinder.
namespace android::hardware::details {

enum class ManifestTransport { kHwbinder, kPassthrough };

struct ManifestEntry {
    std::string fqName;    // "package@major.minor::IName"
    std::string instance;  // an instance name, or "*"
    ManifestTransport transport = ManifestTransport::kHwbinder;
    int line = 0;  // 1-based line of the file
};

// One reading of the manifest.
//
// Thread rule: a plain value. Lifetime rule: owns its entries; a later change
// of the file is seen only by a new readManifest().
struct Manifest {
    std::string path;                    // the file that was read (or looked for)
    bool exists = false;                 // false: no such file, all hwbinder
    std::vector<ManifestEntry> entries;  // in file order
    // What is wrong, each a sentence for the log: a line that was skipped
    // ("manifest path:line: ...; line ignored", matching nothing), or the
    // file itself (unreadable, or CAMRES_MANIFEST naming no file: then no
    // entries).
    std::vector<std::string> problems;

    // The first entry for (descriptor, instance), a "*" entry included, or
    // null.
    const ManifestEntry* find(const std::string& descriptor, const std::string& instance) const;

    // The transport that entry gives, hwbinder without one.
    ManifestTransport transportOf(const std::string& descriptor, const std::string& instance) const;
};

// The manifest's path: the setting CAMRES_MANIFEST (a file that must exist),
// else <runtime directory>/manifest (which need not).
std::string manifestPath();

// Reads the manifest at manifestPath(). Never fails: a missing or unreadable
// file gives exists == false (an unreadable one, or one CAMRES_MANIFEST names
// that is missing or a directory, also a problem).
Manifest readManifest();

// Parses manifest text as read from `path` (which only names the source in
// the problem lines).
Manifest parseManifest(const std::string& text, const std::string& path);

}  // namespace android::hardware::details
