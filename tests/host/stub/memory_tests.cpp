// The stub's memory services and kernel placement against the fake firmware: the snapshot's
// format, page allocation and release, the configuration-table lookup, the first fit in map
// order, the placement's rounding and frees, and a sweep of a firmware failure over every call
// each of them makes.
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi.h"
#include "efi_calls.h"
#include "fake_firmware.h"
#include "memory.h"
#include "spare_helpers.h"
#include "stub_state.h"

using fake::fake_firmware;
using fake::logged_call;
using fake::map_region;
namespace svc = fake::svc;

namespace {

// Both are uint32_t, so products and sums such as base + 64 * mib are 32-bit arithmetic, like the
// addresses the stub's functions take. A product of 4096 * mib would wrap to 0.
constexpr uint32_t kib = 1024, mib = 1024 * 1024;
// Differs from EFI_LOAD_ERROR, EFI_NOT_FOUND and EFI_SUCCESS, so a failure sweep can tell a status
// that was passed through from one the function under test chose itself.
constexpr EFI_STATUS injected_status = EFI_DEVICE_ERROR;

// The size is in bytes and is cut down to whole 4096-byte pages, so callers pass page multiples:
// mib gives 256 pages, mib - 4096 gives 255.
map_region conventional(uint64_t start, uint64_t bytes, uint64_t attribute = EFI_MEMORY_WB) {
    return {EfiConventionalMemory, start, bytes / 4096, attribute};
}

// A map with one conventional range, so that nothing else can satisfy a first fit.
void single_range(fake_firmware &fw, uint32_t start, uint32_t bytes) {
    // The 16 pages of boot services code are not conventional memory, so a first fit walks past
    // them to the range under test.
    fw.set_memory_map({{EfiBootServicesCode, fw.arena_base(), 16}, conventional(start, bytes)});
}

// Finds the first logged call marked as injected. Null means that the armed failure was not
// reached, which sweep_failures takes as its sign to stop. The pointer refers into the fake's log,
// so it must be used while fw is alive.
const logged_call *injected_call(const fake_firmware &fw) {
    for (const logged_call &c : fw.calls())
        if (c.injected) return &c;
    return nullptr;
}

// The part of the fake's page_range that the tests compare. The equality operator lets EXPECT_EQ
// work on whole vectors of ranges, and the stream operator below makes a mismatch readable.
struct live_range {
    uint32_t address, pages;
    bool operator==(const live_range &o) const { return address == o.address && pages == o.pages; }
};
std::ostream &operator<<(std::ostream &out, const live_range &r) {
    // The longest text, {0xffffffff, 4294967295 pages}, is 30 characters and a terminator, so 48
    // bytes hold any value.
    char text[48];
    snprintf(text, sizeof text, "{0x%x, %u pages}", r.address, r.pages);
    return out << text;
}

// Keeps the order in which the fake lists its live pages. Tests compare the result as a vector, so
// an expected list with several ranges must follow that order, as MoveImage does with the old
// range before the new one.
std::vector<live_range> live_ranges(const fake_firmware &fw) {
    std::vector<live_range> out;
    for (const fake::page_range &p : fw.live_pages()) out.push_back({p.address, p.pages});
    return out;
}

// Lowercase with no leading zeros. Tests build expected console lines from it, so it has to match
// the stub's own number format; elsewhere it just makes mismatched addresses readable.
std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Runs the operation with the nth firmware call failing, for n = 1, 2, ... until a run in which
// no call was failed, which must succeed. check sees each failing run.
void sweep_failures(
    const std::function<void(fake_firmware &)> &setup,
    const std::function<EFI_STATUS(fake_firmware &)> &run,
    const std::function<void(fake_firmware &, EFI_STATUS, const logged_call &)> &check) {
    // An operation that makes three firmware calls has failing runs at n = 1, 2 and 3 and ends
    // with the clean run at n = 4. The bound of 200 stops an operation that keeps reaching the
    // armed failure from looping without end.
    for (unsigned n = 1; n < 200; n++) {
        // A new firmware for each n, so that pages, pool, tables or console text left by one
        // failing run cannot affect the next. Setup comes before the failure is armed, and state
        // kept outside the fake must be reset by setup or run.
        fake_firmware fw;
        setup(fw);
        fw.fail_global(n, injected_status);
        EFI_STATUS status = run(fw);
        const logged_call *failed = injected_call(fw);
        if (!failed) {
            EXPECT_EQ(EFI_SUCCESS, status) << "clean run after " << n - 1 << " failing ones";
            // A clean run at n = 1 would mean that the operation made no firmware call, so check
            // would not have run once and the sweep would have proved nothing.
            EXPECT_GT(n, 1u);
            return;
        }
        // Gives both the number of the call in the whole run and its number within its service,
        // because one service can be called twice with different meanings, as GetMemoryMap is.
        SCOPED_TRACE("call " + std::to_string(n) + ": " + failed->service + " #" +
                     std::to_string(failed->service_number));
        check(fw, status, *failed);
        // The message after << is evaluated only when the expectation fails, so front() is not
        // reached on an empty list.
        EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
    }
    ADD_FAILURE() << "the operation never got through";
}

}  // namespace

// ---- snapshot_memory_map -------------------------------------------------------------------

struct snapshot_case {
    // True publishes the snapshot as a configuration table and puts it in ACPI reclaim memory;
    // false keeps it private in loader data.
    bool install;
    // The stride the fake reports, which may be larger than the 40-byte descriptor structure.
    UINTN descriptor_size;
};

class SnapshotMemoryMap : public testing::TestWithParam<snapshot_case> {};

