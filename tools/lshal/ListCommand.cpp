// `camres-lshal list`: one row per service object, with the columns HAL
// developers know from the device's lister.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlPassthroughSupport.h>
#include <hidl/Manifest.h>
#include <hidl/PassthroughLoader.h>
#include <hidl/ServiceManagement.h>
#include <hidl/TransportDebug.h>
#include <utils/ParseInt.h>

#include "BoundedCall.h"
#include "Commands.h"
#include "Format.h"
#include "Lookup.h"

namespace camres::lshal {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
namespace details = ::android::hardware::details;

// IBase ends every HIDL interface chain, so this descriptor does not tell services apart;
// bestGuess passes over it when there is another.
constexpr char kBaseDescriptor[] = "android.hidl.base@1.0::IBase";

// ============================================================================
// Options

struct ListOptions {
    // What plain `list` shows: every column but the address. Naming any column replaces this set
    // instead of adding to it.
    bool interface = true, transport = true, arch = true, threads = true, pid = true, address = false, clients = true;
    bool cmdline = false;  // command lines instead of pids
    bool chain = false;    // each row's interface chain below it
    bool byPid = false;    // sort by server pid, not by name
};

bool parseListOptions(const std::vector<std::string>& args, ListOptions* out, std::string* error) {
    // o holds the defaults plus the settings that are not columns; picked collects the columns
    // named. Which one wins is known only after the last argument, so both are filled along the
    // way.
    ListOptions o;
    ListOptions picked;
    picked.interface = picked.transport = picked.arch = picked.threads = picked.pid = picked.address = picked.clients =
            false;
    bool anyColumn = false;
    auto column = [&](char letter) {
        switch (letter) {
            case 'i': picked.interface = true; break;
            case 't': picked.transport = true; break;
            case 'r': picked.arch = true; break;
            case 'e': picked.threads = true; break;
            case 'p': picked.pid = true; break;
            case 'a': picked.address = true; break;
            case 'c': picked.clients = true; break;
            // Returns before anyColumn is set, because m changes how processes are shown and
            // selects no column: `-m` alone keeps the default columns.
            case 'm': o.cmdline = true; return true;
            default: return false;
        }
        anyColumn = true;
        return true;
    };
    static const std::map<std::string, char> kLong = {
            {"--interface", 'i'}, {"--transport", 't'}, {"--arch", 'r'},    {"--threads", 'e'},
            {"--pid", 'p'},       {"--address", 'a'},   {"--clients", 'c'}, {"--cmdline", 'm'},
    };
    for (const std::string& arg : args) {
        if (arg == "--chain") {
            o.chain = true;
        } else if (arg == "--sort=i" || arg == "--sort=interface") {
            o.byPid = false;
        } else if (arg == "--sort=p" || arg == "--sort=pid") {
            o.byPid = true;
        } else if (auto it = kLong.find(arg); it != kLong.end()) {
            // The result can be ignored, as every letter in kLong is one that column accepts.
            column(it->second);
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            // Letters can be bundled: `-itp` picks interface, transport and pid. The first unknown
            // letter fails the whole command, and *out is left untouched.
            for (size_t i = 1; i < arg.size(); ++i) {
                if (!column(arg[i])) {
                    *error = std::string("list: unknown column letter '") + arg[i] + "' in " + arg +
                             " (letters: i t r e p a c m)";
                    return false;
                }
            }
        } else {
            *error = "list: unknown option \"" + arg + "\" (see `camres-lshal help`)";
            return false;
        }
    }
    // With `-ip --chain`, picked has interface and pid and takes chain from o, so the order of the
    // arguments makes no difference. A new option that is not a column must be copied here too, or
    // it is lost as soon as a column is named.
    if (anyColumn) {
        picked.cmdline = o.cmdline;
        picked.chain = o.chain;
        picked.byPid = o.byPid;
        o = picked;
    }
    *out = o;
    return true;
}

// ============================================================================
// Rows

struct Row {
    // For a registered service fqName is first a guess from bestGuess, used for sorting, and
    // probeRegistered replaces it with the head of the object's chain.
    std::string fqName, instance;
    bool passthrough = false;
    std::vector<std::string> registeredAs;  // hwbinder: the manager's entries for this object
    int32_t pid = -1;                       // server pid: the transport's, else the manager's record
    // Negative means no uid is known, as for passthrough rows; rowJson then writes null.
    int64_t uid = -1;
    std::vector<std::string> chain;
    std::optional<DebugInfo> info;
    std::optional<std::pair<uint32_t, uint32_t>> threads;  // busy, max
    std::optional<std::vector<int32_t>> clientPids;
    // alive, not responding, gone, failed; a passthrough instance is
    // declared (its library is there) or has no library
    std::string status = "alive";
    std::string error;
    std::string remedy;                 // what to do, printed under the table
    std::string noteRef;                // the text row's pointer to it, in place of the error
    std::string library;                // passthrough: the file a client would load
    std::vector<std::string> searched;  // passthrough: the directories looked in

