// Self-tests of the fake firmware: a fake that cannot fail, leak-check or go stale proves
// nothing about the stub. Also the raw layer's layout, compiled here under -m32.
#include <string.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "efi.h"
#include "efi_calls.h"
#include "fake_firmware.h"
#include "memory_map_view.h"

using fake::fake_firmware;
namespace svc = fake::svc;

// The host build must see the firmware's 32-bit ARM layout; the headers check themselves,
// these repeat the ones everything else rests on.
static_assert(sizeof(UINTN) == 4 && sizeof(void *) == 4, "32-bit host build");
// The i386 ABI aligns a 64-bit struct member to 4 bytes, but ARM aligns it to 8. Without the wider
// alignment, PhysicalStart would sit at offset 4, right behind the 32-bit Type, and later fields
// would shift with it.
static_assert(alignof(UINT64) == 8, "UINT64 keeps 8-byte alignment on i386");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "descriptor layout");
// 4 bytes of Type, 4 of padding and four 8-byte fields make 40. The fake hands out a stride of 48,
// so the two sizes must stay different for the stride test below to mean anything.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "descriptor size");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "configuration table entry");
// Nine 4-byte fields end at offset 36, and the 64-bit ImageSize then moves up to the next multiple
// of 8.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "padding before ImageSize");
// The 24-byte table header plus 37 four-byte slots gives 172, so a service pointer missing or
// added anywhere before LocateProtocol shows up here.
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "boot services");