// Takes the fake's regions first and derives the expected sizes from them. With five regions at
// stride 48, the size query gives 240 bytes, the buffer gets 32 more strides, 240 + 1536 = 1776
// bytes, and the pool block is 24 bytes larger for the header, 1800 in all.
TEST_P(SnapshotMemoryMap, HeaderStrideRoomAndDescriptors) {
    const snapshot_case c = GetParam();
    fake_firmware fw;
    fw.set_descriptor_size(c.descriptor_size);
    const std::vector<map_region> regions = fw.memory_map();
    const UINTN probed = regions.size() * c.descriptor_size;

    memory_map_snapshot *snapshot = nullptr;
    ASSERT_EQ(EFI_SUCCESS, snapshot_memory_map(&snapshot, c.install));
    ASSERT_NE(nullptr, snapshot);

    // memory_map_size is what the firmware filled in, while buffer_size is the room that was
    // allocated. The two differ by the 32 spare strides here because the map does not grow between
    // the query and the read.
    EXPECT_EQ(probed, snapshot->memory_map_size);
    EXPECT_EQ(c.descriptor_size, snapshot->descriptor_size);
    EXPECT_EQ(EFI_MEMORY_DESCRIPTOR_VERSION, snapshot->descriptor_version);
    EXPECT_EQ(fw.map_key(), snapshot->memory_map_key);
    EXPECT_EQ(probed + 32 * c.descriptor_size, snapshot->buffer_size);
    EXPECT_EQ(0xafafafafu, snapshot->reserved);  // the fake's pool fill: never written

    // The first query asks with no buffer; the read goes to offset 24 with the whole room.
    auto reads = fw.calls_of(svc::GetMemoryMap);
    // GetMemoryMap takes five arguments, so args[5] is an extra entry in the fake's log: the size
    // on entry. It has to be logged separately because the call overwrites the variable with the
    // size of the map.
    ASSERT_EQ(2u, reads.size());
    EXPECT_EQ(0u, reads[0].args[1]);
    EXPECT_EQ(0u, reads[0].args[5]);
    EXPECT_EQ(uint64_t(uintptr_t(snapshot) + 24), reads[1].args[1]);
    EXPECT_EQ(snapshot->buffer_size, reads[1].args[5]);

    // Header and descriptors share one pool block that starts at the returned pointer, so a single
    // FreePool of that pointer releases the whole snapshot.
    ASSERT_EQ(1u, fw.live_pool().size());
    EXPECT_EQ(uint32_t(uintptr_t(snapshot)), fw.live_pool()[0].address);
    EXPECT_EQ(24 + snapshot->buffer_size, fw.live_pool()[0].size);
    // An installed snapshot has to outlive the stub for the kernel to read it. ACPI reclaim memory
    // is kept by an operating system until it has taken what it needs from there, while loader
    // data may be reused straight away.
    EXPECT_EQ(c.install ? EfiACPIReclaimMemory : EfiLoaderData, fw.live_pool()[0].type);

    ASSERT_EQ(regions.size(), snapshot->memory_map_size / snapshot->descriptor_size);
    for (size_t i = 0; i < regions.size(); i++) {
        // Goes through view() because descriptors lie one firmware stride apart. At stride 72,
        // descriptor 1 starts at byte 72, whereas plain array indexing would look at byte 40, the
        // size of the structure.
        const EFI_MEMORY_DESCRIPTOR *d = &snapshot->view()[i];
        EXPECT_EQ(regions[i].type, d->Type) << i;
        EXPECT_EQ(regions[i].start, d->PhysicalStart) << i;
        EXPECT_EQ(regions[i].pages, d->NumberOfPages) << i;
    }

    if (c.install) {
        EXPECT_EQ(snapshot, fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
        // Published before the map is read into it.
        auto installs = fw.calls_of(svc::InstallConfigurationTable);
        ASSERT_EQ(1u, installs.size());
        EXPECT_LT(installs[0].number, reads[1].number);
    } else {
        EXPECT_EQ(0u, fw.count(svc::InstallConfigurationTable));
        EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
    }
    EXPECT_TRUE(fw.errors().empty());
}

// Strides of 40, 48 and 72 cover a descriptor with no padding after it and two with padding.
// Install flag and stride together make each test name unique, such as InstalledStride72.
INSTANTIATE_TEST_SUITE_P(Cases, SnapshotMemoryMap,
                         testing::Values(snapshot_case{false, 48}, snapshot_case{true, 48},
                                         snapshot_case{false, 40}, snapshot_case{true, 72}),
                         [](const testing::TestParamInfo<snapshot_case> &info) {
                             return std::string(info.param.install ? "Installed" : "Private") +
                                    "Stride" + std::to_string(info.param.descriptor_size);
                         });

// Fixes the exact limit of the spare room. The 32 extra strides are for descriptors that appear
// after the size query, and a map that outgrows them makes the call fail rather than start again
// with a larger buffer.
TEST(SnapshotMemoryMapGrowth, ThirtyTwoNewDescriptorsFitAndThirtyThreeDoNot) {
    struct case_row {
        bool install;
        unsigned added;
        EFI_STATUS expected;
    } cases[] = {
        {false, 32, EFI_SUCCESS},
        {true, 32, EFI_SUCCESS},
        {false, 33, EFI_BUFFER_TOO_SMALL},
        {true, 33, EFI_BUFFER_TOO_SMALL},
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(std::to_string(c.added) + (c.install ? " installed" : ""));
        // The hook on the second GetMemoryMap runs after the buffer has been sized and allocated,
        // so the added regions count against the spare strides. They are single reserved pages
        // side by side, the last of 33 at 0xf0020000, and each takes its own descriptor.
        fake_firmware fw;
        // The map grows between the size query and the read.
        fw.before(svc::GetMemoryMap, 2, [&] {
            for (unsigned i = 0; i < c.added; i++)
                fw.add_region({EfiReservedMemoryType, 0xf0000000ull + i * 4096ull, 1});
        });
        // A recognisable value that is not a real snapshot. It must be unchanged after a failure,
        // so a caller's pointer is not left on a freed block; it is dereferenced only after
        // success has replaced it.
        memory_map_snapshot *snapshot = reinterpret_cast<memory_map_snapshot *>(0x1234);
        ASSERT_EQ(c.expected, snapshot_memory_map(&snapshot, c.install));
        if (c.expected == EFI_SUCCESS) {
            // With 32 added descriptors the map fills the buffer to its last byte, so one
            // descriptor more cannot fit.
            EXPECT_EQ(snapshot->buffer_size, snapshot->memory_map_size);
            EXPECT_EQ(1u, fw.live_pool().size());
        } else {
            // The failure comes after the pool block was allocated and, in the installed case,
            // published. Both steps must be undone, or the system table would keep an entry for
            // memory that has been freed.
            EXPECT_EQ(reinterpret_cast<memory_map_snapshot *>(0x1234), snapshot);
            EXPECT_TRUE(fw.nothing_live());
            EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
            EXPECT_EQ(0u, fw.table_count());
        }
        EXPECT_TRUE(fw.errors().empty());
    }
}

TEST(SnapshotMemoryMapErrors, SizeQueryWithoutBufferTooSmallIsALoadError) {
    // A firmware that answers the size query with success or any error.
    for (EFI_STATUS answer : {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
        SCOPED_TRACE(answer);
        fake_firmware fw;
        // EFI_SUCCESS is among the answers because a query without a buffer has no valid way to
        // succeed. EFI_BUFFER_TOO_SMALL is the one reply that carries a usable size, so all three
        // others become EFI_LOAD_ERROR.
        fw.fail(svc::GetMemoryMap, 1, answer);
        memory_map_snapshot *snapshot = reinterpret_cast<memory_map_snapshot *>(0x1234);
        EXPECT_EQ(EFI_LOAD_ERROR, snapshot_memory_map(&snapshot, true));
        EXPECT_EQ(reinterpret_cast<memory_map_snapshot *>(0x1234), snapshot);
        // The size query is the one call made: without a size nothing is allocated or published,
        // so there is nothing to undo.
        EXPECT_EQ(1u, fw.total_calls());
    }
}

TEST(SnapshotMemoryMapErrors, EveryFailingCallLeavesNothing) {
    for (bool install : {false, true}) {
        SCOPED_TRACE(install ? "install" : "no install");
        memory_map_snapshot *snapshot = nullptr;
        sweep_failures(
            [](fake_firmware &) {},
            [&](fake_firmware &) {
                // Reset on each run, so that the check sees what this run did to the output and
                // not what an earlier one left there.
                snapshot = reinterpret_cast<memory_map_snapshot *>(0x1234);
                return snapshot_memory_map(&snapshot, install);
            },
            [&](fake_firmware &fw, EFI_STATUS status, const logged_call &failed) {
                // GetMemoryMap is called twice. Failure of the first call is turned into
                // EFI_LOAD_ERROR, while failure of the second, like that of the other services, is
                // returned as it came.
                bool size_query = failed.service == svc::GetMemoryMap && failed.service_number == 1;
                EXPECT_EQ(size_query ? EFI_LOAD_ERROR : injected_status, status);
                EXPECT_EQ(reinterpret_cast<memory_map_snapshot *>(0x1234), snapshot);
                EXPECT_TRUE(fw.nothing_live());
                EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
                // After a failed read the published entry is withdrawn before the pool goes.
                if (install && failed.service == svc::GetMemoryMap && failed.service_number == 2) {
                    auto installs = fw.calls_of(svc::InstallConfigurationTable);
                    // The first install publishes the entry and the second withdraws it. An ASSERT
                    // in this lambda leaves only the lambda, and the sweep goes on with the next
                    // n.
                    ASSERT_EQ(2u, installs.size());
                    // The last argument is the table pointer, and a null one is how UEFI removes
                    // the entry for a GUID. The test for an empty list keeps back() from being
                    // called on no arguments.
                    EXPECT_EQ(0u, installs[1].args.empty() ? 0 : installs[1].args.back());
                    ASSERT_EQ(1u, fw.count(svc::FreePool));
                    EXPECT_LT(installs[1].number, fw.calls_of(svc::FreePool)[0].number);
                }
            });
    }
}

// ---- allocate_pages_below and release_pages ------------------------------------------------

TEST(AllocatePagesBelow, LimitIsTheLastByteOfTheLastWholePage) {
    // One firmware serves all rows. The expected limit is maximum + 1 rounded down to a page, less
    // 1: for top + 100 that is top + 101, down to top, giving top - 1. For 0xffffffff the 32-bit
    // sum wraps to 0 and the subtraction brings it back to 0xffffffff.
    fake_firmware fw;
    const uint32_t top = fw.arena_base() + 16 * mib;  // inside the large free range
    struct case_row {
        uint32_t size, maximum, limit, pages;
    } cases[] = {
        {1, top - 1, top - 1, 1},       // maximum ends a page: passed as it is
        {4096, top, top - 1, 1},        // maximum starts a page: that page is not taken
        {4097, top + 100, top - 1, 2},  // lowered to the end of the page below
        {2 * mib, top + 4095, top + 4095, 512},
        {8192, 0xffffffff, 0xffffffff, 2},  // no limit stays no limit
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(hex(c.maximum));
        // Taken before the call so that the next check can require exactly one firmware call,
        // which makes calls().back() the allocation of this row.
        const unsigned before = fw.total_calls();
        uint32_t address = 0;
        ASSERT_EQ(EFI_SUCCESS, allocate_pages_below(c.size, &address, c.maximum));
        ASSERT_EQ(before + 1, fw.total_calls());
        const logged_call &call = fw.calls().back();
        EXPECT_EQ(svc::AllocatePages, call.service);
        // AllocateMaxAddress reads the address argument as the highest byte the range may use.
        // AllocatePages takes four arguments; args[4] is the fake's record of the address value on
        // entry.
        EXPECT_EQ(uint64_t(AllocateMaxAddress), call.args[0]);
        EXPECT_EQ(uint64_t(EfiLoaderData), call.args[1]);
        EXPECT_EQ(c.pages, call.args[2]);
        EXPECT_EQ(c.limit, call.args[4]);  // high word 0
        // The fake allocates top-down, so the range ends right at the limit.
        if (c.limit != 0xffffffff) {
            // For 4097 bytes with limit top - 1, two pages are taken and the address is top -
            // 8192. The unlimited row is left out because its range ends wherever the fake's
            // highest free memory does, not at the limit.
            EXPECT_EQ(c.limit + 1 - c.pages * 4096, address);
        }
        // Widened to 64 bits so that the end of a range close to 4 GiB cannot wrap to a small
        // number and pass.
        EXPECT_LE(uint64_t(address) + c.pages * 4096 - 1, c.maximum);
        // Gives the pages back before the next row, which needs the memory just below its own
        // limit to be free. The size is rounded up as in the allocation, so 4097 bytes return both
        // pages.
        release_pages(c.size, address);
    }
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_TRUE(fw.errors().empty());
}

// Covers a firmware error passed through, a request too large for the map and a maximum inside
// page 0. For 0xffe, rounding 0xfff down to a page gives 0, and subtracting 1 in 32 bits wraps to
// 0xffffffff, which would mean no limit at all; the call must fail instead.
TEST(AllocatePagesBelow, FailureLeavesTheOutputAlone) {
    struct case_row {
        uint32_t size, maximum;
        bool injected;
        EFI_STATUS expected;
    } cases[] = {
        {4096, 0xffffffff, true, EFI_DEVICE_ERROR},
        {300 * mib, 0xffffffff, false, EFI_OUT_OF_RESOURCES},  // more than the map holds
        {4096, 0xffe, false, EFI_OUT_OF_RESOURCES},            // no whole page at or below it
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.size);
        fake_firmware fw;
        // The expected status is also the injected one, which shows that the firmware's error
        // reaches the caller unchanged.
        if (c.injected) fw.fail(svc::AllocatePages, 1, c.expected);
        uint32_t address = 0x5555;
        EXPECT_EQ(c.expected, allocate_pages_below(c.size, &address, c.maximum));
        EXPECT_EQ(0x5555u, address);
        EXPECT_TRUE(fw.nothing_live());
    }
}

TEST(ReleasePages, FreesWholePagesAndNothingForZero) {
    struct case_row {
        uint32_t size;
        unsigned calls, pages;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {4096, 1, 1}, {4097, 1, 2}, {3 * 4096, 1, 3}};
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.size);
        fake_firmware fw;
        // Three pages, the most any row releases, so that a smaller release leaves a remainder for
        // live_page_count to show. Releasing 4097 bytes frees two pages and leaves one.
        auto block = efi::allocate_pages(AllocateAnyPages, EfiLoaderData, 3, 0);
        ASSERT_TRUE(block.ok());
        const unsigned before = fw.total_calls();
        release_pages(c.size, block.value);
        EXPECT_EQ(before + c.calls, fw.total_calls());
        EXPECT_EQ(c.calls, fw.count(svc::FreePages));
        // For size 0 no FreePages is made and the last logged call is still the allocation above,
        // so its arguments must not be compared.
        if (c.calls) {
            EXPECT_EQ(block.value, fw.calls().back().args[0]);
            EXPECT_EQ(c.pages, fw.calls().back().args[1]);
        }
        EXPECT_EQ(3 - c.pages, fw.live_page_count());
        EXPECT_TRUE(fw.errors().empty());
    }
}