    std::string name() const { return fqName + "/" + instance; }
};

// "package@major.minor::IName" -> (package::IName, major, minor) for
// picking the newest of a service's registrations.
std::tuple<std::string, int, int> versionKey(const std::string& descriptor) {
    const size_t at = descriptor.find('@');
    const size_t colons = descriptor.find("::");
    // A descriptor not of this form counts as version 0.0, so any properly versioned one above
    // that is preferred to it.
    if (at == std::string::npos || colons == std::string::npos || colons < at) return {descriptor, 0, 0};
    const std::string_view version = std::string_view(descriptor).substr(at + 1, colons - at - 1);
    const size_t dot = version.find('.');
    const int major = android::parseInt<int>(version.substr(0, dot)).value_or(0);
    // A version without a dot has minor 0, and a part that is not a number also counts as 0.
    const int minor = dot == std::string_view::npos ? 0 : android::parseInt<int>(version.substr(dot + 1)).value_or(0);
    return {descriptor.substr(0, at) + descriptor.substr(colons), major, minor};
}

// The name of a row whose object has not told its chain yet (or never
// will): the newest version among its registrations other than the base.
std::string bestGuess(const std::vector<std::string>& registeredAs) {
    std::string best;
    for (const std::string& d : registeredAs) {
        // The base is skipped only when there are other registrations; a service registered under
        // the base alone keeps that name.
        if (d == kBaseDescriptor && registeredAs.size() > 1) continue;
        // Numbers are compared, not text, so 1.10 beats 1.9. On equal versions the earlier
        // registration stays, and the package and interface names play no part in the choice.
        if (best.empty() || std::get<1>(versionKey(d)) > std::get<1>(versionKey(best)) ||
            (std::get<1>(versionKey(d)) == std::get<1>(versionKey(best)) &&
             std::get<2>(versionKey(d)) > std::get<2>(versionKey(best)))) {
            best = d;
        }
    }
    return best;
}

std::string pidText(int32_t pid, bool cmdline) {
    // Covers the -1 of an unknown pid as well as 0, so commandLine is asked only about positive
    // pids.
    if (pid <= 0) return "?";
    return cmdline ? commandLine(pid) : std::to_string(pid);
}

// What one object tells about itself, asked in one bounded call.
struct Probe {
    bool found = false;
    std::vector<std::string> chain;
    std::string error;
    std::optional<DebugInfo> info;
    // Stays NO_INIT unless the transport is really asked, so an early return or a local object is
    // never mistaken for a report.
    status_t reportStatus = ::android::NO_INIT;
    details::BinderReport report;
};

// Runs inside the caller's bounded call, since each question to the object may block. The chain
// comes first because the row's name depends on it; when it fails, nothing more is asked. A
// failing getDebugInfo only leaves info empty and is not recorded as an error.
Probe probeObject(const sp<IBase>& object) {
    Probe p;
    p.found = object != nullptr;
    if (!p.found) return p;
    Return<void> chained = object->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const hidl_string& d : c) p.chain.push_back(d.str());
    });
    if (!chained.isOk()) {
        p.error = "interfaceChain failed: " + chained.description();
        return p;
    }
    DebugInfo info;
    Return<void> asked = object->getDebugInfo([&](const DebugInfo& i) { info = i; });
    if (asked.isOk()) p.info = info;
    // Only a remote object has a binder to report on; for one in this process the status stays as
    // it was.
    if (object->isRemote()) {
        p.reportStatus = details::reportBinder(::android::hardware::getOrCreateCachedBinder(object.get()), &p.report);
    }
    return p;
}

