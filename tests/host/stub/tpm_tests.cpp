// Tests of the TPM step: the byte layout of the measured events and of the published log copy
// against fake TCG2 and confidential-computing protocols, the log sizing of both formats and of
// malformed crypto-agile logs, the silence without a TPM, and that every failure leaves either
// nothing allocated or exactly the published copy.
#include "tpm_event_log.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_tcg2.h"
#include "orvek_guids.h"

using fake::extended_event;
using fake::fake_firmware;
using fake::fake_tpm;
using fake::log_answer;
using fake::svc::GetEventLog;

namespace {

// Builds event logs byte by byte, hands them to fake firmware and fake TPM protocols, and checks
// what agile_event_size, find_tpm_event_log and measure_tagged_data make of them. The builders
// come first and compose: entries go into a log_buffer or a final-events table, whose addresses
// the fake protocols and configuration tables then report. expect_copy is the shared check of a
// published copy. The sizing tests call the parser directly, the log tests run the whole step, and
// the measurement tests compare the event bytes received by the protocol. Two loops fail one
// firmware call after another to check cleanup and messages.
uint32_t address(const void *p) { return uint32_t(uintptr_t(p)); }

using byte_vector = std::vector<uint8_t>;

// Writes the low byte first whatever the host's byte order, so 0x8f3b22ec becomes ec 22 3b 8f;
// growing by single bytes also permits fields at unaligned offsets.
void put32(byte_vector &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(byte_vector &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Takes the vector by value, so the caller's sound entry stays intact and a patched copy comes
// back. All four bytes from offset on must already exist, as nothing here grows the vector.
byte_vector with32(byte_vector b, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; i++) b[offset + i] = uint8_t(v >> (8 * i));
    return b;
}

// ---- Log building ----

struct digest_algorithm {
    uint16_t id, digest_size;
};
// With these two algorithms the digests of an entry take 2 + 20 + 2 + 32 = 56 bytes, the 56 that
// appears in sizes and offsets below.
const std::vector<digest_algorithm> sha1_sha256 = {{0x0004, 20}, {0x000b, 32}};

// The log header event: a TCG 1.2 entry whose data describes the digests of the entries after it.
byte_vector spec_id_event(const std::vector<digest_algorithm> &algorithms, uint32_t pcr = 0) {
    // Offsets that the tests patch: PCR at 0, type at 4, the 20-byte digest at 8, data size at 28,
    // and the data from 32 on, starting with the signature. With two algorithms the whole entry
    // takes 69 bytes.
    byte_vector b;
    put32(b, pcr);
    put32(b, EV_NO_ACTION);
    b.insert(b.end(), 20, 0);
    // Bytes after this field: 24 for signature, class and version bytes, 4 for the algorithm
    // count, 4 per algorithm and 1 for the vendor size. Two algorithms give 37.
    put32(b, 24 + 4 + 4 * uint32_t(algorithms.size()) + 1);
    // The text has 15 characters, so the terminating NUL fills the 16th byte and belongs to the
    // signature.
    const char signature[16] = "Spec ID Event03";
    b.insert(b.end(), signature, signature + 16);
    put32(b, 0);                      // platform class
    b.insert(b.end(), {0, 2, 0, 1});  // version, errata, uintn size
    put32(b, uint32_t(algorithms.size()));
    for (const digest_algorithm &a : algorithms) {
        put16(b, a.id);
        put16(b, a.digest_size);
    }
    b.push_back(0);  // vendor info size
    return b;
}

// A crypto-agile entry with one digest per algorithm (filled with fill) and data_size data bytes.
byte_vector agile_event(uint32_t type, const std::vector<digest_algorithm> &digests,
                        uint32_t data_size, uint8_t fill = 0x5a) {
    // The digest list is the caller's and need not match the header event, which is how the
    // malformed entries are made. The size is 12 bytes, then 2 plus the digest size per algorithm,
    // then 4 and the data: 81 bytes for sha1_sha256 and 9 data bytes.
    byte_vector b;
    put32(b, 4);
    put32(b, type);
    put32(b, uint32_t(digests.size()));
    for (const digest_algorithm &a : digests) {
        put16(b, a.id);
        b.insert(b.end(), a.digest_size, fill);
    }
    put32(b, data_size);
    for (uint32_t i = 0; i < data_size; i++) b.push_back(uint8_t(fill + i));
    return b;
}

byte_vector tcg12_event(uint32_t data_size) {
    // This older format has a single 20-byte digest without an algorithm ID, so an entry takes 32
    // bytes plus its data and can be sized without a header event.
    byte_vector b;
    put32(b, 7);
    put32(b, 0x80000001);
    b.insert(b.end(), 20, 0x11);
    put32(b, data_size);
    for (uint32_t i = 0; i < data_size; i++) b.push_back(uint8_t(i));
    return b;
}

// A log laid out in one buffer; offsets of its entries kept.
struct log_buffer {
    byte_vector bytes;
    // Offsets rather than addresses, because appending can move the vector's storage.
    std::vector<uint32_t> offsets;
    log_buffer &add(const byte_vector &entry) {
        offsets.push_back(uint32_t(bytes.size()));
        bytes.insert(bytes.end(), entry.begin(), entry.end());
        return *this;
    }
    // Valid until the next add, and only for this object: a copied log_buffer has storage of its
    // own, so the address must come from the copy that stays alive.
    uint32_t start() const { return address(bytes.data()); }
    uint32_t entry(size_t i) const { return start() + offsets[i]; }
};

// A final-events table: header, then entries back to back.
byte_vector final_table(uint64_t count, const std::vector<byte_vector> &entries) {
    // The header takes 16 bytes: two 32-bit words, then the 64-bit count, low word first. The
    // count is passed apart from the entries so that a table can claim more or fewer than it
    // holds.
    byte_vector b;
    put32(b, 1);
    put32(b, 0);
    put32(b, uint32_t(count));
    put32(b, uint32_t(count >> 32));
    for (const byte_vector &e : entries) b.insert(b.end(), e.begin(), e.end());
    return b;
}

// The standard crypto-agile log: the header event, then two entries.
log_buffer agile_log() {
    // The entries start at offsets 0, 69 and 150, and the last takes 77 bytes, so the log is 227
    // bytes long.
    log_buffer log;
    log.add(spec_id_event(sha1_sha256))
        .add(agile_event(1, sha1_sha256, 9))
        .add(agile_event(0xd, sha1_sha256, 5, 0x33));
    return log;
}

event_log_copy *published(fake_firmware &fw) {
    return static_cast<event_log_copy *>(fw.find_table(ORVEK_EFI_EVENT_LOG_COPY_GUID));
}

// The copy is exactly the one live block, of the right type and size, with zeroed tail.
void expect_copy(fake_firmware &fw, const byte_vector &log_bytes, uint32_t final_length,
                 uint8_t format) {
    event_log_copy *copy = published(fw);
    // A failed ASSERT leaves this helper but not the calling test; here it prevents the null
    // pointer from being read below.
    ASSERT_NE(copy, nullptr);
    auto live = fw.live_pool();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, address(copy));
    EXPECT_EQ(live[0].type, EfiACPIReclaimMemory);
    // The 12 bytes on top of the log cover the fields ahead of log_bytes and the three zero bytes
    // checked after the log.
    EXPECT_EQ(live[0].size, log_bytes.size() + 12);
    EXPECT_EQ(copy->log_length, log_bytes.size());
    EXPECT_EQ(copy->final_events_length, final_length);
    EXPECT_EQ(copy->log_format, format);
    // Compares the contents over the recorded length, so a copy with the right size but the wrong
    // source fails.
    EXPECT_EQ(byte_vector(copy->log_bytes, copy->log_bytes + copy->log_length), log_bytes);
    for (int i = 0; i < 3; i++) EXPECT_EQ(copy->log_bytes[copy->log_length + i], 0) << i;
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.errors().empty());
}