// ---- find_config_table ---------------------------------------------------------------------

TEST(FindConfigTable, FirstEntryWithAllSixteenBytesEqual) {
    fake_firmware fw;
    constexpr EFI_GUID one = efi_guid("11111111-2222-3333-4444-555555555555");
    constexpr EFI_GUID two = efi_guid("11111111-2222-3333-4444-555555555556");     // last byte
    constexpr EFI_GUID absent = efi_guid("91111111-2222-3333-4444-555555555555");  // first byte
    // The integers serve only as distinct addresses for the table entries; their values are not
    // read.
    int a, b, c;
    // Two entries under one GUID: only a firmware's own table can hold that.
    EFI_CONFIGURATION_TABLE tables[] = {{one, &a}, {two, &b}, {one, &c}};
    // The fake's own table pointer and count are saved, because the rows below put a local array
    // in their place. They must be back before install_table is used, so that the fake works on
    // its own storage again.
    EFI_SYSTEM_TABLE *st = fw.system_table();
    EFI_CONFIGURATION_TABLE *own = st->ConfigurationTable;
    const UINTN own_count = st->NumberOfTableEntries;
    st->ConfigurationTable = tables;

    // With three entries the duplicate GUID yields &a, the earlier one. The rows with one and zero
    // entries ask for GUIDs the array does hold, but beyond the count, so they prove that
    // NumberOfTableEntries bounds the search.
    struct case_row {
        UINTN entries;
        EFI_GUID guid;
        void *expected;
    } cases[] = {
        {3, one, &a}, {3, two, &b}, {3, absent, nullptr}, {1, two, nullptr}, {0, one, nullptr},
    };
    for (const case_row &k : cases) {
        st->NumberOfTableEntries = k.entries;
        EXPECT_EQ(k.expected, find_config_table(k.guid)) << k.entries << fake::guid_text(k.guid);
    }
    st->ConfigurationTable = own;
    st->NumberOfTableEntries = own_count;

    // Through the firmware's own installs as well.
    fw.install_table(ORVEK_EFI_RNG_SEED_GUID, &a);
    fw.install_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID, &b);
    EXPECT_EQ(&b, find_config_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
    EXPECT_EQ(nullptr, find_config_table(ORVEK_EFI_MEMRESERVE_LIST_GUID));
    // The lookup walks the system table in memory. The fake's own install_table is not counted as
    // a service call either, so the total stays at zero.
    EXPECT_EQ(0u, fw.total_calls());  // no service is called
}

