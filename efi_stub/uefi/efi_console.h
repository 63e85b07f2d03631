// The system table's console: simple text input (ConIn) and output (ConOut).
#pragma once

#include "efi_base.h"

struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
EFI_CHECK_SIZE(EFI_INPUT_KEY, 4, 2);
EFI_CHECK_OFFSET(EFI_INPUT_KEY, UnicodeChar, 2);

constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    efi_guid("387477c1-69c7-11d2-8e39-00a0c969723b");

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    void *Reset;
    // EFI_NOT_READY when no key is waiting; EFI_DEVICE_ERROR on a hardware fault.
    EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
    EFI_EVENT WaitForKey;  // signalled while a key is waiting; for WaitForEvent
};
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, 12, 4);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke, 4);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, 8);

constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    efi_guid("387477c2-69c7-11d2-8e39-00a0c969723b");

struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};
EFI_CHECK_SIZE(SIMPLE_TEXT_OUTPUT_MODE, 24, 4);
EFI_CHECK_OFFSET(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible, 20);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void *Reset;
    // NUL-terminated UCS-2; the device moves the cursor only on CR, not on LF.
    EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
    void *TestString;
    void *QueryMode;
    void *SetMode;
    void *SetAttribute;
    void *ClearScreen;
    void *SetCursorPosition;
    void *EnableCursor;
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
EFI_CHECK_SIZE(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 40, 4);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 4);
EFI_CHECK_OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode, 36);

// Only tested for presence on graphics-output handles: the device that is the console.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = efi_guid("d3b36f2c-d551-11d4-9a46-0090273fc14d");