// ---- agile_event_size ----

TEST(AgileEventSize, SizesAnEntryAgainstTheSpecIdEvent) {
    // The first check spells the size out field by field; the second uses the distance to the end
    // of the log, which holds because that entry is the last.
    log_buffer log = agile_log();
    EXPECT_EQ(agile_event_size(log.bytes.data(), log.bytes.data() + log.offsets[1]),
              12u + 2 + 20 + 2 + 32 + 4 + 9);
    EXPECT_EQ(agile_event_size(log.bytes.data(), log.bytes.data() + log.offsets[2]),
              log.bytes.size() - log.offsets[2]);
}

TEST(AgileEventSize, OddDigestSizesAndDuplicateIdsUseTheFirstRecord) {
    // A 3-byte digest leaves the next algorithm ID unaligned; the second record for ID 4 is
    // never used.
    const std::vector<digest_algorithm> algorithms = {{0x0004, 3}, {0x0012, 5}, {0x0004, 40}};
    // The entry lists its digests in another order than the header, so sizes have to be looked up
    // by ID. The result is 12 + 7 + 5 + 5 + 4 + 2 = 35; taking the last record for ID 4 would
    // count 40 bytes for each of its two digests.
    byte_vector spec_id = spec_id_event(algorithms);
    byte_vector entry = agile_event(1, {{0x0012, 5}, {0x0004, 3}, {0x0004, 3}}, 2);
    EXPECT_EQ(agile_event_size(spec_id.data(), entry.data()), entry.size());
}