// ---- allocate_first_fit --------------------------------------------------------------------

struct first_fit_case {
    const char *name;
    // Regions as offsets from the arena base, in map order.
    std::vector<map_region> regions;
    uint32_t size, alignment, minimum;  // minimum as an offset from the arena base, or 0
    uint32_t expected;                  // offset from the arena base; ~0u: EFI_NOT_FOUND
    // Pages expected to be allocated, the size rounded up to whole pages; it is not read in the
    // rows that expect EFI_NOT_FOUND.
    unsigned pages;
};

// The start is the larger of range start and minimum, then rounded up to the alignment, and only
// then checked for room. With minimum 17 MiB + 4096 and 1 MiB alignment the start becomes 18 MiB:
// a range of 16 to 18 MiB has nothing left, while one of 16 to 19 MiB still holds exactly the 1
// MiB asked for.
class AllocateFirstFit : public testing::TestWithParam<first_fit_case> {};

TEST_P(AllocateFirstFit, TakesTheFirstFittingRangeInMapOrder) {
    const first_fit_case &c = GetParam();
    fake_firmware fw;
    const uint32_t base = fw.arena_base();
    // A copy, because the parameter is const and the arena base is known only once the fake
    // exists. Adding it turns the offsets of the case into addresses.
    std::vector<map_region> regions = c.regions;
    for (map_region &r : regions) r.start += base;
    fw.set_memory_map(regions);
    ASSERT_TRUE(fw.errors().empty());

    uint32_t address = 0x5555;
    // A minimum of 0 stays 0 instead of becoming the arena base, so these rows really run without
    // a lower bound.
    EFI_STATUS status =
        allocate_first_fit(c.size, c.alignment, &address, c.minimum ? base + c.minimum : 0);
    if (c.expected == ~0u) {
        EXPECT_EQ(EFI_NOT_FOUND, status);
        EXPECT_EQ(0x5555u, address);
        EXPECT_TRUE(fw.nothing_live());
    } else {
        ASSERT_EQ(EFI_SUCCESS, status);
        EXPECT_EQ(hex(base + c.expected), hex(address));
        EXPECT_EQ((std::vector<live_range>{{base + c.expected, c.pages}}), live_ranges(fw));
        EXPECT_TRUE(fw.live_pool().empty());  // the snapshot went with the call
        auto allocations = fw.calls_of(svc::AllocatePages);
        // One request in total, so ranges that are too small, of another type or hot-pluggable are
        // passed over without asking the firmware. AllocateAddress then asks for the exact start
        // the walk computed.
        ASSERT_EQ(1u, allocations.size());
        EXPECT_EQ(uint64_t(AllocateAddress), allocations[0].args[0]);
        EXPECT_EQ(uint64_t(EfiLoaderData), allocations[0].args[1]);
    }
    EXPECT_TRUE(fw.errors().empty());
}

