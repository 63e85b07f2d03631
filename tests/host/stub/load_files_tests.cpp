// The file loader against fake file systems: how occurrences and names are cut out of the raw
// load options, the two roads to a file (device-path text, the image's own volume), the buffer
// that grows by reallocation, the limits it is sought below, every failure's message and
// status, and a sweep of a firmware failure over every call of a load. After every run each
// root and file is closed, and only a successful load's buffer stays allocated.
#include "load_files.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efi.h"
#include "fake_file_system.h"
#include "fake_firmware.h"
#include "memory.h"

using fake::fake_file_systems;
using fake::fake_firmware;
using fake::fake_volume;
namespace svc = fake::svc;

namespace {

// Outs are preset to this value so that a test can tell "never written" from "written with zero".
// It is not a multiple of 4096, so it cannot be mistaken for the address of a page buffer.
constexpr uint32_t untouched = 0xdeadbeef;
// The highest 32-bit address, so as a limit it excludes nothing. The limit cases also use it as a
// marker that must not be offset from the arena base.
constexpr uint32_t no_limit = 0xffffffff;

struct outcome {
    EFI_STATUS status;
    uint32_t address;
    uint32_t size;
};

// The default option length is in bytes, not characters, and leaves out the terminator: the 7
// characters of "initrd=" at 2 bytes each give 14.
outcome load(fake_firmware &fw, const CHAR16 *option = u"initrd=", uint32_t option_bytes = 14,
             uint32_t soft = no_limit, uint32_t hard = no_limit) {
    // The outs are preset before the call, since afterwards a failed load is judged by whether
    // they still hold this value. The initial status is simply overwritten.
    outcome out{EFI_SUCCESS, untouched, untouched};
    out.status = load_files_from_option(&fw.loaded_image(), option, option_bytes, soft, hard,
                                        &out.address, &out.size);
    return out;
}

// Copies the buffer out by using its 32-bit address as a plain pointer in this process. That works
// for a successful load whose pages are still allocated; with the preset outs it would read from
// 0xdeadbeef.
std::vector<uint8_t> loaded_bytes(const outcome &o) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(o.address));
    return std::vector<uint8_t>(p, p + o.size);
}

// Joins the opened names into one string. The placeholder keeps a single empty name ("<empty>")
// apart from no Open at all (""), and it makes the result non-empty, so the separator before a
// following name is still written.
std::string names(const std::vector<std::u16string> &list) {
    std::string out;
    for (const std::u16string &n : list)
        out += (out.empty() ? "" : "|") + (n.empty() ? std::string("<empty>") : fake::to_utf8(n));
    return out;
}

// Rounds up to whole pages: 7000 bytes give 11095 / 4096 = 2, 4096 give 1 and 0 gives 0. The sum
// is made in 64 bits because adding 4095 to a size near 4 GiB would wrap in 32.
uint32_t pages_for(uint32_t bytes) { return uint32_t((uint64_t(bytes) + 4095) / 4096); }

// What every run must leave: no handle open, no misuse, and allocated exactly the buffer of a
// successful load (plus pages and the pool block whose release the firmware was made to
// refuse). Pool is only ever the converted device paths, freed once used.
void expect_clean(const fake_firmware &fw, const fake_file_systems &fs, const outcome &o,
                  std::vector<fake::page_range> refused = {}, uint32_t refused_pool = 0) {
    EXPECT_EQ(0u, fs.open_handles());
    // front() is evaluated only when the check fails, because the streamed message is skipped on
    // success, so it is not called on an empty list.
    EXPECT_TRUE(fs.errors().empty()) << fs.errors().front();
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
    std::vector<uint32_t> pool;
    for (const fake::pool_block &b : fw.live_pool()) pool.push_back(b.address);
    // A refused_pool of 0 stands for no refused block, in which case the expected list is empty
    // and any live pool block fails the test.
    EXPECT_EQ(refused_pool ? std::vector<uint32_t>{refused_pool} : std::vector<uint32_t>{}, pool);
    // Ranges are reduced to address and page count so that they can be sorted and compared as
    // pairs. The memory type is checked separately in the loop below.
    std::vector<std::pair<uint32_t, uint32_t>> expected, live;
    for (const fake::page_range &r : refused) expected.push_back({r.address, r.pages});
    // The page count is derived from the returned size, so a buffer that holds more pages than its
    // contents need also fails here. Any other status, EFI_NOT_READY included, must leave no
    // buffer.
    if (o.status == EFI_SUCCESS) expected.push_back({o.address, pages_for(o.size)});
    // Refused ranges and the final buffer can lie in either order, so the expected list is sorted
    // by address. The live list is compared in the order fw gives it.
    std::sort(expected.begin(), expected.end());
    for (const fake::page_range &r : fw.live_pages()) {
        EXPECT_EQ(EfiLoaderData, r.type);
        live.push_back({r.address, r.pages});
    }
    EXPECT_EQ(expected, live);
}

class LoadFiles : public testing::Test {
protected:
    // The loader keeps the protocol pointer it found in this global and reuses it on later loads.
    // Without the reset a test would start with a pointer into the fake firmware of an earlier
    // one, and its count of lookups would depend on test order.
    void SetUp() override { path_from_text_proto = nullptr; }
};

// ---- Occurrences and names, on the image's own volume --------------------------------------