TEST(RawLayer, GuidTextGivesTheStandardByteLayout) {
    // The initial RAM disk's vendor media node spells its GUID out byte by byte.
    const uint8_t expected[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                  0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
    // This compares raw memory, where the first three GUID fields are little-endian and the last
    // eight bytes stand in reading order. A GUID with its fields swapped could still compare equal
    // to itself, but not to these bytes.
    EXPECT_EQ(0, memcmp(&ORVEK_EFI_INITRD_MEDIA_GUID, expected, 16));
    EXPECT_EQ("5b1b31a1-9562-11d2-8e3f-00a0c969723b",
              fake::guid_text(EFI_LOADED_IMAGE_PROTOCOL_GUID));
    EXPECT_FALSE(EFI_GLOBAL_VARIABLE == MOK_STATE_VENDOR_GUID);
}

TEST(RawLayer, StatusKeepsUnnamedValuesAndTheErrorBit) {
    // With a 32-bit UINTN the top bit marks an error, so this value counts as one although no
    // constant names it. A warning has that bit clear, and EFI_NOT_FOUND is code 14 with the bit
    // set, 0x8000000e.
    EFI_STATUS invented = EFI_STATUS(0x80000077);
    EXPECT_EQ(0x80000077u, UINTN(invented));
    EXPECT_TRUE(efi_is_error(invented));
    EXPECT_TRUE(efi_is_error(EFI_SECURITY_VIOLATION));
    EXPECT_FALSE(efi_is_error(EFI_WARN_BUFFER_TOO_SMALL));
    EXPECT_EQ(0x8000000eu, UINTN(EFI_NOT_FOUND));
}

TEST(RawLayer, SystemTableSignatureReadsIbiSyst) {
    fake_firmware fw;
    char text[9] = {};
    // Copying the 64-bit signature byte by byte shows its order in memory. The ninth byte of text
    // stays zero and ends the string for the comparison.
    memcpy(text, &fw.system_table()->Hdr.Signature, 8);
    EXPECT_STREQ("IBI SYST", text);
    EXPECT_EQ(fw.system_table(), uefi_system_table);
}

// ---- Fault injection -----------------------------------------------------------------------

TEST(FakeFirmware, FailsTheNthCallOfOneServiceAndLeavesOutputsAlone) {
    fake_firmware fw;
    // Only call 2 is hit, since times defaults to 1; the calls on either side of it must work
    // normally.
    fw.fail(svc::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    auto first = efi::allocate_pool(EfiLoaderData, 16);
    // A recognisable value that no allocation returned. The second call goes through the raw table
    // because the efi wrapper returns its result by value and would hide whether the output
    // pointer was written.
    void *untouched = reinterpret_cast<void *>(0x1234);
    EFI_STATUS second =
        uefi_system_table->BootServices->AllocatePool(EfiLoaderData, 16, &untouched);
    auto third = efi::allocate_pool(EfiLoaderData, 16);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, second);
    EXPECT_EQ(reinterpret_cast<void *>(0x1234), untouched);
    EXPECT_TRUE(third.ok());
    ASSERT_EQ(3u, fw.count(svc::AllocatePool));
    EXPECT_TRUE(fw.calls_of(svc::AllocatePool)[1].injected);
    EXPECT_EQ(2u, fw.live_pool().size());  // the failed call allocated nothing
}

TEST(FakeFirmware, GlobalFailureCountsEveryService) {
    fake_firmware fw;
    // The count runs over all services together: AllocatePool is 1, LocateProtocol is 2 and the
    // first InstallConfigurationTable is 3, though it is the first call of its own service.
    fw.fail_global(3, EFI_DEVICE_ERROR);
    EFI_RNG_PROTOCOL *rng = nullptr;
    EXPECT_TRUE(efi::allocate_pool(EfiLoaderData, 8).ok());
    EXPECT_EQ(EFI_NOT_FOUND, efi::locate_protocol(EFI_RNG_PROTOCOL_GUID, &rng));
    EXPECT_EQ(EFI_DEVICE_ERROR, efi::install_configuration_table(ORVEK_EFI_RNG_SEED_GUID, &fw));
    // The third call never happened: there is nothing to remove.
    EXPECT_EQ(EFI_NOT_FOUND, efi::install_configuration_table(ORVEK_EFI_RNG_SEED_GUID, nullptr));
    // Injected calls are logged and counted like the others, hence four. The log is indexed from 0
    // but numbers start at 1, so calls()[2] carries number 3.
    EXPECT_EQ(4u, fw.total_calls());
    EXPECT_EQ(3u, fw.calls()[2].number);
    EXPECT_TRUE(fw.calls()[2].injected);
    EXPECT_EQ(fake::guid_text(ORVEK_EFI_RNG_SEED_GUID), fake::guid_text(fw.calls()[2].guid));
}

TEST(FakeFirmware, PersistentFailureAndCallLogArguments) {
    fake_firmware fw;
    fw.fail(svc::AllocatePages, 1, EFI_NOT_FOUND, fake_firmware::forever);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(EFI_NOT_FOUND,
                  efi::allocate_pages(AllocateMaxAddress, EfiLoaderData, 2, 0x7fffffff).status);
    auto calls = fw.calls_of(svc::AllocatePages);
    ASSERT_EQ(3u, calls.size());
    // Arguments are recorded even for calls that were made to fail, so a test can check what was
    // asked for as well as what came back.
    EXPECT_EQ(uint64_t(AllocateMaxAddress), calls[0].args[0]);
    EXPECT_EQ(2u, calls[0].args[2]);
    EXPECT_EQ(0x7fffffffu, calls[0].args[4]);  // *Memory as passed in
    EXPECT_TRUE(fw.live_pages().empty());
}

// ---- Ledger --------------------------------------------------------------------------------

TEST(FakeFirmware, LedgerSeesLeaksPartialFreesAndBadFrees) {
    fake_firmware fw;
    auto pages = efi::allocate_pages(AllocateAnyPages, EfiLoaderData, 4, 0);
    ASSERT_TRUE(pages.ok());
    memset(efi::pointer(pages.value), 0x5a, 4 * 4096);  // really the process's memory
    auto pool = efi::allocate_pool(EfiACPIReclaimMemory, 100);
    ASSERT_TRUE(pool.ok());
    EXPECT_FALSE(fw.nothing_live());
    ASSERT_EQ(1u, fw.live_pages().size());
    EXPECT_EQ(4u, fw.live_pages()[0].pages);
    EXPECT_EQ(EfiACPIReclaimMemory, fw.live_pool()[0].type);

    // Head and tail of one allocation freed apart, as the kernel placement does.
    EXPECT_EQ(EFI_SUCCESS, efi::free_pages(pages.value, 1));
    EXPECT_EQ(EFI_SUCCESS, efi::free_pages(pages.value + 3 * 4096, 1));
    // Of pages 0 to 3, the first and last are gone and 1 and 2 remain. Ownership is tracked per
    // page, so pieces of one allocation may be released in any order and in sizes other than the
    // one allocated.
    EXPECT_EQ(2u, fw.live_page_count());
    EXPECT_EQ(EFI_SUCCESS, efi::free_pages(pages.value + 4096, 2));
    EXPECT_EQ(EFI_SUCCESS, efi::free_pool(pool.value));
    EXPECT_TRUE(fw.nothing_live());
    // Errors accumulate over the life of the fake. This check makes sure that entries 0 to 2 below
    // come from the three bad frees and not from the valid ones above.
    EXPECT_TRUE(fw.errors().empty());

    EXPECT_EQ(EFI_NOT_FOUND, efi::free_pages(pages.value, 1));
    EXPECT_EQ(EFI_INVALID_PARAMETER, efi::free_pool(pool.value));
    // A stack address was never in the ledger, so it must be reported differently from a block
    // that was there and has already been freed.
    int local;
    EXPECT_EQ(EFI_INVALID_PARAMETER, efi::free_pool(&local));
    ASSERT_EQ(3u, fw.errors().size());
    EXPECT_NE(std::string::npos, fw.errors()[0].find("double FreePages"));
    EXPECT_NE(std::string::npos, fw.errors()[1].find("double FreePool"));
    EXPECT_NE(std::string::npos, fw.errors()[2].find("never allocated"));
}

TEST(FakeFirmware, AllocatePagesHonoursTypesAndTheMap) {
    fake_firmware fw;
    const uint32_t base = fw.arena_base();
    // Counted in pages from base, 0 to 15 are free, 16 to 31 hold loader code and 32 to 47 are
    // free. The numbers below use the same count.
    fw.set_memory_map({{EfiConventionalMemory, base, 16},
                       {EfiLoaderCode, base + 16 * 4096, 16},
                       {EfiConventionalMemory, base + 32 * 4096, 16}});
    // Takes pages 34 to 37, which splits the upper free region into 32 to 33 and 38 to 47.
    auto at = efi::allocate_pages(AllocateAddress, EfiLoaderData, 4, base + 34 * 4096);
    EXPECT_TRUE(at.ok());
    EXPECT_EQ(base + 34 * 4096, at.value);
    EXPECT_EQ(EFI_NOT_FOUND,  // overlaps the loader code
              efi::allocate_pages(AllocateAddress, EfiLoaderData, 4, base + 14 * 4096).status);
    // The limit at page 20 falls inside the loader code, so the highest four free pages below it
    // are 12 to 15.
    auto below = efi::allocate_pages(AllocateMaxAddress, EfiLoaderData, 4, base + 20 * 4096);
    ASSERT_TRUE(below.ok());
    EXPECT_EQ(base + 12 * 4096, below.value);  // highest fit wholly below the limit
    // Free now: 12 pages at the bottom, 2 and 10 around the fixed allocation.
    EXPECT_EQ(EFI_OUT_OF_RESOURCES,
              efi::allocate_pages(AllocateAnyPages, EfiLoaderData, 13, 0).status);
    auto any = efi::allocate_pages(AllocateAnyPages, EfiLoaderData, 10, 0);
    // Both the 12 free pages at the bottom and the 10 at the top could hold this request; the
    // higher run wins. The 13-page request failed although 24 pages were free in total, because no
    // single run was long enough.
    EXPECT_EQ(base + 38 * 4096, any.value);
    // Free 0 to 11, data 12 to 15, code 16 to 31, free 32 to 33, data 34 to 37 and data 38 to 47.
    // The last two touch and share a type but stay separate entries; merging them would give five.
    EXPECT_EQ(6u, fw.memory_map().size());
    EXPECT_EQ(EFI_INVALID_PARAMETER,
              efi::allocate_pages(AllocateAnyPages, EfiConventionalMemory, 1, 0).status);
}

// ---- Memory map and its key ----------------------------------------------------------------

TEST(FakeFirmware, MemoryMapSizeQueryStrideAndStaleKey) {
    fake_firmware fw;
    // A size of zero turns the first call into a query: it fails, but still reports the size
    // needed, the stride and the version.
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    EFI_BOOT_SERVICES *bs = uefi_system_table->BootServices;
    ASSERT_EQ(EFI_BUFFER_TOO_SMALL,
              bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version));
    EXPECT_EQ(48u, descriptor_size);
    EXPECT_EQ(1u, version);
    EXPECT_EQ(fw.memory_map().size() * 48, size);

    std::vector<uint8_t> buffer(size);
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
    ASSERT_EQ(EFI_SUCCESS, bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version));
    // The view steps by the reported 48 bytes and reaches the second entry. Plain indexing steps
    // by 40 and lands in the last 8 bytes of the first entry's slot.
    EXPECT_EQ(EfiConventionalMemory, efi::memory_map_view(map, size, descriptor_size)[1].Type);
    EXPECT_NE(EfiConventionalMemory, map[1].Type);  // a sizeof stride reads padding

    // The map changes after the read: the key is stale, a re-read gives a fresh one.
    auto pages = efi::allocate_pages(AllocateAnyPages, EfiLoaderData, 1, 0);
    ASSERT_TRUE(pages.ok());
    EXPECT_EQ(EFI_INVALID_PARAMETER, bs->ExitBootServices(fw.image_handle(), key));
    EXPECT_FALSE(fw.exited());
    // Carving pages out of the middle of a free region turns one entry into three, so a single
    // allocation can add two descriptors. The vector lives on the host heap, so growing it does
    // not change the firmware's map.
    size = buffer.size() + 2 * 48;
    buffer.resize(size);
    // The resize may have moved the storage, so the old pointer must not be used again.
    map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
    ASSERT_EQ(EFI_SUCCESS, bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version));
    EXPECT_EQ(EFI_SUCCESS, bs->ExitBootServices(fw.image_handle(), key));
    EXPECT_TRUE(fw.exited());
    // A refused exit with a stale key is a normal outcome that callers must handle, so it is not
    // recorded as misuse.
    EXPECT_TRUE(fw.errors().empty());

    // Boot services are gone now.
    EXPECT_EQ(EFI_UNSUPPORTED, efi::allocate_pool(EfiLoaderData, 8).status);
    EXPECT_EQ(1u, fw.errors().size());
}