struct malformed_case {
    const char *name;
    byte_vector spec_id;
    byte_vector entry;
};

TEST(AgileEventSize, MalformedLogsGiveZero) {
    byte_vector bad_digest = spec_id_event(sha1_sha256);
    // Changes the last of the 20 digest bytes, so a check that stops early would miss it.
    bad_digest[8 + 19] = 1;
    byte_vector bad_signature = spec_id_event(sha1_sha256);
    bad_signature[32 + 15] = '!';  // the NUL
    byte_vector bad_type = spec_id_event(sha1_sha256);
    // Overwrites the low byte of the type, so the event is no longer EV_NO_ACTION.
    bad_type[4] = 4;
    // Sound on its own, so in the rows that use it the zero has to come from the header event.
    const byte_vector good = agile_event(1, sha1_sha256, 4);
    // Each row breaks one rule. A header data size of 24 + 4 + 4 = 32 leaves room for one of the
    // two algorithm records, and 20 is less than the 28 bytes ahead of the records. In the last
    // row 12 + 56 + 4 + 0xffffffff would wrap to 71 in 32 bits, a plausible size, yet the result
    // must be 0.
    const std::vector<malformed_case> cases = {
        {"header event pcr 1", spec_id_event(sha1_sha256, 1), good},
        {"header event type", bad_type, good},
        {"header event digest not zero", bad_digest, good},
        {"signature", bad_signature, good},
        {"no algorithms", spec_id_event({}), agile_event(1, {}, 4)},
        {"digest count differs", spec_id_event(sha1_sha256), agile_event(1, {{4, 20}}, 4)},
        {"unknown algorithm", spec_id_event(sha1_sha256),
         agile_event(1, {{4, 20}, {0x000c, 32}}, 4)},
        {"type and size zero", spec_id_event(sha1_sha256), agile_event(0, sha1_sha256, 0)},
        // Hostile headers and entries: nothing is read or sized past what they hold.
        {"algorithm records past the header's data",
         with32(spec_id_event(sha1_sha256), 28, 24 + 4 + 4), good},
        {"header data shorter than its fixed part", with32(spec_id_event(sha1_sha256), 28, 20),
         good},
        {"entry size wrapping 32 bits", spec_id_event(sha1_sha256),
         with32(agile_event(1, sha1_sha256, 0), 12 + 56, 0xffffffff)},
    };
    for (const malformed_case &c : cases)
        EXPECT_EQ(agile_event_size(c.spec_id.data(), c.entry.data()), 0u) << c.name;
    // Either alone being 0 still sizes.
    byte_vector header = spec_id_event(sha1_sha256);
    // The temporary vector lives until the full expression ends, so its data pointer holds during
    // the call.
    EXPECT_EQ(agile_event_size(header.data(), agile_event(0, sha1_sha256, 1).data()),
              12u + 56 + 4 + 1);
    EXPECT_EQ(agile_event_size(header.data(), agile_event(1, sha1_sha256, 0).data()), 12u + 56 + 4);
}

