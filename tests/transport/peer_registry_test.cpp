// The transport's registry of peers in this process, against the moments
// other threads pick: a peer that dies while an object is on its way to it,
// and connections of one process introduced while its last one ends.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <utils/StrongPointer.h>

#include "ProcessTransport.h"

namespace android::hardware::details {
namespace {

// This process's transport, serving a runtime directory of the test's own.
Transport* testTransport() {
    static Transport* t = [] {
        static char dir[] = "/tmp/camres-registry-XXXXXX";
        if (mkdtemp(dir) == nullptr) return static_cast<Transport*>(nullptr);
        setenv("CAMRES_RUNTIME_DIR", dir, 1);
        return transportOrNull();
    }();
    return t;
}

// A name of a process that does not take part: nothing here ever reaches it.
std::string absentPeer(const std::string& tag) { return "p999999-" + tag; }

TEST(PeerRegistryTest, AnObjectHandedToAPeerThatDiedIsNotKeptForIt) {
    Transport* t = testTransport();
    ASSERT_NE(t, nullptr);
    struct Case {
        const char* what;
        bool diesFirst;  // the death is handled before the export is recorded
    };
    const Case cases[] = {
            {"the peer died between the sender's check and the export", true},
            {"the peer died after the export", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sp<Peer> peer = t->findOrCreatePeer(absentPeer("export" + std::to_string(n++)));
        sp<IBinder> object = new BHwBinder();
        const wp<IBinder> weak = object;
        if (c.diesFirst) t->handlePeerDeath(peer);
        (void)t->exportLocal(object, peer.get());
        if (!c.diesFirst) {
            object.clear();
            EXPECT_NE(weak.promote(), nullptr) << "a live peer's export keeps the object";
            object = weak.promote();
            t->handlePeerDeath(peer);
        }
        object.clear();
        EXPECT_EQ(weak.promote(), nullptr) << "the dead peer's export still pins the object";
        EXPECT_EQ(peer->handles.size(), 0u);
    }
}

TEST(PeerRegistryTest, AConnectionIntroducedWhileAnotherOneOfItsProcessEndsFindsTheOnePeer) {
    Transport* t = testTransport();
    ASSERT_NE(t, nullptr);
    // Threads stand for the loop introducing connections of one process and
    // the pool threads forgetting its idle peer as their connections end: a
    // connection's peer must stay the one registered under its name for as
    // long as the connection is counted.
    const std::string name = absentPeer("busy");
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> strays{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                sp<Peer> peer = t->introducePeer(name);
                if (t->findPeer(name) != peer) strays.fetch_add(1);
                t->forgetIdlePeer(peer);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(strays.load(), 0) << "a counted connection's peer was no longer the registered one";
    EXPECT_EQ(t->findPeer(name), nullptr) << "the idle peer is forgotten with its last connection";
}

}  // namespace
}  // namespace android::hardware::details
