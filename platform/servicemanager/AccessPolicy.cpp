/*
 * Turns policy text into a map from descriptor to uids and answers registration questions from it.
 * Parsing fills a map of its own and replaces the rules only once the whole text has been
 * accepted, so a failed load keeps the old ones. The question about one interface falls back from
 * its exact descriptor to "*" and then to the owner.
 */
#include "AccessPolicy.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <utils/ParseInt.h>

namespace android::hidl::manager::implementation {

namespace {

bool parseUid(const std::string& text, uid_t* out) {
    // (uid_t)-1 means "no uid" to the kernel's calls: never a uid of a rule.
    const std::optional<uid_t> v = android::parseInt<uid_t>(text);
    if (!v || *v == static_cast<uid_t>(-1)) return false;
    *out = *v;
    return true;
}

}  // namespace

status_t AccessPolicy::load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return NAME_NOT_FOUND;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), error);
}

status_t AccessPolicy::parse(const std::string& text, std::string* error) {
    std::map<std::string, std::set<uid_t>> parsed;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Cut before splitting, so a line with only a comment has no descriptor and is skipped,
        // yet still counts in the line number.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string descriptor, uids, extra;
        if (!(fields >> descriptor)) continue;
        if (!(fields >> uids) || (fields >> extra)) {
            *error = "line " + std::to_string(number) + ": expected \"<descriptor|*> <uid>[,<uid>...]\"";
            return BAD_VALUE;
        }
        // A descriptor on several lines collects the uids of all of them.
        std::set<uid_t>& allowed = parsed[descriptor];
        std::istringstream list(uids);
        std::string one;
        while (std::getline(list, one, ',')) {
            uid_t uid;
            if (!parseUid(one, &uid)) {
                *error = "line " + std::to_string(number) + ": bad uid \"" + one + "\"";
                return BAD_VALUE;
            }
            allowed.insert(uid);
        }
    }
    rules = std::move(parsed);
    return OK;
}

bool AccessPolicy::mayRegister(uid_t uid, const std::string& descriptor) const {
    // With the single line "IFoo 1000", uid 1000 may register IFoo but the owner may not; IBar has
    // no line, so it stays with the owner.
    auto it = rules.find(descriptor);
    if (it == rules.end()) it = rules.find("*");
    if (it == rules.end()) return uid == owner;
    return it->second.count(uid) != 0;
}

bool AccessPolicy::mayRegisterAny(uid_t uid) const {
    // The owner keeps every interface without a line of its own, unless "*" has one.
    if (uid == owner && rules.count("*") == 0) return true;
    for (const auto& [descriptor, uids] : rules) {
        if (uids.count(uid) != 0) return true;
    }
    return false;
}

bool AccessPolicy::mayReach(uid_t uid) const { return uid == owner || otherUids().count(uid) != 0; }

std::set<uid_t> AccessPolicy::otherUids() const {
    std::set<uid_t> named;
    for (const auto& [descriptor, uids] : rules) named.insert(uids.begin(), uids.end());
    // The owner may be named in rules too, but is left out here.
    named.erase(owner);
    return named;
}

}  // namespace android::hidl::manager::implementation