// ---- find_tpm_event_log ----

TEST(TpmEventLog, Tcg2CryptoAgileLogWithFinalEvents) {
    fake_firmware fw;
    fake_tpm tpm;
    tpm.install_tcg2(fw);
    log_buffer log = agile_log();
    // The protocol reports where the last entry starts, not where the log ends. The step has to
    // size that entry to find the end: it starts at 150 and takes 77 bytes, which gives 227.
    tpm.agile = {EFI_SUCCESS, log.start(), log.entry(2)};
    byte_vector e1 = agile_event(5, sha1_sha256, 7), e2 = agile_event(6, sha1_sha256, 0);
    byte_vector table =
        final_table(2, {e1, e2, agile_event(7, sha1_sha256, 3)});  // third not counted
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table.data());
    // A decoy: its one entry takes 172 bytes, so reading the wrong table would change the expected
    // final length of 79 + 72 = 151.
    byte_vector other = final_table(1, {agile_event(5, sha1_sha256, 100)});
    fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, other.data());

    find_tpm_event_log();

    expect_copy(fw, log.bytes, uint32_t(e1.size() + e2.size()), 2);
    auto logs = fw.calls_of(GetEventLog);
    ASSERT_EQ(logs.size(), 1u);
    // Argument 1 is the requested format; crypto-agile is asked for first, and its success must
    // make a second request unnecessary.
    EXPECT_EQ(logs[0].args[1], 2u);
    auto installs = fw.calls_of(fake::svc::InstallConfigurationTable);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].guid, ORVEK_EFI_EVENT_LOG_COPY_GUID);
    // Once TCG2 is found, the confidential-computing protocol is not looked up.
    EXPECT_EQ(fw.count(fake::svc::LocateProtocol), 1u);
}

TEST(TpmEventLog, Tcg2FallsBackToTheTcg12Log) {
    log_buffer old;
    old.add(tcg12_event(10)).add(tcg12_event(3)).add(tcg12_event(6));
    // An error status and a success with a zero log address both count as no crypto-agile log, so
    // both must lead to the second request.
    const std::vector<log_answer> refusals = {{EFI_UNSUPPORTED, 0, 0}, {EFI_SUCCESS, 0, 0}};
    for (const log_answer &refused : refusals) {
        SCOPED_TRACE(refused.status);
        fake_firmware fw;
        fake_tpm tpm;
        tpm.install_tcg2(fw);
        tpm.agile = refused;
        tpm.tcg12 = {EFI_SUCCESS, old.start(), old.entry(2)};
        // The table holds a countable entry, yet the expected final length is 0: final events are
        // not counted for the TCG 1.2 format.
        byte_vector table = final_table(1, {agile_event(5, sha1_sha256, 7)});
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table.data());

        find_tpm_event_log();

        expect_copy(fw, old.bytes, 0, 1);
        auto logs = fw.calls_of(GetEventLog);
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[0].args[1], 2u);
        EXPECT_EQ(logs[1].args[1], 1u);
    }
}

TEST(TpmEventLog, ConfidentialComputingLogUsesItsOwnFinalEventsTable) {
    fake_firmware fw;
    fake_tpm tpm;
    tpm.install_cc(fw);
    log_buffer log = agile_log();
    tpm.agile = {EFI_SUCCESS, log.start(), log.entry(2)};
    // Takes 83 bytes, while the two entries of the TCG2 table below take 146 together, so the
    // final length tells which table was used.
    byte_vector e1 = agile_event(5, sha1_sha256, 11);
    byte_vector cc_table = final_table(1, {e1});
    fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_table.data());
    byte_vector tcg2_table =
        final_table(2, {agile_event(5, sha1_sha256, 1), agile_event(5, sha1_sha256, 1)});
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_table.data());

    find_tpm_event_log();

    expect_copy(fw, log.bytes, uint32_t(e1.size()), 2);
    auto locates = fw.calls_of(fake::svc::LocateProtocol);
    // TCG2 is looked up first, and the other protocol only after that lookup has failed.
    ASSERT_EQ(locates.size(), 2u);
    EXPECT_EQ(locates[0].guid, EFI_TCG2_PROTOCOL_GUID);
    EXPECT_EQ(locates[1].guid, EFI_CC_MEASUREMENT_PROTOCOL_GUID);
}