// As on real firmware, every allocation and every free changes the map and so its key: a step
// that allocates between reading the map and leaving the boot services is refused its exit.
TEST(FakeFirmware, EveryAllocationAndFreeMakesTheKeyStale) {
    // Each step gets the shared block and page address by reference, so a free row can release
    // what the row before it allocated. The order of the rows therefore matters.
    struct case_row {
        const char *name;
        std::function<void(void *&, uint32_t &)> step;
    };
    const std::vector<case_row> cases = {
        {"AllocatePool",
         [](void *&block, uint32_t &) { block = efi::allocate_pool(EfiLoaderData, 24).value; }},
        {"FreePool", [](void *&block, uint32_t &) { efi::free_pool(block); }},
        {"AllocatePages",
         [](void *&, uint32_t &pages) {
             // Despite its name, pages holds the address of the allocation; the page count is the
             // 1 passed in the call.
             pages = efi::allocate_pages(AllocateAnyPages, EfiLoaderData, 1, 0).value;
         }},
        {"FreePages", [](void *&, uint32_t &pages) { efi::free_pages(pages, 1); }},
    };
    fake_firmware fw;
    void *block = nullptr;
    uint32_t pages = 0;
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.name);
        const UINTN before = fw.map_key();
        c.step(block, pages);
        EXPECT_NE(before, fw.map_key());
    }
    // Shows that the page allocation really succeeded, since its status is dropped in the step.
    // The streamed front() is evaluated only when the errors check fails, so it is not called on
    // an empty list.
    EXPECT_NE(0u, pages);
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