// Fills `row` from its object; false when the object did not answer in time.
// `others` gets the registrations of the row that belong to another object
// of the same process and instance, to be listed as rows of their own.
bool probeRegistered(const sp<IServiceManager>& manager, const std::set<int32_t>& notClients, Row* row,
                     std::vector<std::string>* others) {
    // Any descriptor of the group could fetch the object, and the first is used. The list must not
    // be empty here: listInstances puts at least one entry in each group and requeues leftovers
    // only when there are some.
    const std::string fqName = row->registeredAs.front();
    const std::string instance = row->instance;
    // The names are copied out of row so that the lambda does not refer to it. A failed get
    // becomes a null object, which probeObject reports as not found.
    std::optional<Probe> probe = boundedCall<Probe>([manager, fqName, instance] {
        Return<sp<IBase>> got = manager->get(fqName, instance);
        return probeObject(got.isOk() ? static_cast<sp<IBase>>(got) : nullptr);
    });
    // Without an answer the row keeps its guessed name and the pid from the manager's record, and
    // its registrations are not split.
    if (!probe) {
        row->status = "not responding";
        row->error = notResponding("the service", row->pid);
        return false;
    }
    if (!probe->found) {
        row->status = "gone";
        row->error = "its registration went away while listing";
        return true;
    }
    row->error = probe->error;
    if (!probe->error.empty()) row->status = "failed";
    row->chain = probe->chain;
    // Example: the group holds IFoo, IBar and IBase, and the object fetched as IFoo tells the
    // chain IFoo, IBase. IBar is not in that chain, so it belongs to another object and goes to
    // others, while IFoo and IBase stay with this row. With no chain nothing can be told apart,
    // and all stay.
    if (!row->chain.empty()) {
        row->fqName = row->chain.front();
        std::vector<std::string> mine;
        for (const std::string& d : row->registeredAs) {
            (std::find(row->chain.begin(), row->chain.end(), d) != row->chain.end() ? mine : *others).push_back(d);
        }
        row->registeredAs = mine;
    }
    row->info = probe->info;
    if (probe->reportStatus == OK) {
        // The transport knows the process that owns the object, so its pid replaces the one in the
        // manager's record.
        row->pid = probe->report.ownerPid;
        row->threads = std::make_pair(probe->report.threadsBusy, probe->report.threadsMax);
        std::vector<int32_t> clients;
        for (pid_t p : probe->report.clientPids) {
            if (notClients.count(p) == 0) clients.push_back(p);
        }
        // Set even when every pid was filtered out: an empty list means the service has no other
        // clients, an unset one that nobody could tell.
        row->clientPids = clients;
    } else if (row->error.empty()) {
        // The status stays "alive", as the object did answer. The text table shows an error only
        // for rows with another status, so this one appears in the JSON alone.
        row->error = "its transport gave no report: " + ::android::statusToString(probe->reportStatus);
    }
    return true;
}

// The file an ELF header says is 64- or 32-bit; nullopt for a file that is
// not an ELF object.
std::optional<DebugInfo::Architecture> elfArch(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char ident[5] = {};
    // Reads the four magic bytes and the class byte after them; a shorter file fails the read and
    // is no ELF object. The literal is in two pieces because the E would otherwise be taken as a
    // further hex digit of the \x7f escape.
    if (!in.read(ident, sizeof(ident)) || std::string_view(ident, 4) !=
                                                  "\x7f"
                                                  "ELF")
        return std::nullopt;
    if (ident[4] == 2) return DebugInfo::Architecture::IS_64BIT;
    if (ident[4] == 1) return DebugInfo::Architecture::IS_32BIT;
    return std::nullopt;
}