struct name_case {
    const char *name;
    // A UTF-16 string with its own length, so it can hold a NUL in the middle or at the end. Such
    // cases must pass the length to the constructor, or the literal would be cut at the first NUL.
    std::u16string options;
    std::vector<std::pair<std::u16string, uint32_t>> files;  // on the image's volume
    // EFI_NOT_READY means that no bytes were found to load: no occurrence of the option, or
    // nothing but empty files. It differs from the other failures in that the outs are then set to
    // zero.
    EFI_STATUS status;
    // These are the names after the loader's clean-up: slashes turned to backslashes and leading
    // separators dropped, so "/\/boot/a.img" is expected as "boot\a.img".
    std::string opened;          // the names Open got, '|' between them
    // Indexes into files, not names. Files that are present but not asked for, and empty files,
    // are left out: with sizes 5000, 0 and 9000 the list is {0, 2}.
    std::vector<size_t> loaded;  // the files in the buffer, in order
    // One for the first file with contents and one for each later file that outgrows the pages
    // held. 4000 + 3000 bytes need 2 pages where 1 is held, so the count is 2; 100 + 200 stay in
    // one page, so it is 1.
    unsigned allocations;        // AllocatePages calls
    // This field and the two after it have defaults and stand last, so that a case can stop after
    // the allocation count.
    const CHAR16 *option = u"initrd=";
    // The loader trusts this length over the text. With 12 bytes only "initrd" is matched, and the
    // '=' becomes the first character of the name "=a".
    uint32_t option_bytes = 14;
    std::string console = "";
};
// googletest calls this to print a parameter. Without it, it would dump the raw bytes of the
// struct.
void PrintTo(const name_case &c, std::ostream *out) { *out << c.name; }

// The longest name the loader keeps. A longer one is cut here, and the search for the option goes
// on with the characters after the cut.
const std::u16string n255(255, u'n');

class LoadFilesNames : public LoadFiles, public testing::WithParamInterface<name_case> {};

