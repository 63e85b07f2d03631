// Stopping PCI bus-master DMA: which devices lose their drivers, which bridges have Bus Master
// Enable cleared and how, the three messages, and that the handle buffer never outlives the
// call.
#include "pci_dma.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_pci_io.h"

using fake::fake_firmware;
using fake::fake_pci_device;
using fake::logged_call;
namespace svc = fake::svc;

namespace {

// Each value is the 16-bit class word, with the base class in the high byte and the subclass in
// the low byte. vga and other_display differ in the subclass alone, as do the two bridge kinds, so
// a comparison of the base class by itself would fail the platform below.
constexpr UINT16 network = 0x0200, vga = 0x0300, other_display = 0x0380, pci_bridge = 0x0604,
                 cardbus_bridge = 0x0607;

const std::string locate_message = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string alloc_message = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::string busmaster_message = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

// install() turns these into faults in three ways: no_interface goes to the device's constructor,
// the two handle faults become numbered HandleProtocol failures in the firmware, and the others
// set a status on the device itself.
enum class device_fault {
    none,
    no_interface,         // HandleProtocol gives a NULL interface
    handle_fails_first,   // HandleProtocol fails in the disconnecting pass only
    handle_fails_second,  // ... in the bridge pass only
    location_fails,
    class_read_fails,
    command_read_fails,
    write_fails,
};

// One device and what stop_pci_dma() must do to it. disconnected means that a disconnect is
// attempted; whether the drivers really go also depends on run_platform()'s argument.
struct pci_device_case {
    const char *what;
    UINTN bus;
    UINT16 class_code;
    UINT16 command;
    device_fault fault;
    // expected
    bool disconnected;
    // True when the device records a write. A refused write leaves no record, so the bridge whose
    // write fails has false here although the stub tried.
    bool written;
    // Clearing Bus Master Enable takes away bit 2 (0x0004) and must keep the rest: 0x0507 becomes
    // 0x0503. A bridge at 0x0003 has the bit clear already, so no write is expected.
    UINT16 command_after;
};

// One platform, in handle order. The failing bridge comes before the others so that they show
// the pass goes on after it.
const std::vector<pci_device_case> platform = {
    {"network controller on bus 1", 1, network, 0x0007, device_fault::none, true, false, 0x0007},
    {"VGA display on bus 1", 1, vga, 0x0007, device_fault::none, false, false, 0x0007},
    {"other display (0x0380) on bus 1", 1, other_display, 0x0007, device_fault::none, true, false,
     0x0007},
    {"network controller on bus 0", 0, network, 0x0007, device_fault::none, false, false, 0x0007},
    {"VGA display on bus 0", 0, vga, 0x0007, device_fault::none, false, false, 0x0007},
    {"bridge whose write fails", 0, pci_bridge, 0x0004, device_fault::write_fails, false, false,
     0x0004},
    {"root port on bus 0", 0, pci_bridge, 0x0507, device_fault::none, false, true, 0x0503},
    {"bridge behind a bridge on bus 1", 1, pci_bridge, 0x0006, device_fault::none, true, true,
     0x0002},
    {"bridge on bus 2, mastering already off", 2, pci_bridge, 0x0003, device_fault::none, true,
     false, 0x0003},
    {"CardBus bridge on bus 0", 0, cardbus_bridge, 0x0007, device_fault::none, false, false,
     0x0007},
    {"CardBus bridge on bus 1", 1, cardbus_bridge, 0x0007, device_fault::none, true, false, 0x0007},
    {"NULL interface", 1, pci_bridge, 0x0004, device_fault::no_interface, false, false, 0x0004},
    {"HandleProtocol fails in pass 1", 1, pci_bridge, 0x0004, device_fault::handle_fails_first,
     false, true, 0x0000},
    {"HandleProtocol fails in pass 2", 1, pci_bridge, 0x0004, device_fault::handle_fails_second,
     true, false, 0x0004},
    {"GetLocation fails, network", 1, network, 0x0007, device_fault::location_fails, false, false,
     0x0007},
    {"GetLocation fails, bridge", 1, pci_bridge, 0x0004, device_fault::location_fails, false, true,
     0x0000},
    {"class read fails, bridge", 1, pci_bridge, 0x0004, device_fault::class_read_fails, false,
     false, 0x0004},
    {"command read fails, bridge", 1, pci_bridge, 0x0004, device_fault::command_read_fails, true,
     false, 0x0004},
};

// The result has the same order as the input, and callers match the two by index. The unique_ptrs
// keep each device at a fixed address while the vector grows, and the caller must hold them as
// long as it looks at the devices.
std::vector<std::unique_ptr<fake_pci_device>> install(fake_firmware &fw,
                                                      const std::vector<pci_device_case> &devices) {
    std::vector<std::unique_ptr<fake_pci_device>> out;
    for (size_t i = 0; i < devices.size(); i++) {
        const pci_device_case &d = devices[i];
        out.push_back(std::make_unique<fake_pci_device>(fw, d.bus, d.class_code, d.command,
                                                        d.fault != device_fault::no_interface));
        fake_pci_device &dev = *out.back();
        const unsigned n = unsigned(devices.size());
        // clang-format off
        switch (d.fault) {
        // The first pass opens the handles in order, one HandleProtocol call each, so device i is
        // call i + 1. Inserting a device into the platform therefore moves the failure along with
        // it.
        case device_fault::handle_fails_first: fw.fail(svc::HandleProtocol, unsigned(i) + 1, EFI_DEVICE_ERROR); break;
        // The second pass starts after n calls of the first. With the platform's 18 devices, the
        // device at index 13 fails at call 18 + 13 + 1 = 32. This holds as long as the first pass
        // makes its call for every handle, failing ones included.
        case device_fault::handle_fails_second: fw.fail(svc::HandleProtocol, n + unsigned(i) + 1, EFI_DEVICE_ERROR); break;
        case device_fault::location_fails: dev.location_status = EFI_DEVICE_ERROR; break;
        case device_fault::class_read_fails: dev.class_read_status = EFI_DEVICE_ERROR; break;
        case device_fault::command_read_fails: dev.command_read_status = EFI_DEVICE_ERROR; break;
        case device_fault::write_fails: dev.write_status = EFI_DEVICE_ERROR; break;
        default: break;
        }
        // clang-format on
    }
    return out;
}

unsigned first_number(const fake_firmware &fw, const char *service) {
    for (const logged_call &c : fw.calls())
        if (c.service == service) return c.number;
    // With no such call the result is the largest number, so an "is before" comparison against it
    // holds.
    return ~0u;
}

unsigned last_number(const fake_firmware &fw, const char *service) {
    unsigned last = 0;
    for (const logged_call &c : fw.calls())
        if (c.service == service) last = c.number;
    return last;
}

// disconnect_fails: every DisconnectController refuses; the outcome must not change apart from
// the drivers staying.
void run_platform(bool disconnect_fails) {
    fake_firmware fw;
    // Refusal starts at the first call and does not end, so no device in the platform loses its
    // drivers.
    if (disconnect_fails)
        fw.fail(svc::DisconnectController, 1, EFI_DEVICE_ERROR, fake_firmware::forever);
    auto devices = install(fw, platform);

    stop_pci_dma();

    // Both lists are in call order and are compared as a whole, so a missing, repeated or
    // reordered disconnect fails the test.
    std::vector<uint64_t> expected_disconnects, attempted;
    unsigned located = 0;
    for (size_t i = 0; i < platform.size(); i++) {
        const pci_device_case &d = platform[i];
        const fake_pci_device &dev = *devices[i];
        SCOPED_TRACE(d.what);
        // The handle is reduced to its low 32 bits to match the form in which the log holds it.
        if (d.disconnected) expected_disconnects.push_back(uint32_t(uintptr_t(dev.handle)));
        // A refused disconnect is not counted here; the attempt is checked through the call log
        // further down.
        EXPECT_EQ(d.disconnected && !disconnect_fails ? 1u : 0u, fw.disconnect_count(dev.handle));
        EXPECT_EQ(d.command_after, dev.command());
        // This has to be an ASSERT, because writes[0] is read next.
        ASSERT_EQ(d.written ? 1u : 0u, dev.writes.size());
        if (d.written) {
            EXPECT_EQ(PCI_COMMAND_OFFSET, dev.writes[0].offset);
            EXPECT_EQ(EfiPciIoWidthUint16, dev.writes[0].width);
            EXPECT_EQ(1u, dev.writes[0].count);
        }
        // The first pass asks for the location of each device whose interface it got. That leaves
        // out two of the 18 devices, so 16 calls are expected, among them the ones that fail.
        if (d.fault != device_fault::no_interface && d.fault != device_fault::handle_fails_first)
            located++;
    }
    for (const logged_call &c : fw.calls_of(svc::DisconnectController)) {
        // The first argument is the controller. With the other two NULL, UEFI disconnects all
        // drivers from it rather than one driver or one child.
        attempted.push_back(c.args[0]);
        EXPECT_EQ(0u, c.args[1]) << "no driver image handle";
        EXPECT_EQ(0u, c.args[2]) << "no child handle";
    }
    EXPECT_EQ(expected_disconnects, attempted);

    // Pass 2 reads no location, and starts only when every disconnect is done.
    EXPECT_EQ(located, fw.count(svc::PciGetLocation));
    EXPECT_LT(last_number(fw, svc::DisconnectController), first_number(fw, svc::PciWrite));
    // The reads of both passes are held to a single 16-bit word at one of two offsets, so no other
    // part of configuration space may be read.
    for (const logged_call &c : fw.calls_of(svc::PciRead)) {
        EXPECT_EQ(uint64_t(EfiPciIoWidthUint16), c.args[1]);
        EXPECT_TRUE(c.args[2] == PCI_COMMAND_OFFSET || c.args[2] == PCI_CLASSCODE_SUBCLASS_OFFSET);
        EXPECT_EQ(1u, c.args[3]);
    }

    // The text must appear exactly once, for the one bridge whose write fails. Failed handle
    // lookups, location and class reads, command reads and disconnects are all silent.
    EXPECT_EQ(busmaster_message, fw.console_text());
    EXPECT_TRUE(fw.nothing_live());
    // The message is evaluated only if the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

TEST(StopPciDma, DisconnectsOffRootBusAndStopsBridgeMastering) { run_platform(false); }

TEST(StopPciDma, RefusedDisconnectsChangeNothingElse) { run_platform(true); }

// One way for stop_pci_dma() to finish before its passes. Without a service name nothing is
// injected, and nth and status are unused.
struct early_end {
    const char *name;
    bool devices;
    const char *service;  // failed call, or NULL
    unsigned nth;
    EFI_STATUS status;
    std::string console;
    // 1 if the run ends at the size probe or the allocation, 2 if it gets as far as fetching the
    // list.
    unsigned locate_calls;
};
void PrintTo(const early_end &s, std::ostream *out) { *out << s.name; }

class StopPciDmaSetup : public testing::TestWithParam<early_end> {};

// Every road that ends before the passes touches no device and leaves no pool behind.
TEST_P(StopPciDmaSetup, EndsEarlyWithItsMessage) {
    const early_end &s = GetParam();
    fake_firmware fw;
    std::vector<pci_device_case> one = {
        platform[7]};  // a bridge on bus 1: would be disconnected and written
    // The operand of decltype is not evaluated, so the second branch yields an empty vector
    // without installing anything, and the firmware has no PCI handle to report.
    auto devices = s.devices ? install(fw, one) : decltype(install(fw, one)){};
    if (s.service) fw.fail(s.service, s.nth, s.status);

    stop_pci_dma();

    EXPECT_EQ(s.console, fw.console_text());
    EXPECT_EQ(s.locate_calls, fw.count(svc::LocateHandle));
    EXPECT_EQ(0u, fw.count(svc::DisconnectController));
    EXPECT_EQ(0u, fw.count(svc::PciRead));
    // The starting value of platform[7], so its Bus Master Enable bit is still set.
    for (auto &d : devices) EXPECT_EQ(0x0006, d->command());
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_TRUE(fw.errors().empty());
    // The size probe and the list fetch must both search by the same protocol.
    for (const logged_call &c : fw.calls_of(svc::LocateHandle)) {
        EXPECT_EQ(uint64_t(ByProtocol), c.args[0]);
        EXPECT_EQ(EFI_PCI_IO_PROTOCOL_GUID, c.guid);
    }
}

// A size probe normally answers that the buffer is too small. Success and not found both mean
// there is nothing to fetch and end silently, while another error prints the locate message, as a
// failed second call does.
INSTANTIATE_TEST_SUITE_P(
    Roads, StopPciDmaSetup,
    testing::Values(
        early_end{"no PCI I/O handles", false, nullptr, 0, EFI_SUCCESS, "", 1},
        early_end{"size probe answers success", true, svc::LocateHandle, 1, EFI_SUCCESS, "", 1},
        early_end{"size probe answers not found", true, svc::LocateHandle, 1, EFI_NOT_FOUND, "", 1},
        early_end{"size probe fails", true, svc::LocateHandle, 1, EFI_DEVICE_ERROR, locate_message,
                  1},
        early_end{"handle buffer not allocated", true, svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
                  alloc_message, 1},
        early_end{"handle list fails", true, svc::LocateHandle, 2, EFI_DEVICE_ERROR, locate_message,
                  2}),
    [](const testing::TestParamInfo<early_end> &info) {
        std::string name;
        // Test names may not contain spaces or slashes: "no PCI I/O handles" becomes
        // "no_PCI_I_O_handles".
        for (const char *p = info.param.name; *p; p++) name += isalnum(*p) ? *p : '_';
        return name;
    });

// Whichever firmware call fails, the handle buffer is gone afterwards and nothing is misused.
TEST(StopPciDmaSweep, EveryCallFailedInTurn) {
    std::vector<pci_device_case> two = {platform[0], platform[7]};
    // The number of calls is not known beforehand, so n grows until a run ends with nothing
    // injected. That last run is the fault-free one and leaves the loop.
    for (unsigned n = 1;; n++) {
        fake_firmware fw;
        auto devices = install(fw, two);
        fw.fail_global(n, EFI_DEVICE_ERROR);
        stop_pci_dma();
        const logged_call *injected = nullptr;
        for (const logged_call &c : fw.calls())
            if (c.injected) injected = &c;
        SCOPED_TRACE("call " + std::to_string(n) + " failed");
        const bool allocated = fw.count(svc::AllocatePool) == 1 &&
                               fw.calls_of(svc::AllocatePool)[0].status == EFI_SUCCESS;
        // One successful allocation must be matched by one FreePool call; a refused FreePool
        // counts as a call too.
        EXPECT_EQ(allocated ? 1u : 0u, fw.count(svc::FreePool));
        // A refused FreePool is the one way the buffer may stay.
        if (!injected || injected->service != svc::FreePool) {
            EXPECT_TRUE(fw.nothing_live());
        }
        EXPECT_TRUE(fw.errors().empty());
        if (!injected) {
            // From 0x0006, with bit 2 cleared.
            EXPECT_EQ(0x0002, devices[1]->command());
            EXPECT_EQ(1u, fw.disconnect_count(devices[0]->handle));
            break;
        }
        // Bounds the loop in case every run keeps reaching its injected call.
        ASSERT_LT(n, 100u);
    }
}

}  // namespace
