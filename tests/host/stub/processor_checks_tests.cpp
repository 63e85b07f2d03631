// Tests of the processor check, the processor-mode record and the image-protection helper,
// against the fake firmware and fake processor registers.
#include "processor_checks.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cpu_registers.h"
#include "fake_cpu_registers.h"
#include "fake_firmware.h"
#include "spare_helpers.h"
#include "stub_state.h"

using fake::fake_firmware;

namespace {

// The mode is the low five bits of the status register: 0x13 is SVC here, and 0x1a is HYP in the
// next value.
constexpr uint32_t svc_psr = 0x600001d3;
constexpr uint32_t hyp_psr = 0x600001da;
constexpr uint32_t lpae_mmfr0 = 0x10101105;   // VMSA support 5
constexpr uint32_t short_mmfr0 = 0x10101104;  // VMSA support 4: no Long-descriptor format

const char *const refused_line =
    "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

// Each test starts from fresh registers and must never read HSCTLR outside HYP mode.
class ProcessorTest : public testing::Test {
protected:
    // processor_mode_ptr is a global that outlives a test. Without the reset it could still point
    // at a record owned by an earlier test's firmware.
    void SetUp() override {
        fake_cpu::reset();
        processor_mode_ptr = nullptr;
    }
    // These checks run after every test of the fixture, so no test body has to repeat them. The
    // pointer is cleared here because the record goes away with fw.
    void TearDown() override {
        EXPECT_EQ(0u, fake_cpu::reads.hsctlr_outside_hyp) << "HSCTLR read outside HYP mode";
        EXPECT_TRUE(fw.errors().empty()) << (fw.errors().empty() ? "" : fw.errors()[0]);
        processor_mode_ptr = nullptr;
    }

    // Looks the record up through the configuration table, as the kernel would, instead of
    // trusting processor_mode_ptr. The result is null when no table is installed.
    processor_mode_record *installed_record() const {
        return static_cast<processor_mode_record *>(fw.find_table(ORVEK_EFI_PROCESSOR_MODE_GUID));
    }