struct log_case {
    const char *name;
    log_buffer log;
    // Reports 0 as the last entry's address while the start stays valid. For a sound header this
    // gives a published copy with an empty log, not a missing one.
    bool last_is_zero;
    byte_vector table;
    byte_vector expected;  // log_bytes
    uint32_t final_length;
    // Defaults to false so that only the rejected logs have to name it; expected and final_length
    // are not looked at when it is true.
    bool absent = false;  // no copy at all
};

TEST(TpmEventLog, SizingOfUnusualLogs) {
    log_buffer good = agile_log();
    // Its first entry has PCR 1, so it is no valid header event. The entries after it cannot be
    // sized, and the copy keeps only the first 69 bytes and counts no final events.
    log_buffer not_spec_id;
    not_spec_id.add(spec_id_event(sha1_sha256, 1)).add(agile_event(1, sha1_sha256, 9));
    log_buffer bad_last = agile_log();
    // This fourth entry starts at 227 and cannot be sized, so the expected copy ends where it
    // starts and keeps the three sound entries.
    bad_last.add(agile_event(1, {{4, 20}}, 3));  // digest count differs
    const byte_vector e = agile_event(5, sha1_sha256, 7);
    // The digest count matches the header but the first ID is unknown to it, so counting stops
    // here and the sound entry behind it is left out.
    const byte_vector broken = agile_event(5, {{0x000c, 20}, {4, 20}}, 7);
    // A header whose algorithm records run past its data, and one whose data runs past the
    // entry after it; the entries themselves are sound.
    log_buffer records_past_header;
    records_past_header.add(with32(spec_id_event(sha1_sha256), 28, 24 + 4 + 4))
        .add(agile_event(1, sha1_sha256, 9))
        .add(agile_event(0xd, sha1_sha256, 5, 0x33));
    const byte_vector header = spec_id_event(sha1_sha256);
    log_buffer header_past_next;
    // The data size becomes 37 + 256 = 293, so the header claims to end at 325, past the next
    // entry at 69 and even past the whole log.
    header_past_next.add(with32(header, 28, uint32_t(header.size() - 32 + 0x100)))
        .add(agile_event(1, sha1_sha256, 9))
        .add(agile_event(0xd, sha1_sha256, 5, 0x33));

    // clang-format off
    std::vector<log_case> cases = {
        {"last entry 0", good, true, {}, {}, 0},
        {"first entry not the log header event", not_spec_id, false, final_table(1, {e}),
         byte_vector(not_spec_id.bytes.begin(),
                     not_spec_id.bytes.begin() + not_spec_id.offsets[1]), 0},
        {"last entry does not size", bad_last, false, {},
         byte_vector(bad_last.bytes.begin(), bad_last.bytes.begin() + bad_last.offsets[3]), 0},
        {"no final events", good, false, final_table(0, {e}), good.bytes, 0},
        {"final events up to the first that does not size", good, false,
         final_table(3, {e, broken, e}), good.bytes, uint32_t(e.size())},
        {"final events counted by the low word", good, false,
         final_table(0x100000001ull, {e, e}), good.bytes, uint32_t(e.size())},
        {"header's algorithm records past its data", records_past_header, false,
         final_table(1, {e}), {}, 0, true},
        {"header's algorithm records past its data, no last entry", records_past_header, true,
         {}, {}, 0, true},
        {"header running past the entry after it", header_past_next, false, final_table(1, {e}),
         {}, 0, true},
    };
    // clang-format on
    for (log_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw;
        fake_tpm tpm;
        tpm.install_tcg2(fw);
        // Both addresses come from the copy of the log held in the case, whose storage outlives
        // the call.
        tpm.agile = {EFI_SUCCESS, c.log.start(),
                     c.last_is_zero ? 0 : c.log.entry(c.log.offsets.size() - 1)};
        if (!c.table.empty()) fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, c.table.data());
        find_tpm_event_log();
        if (c.absent) {
            EXPECT_EQ(published(fw), nullptr);
            // A rejected log must be recognised before memory is requested, not freed afterwards.
            EXPECT_EQ(fw.count(fake::svc::AllocatePool), 0u);
            EXPECT_TRUE(fw.nothing_live());
            EXPECT_EQ(fw.console_text(), "");
        } else {
            expect_copy(fw, c.expected, c.final_length, 2);
        }
    }
}

