// Tests of the random-seed step: which sources are read and how, the sizing and packing of the
// record, the variable's deletion, the earlier table's take-over, the warnings, and that every
// failure leaves either exactly the installed record or nothing allocated.
#include "rng_seed.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "efi_rng.h"
#include "fake_firmware.h"
#include "orvek_guids.h"
#include "spare_helpers.h"

using fake::fake_firmware;

namespace {

// The RNG call is logged under this name next to the fake::svc services, so calls_of and the
// sweep's table can look it up the same way.
constexpr const char *GetRNG = "GetRNG";
constexpr UINT32 variable_attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Logged arguments are compared as 32-bit addresses. Some tests also turn such an address back
// into a pointer, which gives the same object only if it lies below 4 GiB.
uint32_t address(const void *p) { return uint32_t(uintptr_t(p)); }

// An RNG protocol whose two kinds of answer (raw algorithm, default algorithm) are set by the
// test. Bytes differ by algorithm so the record shows which call filled it. Calls are logged
// through the fake firmware, so failure injection and fail_global reach them too.
struct fake_rng {
    // The nullptr is the GetInfo slot, so code under test that called GetInfo would crash instead
    // of passing unnoticed. Keep protocol at offset 0, because get_rng casts self straight back to
    // fake_rng.
    EFI_RNG_PROTOCOL protocol{nullptr, &fake_rng::get_rng};  // first: the interface is the object
    EFI_STATUS raw_status = EFI_SUCCESS;
    EFI_STATUS default_status = EFI_SUCCESS;
    // Like a firmware that reads stack it never wrote: EFI_DEVICE_ERROR unless the bytes from
    // 0x100 to 0x800 below its frame are zero.
    bool reads_stale_stack = false;

    // Filling 32 bytes gives 0xa0 to 0xbf for the raw algorithm and 0xc0 to 0xdf for the default
    // one. The ranges do not meet, so one byte is enough to tell which call wrote it.
    static constexpr uint8_t raw_fill = 0xa0;
    static constexpr uint8_t default_fill = 0xc0;

    static EFI_STATUS get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm,
                              UINTN length, UINT8 *value) {
        // Looked at first, before any call of ours lands there.
        bool stale = false;
        if (reinterpret_cast<fake_rng *>(self)->reads_stale_stack) {
            // The volatile reads cannot be dropped by the compiler, although nothing in this
            // function wrote those bytes. The loop covers 0x700 bytes and starts 0x100 below the
            // frame address, which leaves out the area nearest this frame.
            const volatile uint8_t *frame =
                static_cast<const volatile uint8_t *>(__builtin_frame_address(0));
            for (ptrdiff_t depth = 0x100; depth < 0x800; depth++) stale |= frame[-depth] != 0;
        }
        fake_firmware &fw = fake_firmware::current();
        EFI_STATUS status;
        // The order of this list fixes the indexes used in the checks: args[1] is the algorithm
        // pointer, args[2] the length and args[3] the destination. The algorithm is also passed
        // separately so that its GUID can be compared by value. When enter returns true its status
        // goes straight back and value stays unwritten.
        if (fw.enter(GetRNG, {address(self), address(algorithm), length, address(value)}, &status,
                     algorithm))
            return status;
        auto *rng = reinterpret_cast<fake_rng *>(self);
        uint8_t fill;
        // A null algorithm pointer asks for the protocol's default. Any GUID other than the raw
        // one gets EFI_UNSUPPORTED, so asking for the wrong algorithm cannot look like a success.
        if (!algorithm) {
            status = rng->default_status;
            fill = default_fill;
        } else if (*algorithm == EFI_RNG_ALGORITHM_RAW) {
            status = rng->raw_status;
            fill = raw_fill;
        } else {
            status = EFI_UNSUPPORTED;
            fill = 0;
        }
        // Stale stack turns only a success into an error. A status chosen by the test, such as
        // EFI_UNSUPPORTED, passes through unchanged, so the caller's fallback can still be
        // exercised.
        if (stale && status == EFI_SUCCESS) status = EFI_DEVICE_ERROR;
        // The buffer is written on success alone, which lets a test check that a failed call left
        // the caller's bytes as they were.
        if (status == EFI_SUCCESS)
            for (UINTN i = 0; i < length; i++) value[i] = uint8_t(fill + i);
        return fw.finish(status);
    }

    // The object itself is registered as the interface, so it must stay at the same address for as
    // long as the code under test may call it.
    void install(fake_firmware &fw) {
        fw.add_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, this);
    }
};

// Values wrap at 256: pattern(0x60, 512) reaches 0xff at index 159, goes on with 0x00 at index 160
// and runs through all byte values twice. Short patterns rise by one per byte, so a shifted or
// truncated copy shows up as a mismatch.
std::vector<uint8_t> pattern(uint8_t first, uint32_t size) {
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; i++) out[i] = uint8_t(first + i);
    return out;
}

// With the sizes used here, a 24-byte variable spans 0x10 to 0x27 and a 16-byte earlier seed 0x60
// to 0x6f. Neither overlaps the protocol's fills, so a mismatch in the record points to the source
// it came from.
constexpr uint8_t variable_fill = 0x10;
constexpr uint8_t earlier_fill = 0x60;