// Its start is an offset, like those in the cases. Of these, AlignmentBelowAPageIsAPage raises
// alignment 16 to 4096, so minimum 16 MiB + 4097 becomes 16 MiB + 8192. MinimumAboveEveryRange
// starts at 31 MiB + 4096 in a range that ends at 32 MiB, one page short of the 1 MiB wanted.
const map_region loader_code{EfiLoaderCode, 0, 16};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocateFirstFit,
    testing::Values(
        first_fit_case{"MapOrderNotAddressOrder",
                       {loader_code, conventional(128 * mib, 16 * mib),
                        conventional(16 * mib, 16 * mib)},
                       mib, 4096, 0, 128 * mib, 256},
        first_fit_case{"HotPluggableNeverUsed",
                       {conventional(16 * mib, 64 * mib, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE),
                        conventional(128 * mib, 16 * mib)},
                       mib, 4096, 0, 128 * mib, 256},
        first_fit_case{"OtherTypesNeverUsed",
                       {{EfiBootServicesData, 16 * mib, 16384}, {EfiLoaderData, 80 * mib, 4096},
                        conventional(128 * mib, 16 * mib)},
                       mib, 4096, 0, 128 * mib, 256},
        first_fit_case{"TooFewPagesSkipped",
                       {conventional(16 * mib, mib - 4096), conventional(32 * mib, mib)},
                       mib, 4096, 0, 32 * mib, 256},
        first_fit_case{"MinimumMovesTheStartThenAlignment",
                       {conventional(16 * mib, 16 * mib)},
                       mib, 0x10000, 16 * mib + 0x1234, 16 * mib + 0x10000, 256},
        first_fit_case{"AlignedStartPastTheEndSkipsTheRange",
                       {conventional(16 * mib, 2 * mib), conventional(64 * mib, 2 * mib)},
                       mib, mib, 17 * mib + 4096, 64 * mib, 256},
        first_fit_case{"AlignedStartThatStillFitsIsTaken",
                       {conventional(16 * mib, 3 * mib), conventional(64 * mib, 2 * mib)},
                       mib, mib, 17 * mib + 4096, 18 * mib, 256},
        first_fit_case{"MinimumBelowTheRangeLeavesItsStart",
                       {loader_code, conventional(16 * mib + 8192, mib)},
                       8192, 4096, 4096, 16 * mib + 8192, 2},
        first_fit_case{"AlignmentBelowAPageIsAPage",
                       {conventional(16 * mib + 4096, mib)},
                       4096, 16, 16 * mib + 4097, 16 * mib + 8192, 1},
        first_fit_case{"SizeRoundedUpToPages",
                       {conventional(16 * mib, mib)},
                       4097, 4096, 0, 16 * mib, 2},
        first_fit_case{"ExactFitAtTheEnd",
                       {conventional(16 * mib, mib)},
                       mib, 4096, 0, 16 * mib, 256},
        first_fit_case{"NothingFits",
                       {loader_code, conventional(16 * mib, mib),
                        conventional(32 * mib, 4 * mib, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE)},
                       2 * mib, 4096, 0, ~0u, 0},
        first_fit_case{"MinimumAboveEveryRange",
                       {conventional(16 * mib, 16 * mib)},
                       mib, 4096, 32 * mib - mib + 4096, ~0u, 0}),
    [](const testing::TestParamInfo<first_fit_case> &info) {
        return std::string(info.param.name);
    });
// clang-format on

TEST(AllocateFirstFitRefusals, RefusedStartMovesToTheNextRangeAndAllRefusedIsNotFound) {
    for (unsigned refused : {1u, 2u}) {
        SCOPED_TRACE(refused);
        fake_firmware fw;
        const uint32_t base = fw.arena_base();
        fw.set_memory_map(
            {conventional(base + 16 * mib, 4 * mib), conventional(base + 64 * mib, 4 * mib)});
        // Refuses the first one or the first two allocations. The map has two ranges that fit, so
        // one refusal leaves a second choice and two leave none.
        fw.fail(svc::AllocatePages, 1, EFI_NOT_FOUND, refused);
        uint32_t address = 0x5555;
        EFI_STATUS status = allocate_first_fit(mib, 4096, &address, 0);
        auto allocations = fw.calls_of(svc::AllocatePages);
        // Two attempts in both runs: a refused range is not tried again at another address, and
        // the walk moves on to the next range in the map.
        ASSERT_EQ(2u, allocations.size());
        EXPECT_EQ(base + 16 * mib, allocations[0].args[4]);
        EXPECT_EQ(base + 64 * mib, allocations[1].args[4]);
        if (refused == 1) {
            EXPECT_EQ(EFI_SUCCESS, status);
            EXPECT_EQ(base + 64 * mib, address);
            EXPECT_EQ((std::vector<live_range>{{base + 64 * mib, 256}}), live_ranges(fw));
        } else {
            EXPECT_EQ(EFI_NOT_FOUND, status);  // not the refusal's own status
            EXPECT_EQ(0x5555u, address);
            EXPECT_TRUE(fw.nothing_live());
        }
        // The snapshot the walk reads from is released whether or not a range was found.
        EXPECT_TRUE(fw.live_pool().empty());
    }
}

namespace {
// Extra descriptors appended to what the fake's GetMemoryMap returns, for ranges the fake cannot
// hold (it keeps conventional memory inside its arena).
std::vector<EFI_MEMORY_DESCRIPTOR> extra_descriptors;
// The replacement below is called through a plain function pointer, which can carry no context, so
// the saved original and the extra descriptors have to live at file scope.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) real_get_memory_map;

EFI_STATUS get_memory_map_with_extras(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                      UINTN *descriptor_size, UINT32 *version) {
    // The room must be saved before the real call, which overwrites *size with the size of its own
    // map; afterwards there would be nothing left to check the extras against.
    const UINTN room = size ? *size : 0;
    EFI_STATUS status = real_get_memory_map(size, map, key, descriptor_size, version);
    // Counted in the stride the real call has just reported, so that the size query asks for
    // enough room to hold the extras as well.
    const UINTN extra = extra_descriptors.size() * *descriptor_size;
    if (status == EFI_BUFFER_TOO_SMALL) {
        *size += extra;
    } else if (status == EFI_SUCCESS) {
        // The real map fitted, but the extras may not. This check comes before the copy so that
        // nothing is written past the caller's buffer.
        if (*size + extra > room) return EFI_BUFFER_TOO_SMALL;
        UINT8 *out = reinterpret_cast<UINT8 *>(map) + *size;
        // Copies the bytes of the structure but moves on by the stride, so that the extras
        // continue the firmware's layout. At stride 48, 40 bytes are written and the last 8 of
        // each slot stay as they were.
        for (const EFI_MEMORY_DESCRIPTOR &d : extra_descriptors) {
            memcpy(out, &d, sizeof d);
            out += *descriptor_size;
        }
        *size += extra;
    }
    return status;
}
}  // namespace

