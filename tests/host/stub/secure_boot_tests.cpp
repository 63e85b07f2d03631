// Tests of the secure-boot state: which variables are read, in which order and how, and the
// state and message of every combination that decides it.
#include "secure_boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"

using fake::fake_firmware;

namespace {

// Runs query_secure_boot_state against a fake firmware whose variables are set per case, then
// checks the returned state, the console text and the logged GetVariable calls. One parameterised
// test covers the combinations of SecureBoot, SetupMode and MokSBStateRT; each case also lists the
// reads it expects, which pins the point where the query stops. Two plain tests add that a
// variable counts only under its own vendor GUID and that the state values keep their numbers and
// size. The query takes no argument, so a fake_firmware has to be alive and filled before the
// call.
constexpr UINT32 volatile_attributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from the set above by the non-volatile bit alone; with MokSBStateRT at 1 that bit turns
// the expected state from disabled to enabled.
constexpr UINT32 non_volatile_attributes = volatile_attributes | EFI_VARIABLE_NON_VOLATILE;

struct variable_value {
    std::vector<uint8_t> data;
    // The default lets a case such as variable_value{{1, 0}} give two data bytes and leave the
    // attributes out.
    UINT32 attributes = volatile_attributes;
};

const char *const enabled_line = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char *const unknown_line =
    "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

struct state_case {
    const char *name;
    // An empty optional leaves the variable unset, which is not the same as a variable holding 0:
    // an absent SecureBoot ends the query after one read, a zero one after two.
    std::optional<variable_value> secure_boot;
    std::optional<variable_value> setup_mode;
    std::optional<variable_value> mok_state;
    const char *failing_read;  // a variable whose read fails with EFI_DEVICE_ERROR, or nullptr
    int32_t state;
    const char *console;
    std::vector<std::string> reads;  // variable names, in order
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// state_case; without it a failing case would be printed as raw bytes.
void PrintTo(const state_case &c, std::ostream *out) { *out << c.name; }

const std::vector<std::string> first_only{"SecureBoot"};
const std::vector<std::string> first_two{"SecureBoot", "SetupMode"};
const std::vector<std::string> all_three{"SecureBoot", "SetupMode", "MokSBStateRT"};

variable_value byte(uint8_t value, UINT32 attributes = volatile_attributes) {
    return {{value}, attributes};
}

class QuerySecureBootState : public testing::TestWithParam<state_case> {};

TEST_P(QuerySecureBootState, StateMessageAndReads) {
    const state_case &c = GetParam();
    fake_firmware fw;
    if (c.secure_boot)
        fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes,
                        c.secure_boot->data);
    if (c.setup_mode)
        fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes,
                        c.setup_mode->data);
    if (c.mok_state)
        fw.set_variable(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, c.mok_state->attributes,
                        c.mok_state->data);
    if (c.failing_read) {
        // The reads follow the order of all_three, so a variable's index plus one is the number of
        // its GetVariable call: SetupMode, at index 1, fails on the second.
        for (size_t i = 0; i < all_three.size(); i++)
            if (all_three[i] == c.failing_read)
                fw.fail(fake::svc::GetVariable, unsigned(i + 1), EFI_DEVICE_ERROR);
    }

    EXPECT_EQ(c.state, query_secure_boot_state());
    EXPECT_EQ(c.console, fw.console_text());

