// The host's addresses and their monitors, inside a network namespace of the test's
// own where the test adds and removes addresses. CTest runs each test as a process of
// its own; the process leaves the host's network before it changes anything.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "network/localips/ipmonitor.h"
#include "network/localips/localips.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "fixture.h"

namespace {

ino_t namespaceOf(char const* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 ? info.st_ino : 0;
}

// moves the process into a fresh network namespace (once); false when that failed, and
// then nothing may be changed
bool privateNetwork() {
    static bool done = false;
    if (done) return true;
    ino_t before = namespaceOf("/proc/self/ns/net");
    if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno) << " (the test needs root)";
        return false;
    }
    ino_t after = namespaceOf("/proc/self/ns/net");
    if (before == 0 || after == 0 || after == before) {
        ADD_FAILURE() << "not in a network namespace of our own";
        return false;
    }
    done = true;
    return true;
}

// one iproute2 command in the namespace
void ip(std::string const& arguments) {
    int status = 0;
    std::string output = Testing::capture("ip " + arguments + " 2>&1", &status);
    ASSERT_EQ(status, 0) << "ip " << arguments << ": " << output;
}

bool ipv6() { return namespaceOf("/proc/sys/net/ipv6") != 0; }

class Recorder : public Net::IpMonitor::Handler {
public:
    void onIpsChanged(LocalIps const& ips) override { sets.push_back(ips); }
    std::vector<LocalIps> sets;
};

// Runs the loop until the condition holds (checked every 20 ms) or the time is up.
class Runner : private Tavolen::Event::TimerHandler {
public:
    explicit Runner(Tavolen::Event::Loop* loop) : loop_(loop) {}
    bool run(double seconds, std::function<bool()> condition = [] { return false; }) {
        condition_ = std::move(condition);
        left_ = int(seconds / 0.02);
        Tavolen::Event::TimerWatcher timer(loop_, this, 0.02, 0.02);
        loop_->run();
        return condition_();
    }

private:
    void onExpired() override {
        if (condition_() || --left_ <= 0) loop_->stop();
    }
    Tavolen::Event::Loop* loop_;
    std::function<bool()> condition_;
    int left_ = 0;
};

class Wrapper : public Net::IpMonitorWrapper {
public:
    Wrapper(Tavolen::Event::Loop* loop, Net::IpMonitor::Handler* handler, double interval, int fd)
        : Net::IpMonitorWrapper(loop, handler, interval, fd) {}
};

} // namespace

TEST(LocalIps, ListsExactlyTheNamespacesAddresses) {
    ASSERT_TRUE(privateNetwork());
    EXPECT_TRUE(LocalIps().empty());
    ip("link set lo up");
    ip("addr add 192.0.2.10/32 dev lo");
    ip("addr add 127.0.0.5/32 dev lo");
    // the same address on two interfaces (down, they still hold it)
    ip("link add pv0 type veth peer name pv1");
    ip("addr add 198.51.100.7/24 dev pv0");
    ip("addr add 198.51.100.7/24 dev pv1");
    std::vector<std::string> expected = {"127.0.0.1", "127.0.0.5", "192.0.2.10", "198.51.100.7"};
    if (ipv6()) {
        // a mapped IPv4 address is an IPv4 address
        ip("-6 addr add ::ffff:192.0.2.1/128 dev lo");
        ip("-6 addr add 2001:db8::2/64 dev lo nodad");
        expected = {"127.0.0.1", "127.0.0.5", "192.0.2.1", "192.0.2.10", "198.51.100.7", "::1", "2001:db8::2"};
    }
    LocalIps all;
    std::vector<std::string> found;
    for (auto const& address : all) found.emplace_back(DNS::Printable(address).data());
    EXPECT_EQ(found, expected);

    // without loopback only the two loopback addresses go
    LocalIps without(all, false);
    EXPECT_EQ(without.size(), all.size() - (ipv6() ? 2 : 1));
    EXPECT_FALSE(without.contains(DNS::Ip("127.0.0.1")));
    EXPECT_FALSE(without.contains(DNS::Ip("::1")));
    EXPECT_TRUE(without.contains(DNS::Ip("127.0.0.5")));
    EXPECT_EQ(LocalIps(all, true), all);
}