TEST(TpmEventLog, NoTpmIsSilent) {
    fake_firmware fw;
    find_tpm_event_log();
    EXPECT_EQ(fw.count(fake::svc::LocateProtocol), 2u);
    // Equal to the number of lookups, so without a protocol no other firmware service is called.
    EXPECT_EQ(fw.total_calls(), 2u);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_EQ(published(fw), nullptr);

    int byte = 0;
    // Without a TPM this status comes back with no warning; the same status from a protocol does
    // print one.
    EXPECT_EQ(measure_tagged_data(&byte, 1, measure_row_load_options), EFI_UNSUPPORTED);
    // The counter runs on from the first part of the test: two lookups there and two more for the
    // measurement.
    EXPECT_EQ(fw.total_calls(), 4u);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.nothing_live());
}

TEST(TpmEventLog, NoLogMeansNoCopyAndNoMessage) {
    struct case_row {
        bool cc;
        log_answer agile, tcg12;
    };
    log_buffer log = agile_log();
    // The third row pairs an error with valid addresses, so the status has to be checked before
    // the addresses are used.
    const std::vector<case_row> cases = {
        {false, {EFI_NOT_FOUND, 0, 0}, {EFI_NOT_FOUND, 0, 0}},  // both formats refused
        {false, {EFI_NOT_FOUND, 0, 0}, {EFI_SUCCESS, 0, 0}},    // TCG 1.2 log empty
        {true, {EFI_DEVICE_ERROR, log.start(), log.entry(2)}, {}},
        {true, {EFI_SUCCESS, 0, 0}, {}},
    };
    for (const case_row &c : cases) {
        fake_firmware fw;
        fake_tpm tpm;
        if (c.cc)
            tpm.install_cc(fw);
        else
            tpm.install_tcg2(fw);
        tpm.agile = c.agile;
        tpm.tcg12 = c.tcg12;
        find_tpm_event_log();
        EXPECT_EQ(published(fw), nullptr);
        EXPECT_TRUE(fw.nothing_live());
        EXPECT_EQ(fw.count(fake::svc::AllocatePool), 0u);
        EXPECT_EQ(fw.console_text(), "");
    }
}