// An earlier stage's table: pool left by the firmware, installed without a log entry.
struct earlier_table {
    rng_seed_record *table = nullptr;
    std::vector<uint8_t> original;  // the whole block as installed

    // length is what the table claims and bytes_present is what really follows the length word, so
    // the two can differ. The tests expect pool_is_live to know this block but live_pool not to
    // list it; that is why live_pool can be required to hold the new record alone while a
    // displaced table still exists.
    earlier_table(fake_firmware &fw, uint32_t length, uint32_t bytes_present) {
        const uint32_t size = 4 + bytes_present;
        table = static_cast<rng_seed_record *>(fw.firmware_pool(size));
        table->seed_length = length;
        std::vector<uint8_t> seed = pattern(earlier_fill, bytes_present);
        memcpy(table->seed_bytes, seed.data(), bytes_present);
        // The copy is taken after both the length word and the seed are written, so unchanged()
        // notices a change to either.
        original.assign(reinterpret_cast<uint8_t *>(table),
                        reinterpret_cast<uint8_t *>(table) + size);
        fw.install_table(ORVEK_EFI_RNG_SEED_GUID, table);
    }
    bool unchanged() const { return memcmp(table, original.data(), original.size()) == 0; }
};

const std::string alloc_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string obtain_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// Unlike the two texts above, this one has no line ending. Console output is compared exactly and
// as a whole, so the difference matters, as does the order when this text follows another warning.
const std::string retain_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// raw_unsupported lets the default algorithm succeed. both_fail makes raw unsupported and the
// default fail with EFI_DEVICE_ERROR. raw_fails gives raw an EFI_DEVICE_ERROR, after which the
// default is not asked. locate_fails installs the protocol but makes the lookup fail, which is
// different from absent.
enum class rng_setup { absent, ok, raw_unsupported, raw_fails, both_fail, locate_fails };
enum class seed_part { none, raw, fallback };  // which protocol bytes the record starts with
// untouched means intact and still the installed table. displaced means intact and still
// allocated, but another record is installed. consumed means wiped and freed, and wiped_kept means
// wiped but still allocated because FreePool failed.
enum class earlier_fate { none, untouched, consumed, displaced, wiped_kept };

// nth starts at 1 and counts calls of the named service alone. For GetVariable, 1 is the size
// query and 2 is the read of the data.
struct injection {
    const char *service;
    unsigned nth;
    EFI_STATUS status;
};

struct seed_case {
    const char *name;
    rng_setup rng;
    uint32_t variable;  // size of "RandomSeed"; 0: absent
    // Signed so that -1 can stand for no table at all, while 0 is an installed table with an empty
    // seed. The two differ: an empty table exists and gets displaced.
    int32_t earlier;    // seed_length of an earlier table; -1: none
    std::vector<injection> failures;
    // expected
    EFI_STATUS result;
    // The size is planned before any source is read: 4 for the length word, 32 if the protocol was
    // located, the variable's size, and the earlier length if it is 1 to 512. All three sources
    // give 4 + 32 + 24 + 512 = 572. A source that fails later keeps its share, so raw_fails with a
    // 10-byte variable still asks for 46 although the seed is 10 bytes long. An earlier table with
    // no other source leads to no allocation.
    uint32_t block;  // AllocatePool size; 0: no allocation asked for
    // This describes the installed record, so it is none whenever the step fails, even if the
    // protocol did deliver its bytes, as in InstallFails.
    seed_part rng_part;
    // Deletion comes before installation, so this is true in InstallFails as well: the variable is
    // gone although no new record was published.
    bool variable_part;  // deleted, and on success in the record
    bool earlier_part;
    earlier_fate fate;
    std::string console;
};
// Without this, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const seed_case &c, std::ostream *out) { *out << c.name; }

// The earlier table holds at most 600 real bytes, whatever its length word says.
uint32_t earlier_bytes(int32_t length) {
    return length < 0 ? 0 : length > 600 ? 600 : uint32_t(length);
}

class PublishRngSeed : public testing::TestWithParam<seed_case> {};

