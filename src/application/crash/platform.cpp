#include "application/crash/platform.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace Tavolen::Hardware {

namespace {

// the output of a shell command without its newlines; false when it could not be
// started or did not exit with 0
bool command(char const* text, std::string& output) {
    FILE* pipe = popen(text, "r");
    if (!pipe) return false;
    char buffer[512];
    std::string result;
    while (fgets(buffer, sizeof buffer, pipe)) {
        for (char const* p = buffer; *p; ++p)
            if (*p != '\n') result += *p;
    }
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    output.swap(result);
    return true;
}

std::string firstLine(std::string const& path) {
    std::ifstream file(path);
    std::string line;
    if (file) std::getline(file, line);
    return line;
}

bool directory(std::string const& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool contains(std::string const& text, char const* part) { return text.find(part) != std::string::npos; }

} // namespace

Platform::Platform() : Platform("", &Platform::cpuSignature) {}

Platform::Platform(std::string const& root, Signature signature) { detect(root, signature); }

void Platform::found(char const* name, bool isVirtual) {
    name_ = name;
    virtual_ = isVirtual;
    container_ = !isVirtual;
}

std::string Platform::cpuSignature() {
#if defined(__x86_64__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    char bytes[12];
    std::memcpy(bytes, &ebx, 4);
    std::memcpy(bytes + 4, &ecx, 4);
    std::memcpy(bytes + 8, &edx, 4);
    return std::string(bytes, sizeof bytes);
#else
    return std::string();
#endif
}

char const* Platform::hypervisor(std::string const& signature) {
    static struct {
        char const* signature;
        char const* name;
    } const table[] = {
        {"KVMKVMKVM", "kvm"},           {" lrpepyh vr", "parallels"}, {"bhyve bhyve", "bhyve"},
        {"Microsoft Hv", "hyperv"},     {"VMwareVMware", "vmware"},   {"XenVMMXenVMM", "xen"},
        {"TCGTCGTCGTCG", "qemu"},       {"LKVMLKVMLKVM", "lkvm"},     {"OpenBSDVMM58", "openbsd/vvm"},
    };
    for (auto const& entry : table) {
        size_t length = std::strlen(entry.signature);
        if (signature.size() >= length && signature.compare(0, length, entry.signature) == 0) return entry.name;
    }
    return nullptr;
}

bool Platform::detect(std::string const& root, Signature signature) {
    std::string output;
    if (command("systemd-detect-virt --vm 2> /dev/null", output)) {
        name_ = output;
        virtual_ = true;
        return true;
    }
    if (command("systemd-detect-virt --container 2> /dev/null", output)) {
        name_ = output;
        container_ = true;
        return true;
    }
    {
        std::ifstream cgroup(root + "/proc/1/cgroup");
        std::string line;
        while (std::getline(cgroup, line)) {
            bool lxc = contains(line, "lxc");
            if (!lxc && !contains(line, "docker")) continue;
            found(lxc ? "lxc" : "docker", false);
            return true;
        }
    }
    if (signature) {
        if (char const* name = hypervisor(signature())) {
            found(name, true);
            return true;
        }
    }
    {
        std::string a = firstLine(root + "/sys/class/dmi/id/bios_vendor");
        std::string b = firstLine(root + "/sys/class/dmi/id/board_vendor");
        std::string c = firstLine(root + "/sys/class/dmi/id/sys_vendor");
        std::string d = firstLine(root + "/sys/class/dmi/id/product_name");
        auto any = [&](char const* text) { return a == text || b == text || c == text; };
        char const* name = nullptr;
        if (a == "VirtualBox" || b == "VirtualBox" || c == "innotek GmbH")
            name = "virtualbox";
        else if (c == "Microsoft Corporation")
            name = "virtualpc";
        else if (any("oVirt"))
            name = "ovirt";
        else if (any("Parallels"))
            name = "parallels";
        else if (any("QEMU"))
            name = "qemu";
        else if (contains(c, "OpenStack") || contains(d, "OpenStack"))
            name = "openstack";
        else if (d == "RHEV Hypervisor")
            name = "rhev";
        else if (d == "KVM")
            name = "kvm";
        if (name) {
            found(name, true);
            return true;
        }
    }
    {
        struct stat info;
        if (directory(root + "/proc/vz") && ::stat((root + "/proc/bc").c_str(), &info) != 0 && errno == ENOENT) {
            found("openvz", false);
            return true;
        }
    }
    {
        std::ifstream status(root + "/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (!contains(line, "VxID")) continue;
            // the value after "VxID:" and its separator
            std::string value = line.size() > 6 ? line.substr(6) : std::string();
            if (value != "0") {
                found("linux-vserver-guest", true);
                return true;
            }
        }
    }
    {
        std::ifstream cpuinfo(root + "/proc/cpuinfo");
        std::string line;
        while (std::getline(cpuinfo, line)) {
            if (contains(line, "User Mode Linux")) {
                found("uml", true);
                return true;
            }
        }
    }
    if (directory(root + "/proc/xen")) {
        std::ifstream capabilities(root + "/proc/xen/capabilities");
        std::string line;
        bool control = false;
        while (std::getline(capabilities, line))
            if (contains(line, "control_d")) control = true;
        if (!control) {
            found("xen", true);
            return true;
        }
    }
    if (contains(firstLine(root + "/proc/version"), "Microsoft")) {
        found("windows", true);
        return true;
    }
    return false;
}

} // namespace Tavolen::Hardware