// A declared passthrough instance, from the manifest and its library file
// alone: listing must not construct the implementation (a real one opens its
// hardware). `call` and `debug` load it.
void probePassthrough(Row* row) {
    const std::string package = row->fqName.substr(0, row->fqName.find("::"));
    const std::string library = package + "-impl.so";
    row->searched = details::passthroughSearchPath();
    for (const std::string& dir : row->searched) {
        // The loader's order: the device's name, then "lib" in front.
        for (const std::string& file : {dir + "/" + library, dir + "/lib" + library}) {
            // The file has to be readable, not just present, and the first match wins: an earlier
            // directory hides later ones, as the order of the search path intends.
            if (access(file.c_str(), R_OK) == 0) {
                row->library = file;
                break;
            }
        }
        // The break above leaves only the loop over the two file names; this one ends the search
        // through the directories.
        if (!row->library.empty()) break;
    }
    if (row->library.empty()) {
        row->status = "no library";
        row->error = library + " is not on the passthrough path";
        row->remedy = "build it as " + library + " exporting HIDL_FETCH_" +
                      row->fqName.substr(row->fqName.find("::") + 2) +
                      " (camres_add_impl_library) into one of the directories, or set CAMRES_PASSTHROUGH_PATH to its "
                      "directory; `camres-lshal ping " +
                      row->instance + "` tries to load it and says why it fails";
        return;
    }
    row->status = "declared";
    DebugInfo info;
    // No process serves the instance, so there is no pid to give; the architecture is read from
    // the file and is UNKNOWN when its header does not tell.
    info.pid = -1;
    info.arch = elfArch(row->library).value_or(DebugInfo::Architecture::UNKNOWN);
    row->info = info;
}

// ============================================================================
// Output

class Table {
  public:
    Table(const ListOptions& options, size_t nameWidth) : options(options), nameWidth(nameWidth) {}

    std::string header() const {
        return line("Interface", "Transport", "Arch", "Thread Use", "Server", "Address", "Clients", "");
    }

    std::string row(const Row& r) const {
        const bool known = r.status == "alive" || r.status == "declared";
        // "N/A" marks what a passthrough instance cannot have, "?" what a registered service has
        // but did not tell.
        std::string threads = r.threads ? std::to_string(r.threads->first) + "/" + std::to_string(r.threads->second)
                                        : (r.passthrough ? "N/A" : "?");
        std::string arch = r.info ? archText(r.info->arch) : "?";
        std::string address = r.info && r.info->ptr != 0 ? addressText(r.info->ptr) : (r.passthrough ? "N/A" : "?");
        std::string server = r.passthrough ? "N/A" : pidText(r.pid, options.cmdline);
        std::string clients;
        // A known list without clients leaves the cell blank, while an unknown one shows "?".
        if (r.clientPids) {
            for (int32_t p : *r.clientPids) clients += (clients.empty() ? "" : " ") + pidText(p, options.cmdline);
        } else if (!r.passthrough) {
            clients = "?";
        }
        std::string note;
        const std::string& why = r.noteRef.empty() ? r.error : r.noteRef;
        // Only rows in trouble get a note, for example "(no library: see note 1)"; noteRef stands
        // in for the longer error to keep the line short.
        if (!known) note = "(" + r.status + (why.empty() ? "" : ": " + why) + ")";
        std::string out = line(r.name(), r.passthrough ? "passthrough" : "hwbinder", arch, threads, server, address,
                               clients, note);
        // Rows whose object told no chain, such as passthrough or unresponsive ones, add no lines
        // here.
        if (options.chain) {
            for (const std::string& d : r.chain) out += "    " + d + "\n";
        }
        return out;
    }

  private:
    std::string line(const std::string& name, const std::string& transport, const std::string& arch,
                     const std::string& threads, const std::string& server, const std::string& address,
                     const std::string& clients, const std::string& note) const {
        std::ostringstream out;
        // Pads but never cuts: a text longer than its column pushes the rest of that line to the
        // right.
        auto cell = [&](bool shown, const std::string& text, size_t width) {
            if (!shown) return;
            out << text;
            if (text.size() < width) out << std::string(width - text.size(), ' ');
            out << "  ";
        };
        cell(options.interface, name, nameWidth);
        cell(options.transport, transport, 11);
        cell(options.arch, arch, 4);
        cell(options.threads, threads, 10);
        // Command lines vary too much in length for a fixed column, so with cmdline set they are
        // not padded.
        cell(options.pid, server, options.cmdline ? 0 : 6);
        cell(options.address, address, 14);
        cell(options.clients, clients, 0);
        std::string text = out.str();
        // Added after the last cell whatever columns are chosen, so the reason for a failed row is
        // shown even with a single column.
        if (!note.empty()) text += note;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text + "\n";
    }