TEST(FakeFirmware, HookMakesTheKeyStaleBetweenCalls) {
    fake_firmware fw;
    // The hook runs after the call is logged but before the key is compared, so a key that was
    // fresh when read is stale on arrival. It is tied to call 1, which lets the second attempt
    // succeed.
    fw.before(svc::ExitBootServices, 1, [&] { fw.invalidate_map_key(); });
    EFI_BOOT_SERVICES *bs = uefi_system_table->BootServices;
    UINTN size = 4096, key, descriptor_size;
    UINT32 version;
    std::vector<uint8_t> buffer(size);
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
    ASSERT_EQ(EFI_SUCCESS, bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version));
    EXPECT_EQ(EFI_INVALID_PARAMETER, bs->ExitBootServices(fw.image_handle(), key));
    // Between the attempts only GetMemoryMap and ExitBootServices are allowed.
    efi::allocate_pool(EfiLoaderData, 8);
    ASSERT_EQ(1u, fw.errors().size());
    EXPECT_NE(std::string::npos, fw.errors()[0].find("after a failed ExitBootServices"));
    // GetMemoryMap overwrote size with the bytes it used, so the full capacity has to be restored
    // before the next read.
    size = buffer.size();
    ASSERT_EQ(EFI_SUCCESS, bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version));
    EXPECT_EQ(EFI_SUCCESS, bs->ExitBootServices(fw.image_handle(), key));
}