    // googletest builds a new fixture object for each test, so every test begins with an empty
    // call log, console and pool.
    fake_firmware fw;
};

// ---- Mode and MMU state --------------------------------------------------------------------

struct mode_case {
    const char *name;
    // Many cases give the two control registers opposite values in bit 0, the MMU enable bit, so
    // reading the wrong one prints the wrong line.
    uint32_t cpsr, sctlr, hsctlr;
    const char *line;
    bool hyp;  // control_at_start is HSCTLR
};
void PrintTo(const mode_case &c, std::ostream *out) { *out << c.name; }

// The fixture already derives from testing::Test, so parameters come in through
// WithParamInterface; TestWithParam would add a second Test base.
class CheckProcessorMode : public ProcessorTest, public testing::WithParamInterface<mode_case> {};

TEST_P(CheckProcessorMode, ReportsAndRecordsTheStartingState) {
    const mode_case &c = GetParam();
    // The order is CPSR, SCTLR, HSCTLR, ID_MMFR0. The last supports the Long-descriptor format, so
    // the check runs through to success and the record stays installed.
    fake_cpu::registers = {c.cpsr, c.sctlr, c.hsctlr, lpae_mmfr0};

    ASSERT_EQ(EFI_SUCCESS, check_processor_support());

    // The whole console is compared, so an extra error line would fail as well.
    EXPECT_EQ(std::string("EFI stub: ") + c.line + "\r\n", fw.console_text());
    processor_mode_record *record = installed_record();
    ASSERT_NE(nullptr, record);
    // The stub's own pointer and the published table must name the same block, because the
    // hand-off half is written later through that record.
    EXPECT_EQ(record, processor_mode_ptr);
    EXPECT_EQ(c.cpsr, record->psr_at_start);
    EXPECT_EQ(c.hyp ? c.hsctlr : c.sctlr, record->control_at_start);
    // In HYP mode one read has to serve both the printed line and the record. In other modes
    // HSCTLR must not be read at all.
    EXPECT_EQ(c.hyp ? 1u : 0u, fake_cpu::reads.hsctlr);

    // One pool block of 16 bytes of loader data: the record and nothing else.
    ASSERT_EQ(1u, fw.live_pool().size());
    // The pool log holds 32-bit addresses, so the host pointer is reduced to its low half before
    // the comparison.
    EXPECT_EQ(uint32_t(uintptr_t(record)), fw.live_pool()[0].address);
    // Four 32-bit words: status and control at the start, then status and control at the hand-off.
    EXPECT_EQ(16u, fw.live_pool()[0].size);
    EXPECT_EQ(EfiLoaderData, fw.live_pool()[0].type);
    EXPECT_TRUE(fw.live_pages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckProcessorMode,
    testing::Values(mode_case{"HypMmuOn", hyp_psr, 0x00c50078, 0x30c51839,
                              "Entering in HYP mode with MMU enabled", true},
                    mode_case{"HypMmuOffWhileSctlrSaysOn", hyp_psr, 0x00c5187d, 0x30c50838,
                              "Entering in HYP mode with MMU disabled", true},
                    mode_case{"HypWithThumbAndFlagsSet", 0xf800003a, 0, 1,
                              "Entering in HYP mode with MMU enabled", true},
                    mode_case{"SvcMmuOn", svc_psr, 0x00c5187d, 0x30c50838,
                              "Entering in SVC mode with MMU enabled", false},
                    mode_case{"SvcMmuOffWhileHsctlrSaysOn", svc_psr, 0x00c5187c, 0x30c51839,
                              "Entering in SVC mode with MMU disabled", false},
                    mode_case{"SystemIsReportedAsSvc", 0x600001df, 1, 0,
                              "Entering in SVC mode with MMU enabled", false},
                    mode_case{"UserIsReportedAsSvc", 0x60000010, 0, 0,
                              "Entering in SVC mode with MMU disabled", false},
                    mode_case{"MonitorIsReportedAsSvc", 0x600001d6, 1, 0,
                              "Entering in SVC mode with MMU enabled", false},
                    mode_case{"UndefinedIsReportedAsSvc", 0x600001db, 0, 1,
                              "Entering in SVC mode with MMU disabled", false},
                    mode_case{"AbortIsReportedAsSvc", 0x600001d7, 0, 0,
                              "Entering in SVC mode with MMU disabled", false},
                    mode_case{"OnlyTheModeFieldCounts", 0x0000000a, 0, 1,
                              "Entering in SVC mode with MMU disabled", false}),
    [](const testing::TestParamInfo<mode_case> &info) { return std::string(info.param.name); });

// No register is set here, so success relies on fake_cpu::reset() leaving a supported ID_MMFR0.
TEST_F(ProcessorTest, TheInfoLineFollowsTheLogLevel) {
    const int32_t saved = stub_log_level;
    stub_log_level = 4;  // "quiet"
    EFI_STATUS status = check_processor_support();
    // Restored before the first expectation, because the level is a global that later tests share.
    stub_log_level = saved;
    EXPECT_EQ(EFI_SUCCESS, status);
    EXPECT_EQ("", fw.console_text());
}

// ---- The Long-descriptor check -------------------------------------------------------------

struct vmsa_case {
    // supported is the expected verdict on the lowest four bits of id_mmfr0.
    uint32_t id_mmfr0;
    bool supported;
};

class CheckProcessorVmsa : public ProcessorTest, public testing::WithParamInterface<vmsa_case> {};

TEST_P(CheckProcessorVmsa, OnlyFiveSixAndSevenPass) {
    const vmsa_case &c = GetParam();
    fake_cpu::registers.cpsr = svc_psr;
    fake_cpu::registers.sctlr = 0x00c5187d;
    fake_cpu::registers.id_mmfr0 = c.id_mmfr0;

    const EFI_STATUS status = check_processor_support();

    const std::string info = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
    // The check takes its verdict from a single read of the register.
    EXPECT_EQ(1u, fake_cpu::reads.id_mmfr0);
    if (c.supported) {
        EXPECT_EQ(EFI_SUCCESS, status);
        EXPECT_EQ(info, fw.console_text());
        // On success the record must stay installed and allocated, as the hand-off half is still
        // to be written into it.
        EXPECT_NE(nullptr, installed_record());
        EXPECT_EQ(1u, fw.live_pool().size());
        return;
    }
    EXPECT_EQ(EFI_UNSUPPORTED, status);
    // The information line comes first: the mode is reported and recorded before the processor is
    // refused.
    EXPECT_EQ(info + refused_line, fw.console_text());
    EXPECT_EQ(nullptr, installed_record()) << "the table is removed";
    EXPECT_EQ(0u, fw.table_count());
    EXPECT_TRUE(fw.nothing_live()) << "the record is freed";
    // Removed with a null table, then freed: in that order.
    const std::vector<fake::logged_call> installs =
        fw.calls_of(fake::svc::InstallConfigurationTable);
    // The first call publishes the record and the second removes it. UEFI deletes a table entry
    // when the table pointer, the second argument here, is null.
    ASSERT_EQ(2u, installs.size());
    EXPECT_NE(0u, installs[0].args[1]);
    EXPECT_EQ(0u, installs[1].args[1]);
    EXPECT_EQ(ORVEK_EFI_PROCESSOR_MODE_GUID, installs[1].guid);
    const std::vector<fake::logged_call> frees = fw.calls_of(fake::svc::FreePool);
    ASSERT_EQ(1u, frees.size());
    // Freeing first would leave the configuration table pointing at released memory until the
    // removal.
    EXPECT_GT(frees[0].number, installs[1].number);
}

// Two patterns times 16 field values give 32 cases. For example, 0xfffffff5 has field 5 and must
// pass, while 0xfffffff4 has field 4 and must be refused.
std::vector<vmsa_case> vmsa_cases() {
    std::vector<vmsa_case> cases;
    // Every value of the field, under two patterns of the other fields, which must not matter.
    for (uint32_t upper : {0x00000000u, 0xfffffff0u})
        for (uint32_t field = 0; field < 16; field++)
            cases.push_back({upper | field, field >= 5 && field <= 7});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllFields, CheckProcessorVmsa, testing::ValuesIn(vmsa_cases()),
                         [](const testing::TestParamInfo<vmsa_case> &info) {
                             // The full register value goes into the name, so the same field under
                             // the two patterns still gives two distinct names. Six characters,
                             // eight digits and the terminator fit easily.
                             char name[32];
                             snprintf(name, sizeof name, "Mmfr0_%08x", info.param.id_mmfr0);
                             return std::string(name);
                         });

// ---- Firmware failures ---------------------------------------------------------------------

// Fails each firmware call of one run in turn. Failing the allocation or the installation ends
// the check with that status and leaves nothing behind; a failing console changes nothing; the
// refusal's own removal and release are not checked by the stub, so they leave their trace.
void sweep_failures(uint32_t id_mmfr0, EFI_STATUS baseline_status) {
    // Counted in a fault-free run first, so that the sweep covers each call of this path and stops
    // at the last one.
    unsigned total;
    {
        // The inner scope destroys this firmware before the sweep creates its own.
        fake_firmware fw;
        // The callers are plain tests without the fixture, so registers and read counts must be
        // reset by hand here and in each round.
        fake_cpu::reset();
        fake_cpu::registers.id_mmfr0 = id_mmfr0;
        ASSERT_EQ(baseline_status, check_processor_support());
        total = fw.total_calls();
    }
    constexpr EFI_STATUS injected = EFI_DEVICE_ERROR;
    unsigned allocations = 0, installs = 0;
    for (unsigned n = 1; n <= total; n++) {
        SCOPED_TRACE(testing::Message() << "failing call " << n);
        fake_firmware fw;
        fake_cpu::reset();
        fake_cpu::registers.id_mmfr0 = id_mmfr0;
        fw.fail_global(n, injected);
        // The previous round's record belonged to a firmware object that no longer exists.
        processor_mode_ptr = nullptr;

        const EFI_STATUS status = check_processor_support();

        // Guards the index below. Call n is still reached because the run matches the baseline up
        // to the injected failure.
        ASSERT_GE(fw.total_calls(), n);
        // Calls are numbered from 1 and the log is indexed from 0.
        const fake::logged_call &failed = fw.calls()[n - 1];
        ASSERT_TRUE(failed.injected);
        const std::string console = fw.console_text();
        if (failed.service == fake::svc::AllocatePool) {
            allocations++;
            EXPECT_EQ(injected, status);
            // A search instead of a full comparison, because the information line stands in front
            // of the error.
            EXPECT_NE(std::string::npos,
                      console.find("EFI stub: ERROR: allocate_pool() failed\r\n"));
            EXPECT_TRUE(fw.nothing_live());
            EXPECT_EQ(0u, fw.table_count());
            // Without a record there is nothing to publish, so the check has to end at the
            // allocation.
            EXPECT_EQ(0u, fw.count(fake::svc::InstallConfigurationTable));
        } else if (failed.service == fake::svc::InstallConfigurationTable && failed.args[1] != 0) {
            // A non-null table pointer marks the call that publishes the record; the removal has
            // its own branch below.
            installs++;
            EXPECT_EQ(injected, status);
            EXPECT_NE(std::string::npos,
                      console.find("EFI stub: ERROR: install_configuration_table() failed\r\n"));
            EXPECT_TRUE(fw.nothing_live()) << "the record is freed";
            EXPECT_EQ(0u, fw.table_count());
            // The record was already allocated when the installation failed, so this path must
            // release it exactly once.
            EXPECT_EQ(1u, fw.count(fake::svc::FreePool));
            EXPECT_EQ(0u, fake_cpu::reads.id_mmfr0) << "no check after a failed installation";
        } else if (failed.service == fake::svc::InstallConfigurationTable) {
            // The refusal's removal failed: still refused, and the record still freed.
            EXPECT_EQ(EFI_UNSUPPORTED, status);
            EXPECT_TRUE(fw.nothing_live());
            EXPECT_EQ(1u, fw.count(fake::svc::FreePool));
        } else if (failed.service == fake::svc::FreePool) {
            // A supported processor keeps its record, so FreePool can be the failing call only on
            // the refusal path. The status is then the refusal, not the injected error.
            EXPECT_EQ(EFI_UNSUPPORTED, status);
            // The table was removed before the release was tried, so it is gone even though the
            // block remains.
            EXPECT_EQ(0u, fw.table_count());
            ASSERT_EQ(1u, fw.live_pool().size())
                << "the firmware kept the block it refused to free";
            EXPECT_EQ(failed.args[0], fw.live_pool()[0].address);
        } else {
            // Console output is the one service left. If the check begins to use another service,
            // this assertion stops the test until a branch is written for it.
            ASSERT_EQ(fake::svc::OutputString, failed.service);
            EXPECT_EQ(baseline_status, status);
            if (baseline_status == EFI_SUCCESS) {
                EXPECT_NE(nullptr, fw.find_table(ORVEK_EFI_PROCESSOR_MODE_GUID));
                EXPECT_EQ(1u, fw.live_pool().size());
            } else {
                EXPECT_TRUE(fw.nothing_live());
                EXPECT_EQ(0u, fw.table_count());
            }
        }
        EXPECT_EQ(0u, fake_cpu::reads.hsctlr_outside_hyp);
        EXPECT_TRUE(fw.errors().empty()) << (fw.errors().empty() ? "" : fw.errors()[0]);
    }
    // These two counts prove that the branches above really ran, since a sweep that missed them
    // would otherwise pass.
    EXPECT_EQ(1u, allocations);
    EXPECT_EQ(1u, installs);
    // The last round may have left a pointer into a destroyed firmware, and no TearDown runs here
    // to clear it.
    processor_mode_ptr = nullptr;
}

TEST(CheckProcessorFailures, EveryFirmwareCallOfASupportedProcessor) {
    sweep_failures(lpae_mmfr0, EFI_SUCCESS);
}

// This run goes on to remove the table and free the record, so the branches for those two calls
// are reached from here and not from the supported run.
TEST(CheckProcessorFailures, EveryFirmwareCallOfARefusedProcessor) {
    sweep_failures(short_mmfr0, EFI_UNSUPPORTED);
}

// The sweep injects EFI_DEVICE_ERROR. A different status here shows that the firmware's own status
// is passed on and not replaced by a fixed one.
TEST_F(ProcessorTest, AFailedInstallationNamesItsOwnStatus) {
    fw.fail(fake::svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, check_processor_support());
    // The line says SVC with the MMU off because that is the state fake_cpu::reset() leaves; the
    // test sets no registers.
    EXPECT_EQ(
        "EFI stub: Entering in SVC mode with MMU disabled\r\n"
        "EFI stub: ERROR: install_configuration_table() failed\r\n",
        fw.console_text());
}

TEST_F(ProcessorTest, AFailedAllocationNamesItsOwnStatus) {
    fw.fail(fake::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, check_processor_support());
    EXPECT_EQ(
        "EFI stub: Entering in SVC mode with MMU disabled\r\n"
        "EFI stub: ERROR: allocate_pool() failed\r\n",
        fw.console_text());
    // The run ended before the Long-descriptor check was reached.
    EXPECT_EQ(0u, fake_cpu::reads.id_mmfr0);
}

// ---- The hand-off half ---------------------------------------------------------------------

struct handoff_case {
    // The mode may change between the start and the hand-off, so each case gives a status register
    // for both.
    const char *name;
    uint32_t start_cpsr;
    uint32_t cpsr, sctlr, hsctlr;  // at the hand-off
    // Describes the mode at the hand-off, not the one at the start.
    bool hyp;
};
void PrintTo(const handoff_case &c, std::ostream *out) { *out << c.name; }

class RecordHandoff : public ProcessorTest, public testing::WithParamInterface<handoff_case> {};

TEST_P(RecordHandoff, WritesTheSecondHalfOnly) {
    const handoff_case &c = GetParam();
    // The starting control values are the same for every case; start_cpsr decides which of them
    // goes into the first half.
    fake_cpu::registers = {c.start_cpsr, 0x00c5187d, 0x30c51839, lpae_mmfr0};
    ASSERT_EQ(EFI_SUCCESS, check_processor_support());
    processor_mode_record *record = installed_record();
    ASSERT_NE(nullptr, record);
    // A copy, because the hand-off writes into the same block and a pointer would compare the
    // record with itself.
    const processor_mode_record before = *record;

    // All registers change, so a value remembered from the start would show up in the second half.
    fake_cpu::registers = {c.cpsr, c.sctlr, c.hsctlr, 0};
    // Clears the reads made by the starting check, so the counts below belong to the hand-off
    // alone.
    fake_cpu::reads = fake_cpu::read_counts();
    const unsigned calls = fw.total_calls();
    record_handoff_processor_mode();

    EXPECT_EQ(calls, fw.total_calls()) << "no firmware service";
    EXPECT_EQ(before.psr_at_start, record->psr_at_start);
    EXPECT_EQ(before.control_at_start, record->control_at_start);
    EXPECT_EQ(c.cpsr, record->psr_at_handoff);
    EXPECT_EQ(c.hyp ? c.hsctlr : c.sctlr, record->control_at_handoff);
    // Exactly one of the two control registers is read, once, chosen by the current mode.
    EXPECT_EQ(c.hyp ? 0u : 1u, fake_cpu::reads.sctlr);
    EXPECT_EQ(c.hyp ? 1u : 0u, fake_cpu::reads.hsctlr);
}

// The mixed cases use 0x11111111 for SCTLR and 0x22222222 for HSCTLR, so the stored word shows
// which register was taken. From HYP to SVC it must be 0x11111111, and from SVC to HYP 0x22222222.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordHandoff,
    testing::Values(handoff_case{"HypToHyp", hyp_psr, 0x600001da | 0x80, 0x00c50078, 0x30c50838,
                                 true},
                    handoff_case{"SvcToSvc", svc_psr, 0x200001d3, 0x00c50878, 0x30c51839, false},
                    handoff_case{"HypToSvc", hyp_psr, 0x600001d3, 0x11111111, 0x22222222, false},
                    handoff_case{"SvcToHyp", svc_psr, 0x600001da, 0x11111111, 0x22222222, true}),
    [](const testing::TestParamInfo<handoff_case> &info) { return std::string(info.param.name); });

// Reads the record as raw words, which fixes the order of its fields. Reordering the struct would
// pass the tests that use field names but fail here.
TEST_F(ProcessorTest, HandOffWordsAreInTheRecordTheKernelSees) {
    fake_cpu::registers.cpsr = hyp_psr;
    ASSERT_EQ(EFI_SUCCESS, check_processor_support());
    // Changed between the two calls, so the two control words must differ: 0x30c50838 first and
    // 0x30c5183d afterwards.
    fake_cpu::registers.hsctlr = 0x30c5183d;
    record_handoff_processor_mode();
    uint32_t words[4];
    memcpy(words, installed_record(),
           sizeof words);  // the published bytes, as the kernel reads them
    EXPECT_EQ(hyp_psr, words[0]);
    // The HSCTLR value from fake_cpu::reset(), as the test does not set it before the first call.
    EXPECT_EQ(0x30c50838u, words[1]);
    EXPECT_EQ(hyp_psr, words[2]);
    EXPECT_EQ(0x30c5183du, words[3]);
}

// ---- Image protection ----------------------------------------------------------------------

// An EFI_MEMORY_ATTRIBUTE_PROTOCOL of the fake firmware: it logs its calls (for failure
// injection by name) and answers GetMemoryAttributes with one value for any range.
struct fake_memory_attributes {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;  // first: This points here
    // Write-back with no execute-never bit, so by default the region counts as executable.
    UINT64 region_attributes = EFI_MEMORY_WB;

