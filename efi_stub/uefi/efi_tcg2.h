// Measured boot: EFI_TCG2_PROTOCOL, its confidential-computing counterpart
// EFI_CC_MEASUREMENT_PROTOCOL, the events they take and the log formats they hand out.
// Events and log entries are packed byte layouts, hence the packed structures.
#pragma once

#include "efi_base.h"

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

typedef UINT32 EFI_CC_MR_INDEX;

// TCG event types the stub writes or checks.
constexpr UINT32 EV_NO_ACTION = 0x3;
constexpr UINT32 EV_EVENT_TAG = 0x6;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;

struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;  // of this header: 14
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
};
EFI_CHECK_SIZE(EFI_TCG2_EVENT_HEADER, 14, 1);
EFI_CHECK_OFFSET(EFI_TCG2_EVENT_HEADER, PCRIndex, 6);

struct __attribute__((packed)) EFI_TCG2_EVENT {
    UINT32 Size;  // of the whole event, header and data
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
};
EFI_CHECK_SIZE(EFI_TCG2_EVENT, 18, 1);
EFI_CHECK_OFFSET(EFI_TCG2_EVENT, Header, 4);
EFI_CHECK_OFFSET(EFI_TCG2_EVENT, Event, 18);

struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    EFI_CC_MR_INDEX MrIndex;  // from MapPcrToMrIndex, not the PCR number
    UINT32 EventType;
};
EFI_CHECK_SIZE(EFI_CC_EVENT_HEADER, 14, 1);

struct __attribute__((packed)) EFI_CC_EVENT {
    UINT32 Size;
    EFI_CC_EVENT_HEADER Header;
    UINT8 Event[];
};
EFI_CHECK_SIZE(EFI_CC_EVENT, 18, 1);

// Payload of an EV_EVENT_TAG event.
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
    UINT32 taggedEventID;
    UINT32 taggedEventDataSize;
    UINT8 taggedEventData[];
};
EFI_CHECK_SIZE(TCG_PCClientTaggedEvent, 8, 1);

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = efi_guid("607f766c-7455-42be-930b-e4d76db2720f");

struct EFI_TCG2_PROTOCOL {
    void *GetCapability;
    // Addresses of the first and the last entry of the log; both 0 when there is no log.
    EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS *EventLogLocation,
                              EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
    // Flags is 64-bit: on ARM it takes r2/r3 and leaves r1 unused.
    EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                     EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                     EFI_TCG2_EVENT *EfiTcgEvent);
    void *SubmitCommand;
    void *GetActivePcrBanks;
    void *SetActivePcrBanks;
    void *GetResultOfSetActivePcrBanks;
};
EFI_CHECK_SIZE(EFI_TCG2_PROTOCOL, 28, 4);
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, GetEventLog, 4);
EFI_CHECK_OFFSET(EFI_TCG2_PROTOCOL, HashLogExtendEvent, 8);

constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    efi_guid("96751a3d-72f4-41a6-a794-ed5d0e67ae6b");

struct EFI_CC_MEASUREMENT_PROTOCOL {
    void *GetCapability;
    EFI_STATUS (*GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                              EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS *EventLogLocation,
                              EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
    EFI_STATUS (*HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                     EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                     EFI_CC_EVENT *CcEvent);
    EFI_STATUS (*MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 PcrIndex,
                                  EFI_CC_MR_INDEX *MrIndex);
};
EFI_CHECK_SIZE(EFI_CC_MEASUREMENT_PROTOCOL, 16, 4);
EFI_CHECK_OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog, 4);
EFI_CHECK_OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent, 8);
EFI_CHECK_OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex, 12);

// Configuration tables of the events logged after GetEventLog was first called; both share
// this layout, crypto-agile entries following the 16-byte header.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    efi_guid("1e2ed096-30e2-4254-bd89-863bbef82325");
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID =
    efi_guid("dd4a4648-2de7-4665-964d-21d9ef5fb446");

struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
    UINT8 Event[];
};
EFI_CHECK_SIZE(EFI_TCG2_FINAL_EVENTS_TABLE, 16, 8);
EFI_CHECK_OFFSET(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents, 8);
typedef EFI_TCG2_FINAL_EVENTS_TABLE EFI_CC_FINAL_EVENTS_TABLE;

// TCG 1.2 log entry; also the form of the header event that opens a crypto-agile log.
struct __attribute__((packed)) TCG_PCR_EVENT {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT8 Digest[20];  // SHA-1
    UINT32 EventSize;
    UINT8 Event[];
};
EFI_CHECK_SIZE(TCG_PCR_EVENT, 32, 1);
EFI_CHECK_OFFSET(TCG_PCR_EVENT, EventSize, 28);

// Event data of the log header event (at entry offset 32).
struct __attribute__((packed)) TCG_EfiSpecIdEventAlgorithmSize {
    UINT16 algorithmId;
    UINT16 digestSize;
};
struct __attribute__((packed)) TCG_EfiSpecIDEventStruct {
    UINT8 signature[16];  // "Spec ID Event03" and a NUL
    UINT32 platformClass;
    UINT8 specVersionMinor;
    UINT8 specVersionMajor;
    UINT8 specErrata;
    UINT8 uintnSize;
    UINT32 numberOfAlgorithms;
    TCG_EfiSpecIdEventAlgorithmSize digestSizes[];
};
EFI_CHECK_SIZE(TCG_EfiSpecIDEventStruct, 28, 1);
EFI_CHECK_OFFSET(TCG_EfiSpecIDEventStruct, numberOfAlgorithms, 24);

// Crypto-agile entry up to its digests; then per digest a UINT16 algorithm ID and the digest,
// then UINT32 EventSize and the event data.
struct __attribute__((packed)) TCG_PCR_EVENT2_HEADER {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT32 DigestCount;
};
EFI_CHECK_SIZE(TCG_PCR_EVENT2_HEADER, 12, 1);
