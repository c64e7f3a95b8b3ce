#pragma once
// Whether this process runs natively, in a virtual machine or in a container, and the
// name of that technology ("native", "kvm", "docker" ...), found once at construction.
#include <string>

namespace Tavolen::Hardware {

class Platform {
public:
    // the hypervisor signature of the CPU (twelve bytes), empty when there is none
    using Signature = std::string (*)();

    // the real host
    Platform();
    // Reads the /proc and /sys files below root ("" for the real ones) and asks the
    // signature function instead of the CPU; the systemd-detect-virt command is found
    // through PATH either way.
    Platform(std::string const& root, Signature signature);
    virtual ~Platform() = default;

    bool isVirtual() const { return virtual_; }
    bool isContainer() const { return container_; }
    std::string const& name() const { return name_; }

    // CPUID leaf 0x40000000 (EBX, ECX, EDX), empty off x86-64
    static std::string cpuSignature();
    // the name of a hypervisor signature, null when it is none we know
    static char const* hypervisor(std::string const& signature);

private:
    bool detect(std::string const& root, Signature signature);
    void found(char const* name, bool isVirtual);

    bool virtual_ = false;
    bool container_ = false;
    std::string name_ = "native";
};

} // namespace Tavolen::Hardware