    fake_memory_attributes() {
        protocol.GetMemoryAttributes = get;
        protocol.SetMemoryAttributes = set;
        protocol.ClearMemoryAttributes = clear;
    }

    // The cast works because protocol is the first member and so shares the object's address. A
    // member placed before it would make this point at the wrong bytes.
    static fake_memory_attributes *self(EFI_MEMORY_ATTRIBUTE_PROTOCOL *p) {
        return reinterpret_cast<fake_memory_attributes *>(p);
    }
    static EFI_STATUS get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *p, EFI_PHYSICAL_ADDRESS base,
                          UINT64 length, UINT64 *attributes) {
        EFI_STATUS s;
        // enter() logs the call and returns true when a failure is injected, with the status in s.
        // The caller's attributes variable is then left unwritten.
        if (fake_firmware::current().enter("GetMemoryAttributes", {base, length}, &s)) return s;
        *attributes = self(p)->region_attributes;
        return fake_firmware::current().finish(EFI_SUCCESS);
    }
    // Logs the request and changes nothing: region_attributes stays as the test set it, so the
    // tests judge the calls made and not a resulting state.
    static EFI_STATUS set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                          UINT64 attributes) {
        EFI_STATUS s;
        if (fake_firmware::current().enter("SetMemoryAttributes", {base, length, attributes}, &s))
            return s;
        return fake_firmware::current().finish(EFI_SUCCESS);
    }
    static EFI_STATUS clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base,
                            UINT64 length, UINT64 attributes) {
        EFI_STATUS s;
        if (fake_firmware::current().enter("ClearMemoryAttributes", {base, length, attributes}, &s))
            return s;
        return fake_firmware::current().finish(EFI_SUCCESS);
    }
};