    const ListOptions options;
    const size_t nameWidth;
};

// The column choice applies to the text table only: JSON carries every field, with null for what
// is unknown, and only cmdline adds keys.
Json rowJson(const Row& r, const ListOptions& options) {
    Json item = Json::object();
    item["name"] = r.name();
    item["fqName"] = r.fqName;
    item["instance"] = r.instance;
    item["transport"] = r.passthrough ? "passthrough" : "hwbinder";
    item["status"] = r.status;
    item["arch"] = r.info ? Json(archText(r.info->arch)) : Json();
    item["threads"] = r.threads ? Json::object({{"busy", r.threads->first}, {"max", r.threads->second}}) : Json();
    item["pid"] = r.passthrough || r.pid <= 0 ? Json() : Json(r.pid);
    item["uid"] = r.uid >= 0 ? Json(r.uid) : Json();
    item["ptr"] = r.info && r.info->ptr != 0 ? Json(addressText(r.info->ptr)) : Json();
    Json clients = Json::array();
    Json cmdlines = Json::array();
    if (r.clientPids) {
        for (int32_t p : *r.clientPids) {
            clients.push_back(p);
            cmdlines.push_back(commandLine(p));
        }
    }
    // Null when the clients are unknown and an empty array when there are none, the same
    // distinction the table makes.
    item["clientPids"] = r.clientPids ? std::move(clients) : Json();
    if (options.cmdline) {
        item["serverCmdline"] = r.passthrough || r.pid <= 0 ? Json() : Json(commandLine(r.pid));
        item["clientCmdlines"] = r.clientPids ? std::move(cmdlines) : Json();
    }
    item["interfaceChain"] = r.chain;
    item["registeredAs"] = r.registeredAs;
    item["error"] = r.error.empty() ? Json() : Json(r.error);
    if (r.passthrough) {
        item["library"] = r.library.empty() ? Json() : Json(r.library);
        item["searched"] = r.searched;
        item["remedy"] = r.remedy.empty() ? Json() : Json(r.remedy);
    }
    return item;
}

}  // namespace