// An IPv6 link-local address (every interface that is up has one) is the host's but
// never a sending address: without its interface it cannot be bound.
TEST(LocalIps, SendingAddressesLeaveOutLinkLocalOnes) {
    ASSERT_TRUE(privateNetwork());
    // a CI machine is one with IPv6: without it there the test fails, as the tools do
    if (!ipv6() && Testing::inCi()) FAIL() << "no IPv6 in this kernel (CI=true)";
    if (!ipv6()) GTEST_SKIP() << "no IPv6 in this kernel";
    ip("link set lo up");
    ip("link add pv2 type veth peer name pv3");
    ip("-6 addr add fe80::7/64 dev pv2 nodad");
    ip("-6 addr add febf::8/64 dev pv2 nodad");
    ip("-6 addr add fd00::2/64 dev pv2 nodad");
    LocalIps all;
    EXPECT_TRUE(all.contains(DNS::Ip("fe80::7")));
    for (bool loopback : {false, true}) {
        LocalIps sending(all, loopback);
        EXPECT_FALSE(sending.contains(DNS::Ip("fe80::7"))) << loopback;
        EXPECT_FALSE(sending.contains(DNS::Ip("febf::8"))) << loopback;
        EXPECT_TRUE(sending.contains(DNS::Ip("fd00::2"))) << loopback;
        EXPECT_EQ(sending.contains(DNS::Ip("::1")), loopback);
    }
}

TEST(IpMonitor, NetlinkReportsAnAddedAddress) {
    ASSERT_TRUE(privateNetwork());
    ip("link set lo up");
    Tavolen::Event::ThreadLoop loop;
    Recorder recorder;
    Net::IpMonitorWrapper wrapper(&loop, &recorder);
    ASSERT_NE(dynamic_cast<Net::NetlinkIpMonitor const*>(wrapper.monitor()), nullptr);
    ip("addr add 192.0.2.33/32 dev lo");
    auto seen = [&] {
        for (auto const& set : recorder.sets)
            if (set.contains(DNS::Ip("192.0.2.33"))) return true;
        return false;
    };
    EXPECT_TRUE(Runner(&loop).run(10, seen));
}

TEST(IpMonitor, PollingReportsChangesOnly) {
    ASSERT_TRUE(privateNetwork());
    ip("link set lo up");
    Tavolen::Event::ThreadLoop loop;
    Recorder recorder;
    Net::PollingIpMonitor monitor(&loop, &recorder, 0.2);
    // added and removed again before the first expiry: never seen
    ip("addr add 192.0.2.44/32 dev lo");
    ip("addr del 192.0.2.44/32 dev lo");
    Runner(&loop).run(0.7);
    EXPECT_TRUE(recorder.sets.empty());

    ip("addr add 192.0.2.45/32 dev lo");
    EXPECT_TRUE(Runner(&loop).run(5, [&] { return !recorder.sets.empty(); }));
    Runner(&loop).run(0.5);
    ASSERT_EQ(recorder.sets.size(), 1u);
    EXPECT_TRUE(recorder.sets[0].contains(DNS::Ip("192.0.2.45")));
}

TEST(IpMonitor, ReadsWithoutBlockingAndFallsBackWhenTheSocketCloses) {
    ASSERT_TRUE(privateNetwork());
    ip("link set lo up");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Tavolen::Event::ThreadLoop loop;
    Recorder recorder;
    Wrapper wrapper(&loop, &recorder, 0.2, fds[0]);

    // exactly one full read: the next read finds nothing and must not block the loop
    std::string notification(4096, 'n');
    ASSERT_EQ(::write(fds[1], notification.data(), notification.size()), 4096);
    EXPECT_TRUE(Runner(&loop).run(5, [&] { return !recorder.sets.empty(); }));
    EXPECT_EQ(recorder.sets.size(), 1u);
    EXPECT_NE(dynamic_cast<Net::NetlinkIpMonitor const*>(wrapper.monitor()), nullptr);

    // the other side goes: the wrapper polls from then on
    ::close(fds[1]);
    EXPECT_TRUE(Runner(&loop).run(5, [&] { return dynamic_cast<Net::PollingIpMonitor const*>(wrapper.monitor()); }));
    recorder.sets.clear();
    ip("addr add 192.0.2.55/32 dev lo");
    EXPECT_TRUE(Runner(&loop).run(5, [&] { return !recorder.sets.empty(); }));
    ASSERT_FALSE(recorder.sets.empty());
    EXPECT_TRUE(recorder.sets.back().contains(DNS::Ip("192.0.2.55")));
}
