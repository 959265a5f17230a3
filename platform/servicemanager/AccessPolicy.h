#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

#include <utils/Errors.h>

namespace android::hidl::manager::implementation {

// Who may register which interface. Without a policy file only the owner of
// the runtime directory may register anything. A policy file names, per
// interface descriptor (or "*" for every interface without a line of its
// own), the uids that may register it; such a line replaces the default for
// that interface.
//
// File format: one rule per line, "<descriptor|*> <uid>[,<uid>...]"; blank
// lines and text after '#' are ignored.
//
// Thread rule: immutable once loaded; any thread may ask. Lifetime rule: a
// plain value.
class AccessPolicy {
  public:
    explicit AccessPolicy(uid_t owner) : owner(owner) {}

    // Reads rules from `path`. BAD_VALUE (and *error names the line) for a
    // malformed line, NAME_NOT_FOUND when the file cannot be read; the policy
    // is unchanged then.
    status_t load(const std::string& path, std::string* error);
    // Parses rules from `text`; same results as load().
    status_t parse(const std::string& text, std::string* error);

    bool mayRegister(uid_t uid, const std::string& descriptor) const;
    // Whether `uid` may register some interface at all: asked before the
    // manager learns which ones a service has.
    bool mayRegisterAny(uid_t uid) const;
    // Whether `uid` may use the manager at all: the owner, and every uid a
    // rule names. Others are refused whatever they ask.
    bool mayReach(uid_t uid) const;
    // The uids other than the owner that some rule names.
    std::set<uid_t> otherUids() const;

  private:
    uid_t owner;
    std::map<std::string, std::set<uid_t>> rules;
};

}  // namespace android::hidl::manager::implementation