// The part of a logged call that these tests compare: the name and arguments, without number,
// status or GUID.
struct protocol_call {
    std::string service;
    std::vector<uint64_t> args;
    bool operator==(const protocol_call &o) const { return service == o.service && args == o.args; }
};

// Lets googletest print readable calls when two lists differ.
std::ostream &operator<<(std::ostream &out, const protocol_call &c) {
    out << c.service << "(";
    for (uint64_t a : c.args) out << std::hex << "0x" << a << " ";
    return out << ")";
}

// High base: a 32-bit address must reach the firmware with a zero high word, not sign-extended.
constexpr uint32_t region_base = 0x90000000;
constexpr uint32_t region_size = 0x00400000;
// Splits the region in two: code from 0x90000000 for 0x00130000 bytes, then data from 0x90130000
// for the remaining 0x002d0000.
constexpr uint32_t code_size = 0x00130000;
constexpr uint64_t wb = EFI_MEMORY_WB;

// The attributes are queried over the whole region, not just the code.
const protocol_call get_call{"GetMemoryAttributes", {region_base, region_size}};
const protocol_call code_ro{"SetMemoryAttributes", {region_base, code_size, EFI_MEMORY_RO}};
const protocol_call code_x{"ClearMemoryAttributes", {region_base, code_size, EFI_MEMORY_XP}};
// The data part begins where the code ends and runs to the end of the region.
const protocol_call data_xp{"SetMemoryAttributes",
                            {region_base + code_size, region_size - code_size, EFI_MEMORY_XP}};