// Collects registrations from the manager and passthrough entries from the manifest, sorts them,
// and only then probes row by row, printing each as it is finished. Bad options are refused before
// the manager is contacted.
Outcome listInstances(const std::vector<std::string>& args, bool json) {
    ListOptions options;
    std::string error;
    if (!parseListOptions(args, &options, &error)) return fail(kExitUsage, error);
    sp<IServiceManager> manager;
    Outcome failure;
    if (!reachManager(&manager, &failure)) return failure;
    std::vector<IServiceManager::InstanceDebugInfo> entries;
    if (!dumpRegistrations(manager, &entries, &failure)) return failure;

    // The manager holds every registration and this tool a reference to
    // whatever it lists: neither is a client worth showing.
    std::set<int32_t> notClients = {static_cast<int32_t>(getpid())};
    // Both a report that fails (-1) and a call that does not finish in time leave the manager out
    // of notClients; the listing goes on, but the manager may then show up among the clients.
    std::optional<int32_t> managerPid = boundedCall<int32_t>([manager] {
        details::BinderReport report;
        return details::reportBinder(::android::hardware::getOrCreateCachedBinder(manager.get()), &report) == OK
                       ? static_cast<int32_t>(report.ownerPid)
                       : -1;
    });
    if (managerPid && *managerPid > 0) notClients.insert(*managerPid);

    // A service is registered under every descriptor of its chain: one row
    // per process and instance to begin with, split when probing shows two
    // objects in it.
    std::map<std::pair<int32_t, std::string>, Row> groups;
    size_t nameWidth = std::string("Interface").size();
    for (const auto& e : entries) {
        Row& row = groups[{e.pid, e.instanceName.str()}];
        row.instance = e.instanceName.str();
        row.pid = e.pid;
        row.uid = e.uid;
        row.registeredAs.push_back(e.interfaceName.str());
        // The 1 is for the slash in Row::name(). The longest registered name is taken, since which
        // of them a row will show is not known before it is probed.
        nameWidth = std::max(nameWidth, e.interfaceName.size() + 1 + e.instanceName.size());
    }
    std::vector<Row> rows;
    for (auto& [key, row] : groups) {
        // A name is needed now for sorting; the final one may differ, and rows are not sorted
        // again after probing.
        row.fqName = bestGuess(row.registeredAs);
        rows.push_back(std::move(row));
    }
    // Instances the manifest declares passthrough are in no registration:
    // each client loads them. A "*" entry names no instance to list.
    const details::Manifest manifest = details::readManifest();
    for (const details::ManifestEntry& e : manifest.entries) {
        // The entry must be the very one that find returns for its name, so an entry that loses to
        // another in that lookup makes no row.
        if (e.transport != details::ManifestTransport::kPassthrough || e.instance == "*" ||
            manifest.find(e.fqName, e.instance) != &e) {
            continue;
        }
        Row row;
        row.fqName = e.fqName;
        row.instance = e.instance;
        row.passthrough = true;
        nameWidth = std::max(nameWidth, row.name().size());
        rows.push_back(std::move(row));
    }
    // Passthrough rows have pid -1 and so come before the running services when sorting by pid;
    // equal pids fall back to the name.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        if (options.byPid && a.pid != b.pid) return a.pid < b.pid;
        return a.name() < b.name();
    });

    const Table table(options, nameWidth);
    auto print = [&](const std::string& text) {
        if (json) return;
        fputs(text.c_str(), stdout);
        // Flushed for each piece, so finished rows are visible while the next service uses up its
        // time limit.
        fflush(stdout);
    };
    print(table.header());
    Json list = Json::array();
    std::vector<std::string> notes;  // remedies, numbered, under the table
    // A queue rather than a plain loop, because probing a row can reveal another one to be handled
    // next.
    std::deque<Row> pending(rows.begin(), rows.end());
    while (!pending.empty()) {
        Row row = std::move(pending.front());
        pending.pop_front();
        if (row.passthrough) {
            probePassthrough(&row);
        } else {
            std::vector<std::string> others;
            probeRegistered(manager, notClients, &row, &others);
            if (!others.empty()) {
                // The leftover registrations become a row of their own with the same instance and
                // owner, named by a fresh guess until it is probed in turn.
                Row rest;
                rest.instance = row.instance;
                rest.pid = row.pid;
                rest.uid = row.uid;
                rest.registeredAs = others;
                rest.fqName = bestGuess(others);
                // Put in front so that the second object is listed directly below the one it was
                // grouped with.
                pending.push_front(std::move(rest));
            }
        }
        if (!row.remedy.empty()) {
            std::string dirs;
            for (const std::string& d : row.searched) dirs += (dirs.empty() ? "" : ":") + d;
            notes.push_back(row.name() + ": " + row.error + "; searched " + (dirs.empty() ? "(no directory)" : dirs) +
                            "\n    " + row.remedy);
            // Taken after the push, so the numbers start at 1 and match the i + 1 printed below.
            // It must be set before table.row, which reads it.
            row.noteRef = "see note " + std::to_string(notes.size());
        }
        print(table.row(row));
        list.push_back(rowJson(row, options));
    }
    // Notes come last because the rows were printed as they were found; the first one is preceded
    // by a blank line.
    for (size_t i = 0; i < notes.size(); ++i) {
        print((i == 0 ? "\n" : "") + std::string("note ") + std::to_string(i + 1) + ": " + notes[i] + "\n");
    }
    // Carries only the JSON: in text mode the rows have already gone to stdout. Services that did
    // not answer are told by their row's status and do not make the command return a failure.
    Outcome o;
    o.json["instances"] = std::move(list);
    return o;
}

}  // namespace camres::lshal
