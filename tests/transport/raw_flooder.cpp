// A hostile local process that floods a service with what its receive
// budgets must bound, speaking the wire itself:
//
//   raw_flooder partial <service pid> <connections> <bytes>
//       opens that many call connections (a Hello each, under names of this
//       process) and on each sends the first <bytes> of a 1 MiB transaction
//       and holds them, then prints "partial-held <connections still open>
//       <bytes the service took> <connections made>";
//   raw_flooder oneway <instance> <service pid> <calls> <bytes>
//       gets the service through the library, makes its one-way handler wait
//       (kOnewayHold), then writes <calls> one-way calls of <bytes> on a
//       second control connection under this process's own name, without
//       waiting for any space to come back, and prints "oneway-held <bytes
//       the service took>".
//
// Either way it writes what the sockets take until nothing more has gone
// for a second (the service stopped reading), prints its line, and then
// waits to be killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/ParseInt.h>

#include "RawWire.h"
#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {
namespace {

using ::android::sp;
using ::android::hardware::IBinder;

void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

// The socket of process `pid` in the runtime directory this process was
// given (testRuntimeDir() would make a directory of its own).
std::string socketOfPid(pid_t pid) {
    const char* dir = std::getenv("CAMRES_RUNTIME_DIR");
    return dir != nullptr ? socketIn(dir, pid) : "";
}

// What is still to be written on one connection.
struct Outgoing {
    int fd = -1;
    Bytes bytes;
    size_t sent = 0;
};

// Connected, `first` sent, and then non-blocking; -1 when that failed.
int connectNonBlocking(const std::string& path, const Bytes& first) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) {
        close(fd);
        return -1;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Writes what the sockets take until each is done or nothing went for a
// second; the bytes written in all. Connections the service closed are
// marked with fd -1.
size_t writeUntilHeld(std::vector<Outgoing>& out) {
    size_t total = 0;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i].fd >= 0 && out[i].sent < out[i].bytes.size()) {
                fds.push_back({out[i].fd, POLLOUT, 0});
                which.push_back(i);
            }
        }
        if (fds.empty()) return total;
        const int n = poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total;  // held: nothing more goes
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            Outgoing& o = out[which[k]];
            const ssize_t w = send(o.fd, o.bytes.data() + o.sent, o.bytes.size() - o.sent, MSG_NOSIGNAL);
            if (w > 0) {
                o.sent += static_cast<size_t>(w);
                total += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                close(o.fd);
                o.fd = -1;
            }
        }
    }
}

// The connections the service has not closed.
int stillOpen(std::vector<Outgoing>& out) {
    int open = 0;
    for (Outgoing& o : out) {
        if (o.fd < 0) continue;
        pollfd p{o.fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            close(o.fd);
            o.fd = -1;
            continue;
        }
        ++open;
    }
    return open;
}

// A transaction head with no stack and no objects.
Bytes transactionHead(uint64_t target, uint32_t code) {
    Bytes head;
    put<uint64_t>(&head, target);
    put<uint32_t>(&head, code);
    put<uint64_t>(&head, 0);  // hold token
    put<uint64_t>(&head, 0);  // call id
    put<int32_t>(&head, 0);   // calling thread
    put<uint8_t>(&head, 0);   // stack depth
    put<uint32_t>(&head, 0);  // objects
    return head;
}

[[noreturn]] void holdForever() {
    for (;;) pause();
}

int partial(pid_t service, int connections, size_t bytes) {
    const std::string path = socketOfPid(service);
    if (path.empty()) return 3;
    constexpr uint32_t kBulk = (1u << 20) - 4096;
    const Bytes head = transactionHead(1, kEcho);
    std::vector<Outgoing> out;
    for (int i = 0; i < connections; ++i) {
        Outgoing o;
        // A Hello as it connects, as a client does.
        o.fd = connectNonBlocking(path, hello(ourName("flood" + std::to_string(i))));
        if (o.fd < 0) continue;  // closed already: beyond its connections
        o.bytes = header(kWireTransaction, static_cast<uint32_t>(head.size()), 0, kWireMagic, 0, kBulk);
        o.bytes.insert(o.bytes.end(), head.begin(), head.end());
        o.bytes.resize(std::min<size_t>(o.bytes.size() + kBulk, bytes), 0x5a);
        out.push_back(std::move(o));
    }
    const size_t total = writeUntilHeld(out);
    say("partial-held " + std::to_string(stillOpen(out)) + " " + std::to_string(total) + " " +
        std::to_string(connections));
    holdForever();
}

int oneway(const std::string& instance, pid_t servicePid, int calls, size_t bytes) {
    registerTestStub();
    sp<::android::hidl::base::V1_0::IBase> service =
            ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, true, false);
    if (service == nullptr) return 4;
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
    ::android::hardware::BpHwBinder* remote = binder->remoteBinder();
    if (remote == nullptr) return 5;
    // Its one-way calls wait behind this one from now on.
    ::android::hardware::Parcel hold;
    if (binder->transact(kOnewayHold, hold, nullptr, IBinder::FLAG_ONEWAY) != ::android::OK) return 6;
    // This process's own name, from its socket in the runtime directory,
    // and the service's socket.
    const std::string own = socketOfPid(getpid());
    const std::string path = socketOfPid(servicePid);
    if (own.empty() || path.empty()) return 7;
    const std::string name = own.substr(own.rfind('/') + 1);

    std::vector<Outgoing> out(1);
    Outgoing& o = out[0];
    o.fd = connectNonBlocking(path, hello(name, 2));
    if (o.fd < 0) return 8;
    const Bytes head = transactionHead(remote->handle(), kOnewayNote);
    Bytes bulk;
    put<int32_t>(&bulk, 9);  // sender
    for (int i = 0; i < calls; ++i) {
        Bytes data = bulk;
        put<int32_t>(&data, i);  // seq
        data.resize(std::max(data.size(), bytes), 0x5a);
        const Bytes f = frame(kWireTransaction, head, /*flags=oneway*/ 1, data);
        o.bytes.insert(o.bytes.end(), f.begin(), f.end());
    }
    const size_t total = writeUntilHeld(out);
    say("oneway-held " + std::to_string(total));
    holdForever();
}

}  // namespace
}  // namespace camres::transport_test

int main(int argc, char** argv) {
    using namespace camres::transport_test;
    signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (argc == 5 && std::string(argv[1]) == "partial") {
        return partial(android::parseInt<pid_t>(argv[2]).value_or(0), android::parseInt<int>(argv[3]).value_or(0),
                       android::parseInt<size_t>(argv[4]).value_or(0));
    }
    if (argc == 6 && std::string(argv[1]) == "oneway") {
        return oneway(argv[2], android::parseInt<pid_t>(argv[3]).value_or(0),
                      android::parseInt<int>(argv[4]).value_or(0), android::parseInt<size_t>(argv[5]).value_or(0));
    }
    std::fprintf(stderr,
                 "usage: raw_flooder partial <pid> <connections> <bytes> | oneway <instance> <pid> <calls> "
                 "<bytes>\n");
    return 2;
}