// The queried attributes choose the last step. If the region has EFI_MEMORY_XP, it is cleared on
// the code; if not, it is set on the data. The code is made read-only before either.
struct protect_case {
    const char *name;
    UINT64 region_attributes;
    const char *failing;  // protocol function to fail (its first call), or nullptr
    // Includes the failing call and ends with it. When making the code read-only fails, the list
    // is get_call and code_ro, so the execute-never step must not follow.
    std::vector<protocol_call> calls;
    const char *console;
};
void PrintTo(const protect_case &c, std::ostream *out) { *out << c.name; }

class ProtectImageRegion : public ProcessorTest,
                           public testing::WithParamInterface<protect_case> {};

TEST_P(ProtectImageRegion, CallsAndWarnings) {
    const protect_case &c = GetParam();
    fake_memory_attributes memory;
    memory.region_attributes = c.region_attributes;
    fw.add_protocol(fw.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory.protocol);
    // EFI_DEVICE_ERROR is error 7 with the top bit set, which for a 32-bit status prints as
    // 0x80000007 in the expected warning.
    if (c.failing) fw.fail(c.failing, 1, EFI_DEVICE_ERROR);

    protect_image_region(region_base, region_size, code_size);

    // Console output and the protocol lookup are left out, and LocateProtocol is checked
    // separately below. Any other firmware service would stay in the list and fail the comparison.
    std::vector<protocol_call> calls;
    for (const fake::logged_call &call : fw.calls())
        if (call.service != fake::svc::OutputString && call.service != fake::svc::LocateProtocol)
            calls.push_back({call.service, call.args});
    EXPECT_EQ(c.calls, calls);
    EXPECT_EQ(c.console, fw.console_text());
    ASSERT_EQ(1u, fw.count(fake::svc::LocateProtocol));
    EXPECT_EQ(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, fw.calls_of(fake::svc::LocateProtocol)[0].guid);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectImageRegion,
    testing::Values(
        protect_case{"ExecutableRegionGetsDataNonExecutable", wb, nullptr, {get_call, code_ro, data_xp}, ""},
        protect_case{"NonExecutableRegionGetsCodeExecutable", wb | EFI_MEMORY_XP, nullptr,
                     {get_call, code_ro, code_x}, ""},
        protect_case{"ReadOnlyAloneIsNotXp", wb | EFI_MEMORY_RO, nullptr, {get_call, code_ro, data_xp}, ""},
        protect_case{"AttributesUnreadable", wb, "GetMemoryAttributes", {get_call},
                     "EFI stub: WARNING: Failed to retrieve memory attributes for image region: "
                     "0x80000007\r\n"},
        protect_case{"CodeNotReadOnly", wb, "SetMemoryAttributes", {get_call, code_ro},
                     "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        protect_case{"CodeNotExecutable", wb | EFI_MEMORY_XP, "ClearMemoryAttributes",
                     {get_call, code_ro, code_x},
                     "EFI stub: WARNING: Failed to remap code region executable\r\n"}),
    [](const testing::TestParamInfo<protect_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ProcessorTest, ProtectDataNotNonExecutable) {
    // Stands apart from the table because protect_case can fail just the first call of a function,
    // and here the second must fail.
    fake_memory_attributes memory;
    fw.add_protocol(fw.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory.protocol);
    fw.fail("SetMemoryAttributes", 2, EFI_DEVICE_ERROR);  // the first sets the code read-only
    protect_image_region(region_base, region_size, code_size);
    EXPECT_EQ(2u, fw.count("SetMemoryAttributes"));
    EXPECT_EQ("EFI stub: WARNING: Failed to remap data region non-executable\r\n",
              fw.console_text());
}

TEST_F(ProcessorTest, ProtectWithoutTheProtocolIsSilent) {
    protect_image_region(region_base, region_size, code_size);
    // A total of one call also rules out console output, so no warning can have been printed.
    EXPECT_EQ(1u, fw.total_calls());
    EXPECT_EQ(1u, fw.count(fake::svc::LocateProtocol));
}

TEST_F(ProcessorTest, ProtectWhenLocateProtocolFailsIsSilent) {
    fake_memory_attributes memory;
    fw.add_protocol(fw.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory.protocol);
    fw.fail(fake::svc::LocateProtocol, 1, EFI_DEVICE_ERROR);
    protect_image_region(region_base, region_size, code_size);
    // The protocol is present this time but the lookup fails. The helper must stop there, without
    // a warning or any protocol call.
    EXPECT_EQ(1u, fw.total_calls());
}

TEST_F(ProcessorTest, ProtectAllCodeRegion) {
    // code_size == size: the data part is empty and still passed as such.
    fake_memory_attributes memory;
    fw.add_protocol(fw.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory.protocol);
    // The third argument is the code size, here equal to the region size.
    protect_image_region(region_base, region_size, region_size);
    const std::vector<fake::logged_call> sets = fw.calls_of("SetMemoryAttributes");
    ASSERT_EQ(2u, sets.size());
    // The data range starts at 0x90000000 + 0x00400000 = 0x90400000 with length 0. The helper does
    // not skip an empty range, so the protocol sees a zero-length request.
    EXPECT_EQ((std::vector<uint64_t>{region_base + region_size, 0, EFI_MEMORY_XP}), sets[1].args);
}

}  // namespace
