// Platform detection against fake systemd-detect-virt commands first in PATH, fake /proc
// and /sys files under a temporary root and given hypervisor signatures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include "application/crash/platform.h"
#include "fixture.h"

using Tavolen::Hardware::Platform;

namespace {

std::string signature;
std::string fakeSignature() { return signature; }

struct Case {
    char const* title;
    // the fake command's script for --vm and --container ("exit 1": finds nothing)
    char const* vm;
    char const* container;
    // files under the root ("" as content with a trailing slash in the name: a directory)
    std::map<std::string, std::string> files;
    std::string signature;
    char const* name;
    bool isVirtual;
    bool isContainer;
};

char const* const none = "exit 1";

void write(std::string const& path, std::string const& content) {
    auto slash = path.rfind('/');
    std::string parent = path.substr(0, slash);
    std::string command = "mkdir -p '" + parent + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    if (path.back() == '/') return;
    std::ofstream(path) << content;
}

} // namespace

TEST(Platform, DetectorsInOrder) {
    using namespace std::string_literals;
    std::string const kvmSignature("KVMKVMKVM\0\0\0", 12);
    Case const cases[] = {
        {"vm command", "printf 'kvm\\n'", none, {}, "", "kvm", true, false},
        {"vm command lines joined", "printf 'a\\nb\\n'", none, {}, "", "ab", true, false},
        {"container command", none, "printf 'docker\\n'", {{"/proc/1/cgroup", "1:x:/lxc/a\n"}}, "", "docker", false,
         true},
        {"command failing with output", "printf 'kvm\\n'; exit 1", none, {}, "", "native", false, false},
        {"cgroup docker", none, none, {{"/proc/1/cgroup", "0::/\n12:cpu:/docker/abc\n"}}, "", "docker", false, true},
        {"cgroup lxc and docker", none, none, {{"/proc/1/cgroup", "1:x:/lxc/docker\n"}}, "", "lxc", false, true},
        {"cgroup first match decides", none, none, {{"/proc/1/cgroup", "1:x:/docker/a\n2:y:/lxc/b\n"}}, "",
         "docker", false, true},
        {"cgroup before signature", none, none, {{"/proc/1/cgroup", "1:x:/docker/a\n"}}, kvmSignature, "docker",
         false, true},
        {"signature kvm", none, none, {{"/sys/class/dmi/id/product_name", "VirtualBox\n"}}, kvmSignature, "kvm",
         true, false},
        {"signature with leading blank", none, none, {}, std::string(" lrpepyh vr\0", 12), "parallels", true, false},
        {"signature hyperv", none, none, {}, "Microsoft Hv", "hyperv", true, false},
        {"signature unknown", none, none, {}, "GenuineIntel", "native", false, false},
        {"dmi virtualbox", none, none, {{"/sys/class/dmi/id/sys_vendor", "innotek GmbH\n"}}, "", "virtualbox", true,
         false},
        {"dmi virtualpc before qemu", none, none,
         {{"/sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"}, {"/sys/class/dmi/id/bios_vendor", "QEMU\n"}},
         "", "virtualpc", true, false},
        {"dmi qemu", none, none, {{"/sys/class/dmi/id/board_vendor", "QEMU\n"}}, "", "qemu", true, false},
        {"dmi exact only", none, none, {{"/sys/class/dmi/id/board_vendor", "QEMU Inc\n"}}, "", "native", false,
         false},
        {"dmi openstack contained", none, none, {{"/sys/class/dmi/id/product_name", "OpenStack Nova\n"}}, "",
         "openstack", true, false},
        {"dmi kvm product", none, none, {{"/sys/class/dmi/id/product_name", "KVM\n"}}, "", "kvm", true, false},
        {"openvz", none, none, {{"/proc/vz/", ""}}, "", "openvz", false, true},
        {"openvz host has bc", none, none, {{"/proc/vz/", ""}, {"/proc/bc/", ""}}, "", "native", false, false},
        {"vserver host context", none, none, {{"/proc/self/status", "Name:\tx\nVxID:\t0\n"}}, "", "native", false,
         false},
        {"vserver guest", none, none, {{"/proc/self/status", "Name:\tx\nVxID:\t42\n"}}, "", "linux-vserver-guest",
         true, false},
        {"uml", none, none, {{"/proc/cpuinfo", "vendor_id\t: User Mode Linux\n"}}, "", "uml", true, false},
        {"xen guest", none, none, {{"/proc/xen/capabilities", ""}}, "", "xen", true, false},
        {"xen control domain goes on", none, none,
         {{"/proc/xen/capabilities", "control_d\n"}, {"/proc/version", "Linux version 4.4.0-Microsoft\n"}}, "",
         "windows", true, false},
        {"windows first line only", none, none, {{"/proc/version", "Linux\nMicrosoft\n"}}, "", "native", false,
         false},
        {"nothing", none, none, {{"/proc/1/cgroup", "0::/init.scope\n"}}, "", "native", false, false},
    };
    std::string const path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        Testing::TempDir dir;
        std::string script = "#!/bin/sh\ncase \"$1\" in\n--vm) " + std::string(c.vm) + ";;\n--container) " +
                             c.container + ";;\nesac\n";
        write(dir.file("bin/systemd-detect-virt"), script);
        chmod(dir.file("bin/systemd-detect-virt").c_str(), 0755);
        for (auto const& [name, content] : c.files) write(dir.file("root" + name), content);
        setenv("PATH", (dir.file("bin") + ":" + path).c_str(), 1);
        signature = c.signature;
        Platform platform(dir.file("root"), &fakeSignature);
        EXPECT_EQ(platform.name(), c.name);
        EXPECT_EQ(platform.isVirtual(), c.isVirtual);
        EXPECT_EQ(platform.isContainer(), c.isContainer);
    }
    setenv("PATH", path.c_str(), 1);
}

TEST(Platform, MissingCommandPassesOn) {
    Testing::TempDir dir;
    write(dir.file("root/proc/1/cgroup"), "1:x:/docker/a\n");
    std::string const path = std::getenv("PATH");
    // a PATH without systemd-detect-virt at all
    setenv("PATH", dir.path().c_str(), 1);
    Platform platform(dir.file("root"), nullptr);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(platform.name(), "docker");
    EXPECT_TRUE(platform.isContainer());
}

TEST(Platform, HostSignatureIsTwelveBytes) {
#if defined(__x86_64__)
    EXPECT_EQ(Platform::cpuSignature().size(), 12u);
#endif
    Platform host;
    EXPECT_FALSE(host.isVirtual() && host.isContainer());
    EXPECT_EQ(host.name() == "native", !host.isVirtual() && !host.isContainer());
}