TEST_P(LoadFilesNames, OccurrencesNamesAndBuffer) {
    const name_case &c = GetParam();
    fake_firmware fw;
    fake_file_systems fs(fw);
    fs.install_path_from_text();  // converts none of these names
    fake_volume &own = fs.image_volume();
    own.add_directory(u"boot");
    std::vector<std::vector<uint8_t>> data;
    for (size_t i = 0; i < c.files.size(); i++) {
        // Each file gets a different seed (0x20, 0x40, 0x60), so files joined in the wrong order
        // or read from the wrong place do not compare equal.
        data.push_back(fake::byte_pattern(uint8_t(0x20 * (i + 1)), c.files[i].second));
        own.add_file(c.files[i].first, data.back());
    }
    fw.set_load_options(c.options);

    const outcome o = load(fw, c.option, c.option_bytes);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(c.opened, names(fs.open_names()));
    EXPECT_EQ(c.console, fw.console_text());
    std::vector<uint8_t> expected;
    // The buffer must be the plain concatenation of the files in option order, with no padding
    // between them, even where a file ends inside a page.
    for (size_t i : c.loaded) expected.insert(expected.end(), data[i].begin(), data[i].end());
    if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(expected, loaded_bytes(o));
    } else {
        // Finding nothing to load is an answer, an empty buffer at address 0, so both outs are
        // zeroed. A real failure must leave them as the caller had them.
        const uint32_t written = c.status == EFI_NOT_READY ? 0 : untouched;
        EXPECT_EQ(written, o.address);
        EXPECT_EQ(written, o.size);
    }
    // The matching FreePages count is one less, since the last buffer is handed to the caller. The
    // zero case is chosen separately there because 0 - 1 would wrap in unsigned arithmetic.
    EXPECT_EQ(c.allocations, fw.count(svc::AllocatePages));
    // The old buffer goes each time the buffer moves.
    EXPECT_EQ(c.allocations ? c.allocations - 1 : 0, fw.count(svc::FreePages));
    expect_clean(fw, fs, o);

    // Every file is opened for reading on a volume opened for it alone, and sized with the
    // whole information record.
    const std::vector<fake::logged_call> opens = fw.calls_of(svc::Open);
    // Equal counts show that no volume handle is reused for a second file, and that no volume is
    // opened without an Open following it.
    EXPECT_EQ(opens.size(), fw.count(svc::OpenVolume));
    for (const fake::logged_call &call : opens) {
        // Open takes the mode and then the attributes as its last two arguments. Attributes matter
        // only when a file is created, so they are 0 for a read.
        EXPECT_EQ(EFI_FILE_MODE_READ, call.args[3]);
        EXPECT_EQ(0u, call.args[4]);
    }
    for (const fake::logged_call &call : fw.calls_of(svc::GetInfo)) {
        EXPECT_EQ(EFI_FILE_INFO_ID, call.guid);
        EXPECT_EQ(592u, call.args[4]);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFilesNames,
    testing::Values(
        name_case{"two_files_back_to_back_moving_the_buffer", u"initrd=a.img initrd=b.img",
                  {{u"a.img", 4000}, {u"b.img", 3000}}, EFI_SUCCESS, "a.img|b.img", {0, 1}, 2},
        name_case{"second_file_fits_the_pages_held", u"initrd=a initrd=b",
                  {{u"a", 100}, {u"b", 200}}, EFI_SUCCESS, "a|b", {0, 1}, 1},
        name_case{"empty_file_between_two", u"initrd=a initrd=e initrd=b",
                  {{u"a", 5000}, {u"e", 0}, {u"b", 9000}}, EFI_SUCCESS, "a|e|b", {0, 2}, 2},
        name_case{"inside_another_word", u"myinitrd=x", {{u"x", 10}}, EFI_SUCCESS, "x", {0}, 1},
        name_case{"inside_quotes_the_quote_is_part_of_the_name", u"\"initrd=a\"",
                  {{u"a\"", 10}}, EFI_SUCCESS, "a\"", {0}, 1},
        name_case{"backslashes", u"initrd=\\boot\\a.img", {{u"boot\\a.img", 10}}, EFI_SUCCESS,
                  "boot\\a.img", {0}, 1},
        name_case{"slashes", u"initrd=/boot/a.img", {{u"boot\\a.img", 10}}, EFI_SUCCESS,
                  "boot\\a.img", {0}, 1},
        name_case{"mixed_leading_separators", u"initrd=/\\/boot/a.img", {{u"boot\\a.img", 10}},
                  EFI_SUCCESS, "boot\\a.img", {0}, 1},
        name_case{"tab_and_carriage_return_belong_to_the_name", u"initrd=a\tb\rc d",
                  {{u"a\tb\rc", 10}}, EFI_SUCCESS, "a\tb\rc", {0}, 1},
        name_case{"line_feed_ends_a_name", u"initrd=a\nb initrd=c", {{u"a", 10}, {u"c", 20}},
                  EFI_SUCCESS, "a|c", {0, 1}, 1},
        name_case{"nul_ends_a_name", std::u16string(u"initrd=a\0initrd=b", 17),
                  {{u"a", 10}, {u"b", 20}}, EFI_SUCCESS, "a|b", {0, 1}, 1},
        name_case{"300_characters_cut_to_255", u"initrd=" + std::u16string(300, u'n'),
                  {{n255, 10}}, EFI_SUCCESS, fake::to_utf8(n255), {0}, 1},
        name_case{"the_rest_of_a_cut_name_is_searched", u"initrd=" + n255 + u"initrd=c",
                  {{n255, 10}, {u"c", 20}}, EFI_SUCCESS, fake::to_utf8(n255) + "|c", {0, 1}, 1},
        name_case{"another_option_name", u"initrd=a dtb=b", {{u"a", 10}, {u"b", 20}},
                  EFI_SUCCESS, "b", {1}, 1, u"dtb=", 8},
        name_case{"the_name_length_is_the_given_one", u"initrd=a", {{u"=a", 10}}, EFI_SUCCESS,
                  "=a", {0}, 1, u"initrd=", 12},
        name_case{"option_as_the_last_characters", u"console=ttyS0 initrd=", {}, EFI_NOT_READY,
                  "", {}, 0},
        // An empty name opens the volume's root, a directory, which is refused.
        name_case{"option_then_space_opens_an_empty_name", u"initrd= x", {}, EFI_NOT_FOUND,
                  "<empty>", {}, 0, u"initrd=", 14, "EFI stub: ERROR: Failed to open file: \r\n"},
        name_case{"option_then_nul_opens_an_empty_name", std::u16string(u"initrd=\0", 8), {},
                  EFI_NOT_FOUND, "<empty>", {}, 0, u"initrd=", 14,
                  "EFI stub: ERROR: Failed to open file: \r\n"},
        name_case{"case_matters", u"INITRD=a", {{u"a", 10}}, EFI_NOT_READY, "", {}, 0},
        name_case{"no_options", u"", {}, EFI_NOT_READY, "", {}, 0},
        name_case{"only_empty_files", u"initrd=e initrd=f", {{u"e", 0}, {u"f", 0}},
                  EFI_NOT_READY, "e|f", {}, 0}),
    [](const testing::TestParamInfo<name_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(LoadFiles, AnOddLastByteIsIgnored) {
    fake_firmware fw;
    fake_file_systems fs(fw);
    // The file exists, so a loader that took the half character for a name could reach it and
    // would not be stopped by a missing file.
    fs.image_volume().add_file(u"a", fake::byte_pattern(1, 10));
    // "initrd=" and half a character: no character follows the option text.
    std::vector<uint8_t> bytes(15, 0);
    // UTF-16 is little-endian here: the character goes in the even byte and the odd one keeps the
    // zero it was created with.
    for (int i = 0; i < 7; i++) bytes[2 * i] = uint8_t("initrd="[i]);
    // Byte 14 is the low half of an eighth character whose high half lies past the end. 15 bytes
    // must therefore count as 7 characters, which leaves the option with nothing after it.
    bytes[14] = 'a';
    fw.set_load_options_bytes(bytes.data(), uint32_t(bytes.size()));
    const outcome o = load(fw);
    EXPECT_EQ(EFI_NOT_READY, o.status);
    EXPECT_EQ(0u, fw.count(svc::Open));
    expect_clean(fw, fs, o);
}

TEST_F(LoadFiles, ReadsInPieces) {
    fake_firmware fw;
    fake_file_systems fs(fw);
    const std::vector<uint8_t> data = fake::byte_pattern(3, 5000);
    // Each Read returns at most 1000 bytes, so the loader has to loop over short reads and not
    // treat them as an error or as the end of the file.
    fs.image_volume().add_file(u"a", data).read_limit = 1000;
    fw.set_load_options(u"initrd=a");
    const outcome o = load(fw);
    // Must stop the test on failure, because loaded_bytes would otherwise follow the preset
    // address.
    ASSERT_EQ(EFI_SUCCESS, o.status);
    EXPECT_EQ(data, loaded_bytes(o));
    const std::vector<fake::logged_call> reads = fw.calls_of(svc::Read);
    // 5000 bytes at 1000 a call take exactly 5 reads. A sixth, made just to see the end of the
    // file, would fail here: the loader stops when the known size is reached.
    ASSERT_EQ(5u, reads.size());
    for (size_t i = 0; i < reads.size(); i++) {
        EXPECT_EQ(5000 - 1000 * i, reads[i].args[3]) << "asks for all that remains";
        // The destination moves on by what was actually returned, not by what was asked for, so
        // the third read goes to the buffer's start plus 2000.
        EXPECT_EQ(o.address + 1000 * i, reads[i].args[2]);
    }
    expect_clean(fw, fs, o);
}

TEST_F(LoadFiles, OutPointersAreCheckedBeforeAnything) {
    fake_firmware fw;
    fake_file_systems fs(fw);
    fs.image_volume().add_file(u"a", fake::byte_pattern(1, 10));
    fw.set_load_options(u"initrd=a");
    // Passed as the valid pointer of each pair, first as the size and then as the address, to show
    // that one good out is not written when the other is null.
    uint32_t value = untouched;
    EXPECT_EQ(EFI_INVALID_PARAMETER, load_files_from_option(&fw.loaded_image(), u"initrd=", 14,
                                                            no_limit, no_limit, nullptr, &value));
    EXPECT_EQ(EFI_INVALID_PARAMETER, load_files_from_option(&fw.loaded_image(), u"initrd=", 14,
                                                            no_limit, no_limit, &value, nullptr));
    EXPECT_EQ(untouched, value);
    // Even the file that could be loaded is not looked for: the check comes before the first
    // firmware call, so there is nothing to undo.
    EXPECT_EQ(0u, fw.total_calls());
}

// ---- The device-path road ------------------------------------------------------------------

enum class file_origin { own_as_typed, own_by_node, other, none };

struct path_case {
    const char *name;
    std::u16string name_text;  // after "initrd="
    const char *fail_service;  // nullptr: nothing injected
    // Counts calls of that one service from 1. The other volume is tried first, so failing call 1
    // hits it and leaves the later call for the image's own volume working.
    unsigned fail_nth;
    EFI_STATUS fail_status;
    EFI_STATUS status;
    file_origin from;
    // A name taken from a file node keeps its leading backslash, as in "\boot\b.img", while a name
    // taken from the option text loses it. The string thus also shows which road was taken.
    std::string opened;
    std::string console;
};
void PrintTo(const path_case &c, std::ostream *out) { *out << c.name; }

class LoadFilesPaths : public LoadFiles, public testing::WithParamInterface<path_case> {};

// Printed whenever a volume cannot be opened, even if the load then goes on to the image's own
// volume and succeeds. The failure cases further down use it too.
const std::string volume_error = "EFI stub: ERROR: Failed to open volume\r\n";

TEST_P(LoadFilesPaths, RoadsToTheFile) {
    const path_case &c = GetParam();
    fake_firmware fw;
    fake_file_systems fs(fw);
    fs.install_path_from_text();
    fake_volume &own = fs.image_volume();
    fake_volume &other = fs.add_volume();
    // The cases write "VenHw(2)" in their option text, so they mean nothing unless the second
    // volume really has this path.
    ASSERT_EQ(u"VenHw(2)", other.path_text());
    // The three contents differ in seed and in size (3000, 700 and 5000 bytes), so the loaded
    // bytes alone tell which file was read.
    const std::vector<uint8_t> own_data = fake::byte_pattern(0x10, 3000);
    const std::vector<uint8_t> typed_data = fake::byte_pattern(0x50, 700);
    const std::vector<uint8_t> other_data = fake::byte_pattern(0x90, 5000);
    own.add_directory(u"boot");
    own.add_file(u"boot\\b.img", own_data);
    // The text as typed, slashes turned, as a name on the image's volume.
    own.add_file(u"VenHw(2)\\\\boot\\b.img", typed_data);
    other.add_directory(u"boot");
    // The same name as on the image's volume, so a load that picks the wrong volume succeeds with
    // the wrong bytes and is caught by the comparison.
    other.add_file(u"boot\\b.img", other_data);
    // The target of "VenHw(2)/Long": its file node is longer than a name may be, and the 255
    // characters that remain must be the name that is opened.
    other.add_file(std::u16string(255, u'p'), other_data);
    fw.set_load_options(u"initrd=" + c.name_text);
    if (c.fail_service) fw.fail(c.fail_service, c.fail_nth, c.fail_status);

    const outcome o = load(fw);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(c.opened, names(fs.open_names()));
    EXPECT_EQ(c.console, fw.console_text());
    if (c.from == file_origin::none) {
        EXPECT_EQ(untouched, o.address);
        EXPECT_EQ(untouched, o.size);
    } else {
        EXPECT_EQ(c.from == file_origin::other         ? other_data
                  : c.from == file_origin::own_by_node ? own_data
                                                       : typed_data,
                  loaded_bytes(o));
    }
    expect_clean(fw, fs, o);
}

// The cases fall into three groups. If the text leads to no file system, it is quietly used as a
// name on the image's volume. If it does but no file node follows, the load fails with a warning.
// If the volume then cannot be opened, EFI_NOT_FOUND and EFI_UNSUPPORTED send the node's name to
// the image's volume, and another status ends the load.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFilesPaths,
    testing::Values(path_case{"file_on_another_volume", u"VenHw(2)/\\boot\\b.img", nullptr, 0,
                              EFI_SUCCESS, EFI_SUCCESS, file_origin::other, "\\boot\\b.img", ""},
                    path_case{"slashes_in_the_file_node", u"VenHw(2)//boot/b.img", nullptr, 0,
                              EFI_SUCCESS, EFI_SUCCESS, file_origin::other, "\\boot\\b.img", ""},
                    path_case{"remaining_node_not_a_file_path", u"VenHw(2)/Msg(11)", nullptr, 0,
                              EFI_SUCCESS, EFI_LOAD_ERROR, file_origin::none, "",
                              "EFI stub: WARNING: Unexpected device path node type: (3, b)\r\n"},
                    path_case{"media_node_of_another_subtype", u"VenHw(2)/HD(1)", nullptr, 0,
                              EFI_SUCCESS, EFI_LOAD_ERROR, file_origin::none, "",
                              "EFI stub: WARNING: Unexpected device path node type: (4, 1)\r\n"},
                    path_case{"long_file_node_cut_to_255", u"VenHw(2)/Long", nullptr, 0,
                              EFI_SUCCESS, EFI_SUCCESS, file_origin::other, std::string(255, 'p'),
                              ""},
                    path_case{"nothing_after_the_volume", u"VenHw(2)", nullptr, 0, EFI_SUCCESS,
                              EFI_LOAD_ERROR, file_origin::none, "",
                              "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n"},
                    path_case{"text_that_is_no_device_path", u"boot/b.img", nullptr, 0, EFI_SUCCESS,
                              EFI_SUCCESS, file_origin::own_by_node, "boot\\b.img", ""},
                    path_case{"text_protocol_lookup_fails", u"VenHw(2)/\\boot\\b.img",
                              svc::LocateProtocol, 1, EFI_DEVICE_ERROR, EFI_SUCCESS,
                              file_origin::own_as_typed, "VenHw(2)\\\\boot\\b.img", ""},
                    path_case{"conversion_fails", u"VenHw(2)/\\boot\\b.img",
                              svc::ConvertTextToDevicePath, 1, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
                              file_origin::own_as_typed, "VenHw(2)\\\\boot\\b.img", ""},
                    path_case{"no_file_system_on_the_path", u"VenHw(2)/\\boot\\b.img",
                              svc::LocateDevicePath, 1, EFI_DEVICE_ERROR, EFI_SUCCESS,
                              file_origin::own_as_typed, "VenHw(2)\\\\boot\\b.img", ""},
                    path_case{"file_system_protocol_refused", u"VenHw(2)/\\boot\\b.img",
                              svc::HandleProtocol, 1, EFI_DEVICE_ERROR, EFI_SUCCESS,
                              file_origin::own_as_typed, "VenHw(2)\\\\boot\\b.img", ""},
                    path_case{"volume_not_found_takes_the_node_name_home",
                              u"VenHw(2)/\\boot\\b.img", svc::OpenVolume, 1, EFI_NOT_FOUND,
                              EFI_SUCCESS, file_origin::own_by_node, "\\boot\\b.img", volume_error},
                    path_case{"volume_unsupported_takes_the_node_name_home",
                              u"VenHw(2)/\\boot\\b.img", svc::OpenVolume, 1, EFI_UNSUPPORTED,
                              EFI_SUCCESS, file_origin::own_by_node, "\\boot\\b.img", volume_error},
                    path_case{"volume_failing_otherwise_fails_the_load", u"VenHw(2)/\\boot\\b.img",
                              svc::OpenVolume, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                              file_origin::none, "", volume_error}),
    [](const testing::TestParamInfo<path_case> &info) { return std::string(info.param.name); });

TEST_F(LoadFiles, TheTextProtocolIsLookedUpOnceFoundAndRetriedWhenNot) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "present" : "absent");
        // SetUp runs once for the whole test, so the second pass has to clear the pointer itself,
        // or it would start with the one found in the first.
        path_from_text_proto = nullptr;
        fake_firmware fw;
        fake_file_systems fs(fw);
        if (present) fs.install_path_from_text();
        fs.image_volume().add_file(u"a", fake::byte_pattern(1, 10));
        fw.set_load_options(u"initrd=a initrd=a");
        for (int run = 0; run < 2; run++) {
            const outcome o = load(fw);
            ASSERT_EQ(EFI_SUCCESS, o.status);
            // Frees the buffer of this run, size first and then address, so that the check for
            // live memory at the end of the pass sees only what the loader left behind.
            release_pages(o.size, o.address);
        }
        const std::vector<fake::logged_call> locates = fw.calls_of(svc::LocateProtocol);
        // Two runs of two names each make 4 chances to look it up. Once found it is kept across
        // names and across loads, hence 1; when absent the failure is not remembered, hence 4.
        ASSERT_EQ(present ? 1u : 4u, locates.size());
        EXPECT_EQ(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, locates[0].guid);
        EXPECT_EQ(0u, locates[0].args[1]) << "no registration";
        EXPECT_EQ(present ? fs.path_from_text() : nullptr, path_from_text_proto);
        // With the protocol present each of the 4 names is offered for conversion, even though "a"
        // is no device path and is then opened on the image's volume.
        EXPECT_EQ(present ? 4u : 0u, fw.count(svc::ConvertTextToDevicePath));
        EXPECT_TRUE(fw.nothing_live());
    }
}