// ---- Variables, tables, console, timers ----------------------------------------------------

TEST(FakeFirmware, VariablesReportSizeAndDelete) {
    fake_firmware fw;
    fw.set_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                    {1, 2, 3});
    // One byte is too small for three, so the first read fails and stores 3 in size. The later
    // successful read relies on that value.
    UINTN size = 1;
    uint8_t data[8];
    UINT32 attributes = 0;
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
              efi::get_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID, nullptr, &size, data));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(EFI_NOT_FOUND,
              efi::get_variable(u"RandomSeed", EFI_GLOBAL_VARIABLE, nullptr, &size, data));
    EXPECT_EQ(EFI_SUCCESS,
              efi::get_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID, &attributes, &size, data));
    EXPECT_EQ(3, data[2]);
    EXPECT_EQ(EFI_VARIABLE_BOOTSERVICE_ACCESS, attributes);
    // Zero attributes with zero size deletes the variable instead of storing an empty one.
    EXPECT_EQ(EFI_SUCCESS,
              efi::set_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID, 0, 0, nullptr));
    EXPECT_FALSE(fw.has_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID));
    EXPECT_EQ("RandomSeed", fw.calls_of(svc::SetVariable)[0].text);
}

TEST(FakeFirmware, ConfigurationTablesAddReplaceDelete) {
    fake_firmware fw;
    // Only the addresses of these serve, as three distinct table pointers; their contents are
    // never read.
    int a, b, c;
    EXPECT_EQ(EFI_SUCCESS, efi::install_configuration_table(ORVEK_EFI_RNG_SEED_GUID, &a));
    EXPECT_EQ(EFI_SUCCESS, efi::install_configuration_table(EFI_DTB_TABLE_GUID, &b));
    EXPECT_EQ(EFI_SUCCESS, efi::install_configuration_table(ORVEK_EFI_RNG_SEED_GUID, &c));
    EXPECT_EQ(2u, uefi_system_table->NumberOfTableEntries);
    // Installing under a GUID already present swaps the pointer in its slot, so the count stays at
    // 2 and slot 0 now holds c.
    EXPECT_EQ(&c, uefi_system_table->ConfigurationTable[0].VendorTable);  // replaced in place
    EXPECT_EQ(EFI_SUCCESS, efi::install_configuration_table(ORVEK_EFI_RNG_SEED_GUID, nullptr));
    EXPECT_EQ(1u, uefi_system_table->NumberOfTableEntries);
    EXPECT_EQ(&b, fw.find_table(EFI_DTB_TABLE_GUID));
    EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
    EXPECT_EQ(EFI_NOT_FOUND, efi::install_configuration_table(ORVEK_EFI_RNG_SEED_GUID, nullptr));
}

TEST(FakeFirmware, ConsoleCapturesChunksAsUtf8) {
    fake_firmware fw;
    CHAR16 first[] = u"caf\u00e9 ";
    // The first two units form a surrogate pair and become one four-byte UTF-8 sequence. The lone
    // 0xd800 has no partner and becomes U+FFFD, the bytes ef bf bd.
    CHAR16 second[] = {0xd83d, 0xde00, 0xd800, '\r', '\n', 0};
    uefi_system_table->ConOut->OutputString(uefi_system_table->ConOut, first);
    uefi_system_table->ConOut->OutputString(uefi_system_table->ConOut, second);
    EXPECT_EQ("caf\xc3\xa9 \xf0\x9f\x98\x80\xef\xbf\xbd\r\n", fw.console_text());
    ASSERT_EQ(2u, fw.console_chunks().size());
    // Chunks count UTF-16 units without the terminator: two for the pair, one for the lone
    // surrogate, two for the line ending.
    EXPECT_EQ(5u, fw.console_chunks()[1].size());
}