// Every firmware call of a successful copy failing in turn: either nothing is left or exactly
// the published copy; only a refused allocation prints.
TEST(TpmEventLog, EveryFailureLeavesNothingOrThePublishedCopy) {
    log_buffer log = agile_log();
    byte_vector table = final_table(1, {agile_event(5, sha1_sha256, 7)});
    for (bool cc : {false, true}) {
        unsigned total = 0;
        // The first pass fails nothing and records the number of calls; pass n then fails call n -
        // 1 on a fresh firmware, until the last recorded call has had its turn.
        for (unsigned n = 1;; n++) {
            SCOPED_TRACE(std::string(cc ? "cc" : "tcg2") + " call " + std::to_string(n - 1));
            fake_firmware fw;
            fake_tpm tpm;
            if (cc)
                tpm.install_cc(fw);
            else
                tpm.install_tcg2(fw);
            tpm.agile = {EFI_SUCCESS, log.start(), log.entry(2)};
            // Refuses the older format, so that a failing crypto-agile request ends without a log
            // instead of a fallback copy.
            tpm.tcg12 = {EFI_NOT_FOUND, 0, 0};
            fw.install_table(cc ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                             table.data());
            if (n > 1) fw.fail_global(n - 1, EFI_DEVICE_ERROR);
            find_tpm_event_log();
            if (n == 1) {
                // The table has a 16-byte header and one entry, so subtracting 16 leaves that
                // entry's 79 bytes.
                expect_copy(fw, log.bytes, uint32_t(table.size() - 16), 2);
                total = fw.total_calls();
                // LocateProtocol (twice for CC), GetEventLog, AllocatePool, Install
                ASSERT_EQ(total, cc ? 5u : 4u);
                continue;
            }
            EXPECT_TRUE(fw.errors().empty());
            // The call list counts from 0, so failed call n - 1 stands at index n - 2.
            const std::string failed = fw.calls()[n - 2].service;
            if (cc && n == 2) {
                // The TCG2 lookup failing is TCG2 missing, which this firmware is anyway.
                expect_copy(fw, log.bytes, uint32_t(table.size() - 16), 2);
                continue;
            }
            if (failed == fake::svc::AllocatePool)
                EXPECT_EQ(fw.console_text(),
                          "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
            else
                EXPECT_EQ(fw.console_text(), "");
            // Covers a refused table installation too: the copy is allocated by then and has to be
            // freed again.
            EXPECT_TRUE(fw.nothing_live());
            EXPECT_EQ(published(fw), nullptr);
            // Checked at the end so that the last call, the installation, is still tested before
            // the loop stops.
            if (n - 1 == total) break;
        }
    }
}

// ---- Measurement ----

byte_vector expected_event(uint32_t row, uint32_t index) {
    const measure_row &r = measure_rows[row];
    byte_vector b;
    // The fixed part takes 26 bytes: this size field 4, the header 14, the tag 4 and the label
    // length 4. A label of 13 bytes makes the event 39 bytes long.
    put32(b, 26 + r.event_label_length);
    // The header's own size: this field 4, version 2, index 4 and event type 4.
    put32(b, 14);
    put16(b, 1);
    put32(b, index);
    put32(b, EV_EVENT_TAG);
    put32(b, r.event_tag);
    put32(b, r.event_label_length);
    b.insert(b.end(), r.event_label, r.event_label + r.event_label_length);
    return b;
}

TEST(Measure, RowsHoldTheirTagsAndLabels) {
    EXPECT_EQ(measure_rows[0].pcr_index, 9u);
    EXPECT_EQ(measure_rows[0].event_tag, 0x8f3b22ecu);
    EXPECT_EQ(measure_rows[0].event_label_length, 13u);
    // The label length includes the NUL, 12 characters plus one. The explicit length makes the
    // string comparison cover that byte as well, here and for the 26 bytes of the other row.
    EXPECT_EQ(std::string(measure_rows[0].event_label, 13), std::string("Orvek initrd", 13));
    EXPECT_EQ(measure_rows[1].pcr_index, 9u);
    EXPECT_EQ(measure_rows[1].event_tag, 0x8f3b22edu);
    EXPECT_EQ(measure_rows[1].event_label_length, 26u);
    EXPECT_EQ(std::string(measure_rows[1].event_label, 26),
              std::string("LOADED_IMAGE::LoadOptions", 26));
}

TEST(Measure, EventLayoutUnderTcg2AndConfidentialComputing) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    for (bool cc : {false, true})
        for (uint32_t row : {0u, 1u}) {
            SCOPED_TRACE(std::string(cc ? "cc" : "tcg2") + " row " + std::to_string(row));
            fake_firmware fw;
            fake_tpm tpm;
            if (cc) {
                tpm.install_cc(fw);
            } else {
                tpm.install_tcg2(fw);
                fake_tpm unused;
                unused.install_cc(fw);  // TCG2 wins
            }
            EXPECT_EQ(measure_tagged_data(data, sizeof data, row), EFI_SUCCESS);
            ASSERT_EQ(tpm.extended.size(), 1u);
            const extended_event &x = tpm.extended[0];
            EXPECT_EQ(x.flags, 0u);
            // The protocol gets the caller's data by address, so the data is measured in place and
            // only the event is allocated.
            EXPECT_EQ(x.data, address(data));
            EXPECT_EQ(x.length, sizeof data);
            // Under TCG2 the event carries PCR 9 itself. Under confidential computing PCR 9 is
            // first passed to the protocol for mapping, and the event carries the mapped index 3.
            EXPECT_EQ(x.event, expected_event(row, cc ? 3 : 9));
            if (cc) {
                EXPECT_EQ(tpm.mapped, std::vector<uint32_t>{9});
            }
            auto pools = fw.calls_of(fake::svc::AllocatePool);
            ASSERT_EQ(pools.size(), 1u);
            EXPECT_EQ(pools[0].args[0], uint64_t(EfiLoaderData));
            // The block is exactly the size of the event: 26 + 13 = 39 and 26 + 26 = 52.
            EXPECT_EQ(pools[0].args[1], row == 0 ? 39u : 52u);
            EXPECT_EQ(fw.count(fake::svc::FreePool), 1u);
            EXPECT_TRUE(fw.nothing_live());
            EXPECT_EQ(fw.console_text(), "");
        }
}