// ---- Failures --------------------------------------------------------------------------------

// The second of the three files, or what stands in its place: the files' faults.
enum class second_file_kind {
    file,
    // Holds 2500 bytes but claims 3000, so reading reaches the end of the file 500 bytes early.
    short_file,
    directory,
    // In 32 bits this size becomes 0, so a loader that narrowed it would skip the file as empty
    // and succeed.
    size_4_gib,
    // 0x100000010 becomes 16 in 32 bits, so a narrowed size would load the first 16 bytes and pass
    // for a small file.
    size_beyond_4_gib,
    // Its Read reports one byte more than was asked for. Subtracting that from what remains would
    // wrap below zero, so the count has to be checked first.
    over_read
};

struct failure_case {
    const char *name;
    const char *service;  // nullptr: the fault is in the files
    // Counts from 1. Each file takes one call of Open, GetInfo, Read and OpenVolume, so 3 means
    // file c and 2 means file b.
    unsigned nth;
    EFI_STATUS injected;
    // Mostly the injected status passed through unchanged. Where the fault is in the files, the
    // loader picks the status itself.
    EFI_STATUS status;
    std::string console;
    second_file_kind second = second_file_kind::file;
    bool third = true;  // the third file exists
};
void PrintTo(const failure_case &c, std::ostream *out) { *out << c.name; }