TEST(FakeFirmware, KeyOrTimerWithoutSleeping) {
    fake_firmware fw;
    EFI_BOOT_SERVICES *bs = uefi_system_table->BootServices;
    EFI_EVENT timer;
    ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer));
    // Timer triggers are in units of 100 ns, so 100,000,000 of them are 10 s, or 10,000,000 on the
    // microsecond clock.
    ASSERT_EQ(EFI_SUCCESS, bs->SetTimer(timer, TimerRelative, 10000000ull * 10));
    // The index returned is a position in this array, so 0 means the key and 1 the timer. Starting
    // index at 9 shows that it was really written.
    EFI_EVENT events[2] = {uefi_system_table->ConIn->WaitForKey, timer};
    UINTN index = 9;
    ASSERT_EQ(EFI_SUCCESS, bs->WaitForEvent(2, events, &index));
    EXPECT_EQ(1u, index);  // no key: the 10 s timer fires
    EXPECT_EQ(10000000u, fw.now_us());

    // The key arrives 2,500 us after the current 10,000,000, well before the rearmed timer's
    // deadline at 20,000,000, so the wait stops at 10,002,500.
    fw.push_key(u'y', 0, 2500);
    ASSERT_EQ(EFI_SUCCESS, bs->SetTimer(timer, TimerRelative, 10000000ull * 10));
    ASSERT_EQ(EFI_SUCCESS, bs->WaitForEvent(2, events, &index));
    EXPECT_EQ(0u, index);
    EXPECT_EQ(10002500u, fw.now_us());
    EFI_INPUT_KEY key{};
    EXPECT_EQ(EFI_SUCCESS, uefi_system_table->ConIn->ReadKeyStroke(uefi_system_table->ConIn, &key));
    EXPECT_EQ(u'y', key.UnicodeChar);
    // Waiting did not consume the key, but the first read did, so the queue is now empty.
    EXPECT_EQ(EFI_NOT_READY,
              uefi_system_table->ConIn->ReadKeyStroke(uefi_system_table->ConIn, &key));

    // Only the timer counts here; the console's own key event is not reported as open.
    EXPECT_EQ(1u, fw.open_events());
    EXPECT_EQ(EFI_SUCCESS, bs->CloseEvent(timer));
    EXPECT_EQ(0u, fw.open_events());
    EXPECT_EQ(EFI_SUCCESS, bs->Stall(5));
    EXPECT_EQ(10002505u, fw.now_us());
}

TEST(FakeFirmware, HandleDatabaseAndDevicePaths) {
    fake_firmware fw;
    // Path of the provider: vendor media node + end; the stub asks with the same path.
    struct __attribute__((packed)) {
        // Packing keeps the end node directly behind the 20-byte vendor node, made of a 4-byte
        // header and a 16-byte GUID. Lengths are stored as two bytes, low byte first.
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
    } path = {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, {}},
              {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    memcpy(path.vendor.Guid, &ORVEK_EFI_INITRD_MEDIA_GUID, 16);
    EFI_LOAD_FILE2_PROTOCOL load_file{};
    EFI_HANDLE provider = fw.add_handle();
    fw.add_protocol(provider, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    fw.add_protocol(provider, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);

    // A copy at another address, so the lookup can succeed only by comparing the contents of the
    // nodes, not their pointers.
    auto asked = path;
    EFI_DEVICE_PATH_PROTOCOL *cursor = &asked.vendor.Header;
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(EFI_SUCCESS, uefi_system_table->BootServices->LocateDevicePath(
                               &EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &found));
    EXPECT_EQ(provider, found);
    // The service moves the cursor past the part it matched. Reaching the end node means the whole
    // path belonged to the provider, with nothing left over.
    EXPECT_EQ(END_DEVICE_PATH_TYPE, cursor->Type);

    UINTN size = 0;
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
              uefi_system_table->BootServices->LocateHandle(
                  ByProtocol, &EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &size, nullptr));
    // One matching handle of 4 bytes. When nothing matches, the answer is EFI_NOT_FOUND even
    // though the buffer size is zero.
    EXPECT_EQ(4u, size);
    EXPECT_EQ(EFI_NOT_FOUND,
              uefi_system_table->BootServices->LocateHandle(
                  ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr));
    EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
    EXPECT_EQ(EFI_SUCCESS,
              efi::handle_protocol(fw.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, &image));
    EXPECT_EQ(&fw.loaded_image(), image);
    EFI_RNG_PROTOCOL *rng = reinterpret_cast<EFI_RNG_PROTOCOL *>(1);
    // The handle exists but lacks the protocol, which gives EFI_UNSUPPORTED; the search over all
    // handles that follows reports EFI_NOT_FOUND instead.
    EXPECT_EQ(EFI_UNSUPPORTED,
              efi::handle_protocol(fw.image_handle(), EFI_RNG_PROTOCOL_GUID, &rng));
    EXPECT_EQ(EFI_NOT_FOUND, efi::locate_protocol(EFI_RNG_PROTOCOL_GUID, &rng));
}