    std::vector<std::string> reads;
    for (const fake::logged_call &call : fw.calls_of(fake::svc::GetVariable)) {
        reads.push_back(call.text);
        SCOPED_TRACE(call.text);
        // MokSBStateRT is the variable whose volatility matters, so it alone must be read with an
        // attributes pointer, and under its own vendor.
        const bool mok = call.text == "MokSBStateRT";
        EXPECT_EQ(mok ? MOK_STATE_VENDOR_GUID : EFI_GLOBAL_VARIABLE, call.guid);
        EXPECT_EQ(mok, call.args[2] != 0) << "attributes asked for only for MokSBStateRT";
        // The query offers room for one byte, so a two-byte value does not fit: for SecureBoot
        // that gives the unknown state, while SetupMode then counts as 0 and MokSBStateRT has no
        // effect.
        EXPECT_EQ(1u, call.args[5]) << "data size in";
        EXPECT_NE(0u, call.args[4]) << "a buffer";
    }
    // Comparing the whole list catches an extra, missing or reordered read, even where the state
    // would come out the same.
    EXPECT_EQ(c.reads, reads);
    EXPECT_EQ(0u, fw.count(fake::svc::SetVariable));
    EXPECT_TRUE(fw.nothing_live());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, QuerySecureBootState,
    testing::Values(
        state_case{"NoSecureBoot", {}, byte(1), byte(1), nullptr, secure_boot_disabled, "",
                   first_only},
        state_case{"SecureBootTwoBytes", variable_value{{1, 0}}, byte(0), {}, nullptr,
                   secure_boot_unknown, unknown_line, first_only},
        state_case{"SecureBootReadFails", byte(1), byte(0), {}, "SecureBoot", secure_boot_unknown,
                   unknown_line, first_only},
        state_case{"SecureBootTwoSetupZeroNoMok", byte(2), byte(0), {}, nullptr,
                   secure_boot_enabled, enabled_line, all_three},
        state_case{"SecureBootFFIsOn", byte(0xff), byte(0), {}, nullptr, secure_boot_enabled,
                   enabled_line, all_three},
        state_case{"SecureBootZero", byte(0), byte(0), byte(0), nullptr, secure_boot_disabled, "",
                   first_two},
        state_case{"SecureBootZeroSetupModeStillRead", byte(0), {}, {}, nullptr,
                   secure_boot_disabled, "", first_two},
        state_case{"SetupModeOne", byte(1), byte(1), byte(0), nullptr, secure_boot_disabled, "",
                   first_two},
        state_case{"SetupModeTwo", byte(1), byte(2), {}, nullptr, secure_boot_enabled,
                   enabled_line, all_three},
        state_case{"SetupModeAbsent", byte(1), {}, {}, nullptr, secure_boot_enabled, enabled_line,
                   all_three},
        state_case{"SetupModeTooLongIsZero", byte(1), variable_value{{1, 1}}, {}, nullptr,
                   secure_boot_enabled, enabled_line, all_three},
        state_case{"SetupModeReadFailsIsZero", byte(1), byte(1), {}, "SetupMode",
                   secure_boot_enabled, enabled_line, all_three},
        state_case{"VolatileMokOne", byte(1), byte(0), byte(1), nullptr, secure_boot_disabled, "",
                   all_three},
        state_case{"VolatileMokOneWithoutSetupMode", byte(1), {}, byte(1), nullptr,
                   secure_boot_disabled, "", all_three},
        state_case{"NonVolatileMokOne", byte(1), byte(0), byte(1, non_volatile_attributes),
                   nullptr, secure_boot_enabled, enabled_line, all_three},
        state_case{"NonVolatileBitAloneCounts", byte(1), byte(0),
                   byte(1, EFI_VARIABLE_NON_VOLATILE), nullptr, secure_boot_enabled, enabled_line,
                   all_three},
        state_case{"MokZero", byte(1), byte(0), byte(0), nullptr, secure_boot_enabled,
                   enabled_line, all_three},
        state_case{"MokTwo", byte(1), byte(0), byte(2), nullptr, secure_boot_enabled,
                   enabled_line, all_three},
        state_case{"MokTooLong", byte(1), byte(0), variable_value{{1, 0}}, nullptr,
                   secure_boot_enabled, enabled_line, all_three},
        state_case{"MokReadFails", byte(1), byte(0), byte(1), "MokSBStateRT", secure_boot_enabled,
                   enabled_line, all_three}),
    [](const testing::TestParamInfo<state_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST(QuerySecureBootStateVendors, VariablesUnderOtherVendorsDoNotCount) {
    fake_firmware fw;
    // "SecureBoot" only under the MOK vendor: absent for the stub.
    fw.set_variable(u"SecureBoot", MOK_STATE_VENDOR_GUID, volatile_attributes, {1});
    // If the variable under the wrong vendor counted, its value 1 would give enabled here.
    EXPECT_EQ(secure_boot_disabled, query_secure_boot_state());

    // "SetupMode" and "MokSBStateRT" under the wrong vendors change nothing.
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    // This and the next variable hold 1, the value that disables secure boot under the right
    // vendor, so an enabled result shows that neither was taken.
    fw.set_variable(u"SetupMode", MOK_STATE_VENDOR_GUID, volatile_attributes, {1});
    fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    EXPECT_EQ(secure_boot_enabled, query_secure_boot_state());
}

TEST(QuerySecureBootStateValues, TheValuesTheDeviceTreeStepSees) {
    // Written as literals so that reordering the enumerators, or letting them start at 0, fails
    // here.
    EXPECT_EQ(1, secure_boot_unknown);
    EXPECT_EQ(2, secure_boot_disabled);
    EXPECT_EQ(3, secure_boot_enabled);
    EXPECT_EQ(4u, sizeof(secure_boot_state));
}

}  // namespace