class LoadFilesFailures : public LoadFiles, public testing::WithParamInterface<failure_case> {};

// The running totals are 3000, 6000 and 9000 bytes, which need 1, 2 and 3 pages, so no file fits
// in what the earlier ones left over.
constexpr uint32_t file_bytes = 3000;

// Three files of one page each, so that the second and the third each move the buffer.
TEST_P(LoadFilesFailures, ReleaseEverythingAndLeaveTheOutsAlone) {
    const failure_case &c = GetParam();
    fake_firmware fw;
    fake_file_systems fs(fw);
    fake_volume &own = fs.image_volume();
    own.add_file(u"a", fake::byte_pattern(1, file_bytes));
    if (c.second == second_file_kind::directory) {
        // A directory with a file in it, sized as a file system sizes one: its clusters.
        own.add_directory(u"b").file_size = 4096;
        own.add_file(u"b\\x", fake::byte_pattern(4, 10));
    } else {
        // A short file has fewer bytes than its FileSize says.
        const uint32_t held =
            c.second == second_file_kind::short_file ? file_bytes - 500 : file_bytes;
        // The reference lets the lines below change what the file claims without changing the
        // bytes it holds.
        fake_volume::volume_file &b = own.add_file(u"b", fake::byte_pattern(2, held));
        b.file_size = file_bytes;
        if (c.second == second_file_kind::size_4_gib) b.file_size = 0x100000000ull;
        if (c.second == second_file_kind::size_beyond_4_gib) b.file_size = 0x100000010ull;
        if (c.second == second_file_kind::over_read) b.over_report = 1;
    }
    if (c.third) own.add_file(u"c", fake::byte_pattern(3, file_bytes));
    fw.set_load_options(u"initrd=a initrd=b initrd=c");
    if (c.service) fw.fail(c.service, c.nth, c.injected);

    const outcome o = load(fw);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(untouched, o.address);
    EXPECT_EQ(untouched, o.size);
    EXPECT_EQ(c.console, fw.console_text());
    // File a is sound in all cases and comes first, so the fault strikes while a buffer is held.
    // That makes the clean-up check below a test of its release.
    EXPECT_LT(0u, fw.count(svc::AllocatePages)) << "a buffer existed when it failed";
    // No read may ask for more than is left of the file it reads into the buffer.
    for (const fake::logged_call &read : fw.calls_of(svc::Read))
        EXPECT_GE(file_bytes, read.args[3]);
    expect_clean(fw, fs, o);
}