TEST(AllocateFirstFitHighMemory, NoAddressIsEverCutToItsLowWord) {
    // The straddling range starts at 0xffe00000 and has 1024 pages, 4 MiB, of which 2 MiB lie
    // below 4 GiB. A request for 1 MiB is therefore tried at the start of the range, while one for
    // 3 MiB must not be tried at all, although the whole range would hold it.
    struct case_row {
        const char *name;
        std::vector<EFI_MEMORY_DESCRIPTOR> extras;  // appended after the fake's own range
        uint32_t size;
        std::vector<uint64_t> tried;  // addresses AllocatePages was asked for
    } cases[] = {
        // Wholly above 4 GiB: its low word would be 0x00100000, inside nothing the stub owns.
        {"Above4GiB",
         {{EfiConventionalMemory, 0x100100000ull, 0, 0x10000, EFI_MEMORY_WB}},
         mib,
         {}},
        // Straddling 4 GiB: its part below is considered, the rest not.
        {"StraddleFits",
         {{EfiConventionalMemory, 0xffe00000ull, 0, 1024, EFI_MEMORY_WB}},
         mib,
         {0xffe00000ull}},
        {"StraddleTooSmallBelow",
         {{EfiConventionalMemory, 0xffe00000ull, 0, 1024, EFI_MEMORY_WB}},
         3 * mib,
         {}},
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw;
        const uint32_t base = fw.arena_base();
        fw.set_memory_map({conventional(base + 16 * mib, 4 * mib)});
        extra_descriptors = c.extras;  // after the fake's own range in map order
        // The original is saved from this iteration's fake before it is replaced. It is put back
        // right after the call, so the checks and the end of the fake run with its own service
        // table.
        real_get_memory_map = fw.system_table()->BootServices->GetMemoryMap;
        fw.system_table()->BootServices->GetMemoryMap = get_memory_map_with_extras;
        // A minimum at the end of the fake's range makes the walk go on to the extras.
        uint32_t address = 0;
        // The fake's range ends at base + 20 MiB, so this minimum leaves no room in it. It lies
        // below the extras and so does not move their starts.
        EFI_STATUS status = allocate_first_fit(c.size, 4096, &address, base + 20 * mib);
        fw.system_table()->BootServices->GetMemoryMap = real_get_memory_map;

        std::vector<uint64_t> tried;
        // Collects the 64-bit addresses the firmware was asked for. An address cut to 32 bits
        // would show up here as an attempt that is missing from the expected list.
        for (const logged_call &call : fw.calls_of(svc::AllocatePages))
            tried.push_back(call.args[4]);
        EXPECT_EQ(c.tried, tried);
        // The fake has no memory there, so every attempt is refused.
        EXPECT_EQ(EFI_NOT_FOUND, status);
        EXPECT_TRUE(fw.nothing_live());
    }
    extra_descriptors.clear();
}

TEST(AllocateFirstFitFailures, EveryFailingCallIsReportedOrSurvived) {
    // Two fitting ranges: a refused allocation is survived by taking the second.
    uint32_t address = 0;
    // Kept outside the lambdas because setup computes them from each run's own fake and the check
    // compares against them.
    uint32_t first = 0, second = 0;
    sweep_failures(
        [&](fake_firmware &fw) {
            first = fw.arena_base() + 16 * mib;
            second = fw.arena_base() + 64 * mib;
            fw.set_memory_map({conventional(first, 4 * mib), conventional(second, 4 * mib)});
        },
        [&](fake_firmware &) {
            address = 0x5555;
            return allocate_first_fit(2 * mib, 4096, &address, 0);
        },
        [&](fake_firmware &fw, EFI_STATUS status, const logged_call &failed) {
            if (failed.service == svc::AllocatePages) {
                EXPECT_EQ(EFI_SUCCESS, status);
                // The clean path makes a single AllocatePages, at the first range, so the injected
                // failure hits that one. The walk answers with the second range, 2 MiB or 512
                // pages, and the caller sees success.
                EXPECT_EQ(second, address);
                EXPECT_EQ((std::vector<live_range>{{second, 512}}), live_ranges(fw));
                EXPECT_TRUE(fw.live_pool().empty());
            } else if (failed.service == svc::FreePool) {
                // Its status is not looked at: the allocation stands, and the snapshot the
                // firmware refused to take back is the only pool left.
                EXPECT_EQ(EFI_SUCCESS, status);
                EXPECT_EQ(first, address);
                EXPECT_EQ((std::vector<live_range>{{first, 512}}), live_ranges(fw));
                ASSERT_EQ(1u, fw.live_pool().size());
                EXPECT_EQ(EfiLoaderData, fw.live_pool()[0].type);
            } else {
                // What remains are failures while the map is being read. They end the call before
                // any page is requested, so the output is untouched and nothing needs to be
                // returned.
                bool size_query = failed.service == svc::GetMemoryMap && failed.service_number == 1;
                EXPECT_EQ(size_query ? EFI_LOAD_ERROR : injected_status, status);
                EXPECT_EQ(0x5555u, address);
                EXPECT_TRUE(fw.nothing_live());
                EXPECT_EQ(0u, fw.count(svc::AllocatePages));
            }
        });
}

// ---- reserve_kernel_area -------------------------------------------------------------------

struct kernel_area_case {
    // Decides the rounding. The kept range starts 12 KiB above kernel_base, so kernel_base may lie
    // below the allocation as long as d is at most 12 KiB. From 16 KiB on, the kept range would
    // begin before the allocated memory, and kernel_base moves up to the next 2 MiB boundary.
    uint32_t d;           // the first fit lands at aligned_base + d (2 MiB aligned)
    bool rounded_up;      // kernel_base = aligned_base + 2 MiB (and the info message)
    unsigned head_pages;  // freed from a up to reserve_addr; 0: no call
    unsigned tail_pages;  // freed from reserve_addr + 32 MiB on
};

// The request is 34 MiB, or 8704 pages, for 32 MiB that stay. The spare 2 MiB are 512 pages, split
// between head and tail; the largest head, 511 pages at d = 16 KiB, still leaves the full 8192
// pages to keep.
class ReserveKernelArea : public testing::TestWithParam<kernel_area_case> {};

