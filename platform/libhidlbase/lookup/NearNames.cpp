#include <hidl/NearNames.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <utility>

namespace android::hardware::details {

namespace {

// "package::IName/instance" of "package@1.6::IName/instance": equal for two
// versions of one interface's instance.
std::string withoutVersion(std::string_view name) {
    const size_t at = name.find('@');
    const size_t colons = name.find("::");
    if (at == std::string_view::npos || colons == std::string_view::npos || colons < at) return std::string(name);
    return std::string(name.substr(0, at)).append(name.substr(colons));
}

// (major, minor) of "package@major.minor::IName/instance"; (-1, -1) when it
// has none.
std::pair<int, int> versionOf(std::string_view name) {
    const size_t at = name.find('@');
    const size_t colons = name.find("::");
    if (at == std::string_view::npos || colons == std::string_view::npos || colons < at) return {-1, -1};
    const std::string_view version = name.substr(at + 1, colons - at - 1);
    const size_t dot = version.find('.');
    auto number = [](std::string_view digits) {
        int n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9' || n > 100000) return -1;
            n = n * 10 + (c - '0');
        }
        return digits.empty() ? -1 : n;
    };
    if (dot == std::string_view::npos) return {number(version), -1};
    return {number(version.substr(0, dot)), number(version.substr(dot + 1))};
}

}  // namespace

size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::vector<std::string> nearestNames(const std::string& wanted, const std::vector<std::string>& candidates) {
    // A service is registered under every version of its chain: of one
    // interface's instance only the newest version is worth naming.
    std::map<std::string, std::string> newest;  // unversioned -> candidate
    for (const std::string& c : candidates) {
        if (c == wanted) continue;
        auto [it, added] = newest.emplace(withoutVersion(c), c);
        if (!added && versionOf(c) > versionOf(it->second)) it->second = c;
    }
    // Typos in the interface and in the instance add up; another version is
    // one more edit, and allowed on top of the typos.
    const std::string wantedUnversioned = withoutVersion(wanted);
    const size_t wantedSlash = std::min(wantedUnversioned.rfind('/'), wantedUnversioned.size());
    const std::string_view wantedInterface = std::string_view(wantedUnversioned).substr(0, wantedSlash);
    const std::string_view wantedInstance = std::string_view(wantedUnversioned).substr(wantedSlash);
    std::vector<std::pair<size_t, std::string>> scored;
    for (const auto& [unversioned, c] : newest) {
        const size_t slash = std::min(unversioned.rfind('/'), unversioned.size());
        const std::string_view interface = std::string_view(unversioned).substr(0, slash);
        const std::string_view instance = std::string_view(unversioned).substr(slash);
        const size_t otherVersion = versionOf(c) != versionOf(wanted) ? 1 : 0;
        const size_t d =
                editDistance(wantedInterface, interface) + editDistance(wantedInstance, instance) + otherVersion;
        // Instances are short names: a third of one, at least two, is a typo.
        const size_t limit = std::max<size_t>(2, std::min(wantedInstance.size(), instance.size()) / 3) + otherVersion;
        if (d <= limit) scored.emplace_back(d, c);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Only the best: a name one typo away beats any two typos away.
    std::vector<std::string> out;
    for (size_t i = 0; i < scored.size() && i < 3 && scored[i].first == scored[0].first; ++i) {
        out.push_back(scored[i].second);
    }
    return out;
}

}  // namespace android::hardware::details