// EFI_NOT_FOUND from OpenVolume is final in these cases: the names go straight to the image's own
// volume, so there is no second volume to fall back to.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFilesFailures,
    testing::Values(
        failure_case{"third_file_missing", nullptr, 0, EFI_SUCCESS, EFI_NOT_FOUND,
                     "EFI stub: ERROR: Failed to open file: c\r\n", second_file_kind::file, false},
        failure_case{"open_fails", svc::Open, 3, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED,
                     "EFI stub: ERROR: Failed to open file: c\r\n"},
        failure_case{"get_info_fails", svc::GetInfo, 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                     "EFI stub: ERROR: Failed to get file info\r\n"},
        failure_case{"allocation_fails", svc::AllocatePages, 2, EFI_OUT_OF_RESOURCES,
                     EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
        failure_case{"read_fails", svc::Read, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                     "EFI stub: ERROR: Failed to read file\r\n"},
        failure_case{"early_end_of_file", nullptr, 0, EFI_SUCCESS, EFI_LOAD_ERROR,
                     "EFI stub: ERROR: Failed to read file\r\n", second_file_kind::short_file},
        // Hostile files: each is refused before anything is read past the buffer.
        failure_case{"directory", nullptr, 0, EFI_SUCCESS, EFI_NOT_FOUND,
                     "EFI stub: ERROR: Failed to open file: b\r\n", second_file_kind::directory},
        failure_case{"file_of_4_gib", nullptr, 0, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: Failed to allocate memory for files\r\n",
                     second_file_kind::size_4_gib},
        failure_case{"file_beyond_4_gib", nullptr, 0, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: Failed to allocate memory for files\r\n",
                     second_file_kind::size_beyond_4_gib},
        failure_case{"read_claims_more_than_asked", nullptr, 0, EFI_SUCCESS, EFI_LOAD_ERROR,
                     "EFI stub: ERROR: Failed to read file\r\n", second_file_kind::over_read},
        failure_case{"file_system_refused", svc::HandleProtocol, 3, EFI_DEVICE_ERROR,
                     EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        failure_case{"volume_fails", svc::OpenVolume, 3, EFI_NOT_FOUND, EFI_NOT_FOUND,
                     volume_error}),
    [](const testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

TEST_F(LoadFiles, DeviceWithoutFileSystem) {
    fake_firmware fw;
    // image_volume() is not called in this test, so the image's device has no file system, and
    // HandleProtocol's own EFI_UNSUPPORTED is what the load returns.
    fake_file_systems fs(fw);
    fw.set_load_options(u"initrd=x");
    const outcome o = load(fw);
    EXPECT_EQ(EFI_UNSUPPORTED, o.status);
    EXPECT_EQ(untouched, o.address);
    EXPECT_EQ("EFI stub: ERROR: Failed to handle fs_proto\r\n", fw.console_text());
    EXPECT_EQ(0u, fw.count(svc::OpenVolume));
    expect_clean(fw, fs, o);
}

// A total past 32 bits is refused before any allocation or read, not wrapped.
TEST_F(LoadFiles, TotalBeyond32BitsFailsAsAnAllocation) {
    fake_firmware fw;
    fake_file_systems fs(fw);
    fake_volume &own = fs.image_volume();
    own.add_file(u"a", fake::byte_pattern(1, 0x1000));
    // The size fits in 32 bits by itself, but 0x1000 + 0xfffff800 is 0x100000800, which wraps to
    // 0x800. That would seem to fit the one page held, and b would be read past its end without a
    // new allocation.
    own.add_file(u"b", fake::byte_pattern(2, 0x800)).file_size = 0xfffff800;
    fw.set_load_options(u"initrd=a initrd=b");
    const outcome o = load(fw);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, o.status);
    EXPECT_EQ(untouched, o.address);
    EXPECT_EQ("EFI stub: ERROR: Failed to allocate memory for files\r\n", fw.console_text());
    // The one allocation is the page for a. The total is refused before a larger buffer is asked
    // for.
    EXPECT_EQ(1u, fw.count(svc::AllocatePages));
    EXPECT_EQ(1u, fw.count(svc::Read)) << "nothing of b is read";
    expect_clean(fw, fs, o);
}

// ---- Limits ----------------------------------------------------------------------------------

struct limit_case {
    const char *name;
    // Offsets, because the arena's address is known only at run time. Limits are inclusive:
    // 0x400fff is the last byte of a page, so that page may still be used.
    uint32_t soft_offset, hard_offset;  // from the arena base; 0xffffffff: no limit
    // Played by refusing the first AllocatePages with EFI_OUT_OF_RESOURCES, the one status after
    // which the hard limit is tried.
    bool soft_full;                     // nothing fits below the soft limit
    const char *fail_service;
    EFI_STATUS fail_status;
    EFI_STATUS status;
    // One entry for each expected attempt, in order, so its length is also the number of calls. A
    // limit is lowered to the end of the last whole page under it: 0x400800 lies inside a page,
    // which leaves 0x3fffff.
    std::vector<uint32_t> limits;  // the AllocatePages limits, as offsets
};
void PrintTo(const limit_case &c, std::ostream *out) { *out << c.name; }

class LoadFilesLimits : public LoadFiles, public testing::WithParamInterface<limit_case> {};

TEST_P(LoadFilesLimits, BufferBelowTheLimits) {
    const limit_case &c = GetParam();
    fake_firmware fw;
    fake_file_systems fs(fw);
    // 6000 bytes take 2 pages, and a single file needs a single buffer, so a second AllocatePages
    // call can only be the retry below the hard limit.
    fs.image_volume().add_file(u"a", fake::byte_pattern(1, 6000));
    fw.set_load_options(u"initrd=a");
    const uint32_t base = fw.arena_base();
    // no_limit passes through unchanged, since adding the base to it would wrap to an address just
    // under the base.
    auto at = [&](uint32_t offset) { return offset == no_limit ? no_limit : base + offset; };
    if (c.soft_full) fw.fail(svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    // Aimed at call 1, the same call that soft_full fails, so a case uses one or the other.
    if (c.fail_service) fw.fail(c.fail_service, 1, c.fail_status);

    const outcome o = load(fw, u"initrd=", 14, at(c.soft_offset), at(c.hard_offset));
    EXPECT_EQ(c.status, o.status);
    const std::vector<fake::logged_call> allocs = fw.calls_of(svc::AllocatePages);
    ASSERT_EQ(c.limits.size(), allocs.size());
    for (size_t i = 0; i < allocs.size(); i++) {
        EXPECT_EQ(uint64_t(AllocateMaxAddress), allocs[i].args[0]);
        EXPECT_EQ(uint64_t(EfiLoaderData), allocs[i].args[1]);
        EXPECT_EQ(2u, allocs[i].args[2]);
        // With AllocateMaxAddress the address passed in is the highest one the pages may use. It
        // is compared as given to the call, not with the address that came back.
        EXPECT_EQ(uint64_t(at(c.limits[i])), allocs[i].args[4]);
    }
    if (o.status == EFI_SUCCESS) {
        const uint32_t last = c.limits.back();
        // Tests the last byte of the two pages, not their start, against the limit of the last
        // attempt, the one that succeeded. The sum is made in 64 bits so that it cannot wrap near
        // the top.
        EXPECT_LE(uint64_t(o.address) + 2 * 4096 - 1, uint64_t(at(last)));
    }
    expect_clean(fw, fs, o);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFilesLimits,
    testing::Values(
        limit_case{"no_limits", no_limit, no_limit, false, nullptr, EFI_SUCCESS, EFI_SUCCESS, {no_limit}},
        limit_case{"soft_equal_to_hard", 0x400fff, 0x400fff, false, nullptr, EFI_SUCCESS, EFI_SUCCESS,
                   {0x400fff}},
        limit_case{"soft_above_hard_is_not_used", 0x800fff, 0x400fff, false, nullptr, EFI_SUCCESS,
                   EFI_SUCCESS, {0x400fff}},
        limit_case{"below_the_soft_limit_first", 0x200fff, 0x400fff, false, nullptr, EFI_SUCCESS,
                   EFI_SUCCESS, {0x200fff}},
        limit_case{"hard_limit_when_the_soft_one_is_full", 0x200fff, 0x400fff, true, nullptr, EFI_SUCCESS,
                   EFI_SUCCESS, {0x200fff, 0x400fff}},
        limit_case{"a_limit_inside_a_page_is_rounded_down", 0x400800, 0x400800, false, nullptr,
                   EFI_SUCCESS, EFI_SUCCESS, {0x3fffff}},
        limit_case{"other_failures_below_the_soft_limit_are_final", 0x200fff, 0x400fff, false,
                   svc::AllocatePages, EFI_NOT_FOUND, EFI_NOT_FOUND, {0x200fff}}),
    [](const testing::TestParamInfo<limit_case> &info) { return std::string(info.param.name); });
// clang-format on

// ---- Failure sweep -------------------------------------------------------------------------

// A load through both roads, several reads and a moving buffer, with each of its firmware
// calls failing in turn: the load either succeeds with the right bytes or fails with its outs
// untouched, and either way nothing but its buffer stays allocated and no handle stays open.
TEST_F(LoadFiles, EveryCallFailedInTurn) {
    // The sizes make the load do a bit of everything: 3000 bytes at 2000 a read and 6000 at 4000
    // take two reads each, and the total grows from 1 page to 3, so the buffer moves.
    const std::vector<uint8_t> a = fake::byte_pattern(0x11, 3000),
                               b = fake::byte_pattern(0x77, 6000);
    // Shared by the clean run and the failing ones. The sweep relies on both making the same calls
    // up to the failure, so any difference in setup would shift the numbering.
    auto setup = [&](fake_firmware &fw, fake_file_systems &fs) {
        fs.install_path_from_text();
        fake_volume &own = fs.image_volume();
        fake_volume &other = fs.add_volume();
        // File a exists on the other volume only. If its device path cannot be followed, the text
        // is tried on the image's volume, where there is no such name, and the load has to fail
        // and not succeed with other bytes.
        other.add_file(u"a", a).read_limit = 2000;
        own.add_file(u"b", b).read_limit = 4000;
        fw.set_load_options(u"initrd=VenHw(2)/a initrd=b");
    };
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());

    unsigned clean_calls;
    {
        fake_firmware fw;
        fake_file_systems fs(fw);
        setup(fw, fs);
        const outcome o = load(fw);
        // The sweep needs a clean run first: its number of calls sets the range, and its bytes
        // show that the expected result is right.
        ASSERT_EQ(EFI_SUCCESS, o.status);
        ASSERT_EQ(both, loaded_bytes(o));
        clean_calls = fw.total_calls();
    }
    for (unsigned n = 1; n <= clean_calls; n++) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        // Makes every run look the protocol up again as the clean run did. With a kept pointer,
        // call n would be a different call, and the pointer would lead into the firmware of the
        // previous pass.
        path_from_text_proto = nullptr;
        fake_firmware fw;
        fake_file_systems fs(fw);
        setup(fw, fs);
        fw.fail_global(n, EFI_DEVICE_ERROR);
        const outcome o = load(fw);
        // Calls are numbered from 1 and the list from 0. at() throws if a run ended before
        // reaching call n, so a failure that never took place does not go unnoticed.
        const fake::logged_call &failed = fw.calls().at(n - 1);
        SCOPED_TRACE(failed.service + " #" + std::to_string(failed.service_number));
        // Pages whose release was refused stay allocated through no fault of the loader, so they
        // are added to what may be live. The range is taken from the arguments of the refused
        // call, address and then page count.
        std::vector<fake::page_range> refused;
        if (failed.service == svc::FreePages)
            refused.push_back({uint32_t(failed.args[0]), uint32_t(failed.args[1]), EfiLoaderData});
        // The same allowance for a converted device path that the firmware would not free; 0 tells
        // expect_clean that there is none.
        const uint32_t refused_pool =
            failed.service == svc::FreePool ? uint32_t(failed.args[0]) : 0;
        // Both results are accepted, since some failures can be survived, such as a refused
        // release or a failed conversion of "b", which is a plain name anyway. A success must
        // still carry all 9000 bytes.
        if (o.status == EFI_SUCCESS) {
            EXPECT_EQ(both, loaded_bytes(o));
        } else {
            EXPECT_EQ(untouched, o.address);
            EXPECT_EQ(untouched, o.size);
            EXPECT_NE("", fw.console_text()) << "a failed load says why";
        }
        expect_clean(fw, fs, o, refused, refused_pool);
    }
}

}  // namespace