TEST_P(ReserveKernelArea, KernelBaseAndGiveBacksByFirstFitOffset) {
    const kernel_area_case p = GetParam();
    fake_firmware fw;
    const uint32_t aligned_base = fw.arena_base() + 16 * mib;
    const uint32_t a = aligned_base + p.d;
    // The range starts at a, and the offsets are page multiples, so a first fit at 4 KiB alignment
    // lands exactly there. Its 64 MiB leave ample room for the 34 MiB request.
    single_range(fw, a, 64 * mib);

    // Set to nonzero values so that the checks prove each output was written, including
    // image_length, whose expected value is 0.
    uint32_t kernel_dest = 1, image_length = 1, reserve_addr = 1, reserve_length = 1;
    ASSERT_EQ(EFI_SUCCESS,
              reserve_kernel_area(&kernel_dest, &image_length, &reserve_addr, &reserve_length,
                                  &fw.loaded_image(), fw.image_handle()));
    const uint32_t kernel_base = p.rounded_up ? aligned_base + 2 * mib : aligned_base;
    EXPECT_EQ(hex(kernel_base + 0x8000), hex(kernel_dest));
    // The kernel's destination lies inside the reserved range, 0x8000 against 12 KiB above
    // kernel_base. A length of 0 makes the caller's later release of the image free nothing, so
    // the same pages are not given back twice.
    EXPECT_EQ(0u, image_length);
    EXPECT_EQ(hex(kernel_base + 12 * kib), hex(reserve_addr));
    EXPECT_EQ(32 * mib, reserve_length);

    // 34 MiB asked anywhere at 4 KiB alignment, then the head and tail given back.
    auto allocations = fw.calls_of(svc::AllocatePages);
    ASSERT_EQ(1u, allocations.size());
    EXPECT_EQ(a, allocations[0].args[4]);
    EXPECT_EQ(0x2200u, allocations[0].args[2]);
    auto frees = fw.calls_of(svc::FreePages);
    // The tail is at least one page in all rows and so is freed each time. The head is empty when
    // d is 12 KiB, and then no FreePages call may be made for it.
    ASSERT_EQ(p.head_pages ? 2u : 1u, frees.size());
    if (p.head_pages) {
        EXPECT_EQ(a, frees[0].args[0]);
        EXPECT_EQ(p.head_pages, frees[0].args[1]);
    }
    EXPECT_EQ(reserve_addr + 32 * mib, frees.back().args[0]);
    EXPECT_EQ(p.tail_pages, frees.back().args[1]);
    // Checks the row itself: head, kept pages and tail must add up to the 8704 pages allocated.
    EXPECT_EQ(0x2200u, p.head_pages + 8192 + p.tail_pages);

    // What stays is exactly the kept range, and the caller's release gives all of it back.
    EXPECT_EQ((std::vector<live_range>{{reserve_addr, 8192}}), live_ranges(fw));
    EXPECT_TRUE(fw.live_pool().empty());
    const std::string info = "EFI stub: Free memory starts at " + hex(a) +
                             ", setting kernel_base to " + hex(kernel_base) + "\r\n";
    EXPECT_EQ(p.rounded_up ? info : "", fw.console_text());  // debug is off by default

    // Releases both outputs as a caller would: the first call has length 0 and frees nothing, the
    // second returns all 8192 pages.
    release_pages(image_length, kernel_dest);
    release_pages(reserve_length, reserve_addr);
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_TRUE(fw.errors().empty());
}

// The head is the distance from d to the kept range. For d = 1040 KiB that range starts at 2048 +
// 12 = 2060 KiB, so the head is 1020 KiB or 255 pages and the tail 512 - 255 = 257. For d = 4 KiB
// it starts at 12 KiB, giving 2 and 510.
INSTANTIATE_TEST_SUITE_P(Rows, ReserveKernelArea,
                         testing::Values(kernel_area_case{0, false, 3, 509},
                                         kernel_area_case{4 * kib, false, 2, 510},
                                         kernel_area_case{12 * kib, false, 0, 512},
                                         kernel_area_case{16 * kib, true, 511, 1},
                                         kernel_area_case{1040 * kib, true, 255, 257},
                                         kernel_area_case{2 * mib - 4 * kib, true, 4, 508}),
                         [](const testing::TestParamInfo<kernel_area_case> &info) {
                             return "Offset" + std::to_string(info.param.d / kib) + "KiB";
                         });

TEST(ReserveKernelAreaMessages, DebugLineAtTheDebugLevel) {
    fake_firmware fw;
    const uint32_t aligned_base = fw.arena_base() + 16 * mib;
    // An offset of 4 KiB rounds down, so the info message of the rounded-up case does not appear
    // and the debug line is the whole console text.
    single_range(fw, aligned_base + 4 * kib, 64 * mib);
    // The level is a global shared by all tests. It is restored before the ASSERT below, which
    // would otherwise leave the test early with the raised level still in force.
    const int32_t saved = stub_log_level;
    stub_log_level = 10;
    uint32_t kernel_dest, image_length, reserve_addr, reserve_length;
    EFI_STATUS status = reserve_kernel_area(&kernel_dest, &image_length, &reserve_addr,
                                            &reserve_length, nullptr, nullptr);
    stub_log_level = saved;
    ASSERT_EQ(EFI_SUCCESS, status);
    EXPECT_EQ("EFI stub: DEBUG: image addr == " + hex(aligned_base + 0x8000) +
                  ", reserve_addr == " + hex(aligned_base + 0x3000) + "\r\n",
              fw.console_text());
}

TEST(ReserveKernelAreaMessages, NoRoomIsReportedAndChangesNothing) {
    fake_firmware fw;
    // The largest free range is 34 MiB less a page.
    single_range(fw, fw.arena_base() + 16 * mib, 34 * mib - 4096);
    // Four different values, so that an output that was overwritten or swapped with another would
    // show.
    uint32_t kernel_dest = 1, image_length = 2, reserve_addr = 3, reserve_length = 4;
    EXPECT_EQ(EFI_NOT_FOUND, reserve_kernel_area(&kernel_dest, &image_length, &reserve_addr,
                                                 &reserve_length, nullptr, nullptr));
    EXPECT_EQ(1u, kernel_dest);
    EXPECT_EQ(2u, image_length);
    EXPECT_EQ(3u, reserve_addr);
    EXPECT_EQ(4u, reserve_length);
    EXPECT_EQ("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n",
              fw.console_text());
    // The walk sees from the map alone that nothing fits, so no allocation is attempted.
    EXPECT_EQ(0u, fw.count(svc::AllocatePages));
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_TRUE(fw.errors().empty());
}