// Every call of a measurement failing in turn, under both protocols and for both rows: the
// status comes back with the row's warning, and nothing stays allocated.
TEST(Measure, EveryFailureWarnsWithTheRowAndLeavesNothing) {
    const uint8_t data[3] = {7, 8, 9};
    for (bool cc : {false, true})
        for (uint32_t row : {0u, 1u})
            for (unsigned n = 1;; n++) {
                SCOPED_TRACE(std::string(cc ? "cc" : "tcg2") + " row " + std::to_string(row) +
                             " call " + std::to_string(n));
                fake_firmware fw;
                fake_tpm tpm;
                if (cc)
                    tpm.install_cc(fw);
                else
                    tpm.install_tcg2(fw);
                // A fresh firmware fails call n; once n exceeds the number of calls made, nothing
                // has failed and the loop can end.
                fw.fail_global(n, EFI_DEVICE_ERROR);
                const EFI_STATUS status = measure_tagged_data(data, sizeof data, row);
                EXPECT_TRUE(fw.errors().empty());
                if (n > fw.total_calls()) {  // nothing failed: the whole sequence is covered
                    EXPECT_EQ(status, EFI_SUCCESS);
                    EXPECT_TRUE(fw.nothing_live());
                    // One more than the calls of a full measurement: four under TCG2 (lookup,
                    // allocation, measurement, free), and six under confidential computing, which
                    // adds a second lookup and the index mapping.
                    EXPECT_EQ(n, cc ? 7u : 5u);
                    break;
                }
                // Here n is the failed call's own number, so its index is n - 1.
                const std::string failed = fw.calls()[n - 1].service;
                if (failed == fake::svc::FreePool) {
                    // A refused FreePool keeps the block; it must be the event that was freed.
                    auto live = fw.live_pool();
                    ASSERT_EQ(live.size(), 1u);
                    EXPECT_EQ(uint64_t(live[0].address), fw.calls()[n - 1].args[0]);
                    EXPECT_EQ(live[0].type, EfiLoaderData);
                } else {
                    EXPECT_TRUE(fw.nothing_live());
                }
                if (failed == fake::svc::LocateProtocol || failed == fake::svc::FreePool) {
                    // A failed lookup is a missing protocol (TCG2 then falls to the other one);
                    // FreePool's status is not looked at.
                    const bool measured = failed == fake::svc::FreePool || (cc && n == 1);
                    EXPECT_EQ(status, measured ? EFI_SUCCESS : EFI_UNSUPPORTED) << failed;
                    EXPECT_EQ(fw.console_text(), "");
                    continue;
                }
                EXPECT_EQ(status, EFI_DEVICE_ERROR) << failed;
                // The row number and the status are part of the message; EFI_DEVICE_ERROR prints
                // as 0x80000007, the error bit of a 32-bit status plus code 7.
                EXPECT_EQ(fw.console_text(),
                          "EFI stub: WARNING: Failed to measure data for event " +
                              std::to_string(row) + ": 0x80000007\r\n");
            }
}

TEST(Measure, ProtocolStatusIsReturnedWithTheWarning) {
    fake_firmware fw;
    fake_tpm tpm;
    tpm.install_tcg2(fw);
    // The same value that measure_tagged_data returns when no protocol exists, so the warning is
    // what tells the two apart.
    tpm.hash_status = EFI_UNSUPPORTED;  // from the protocol, so not a missing TPM
    int byte = 0;
    EXPECT_EQ(measure_tagged_data(&byte, 1, measure_row_load_options), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to measure data for event 1: 0x80000003\r\n");
    EXPECT_TRUE(fw.nothing_live());
}

}  // namespace
