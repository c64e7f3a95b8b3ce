// Worker threads read the information of sending addresses while the main loop makes,
// changes, deactivates and removes them. Run under ThreadSanitizer (scripts/build.sh
// tsan) to check the publication; in every build each reader must always find either
// nothing or a complete information of the address it asked for.
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "network/localips/localips.h"
#include "mtadoubles.h"
#include "mtasettings.h"
#include "status/mtas/mtas.h"

using MtaTest::text;
using Tavolen::Dns::IpAddress;

namespace {

struct Quiet : Status::Mtas::Handler {
    void onChanged(Status::Mtas const*) override { ++changes; }
    int changes = 0;
};

} // namespace

TEST(MtasThreads, EightReadersWhileTheMainLoopChangesTheRegistry) {
    MtaTest::Tables tables;
    MtaTest::Tree tree;
    tree.setNames(tables.names({{"192.0.2.1", "one.example"}, {"192.0.2.2", "two.example"}}));
    Quiet handler;
    auto none = tables.relays({});
    auto both = tables.relays({"'192.0.2.1', '', '127.0.0.5', 1080, 'socks'", "'192.0.2.2', '', '127.0.0.6', 8080, 'http'"});
    auto first = tables.relays({"'192.0.2.1', '', '127.0.0.5', 1080, 'socks'"});
    auto renamed = tables.names({{"192.0.2.1", "uno.example"}, {"192.0.2.2", "dos.example"}});
    auto named = tables.names({{"192.0.2.1", "one.example"}, {"192.0.2.2", "two.example"}});
    std::vector<IpAddress> addresses{IpAddress("192.0.2.1"), IpAddress("192.0.2.2")};

    Status::Mtas mtas(&tree, LocalIps(LocalIps(), false), *none, &handler);
    std::atomic<bool> stop{false};
    std::atomic<long> found{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                IpAddress const& address = addresses[t % 2];
                std::shared_ptr<Status::MtaInfo> info = mtas.info(address);
                if (!info) continue;
                ++found;
                std::string name = info->hostname().ascii();
                if (info->names().get(0).str() != text(address) || name.find(".example") == std::string::npos ||
                    info->bind(address).version() != 4 || info->postmaster().asciiDomain() != name)
                    ++wrong;
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        mtas.refresh(*both);
        mtas.refresh(round % 2 ? *renamed : *named);
        mtas.refresh(*first);
        mtas.cleanup(2, 1, 1);
        mtas.refresh(*none);
        mtas.cleanup(2, 1, 1);
        std::this_thread::yield();
    }
    // leave both present at the end so that the readers certainly saw some
    mtas.refresh(*both);
    while (found.load() < 1000) std::this_thread::yield();
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(handler.changes, 0);
}