TEST(ReserveKernelAreaFailures, EveryFailingCallIsReportedOrSurvived) {
    // Rounded up (so the info message's console calls are swept too) and rounded down from a
    // page above the boundary (head and tail both freed).
    for (uint32_t d : {16 * kib, 4 * kib}) {
        SCOPED_TRACE(d);
        uint32_t a = 0, reserve = 0;
        uint32_t out[4];
        sweep_failures(
            [&](fake_firmware &fw) {
                a = fw.arena_base() + 16 * mib + d;
                // The same rounding rule as in the rows above. For d = 16 KiB the kept range
                // starts at a + 2 MiB - 4 KiB; for d = 4 KiB it starts at a + 8 KiB.
                reserve = (d > 12 * kib ? a - d + 2 * mib : a - d) + 12 * kib;
                single_range(fw, a, 40 * mib);
                fw.clear_console();
            },
            [&](fake_firmware &fw) {
                for (uint32_t &o : out) o = 0x5555;
                return reserve_kernel_area(&out[0], &out[1], &out[2], &out[3], &fw.loaded_image(),
                                           fw.image_handle());
            },
            [&](fake_firmware &fw, EFI_STATUS status, const logged_call &failed) {
                const std::string error =
                    "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n";
                if (failed.service == svc::FreePages || failed.service == svc::FreePool ||
                    failed.service == svc::OutputString) {
                    // Statuses not looked at: the placement stands; what the firmware refused
                    // to take back stays with it.
                    EXPECT_EQ(EFI_SUCCESS, status);
                    EXPECT_EQ(reserve, out[2]);
                    EXPECT_EQ(32 * mib, out[3]);
                    std::vector<live_range> expected{{reserve, 8192}};
                    // The head is recognised by its address a, since the tail starts beyond the
                    // kept range. For d = 4 KiB a refused head leaves 2 + 8192 pages from a, and a
                    // refused tail leaves 8704 - 2 = 8702 pages from the kept start. Kept and
                    // refused pages form one range because they adjoin.
                    if (failed.service == svc::FreePages && failed.args[0] == a)
                        expected = {{a, (reserve - a) / 4096 + 8192}};  // head stays
                    else if (failed.service == svc::FreePages)
                        expected = {{reserve, (a + 34 * mib - reserve) / 4096}};  // tail stays
                    EXPECT_EQ(expected, live_ranges(fw));
                    // A refused FreePool leaves the map snapshot as the one live pool block; in
                    // the other cases it has been released.
                    EXPECT_EQ(failed.service == svc::FreePool ? 1u : 0u, fw.live_pool().size());
                    EXPECT_EQ(std::string::npos, fw.console_text().find("ERROR"));
                } else {
                    bool size_query =
                        failed.service == svc::GetMemoryMap && failed.service_number == 1;
                    // A refused allocation becomes EFI_NOT_FOUND because the map holds just one
                    // range that fits, so the walk ends without a result. Failures while the map
                    // is read keep the statuses of the snapshot code.
                    EFI_STATUS expected = failed.service == svc::AllocatePages ? EFI_NOT_FOUND
                                          : size_query                         ? EFI_LOAD_ERROR
                                                                               : injected_status;
                    EXPECT_EQ(expected, status);
                    // All four outputs keep their marker, so a failed placement cannot hand the
                    // caller a partial result.
                    for (uint32_t o : out) EXPECT_EQ(0x5555u, o);
                    EXPECT_TRUE(fw.nothing_live());
                    EXPECT_EQ(error, fw.console_text());
                }
            });
    }
}

// ---- move_image ----------------------------------------------------------------------------

TEST(MoveImage, BadArgumentsCallNothing) {
    fake_firmware fw;
    uint32_t address = fw.arena_base() + 16 * mib;
    // A null address pointer, an empty image and an image one byte larger than its allocation.
    // Each is refused before any firmware call, and the valid address must come through unchanged.
    struct case_row {
        uint32_t *address;
        uint32_t image_size, allocation_size;
    } cases[] = {{nullptr, 16, 4096}, {&address, 0, 4096}, {&address, 4097, 4096}};
    for (const case_row &c : cases)
        EXPECT_EQ(EFI_INVALID_PARAMETER, move_image(c.address, c.image_size, c.allocation_size,
                                                    fw.arena_base() + 32 * mib, 4096, 0));
    EXPECT_EQ(0u, fw.total_calls());
    EXPECT_EQ(fw.arena_base() + 16 * mib, address);
}

TEST(MoveImage, PreferredAddressThenFirstFitThenFailure) {
    // preferred_free decides whether the preferred range is conventional memory or loader code.
    // room_elsewhere decides whether the last range has 1 MiB or just two pages.
    struct case_row {
        const char *name;
        bool preferred_free;
        bool room_elsewhere;
    } cases[] = {{"Preferred", true, true}, {"FirstFit", false, true}, {"Neither", false, false}};
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw;
        const uint32_t base = fw.arena_base();
        const uint32_t old_range = base + 16 * mib, preferred = base + 32 * mib;
        const uint32_t elsewhere = base + 64 * mib;
        std::vector<map_region> map{conventional(old_range, mib)};
        map.push_back(c.preferred_free ? conventional(preferred, mib)
                                       : map_region{EfiLoaderCode, preferred, 256});
        map.push_back(conventional(elsewhere, c.room_elsewhere ? mib : 8192));
        fw.set_memory_map(map);
        // The image occupies four real pages, 16384 bytes for its 10000, so the fake can show
        // afterwards whether the move released them.
        auto old_pages = efi::allocate_pages(AllocateAddress, EfiLoaderData, 4, old_range);
        ASSERT_TRUE(old_pages.ok());
        uint8_t *source = static_cast<uint8_t *>(efi::pointer(old_range));
        // Neighbouring bytes differ and the pattern repeats after 256 bytes, so a copy that is
        // shifted by a few bytes fails the comparison.
        for (unsigned i = 0; i < 10000; i++) source[i] = uint8_t(i * 7 + 3);

        // Holds the image's address on entry and its new one on success. The minimum elsewhere +
        // 4096 keeps the first fit out of the lower ranges and rounds up to elsewhere + 0x10000,
        // which is past the end when that range has just 8192 bytes.
        uint32_t address = old_range;
        // First fit at 64 KiB alignment from a minimum inside the last range.
        EFI_STATUS status =
            move_image(&address, 10000, 5 * 4096, preferred, 0x10000, elsewhere + 4096);
        if (!c.room_elsewhere) {
            EXPECT_EQ(EFI_NOT_FOUND, status);
            // On failure the address still names the old copy and its four pages stay allocated,
            // so the caller keeps a usable image.
            EXPECT_EQ(old_range, address);
            EXPECT_EQ("EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n",
                      fw.console_text());
            EXPECT_EQ((std::vector<live_range>{{old_range, 4}}), live_ranges(fw));
            continue;
        }
        ASSERT_EQ(EFI_SUCCESS, status);
        const uint32_t target = c.preferred_free ? preferred : elsewhere + 0x10000;
        EXPECT_EQ(hex(target), hex(address));
        EXPECT_EQ(0, memcmp(source, efi::pointer(address), 10000));
        // The old range is not released; the new one has ceil(allocation / page) pages.
        auto live = live_ranges(fw);
        // Five pages come from the allocation size of 5 * 4096; the 10000-byte image alone would
        // need three. The source is still allocated, which is why it could be compared with the
        // copy above.
        EXPECT_EQ((std::vector<live_range>{{old_range, 4}, {target, 5}}), live);
        EXPECT_EQ("", fw.console_text());
        EXPECT_TRUE(fw.errors().empty());
    }
}