TEST_P(PublishRngSeed, SourcesRecordAndMessages) {
    const seed_case &c = GetParam();
    fake_firmware fw;
    fake_rng rng;
    if (c.rng != rng_setup::absent) rng.install(fw);
    if (c.rng == rng_setup::raw_unsupported || c.rng == rng_setup::both_fail)
        rng.raw_status = EFI_UNSUPPORTED;
    if (c.rng == rng_setup::raw_fails) rng.raw_status = EFI_DEVICE_ERROR;
    if (c.rng == rng_setup::both_fail) rng.default_status = EFI_DEVICE_ERROR;
    // The protocol is installed in this case too, so the status the step returns can come only
    // from the injected failure and not from a missing protocol.
    if (c.rng == rng_setup::locate_fails) fw.fail(fake::svc::LocateProtocol, 1, EFI_DEVICE_ERROR);
    const std::vector<uint8_t> var_data = pattern(variable_fill, c.variable);
    if (c.variable)
        fw.set_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID, variable_attributes, var_data);
    // The same name under another vendor is not the seed.
    fw.set_variable(u"RandomSeed", EFI_GLOBAL_VARIABLE, variable_attributes, {1, 2, 3});
    earlier_table *earlier = nullptr;
    // Constructing an earlier_table installs it, so it must be built only for the cases that want
    // one. The holder keeps the saved copy alive until the checks on its fate at the end.
    std::unique_ptr<earlier_table> earlier_holder;
    if (c.earlier >= 0) {
        earlier_holder.reset(new earlier_table(fw, uint32_t(c.earlier), earlier_bytes(c.earlier)));
        earlier = earlier_holder.get();
    }
    // Putting the variable and the table in place does not count as service calls, so SetVariable
    // number 1 is the step's own delete and InstallConfigurationTable number 1 its own install.
    for (const injection &f : c.failures) fw.fail(f.service, f.nth, f.status);

    EXPECT_EQ(c.result, publish_rng_seed());
    EXPECT_EQ(c.console, fw.console_text());
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();

    // Allocation: one block of the planned size, or none.
    std::vector<fake::logged_call> allocs = fw.calls_of(fake::svc::AllocatePool);
    ASSERT_EQ(c.block ? 1u : 0u, allocs.size());
    uint32_t record_address = 0;
    // A nonzero block means that an allocation was asked for, not that it succeeded. The later
    // checks on protocol calls, reads and the wipe depend on this flag, because a failed
    // AllocatePool ends the step before any source is read.
    const bool allocated = c.block && allocs[0].status == EFI_SUCCESS;
    if (c.block) {
        EXPECT_EQ(uint64_t(EfiACPIReclaimMemory), allocs[0].args[0]);
        EXPECT_EQ(c.block, allocs[0].args[1]);
    }

    // The order of the appends is the order in the record: protocol, variable, earlier seed. A
    // missing source leaves no gap, so the next one moves up to take its place.
    std::vector<uint8_t> expected;
    if (c.rng_part != seed_part::none)
        expected =
            pattern(c.rng_part == seed_part::raw ? fake_rng::raw_fill : fake_rng::default_fill, 32);
    if (c.variable_part) expected.insert(expected.end(), var_data.begin(), var_data.end());
    if (c.earlier_part) {
        std::vector<uint8_t> seed = pattern(earlier_fill, uint32_t(c.earlier));
        expected.insert(expected.end(), seed.begin(), seed.end());
    }

    if (c.result == EFI_SUCCESS) {
        auto *record = static_cast<rng_seed_record *>(fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
        ASSERT_NE(nullptr, record);
        record_address = address(record);
        ASSERT_EQ(1u, fw.live_pool().size()) << "only the record stays allocated";
        EXPECT_EQ(record_address, fw.live_pool()[0].address);
        // The block may be larger than 4 + seed_length. When the protocol fails and a 10-byte
        // variable is used, the block is 46 bytes and seed_length is 10.
        EXPECT_EQ(c.block, fw.live_pool()[0].size);
        ASSERT_EQ(expected.size(), record->seed_length);
        EXPECT_EQ(expected,
                  std::vector<uint8_t>(record->seed_bytes, record->seed_bytes + expected.size()));
        std::vector<fake::logged_call> installs = fw.calls_of(fake::svc::InstallConfigurationTable);
        ASSERT_EQ(1u, installs.size());
        EXPECT_EQ(ORVEK_EFI_RNG_SEED_GUID, installs[0].guid);
        EXPECT_EQ(record_address, installs[0].args[1]);
    } else {
        // After a failure the table found must be the earlier one, or none if there was none. A
        // pointer to a freed record must not stay published.
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_EQ(earlier ? static_cast<void *>(earlier->table) : nullptr,
                  fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
        if (allocated) {
            // The given-up record was wiped, all of it, before it was freed.
            std::vector<fake::logged_call> frees = fw.calls_of(fake::svc::FreePool);
            // Exactly one free means that the earlier table was not freed as well. The wipe is
            // checked by reading the block after FreePool, which relies on the fake leaving freed
            // memory readable with its contents in place.
            ASSERT_EQ(1u, frees.size());
            record_address = uint32_t(frees[0].args[0]);
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(uintptr_t(record_address));
            EXPECT_EQ(std::vector<uint8_t>(c.block, 0),
                      std::vector<uint8_t>(bytes, bytes + c.block));
        }
    }

    // The protocol: raw first, the default only after EFI_UNSUPPORTED, into the record's start.
    std::vector<fake::logged_call> rng_calls = fw.calls_of(GetRNG);
    const bool located = c.rng != rng_setup::absent && c.rng != rng_setup::locate_fails;
    // Without a located protocol or a block there are no calls. An unsupported raw algorithm gives
    // two calls whether or not the default then works, and any other raw status gives one.
    const size_t rng_expected = !located || !allocated              ? 0
                                : rng.raw_status == EFI_UNSUPPORTED ? 2
                                                                    : 1;
    ASSERT_EQ(rng_expected, rng_calls.size());
    for (size_t i = 0; i < rng_calls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i == 0 ? EFI_RNG_ALGORITHM_RAW : EFI_GUID{}, rng_calls[i].guid);
        if (i == 1) {
            EXPECT_EQ(0u, rng_calls[i].args[1]) << "the protocol's default";
        }
        EXPECT_EQ(32u, rng_calls[i].args[2]);
        // The 4 skips the length word. Both calls get the same destination, so bytes from the
        // default algorithm start where the raw ones would have.
        EXPECT_EQ(record_address + 4, rng_calls[i].args[3]);
    }

    // The variable: sized with no buffer, read after the protocol's bytes, then deleted.
    std::vector<fake::logged_call> reads = fw.calls_of(fake::svc::GetVariable);
    // The size query is made in every case, even when the protocol lookup failed, because the
    // variable alone is enough for a record.
    ASSERT_LE(1u, reads.size());
    for (const fake::logged_call &read : reads) {
        EXPECT_EQ("RandomSeed", read.text);
        EXPECT_EQ(ORVEK_EFI_RNG_SEED_GUID, read.guid);
        EXPECT_EQ(0u, read.args[2]) << "no attributes";
    }
    // GetVariable has five parameters, args[0] to args[4]. args[5] is an extra logged value, the
    // data size that the size pointer held on entry.
    EXPECT_EQ(0u, reads[0].args[5]) << "size query with data size 0";
    EXPECT_EQ(0u, reads[0].args[4]) << "and no buffer";
    const bool reads_variable = c.variable && allocated;
    ASSERT_EQ(reads_variable ? 2u : 1u, reads.size());
    if (reads_variable) {
        // The status of the last protocol call decides where the variable goes: at offset 36 of
        // the block after 32 good bytes, or at offset 4 if the protocol failed or was not called.
        const uint32_t got_rng =
            rng_calls.empty() || rng_calls.back().status != EFI_SUCCESS ? 0 : 32;
        EXPECT_EQ(c.variable, reads[1].args[5]);
        EXPECT_EQ(record_address + 4 + got_rng, reads[1].args[4]);
        // This applies when the delete failed. With a 24-byte variable after the protocol,
        // seed_length is 32 and bytes 36 to 59 of the block must be zero, so a seed that could be
        // read again at the next boot is not left in memory past the record's end.
        if (c.result == EFI_SUCCESS && !c.variable_part) {
            // Read but not kept: its bytes in the record are zeros.
            const uint8_t *bytes =
                reinterpret_cast<const uint8_t *>(uintptr_t(record_address + 4 + got_rng));
            EXPECT_EQ(std::vector<uint8_t>(c.variable, 0),
                      std::vector<uint8_t>(bytes, bytes + c.variable));
        }
    }
    std::vector<fake::logged_call> deletes = fw.calls_of(fake::svc::SetVariable);
    // A delete is attempted only after a successful read. An attempt that fails is logged too, so
    // the count is 1 even for the undeletable variable.
    const bool read_ok = reads_variable && reads[1].status == EFI_SUCCESS;
    ASSERT_EQ(read_ok ? 1u : 0u, deletes.size());
    if (read_ok) {
        EXPECT_EQ("RandomSeed", deletes[0].text);
        EXPECT_EQ(ORVEK_EFI_RNG_SEED_GUID, deletes[0].guid);
        // Attributes 0, size 0 and no data make SetVariable a delete. The first two arguments are
        // pointers to the name and GUID, whose contents are checked above, so they are compared
        // with themselves.
        EXPECT_EQ((std::vector<uint64_t>{deletes[0].args[0], deletes[0].args[1], 0, 0, 0}),
                  deletes[0].args);
    }
    if (c.variable) {
        EXPECT_EQ(!c.variable_part, fw.has_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID));
    }
    // The variable with the same name under the global vendor must survive, which shows that the
    // delete went by GUID as well as by name.
    EXPECT_TRUE(fw.has_variable(u"RandomSeed", EFI_GLOBAL_VARIABLE));

    // The earlier table.
    switch (c.fate) {
    // This guards the case table itself: a row with an earlier table must state a fate for it.
    case earlier_fate::none: ASSERT_EQ(nullptr, earlier); break;
    case earlier_fate::untouched:
        EXPECT_TRUE(fw.pool_is_live(earlier->table));
        EXPECT_TRUE(earlier->unchanged());
        EXPECT_EQ(static_cast<void *>(earlier->table), fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
        break;
    case earlier_fate::displaced:
        EXPECT_TRUE(fw.pool_is_live(earlier->table));
        EXPECT_TRUE(earlier->unchanged());
        EXPECT_NE(static_cast<void *>(earlier->table), fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
        break;
    case earlier_fate::consumed:
    // In the consumed case the block has already been freed, so these reads also need the fake to
    // keep freed memory intact. Only the seed bytes are zeroed, not the length word in front of
    // them.
    case earlier_fate::wiped_kept: {
        EXPECT_EQ(c.fate == earlier_fate::wiped_kept, fw.pool_is_live(earlier->table));
        EXPECT_NE(static_cast<void *>(earlier->table), fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
        EXPECT_EQ(uint32_t(c.earlier), earlier->table->seed_length) << "length word kept";
        const uint8_t *seed = earlier->table->seed_bytes;
        EXPECT_EQ(std::vector<uint8_t>(uint32_t(c.earlier), 0),
                  std::vector<uint8_t>(seed, seed + c.earlier));
        break;
    }
    }
}

const EFI_STATUS ok = EFI_SUCCESS;
// The order is that of the console: the reason for the failure first, then the note that the
// earlier table stays.
const std::string both_warnings = obtain_warning + retain_warning;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishRngSeed,
    testing::Values(
        // Nothing to gather: silent, nothing allocated, an earlier table left alone.
        seed_case{"NoSources", rng_setup::absent, 0, -1, {}, EFI_NOT_FOUND, 0, seed_part::none,
                  false, false, earlier_fate::none, ""},
        seed_case{"NoSourcesEarlierLeftAlone", rng_setup::absent, 0, 16, {}, EFI_NOT_FOUND, 0,
                  seed_part::none, false, false, earlier_fate::untouched, ""},
        seed_case{"LocateStatusReturned", rng_setup::locate_fails, 0, 16, {}, EFI_DEVICE_ERROR, 0,
                  seed_part::none, false, false, earlier_fate::untouched, ""},
        // The protocol alone.
        seed_case{"ProtocolAlone", rng_setup::ok, 0, -1, {}, ok, 36, seed_part::raw, false, false,
                  earlier_fate::none, ""},
        seed_case{"RawUnsupportedAsksDefault", rng_setup::raw_unsupported, 0, -1, {}, ok, 36,
                  seed_part::fallback, false, false, earlier_fate::none, ""},
        seed_case{"RawFailureIsFinal", rng_setup::raw_fails, 0, -1, {}, EFI_DEVICE_ERROR, 36,
                  seed_part::none, false, false, earlier_fate::none, obtain_warning},
        seed_case{"DefaultAlsoFails", rng_setup::both_fail, 0, -1, {}, EFI_DEVICE_ERROR, 36,
                  seed_part::none, false, false, earlier_fate::none, obtain_warning},
        // The variable alone and with the protocol.
        seed_case{"VariableAlone", rng_setup::absent, 24, -1, {}, ok, 28, seed_part::none, true,
                  false, earlier_fate::none, ""},
        seed_case{"ProtocolThenVariable", rng_setup::ok, 24, -1, {}, ok, 60, seed_part::raw, true,
                  false, earlier_fate::none, ""},
        seed_case{"ProtocolFailsVariableAtStart", rng_setup::raw_fails, 10, -1, {}, ok, 46,
                  seed_part::none, true, false, earlier_fate::none, ""},
        seed_case{"LocateFailsVariableStillUsed", rng_setup::locate_fails, 10, -1, {}, ok, 14,
                  seed_part::none, true, false, earlier_fate::none, ""},
        seed_case{"UndeletableVariableWiped", rng_setup::ok, 24, -1,
                  {{fake::svc::SetVariable, 1, EFI_WRITE_PROTECTED}}, ok, 60, seed_part::raw, false,
                  false, earlier_fate::none, ""},
        seed_case{"UndeletableOnlySource", rng_setup::absent, 24, -1,
                  {{fake::svc::SetVariable, 1, EFI_WRITE_PROTECTED}}, EFI_WRITE_PROTECTED, 28,
                  seed_part::none, false, false, earlier_fate::none, obtain_warning},
        seed_case{"UnreadableOnlySource", rng_setup::absent, 24, -1,
                  {{fake::svc::GetVariable, 2, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR, 28,
                  seed_part::none, false, false, earlier_fate::none, obtain_warning},
        seed_case{"VariableStatusIsLastAfterProtocolFails", rng_setup::raw_fails, 24, -1,
                  {{fake::svc::GetVariable, 2, EFI_ACCESS_DENIED}}, EFI_ACCESS_DENIED, 60,
                  seed_part::none, false, false, earlier_fate::none, obtain_warning},
        // An earlier table.
        seed_case{"EarlierTakenOver", rng_setup::ok, 0, 16, {}, ok, 52, seed_part::raw, false, true,
                  earlier_fate::consumed, ""},
        seed_case{"AllThreeEarlier512", rng_setup::ok, 24, 512, {}, ok, 572, seed_part::raw, true,
                  true, earlier_fate::consumed, ""},
        seed_case{"VariableAndEarlier", rng_setup::absent, 8, 1, {}, ok, 13, seed_part::none, true,
                  true, earlier_fate::consumed, ""},
        seed_case{"Earlier513Displaced", rng_setup::ok, 0, 513, {}, ok, 36, seed_part::raw, false,
                  false, earlier_fate::displaced, ""},
        seed_case{"EarlierEmptyDisplaced", rng_setup::ok, 0, 0, {}, ok, 36, seed_part::raw, false,
                  false, earlier_fate::displaced, ""},
        seed_case{"EarlierNeverPublishedAlone", rng_setup::raw_fails, 0, 16, {}, EFI_DEVICE_ERROR,
                  52, seed_part::none, false, false, earlier_fate::untouched, both_warnings},
        seed_case{"RetainWarningWhateverLength", rng_setup::raw_fails, 0, 513, {}, EFI_DEVICE_ERROR,
                  36, seed_part::none, false, false, earlier_fate::untouched, both_warnings},
        // Allocation and installation.
        seed_case{"AllocationFails", rng_setup::ok, 24, -1,
                  {{fake::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES, 60,
                  seed_part::none, false, false, earlier_fate::none, alloc_warning},
        seed_case{"AllocationFailsEarlierRetained", rng_setup::ok, 0, 16,
                  {{fake::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES, 52,
                  seed_part::none, false, false, earlier_fate::untouched,
                  alloc_warning + retain_warning},
        seed_case{"InstallFails", rng_setup::ok, 24, 16,
                  {{fake::svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES}},
                  EFI_OUT_OF_RESOURCES, 76, seed_part::none, true, false, earlier_fate::untouched,
                  both_warnings},
        seed_case{"FreeOfEarlierNotLookedAt", rng_setup::ok, 0, 16,
                  {{fake::svc::FreePool, 1, EFI_DEVICE_ERROR}}, ok, 52, seed_part::raw, false, true,
                  earlier_fate::wiped_kept, ""}),
    [](const testing::TestParamInfo<seed_case> &info) { return std::string(info.param.name); });
// clang-format on

// Every firmware call of a run with all three sources failed in turn: the step's result is the
// one the sequence of calls leads to, and what stays allocated is exactly the installed record
// or nothing; an earlier table not taken over stays installed and unchanged.
struct sweep_expectation {
    const char *service;
    unsigned nth;
    EFI_STATUS result;
    seed_part rng_part;
    bool variable_part;  // deleted, and on success in the record
    bool earlier_part;
    const char *console;  // nullptr: silent
};

TEST(PublishRngSeedSweep, EveryCallFailedInTurn) {
    // With all three sources the block is 4 + 32 + 20 + 16 = 72 bytes and the seed 68.
    constexpr uint32_t var_size = 20, earlier_size = 16;
    // Setup adds nothing to the call log, so call 1 of a run is the step's own first call. The
    // caller must hold the returned pointer, since the later checks read the saved copy in it.
    auto setup = [&](fake_firmware &fw, fake_rng &rng) {
        rng.install(fw);
        fw.set_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID, variable_attributes,
                        pattern(variable_fill, var_size));
        return std::unique_ptr<earlier_table>(new earlier_table(fw, earlier_size, earlier_size));
    };
    const std::string both = both_warnings;
    // The rows keep bare pointers from c_str(), so these strings need names and must outlive the
    // table. A temporary in the row would leave the pointer dangling.
    const std::string alloc = alloc_warning + retain_warning;
    // Failing the first GetVariable makes the variable count as absent: it is not read, not
    // deleted, and the seed is 32 + 16 = 48 bytes. Failing LocateProtocol or GetRNG drops the
    // protocol's bytes instead and leaves 20 + 16 = 36. Only a failed allocation or installation
    // makes the whole step fail.
    const std::vector<sweep_expectation> table = {
        {fake::svc::LocateProtocol, 1, ok, seed_part::none, true, true, nullptr},
        {fake::svc::GetVariable, 1, ok, seed_part::raw, false, true, nullptr},  // size unknown: 0
        {fake::svc::AllocatePool, 1, EFI_DEVICE_ERROR, seed_part::none, false, false,
         alloc.c_str()},
        {GetRNG, 1, ok, seed_part::none, true, true, nullptr},
        {fake::svc::GetVariable, 2, ok, seed_part::raw, false, true, nullptr},
        {fake::svc::SetVariable, 1, ok, seed_part::raw, false, true, nullptr},
        {fake::svc::InstallConfigurationTable, 1, EFI_DEVICE_ERROR, seed_part::none, true, false,
         both.c_str()},
        {fake::svc::FreePool, 1, ok, seed_part::raw, true, true, nullptr},
    };

    // The run without failures supplies the loop's upper bound. Its exact call order is asserted
    // too, so a new, missing or moved firmware call stops the test here before the table is used.
    unsigned clean_calls;
    {
        fake_firmware fw;
        fake_rng rng;
        auto earlier = setup(fw, rng);
        ASSERT_EQ(EFI_SUCCESS, publish_rng_seed());
        clean_calls = fw.total_calls();
        std::vector<std::string> order;
        for (const fake::logged_call &call : fw.calls()) order.push_back(call.service);
        // clang-format off
        const std::vector<std::string> expected_order = {
            fake::svc::LocateProtocol, fake::svc::GetVariable, fake::svc::AllocatePool, GetRNG,
            fake::svc::GetVariable, fake::svc::SetVariable, fake::svc::InstallConfigurationTable,
            fake::svc::FreePool};
        // clang-format on
        ASSERT_EQ(expected_order, order);
    }

    // A run behaves like the clean one until call n, so that call is always reached, even though
    // the failure may shorten what follows. n starts at 1 while the log is indexed from 0.
    for (unsigned n = 1; n <= clean_calls; n++) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        fake_firmware fw;
        fake_rng rng;
        auto earlier = setup(fw, rng);
        fw.fail_global(n, EFI_DEVICE_ERROR);
        const EFI_STATUS result = publish_rng_seed();

        const fake::logged_call &failed = fw.calls()[n - 1];
        ASSERT_TRUE(failed.injected);
        const sweep_expectation *e = nullptr;
        for (const sweep_expectation &row : table)
            if (failed.service == row.service && failed.service_number == row.nth) e = &row;
        // A firmware call without a row fails here, so adding a call to the step means adding its
        // expected outcome to the table.
        ASSERT_NE(nullptr, e) << failed.service << " #" << failed.service_number;
        SCOPED_TRACE(failed.service);

        EXPECT_EQ(e->result, result);
        EXPECT_EQ(e->console ? e->console : "", fw.console_text());
        EXPECT_TRUE(fw.errors().empty());
        // The variable is gone in the InstallConfigurationTable row as well, where the step fails:
        // the delete has already been done by then and is not undone.
        EXPECT_EQ(!e->variable_part, fw.has_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID));
        if (result != EFI_SUCCESS) {
            EXPECT_TRUE(fw.live_pool().empty());
            EXPECT_EQ(static_cast<void *>(earlier->table), fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
            EXPECT_TRUE(earlier->unchanged());
            EXPECT_TRUE(fw.pool_is_live(earlier->table));
            continue;
        }
        auto *record = static_cast<rng_seed_record *>(fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
        ASSERT_EQ(1u, fw.live_pool().size());
        EXPECT_EQ(address(record), fw.live_pool()[0].address);
        std::vector<uint8_t> expected;
        if (e->rng_part == seed_part::raw) expected = pattern(fake_rng::raw_fill, 32);
        if (e->variable_part) {
            std::vector<uint8_t> v = pattern(variable_fill, var_size);
            expected.insert(expected.end(), v.begin(), v.end());
        }
        if (e->earlier_part) {
            std::vector<uint8_t> v = pattern(earlier_fill, earlier_size);
            expected.insert(expected.end(), v.begin(), v.end());
        }
        ASSERT_EQ(expected.size(), record->seed_length);
        EXPECT_EQ(expected,
                  std::vector<uint8_t>(record->seed_bytes, record->seed_bytes + expected.size()));
        // Taken over: wiped, and freed unless FreePool itself failed.
        EXPECT_EQ(std::vector<uint8_t>(earlier_size, 0),
                  std::vector<uint8_t>(earlier->table->seed_bytes,
                                       earlier->table->seed_bytes + earlier_size));
        EXPECT_EQ(earlier_size, earlier->table->seed_length);
        EXPECT_EQ(failed.service == fake::svc::FreePool, fw.pool_is_live(earlier->table));
    }
}

// A variable size that overflows the record's 32-bit size asks for 0xFFFFFFFF, which fails.
EFI_STATUS huge_size_query(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *size, void *) {
    *size = 0xfffffff0u;
    return EFI_BUFFER_TOO_SMALL;
}

TEST(PublishRngSeedSizes, OverflowingSizeAsksForTheLargest) {
    fake_firmware fw;
    fake_rng rng;
    rng.install(fw);
    // The pointer is replaced in the runtime services table itself, so this query bypasses the
    // fake's own GetVariable. No failure is injected for AllocatePool: the request is refused
    // because of its size.
    fw.system_table()->RuntimeServices->GetVariable = huge_size_query;
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, publish_rng_seed());
    std::vector<fake::logged_call> allocs = fw.calls_of(fake::svc::AllocatePool);
    ASSERT_EQ(1u, allocs.size());
    EXPECT_EQ(0xffffffffu, allocs[0].args[1]);
    // There is no earlier table here, so the retain warning must not follow.
    EXPECT_EQ(alloc_warning, fw.console_text());
    EXPECT_TRUE(fw.nothing_live());
}

// The read's own size counts: a variable that shrank after the size query leaves the rest of
// its share unused, and the earlier seed follows the bytes actually read.
TEST(PublishRngSeedSizes, VariableReadSizeCounts) {
    fake_firmware fw;
    fake_rng rng;
    rng.install(fw);
    fw.set_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID, variable_attributes,
                    pattern(variable_fill, 24));
    earlier_table earlier(fw, 16, 16);
    // The hook runs between the size query and the read, and shrinks the variable from 24 to 8
    // bytes. The new fill 0x30 shows that the record holds what the second call returned.
    fw.before(fake::svc::GetVariable, 2, [&] {
        fw.set_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID, variable_attributes,
                        pattern(0x30, 8));
    });
    EXPECT_EQ(EFI_SUCCESS, publish_rng_seed());
    ASSERT_EQ(1u, fw.calls_of(fake::svc::AllocatePool).size());
    // The block was planned with the old size: 4 + 32 + 24 + 16 = 76. The seed length follows the
    // read, 32 + 8 + 16 = 56, so the earlier seed starts at seed byte 40 and not at 56.
    EXPECT_EQ(76u, fw.calls_of(fake::svc::AllocatePool)[0].args[1]);
    auto *record = static_cast<rng_seed_record *>(fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
    ASSERT_NE(nullptr, record);
    std::vector<uint8_t> expected = pattern(fake_rng::raw_fill, 32);
    std::vector<uint8_t> v = pattern(0x30, 8), e = pattern(earlier_fill, 16);
    expected.insert(expected.end(), v.begin(), v.end());
    expected.insert(expected.end(), e.begin(), e.end());
    ASSERT_EQ(56u, record->seed_length);
    EXPECT_EQ(expected, std::vector<uint8_t>(record->seed_bytes, record->seed_bytes + 56));
    EXPECT_FALSE(fw.has_variable(u"RandomSeed", ORVEK_EFI_RNG_SEED_GUID));
}

// Leaves non-zero bytes where the next calls' frames will be.
__attribute__((noinline)) void dirty_stack() {
    volatile uint8_t area[16384];
    for (size_t i = 0; i < sizeof area; i++) area[i] = 0xa5;
}

// A firmware whose GetRNG depends on stack it never wrote still gets its bytes, from both
// callers, because that stack is zeroed before each call.
TEST(RngStack, GetRngFindsTheStackBelowCleared) {
    fake_firmware fw;
    fake_rng rng;
    rng.reads_stale_stack = true;
    rng.install(fw);

    dirty_stack();
    EXPECT_EQ(EFI_SUCCESS, publish_rng_seed());
    EXPECT_EQ("", fw.console_text());
    auto *record = static_cast<rng_seed_record *>(fw.find_table(ORVEK_EFI_RNG_SEED_GUID));
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(32u, record->seed_length);
    EXPECT_EQ(pattern(fake_rng::raw_fill, 32),
              std::vector<uint8_t>(record->seed_bytes, record->seed_bytes + 32));

    std::vector<uint8_t> buffer(13);
    // The stack is dirtied again because the first run has already cleared part of it. Without
    // this, read_rng_bytes could pass on zeros left by publish_rng_seed.
    dirty_stack();
    EXPECT_EQ(EFI_SUCCESS, read_rng_bytes(13, buffer.data()));
    EXPECT_EQ(pattern(fake_rng::default_fill, 13), buffer);
}

struct read_case {
    const char *name;
    bool protocol;
    // A failure here is injected although the protocol is installed, so the case shows that the
    // lookup's own status is returned and not replaced by EFI_NOT_FOUND.
    EFI_STATUS locate_failure;  // injected into LocateProtocol; EFI_SUCCESS: none
    EFI_STATUS default_status;
    EFI_STATUS result;
};
void PrintTo(const read_case &c, std::ostream *out) { *out << c.name; }

class ReadRngBytes : public testing::TestWithParam<read_case> {};

TEST_P(ReadRngBytes, DefaultAlgorithmIntoTheCallersBuffer) {
    const read_case &c = GetParam();
    fake_firmware fw;
    fake_rng rng;
    rng.raw_status = EFI_DEVICE_ERROR;  // never asked for
    rng.default_status = c.default_status;
    if (c.protocol) rng.install(fw);
    if (c.locate_failure != EFI_SUCCESS) fw.fail(fake::svc::LocateProtocol, 1, c.locate_failure);
    // 0xee is outside the default fill's 0xc0 to 0xcc for 13 bytes, so a buffer still full of it
    // proves that a failed call wrote nothing.
    std::vector<uint8_t> buffer(13, 0xee);
    EXPECT_EQ(c.result, read_rng_bytes(13, buffer.data()));
    std::vector<fake::logged_call> calls = fw.calls_of(GetRNG);
    const bool asked = c.protocol && c.locate_failure == EFI_SUCCESS;
    ASSERT_EQ(asked ? 1u : 0u, calls.size());
    if (asked) {
        EXPECT_EQ(0u, calls[0].args[1]) << "the protocol's default";
        EXPECT_EQ(13u, calls[0].args[2]);
        // The destination is the caller's own buffer, with no intermediate copy that would have to
        // be wiped afterwards.
        EXPECT_EQ(address(buffer.data()), calls[0].args[3]);
    }
    EXPECT_EQ(c.result == EFI_SUCCESS ? pattern(fake_rng::default_fill, 13)
                                      : std::vector<uint8_t>(13, 0xee),
              buffer);
    EXPECT_TRUE(fw.nothing_live());
    // Unlike publish_rng_seed, this function prints nothing even when it fails; the status is the
    // caller's only sign.
    EXPECT_EQ("", fw.console_text());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRngBytes,
    testing::Values(read_case{"Filled", true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
                    read_case{"GetRngStatus", true, EFI_SUCCESS, EFI_NOT_READY, EFI_NOT_READY},
                    read_case{"NoProtocol", false, EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_FOUND},
                    read_case{"LocateStatus", true, EFI_DEVICE_ERROR, EFI_SUCCESS,
                              EFI_DEVICE_ERROR}),
    [](const testing::TestParamInfo<read_case> &info) { return std::string(info.param.name); });

}  // namespace
