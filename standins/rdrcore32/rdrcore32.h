// The CCID platform's reader class as the reader library imports it: one reader by its bare device
// path, connected explicitly, with CT-API exchanges, the reader's own requests (module list, reader
// information, module store, authenticity display, contrast, back-light, control codes) and the
// card-change and key callbacks, called on the library's own thread.
#pragma once

#include <cstdint>
#include <memory>

#define RDRCORE_API __attribute__((visibility("default")))

// The context given with the callback and one byte: non-zero a card is present / the key's code.
typedef void (*ReaderInterruptCallback)(void* context, unsigned char value);

class RDRCORE_API CReader {
public:
    // Connect: the reader is held by another opener.
    static constexpr int kConnectRefused = -29;
    static constexpr std::uint32_t kModuleRecordSize = 84;
    static constexpr std::uint32_t kReaderInfoSize = 756;
    // The control code that passes its input to the reader's terminal as a command and gives back
    // the answer; every other code is the reader's own escape, answered with the reader's status.
    static constexpr std::uint32_t kIoctlTerminalCommand = 0x00313520;
    static constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;
    static constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
    static constexpr std::uint32_t kStatusDeviceError = 0xC0000001;
    static constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
    // The key codes of a PIN entry on the reader's keypad starting and ending (CtData of a PERFORM or
    // MODIFY VERIFICATION to the terminal).
    static constexpr unsigned char kKeyPinEntryStarts = 160;
    static constexpr unsigned char kKeyPinEntryEnds = 161;

    explicit CReader(const char* deviceName);
    ~CReader();
    CReader(const CReader&) = delete;
    CReader& operator=(const CReader&) = delete;

    // 0 connected, kConnectRefused, -1 no reader there.
    int Connect();
    signed char CtData(unsigned char* dad, unsigned char* sad, unsigned short lenc, const unsigned char* command,
                       unsigned short* lenr, unsigned char* response);
    std::uint32_t IfdIoControl(std::uint32_t code, const unsigned char* input, std::uint32_t inputLength,
                               unsigned char* output, std::uint32_t* outputLength);
    // count: in the room in records, out the records filled.
    int CtListModules(std::uint32_t* count, unsigned char* records);
    // The record's first 32-bit field holds its size (756) on entry.
    int CtGetReaderInfo(unsigned char* record);
    // length: in the room, out the bytes used.
    void CtGetModulestoreInfo(unsigned char* buffer, std::uint32_t* length);
    void CtShowAuth();
    void CtSetContrast(std::uint32_t level, std::uint32_t* error);
    void CtSetBacklight(std::uint32_t level, std::uint32_t* error);
    // The module store of the TRX readers. A virtual reader object reads module files without a device:
    // 0 for the platform "vinta(a)", -1 for any other.
    int CreateVirtualReaderObject(const char* platform);
    // Fills the 84-byte record (its size field 84 on entry) from a module file and gives the
    // estimated download time in seconds; -1 for a file that is no module of the platform.
    int CtGetModuleInfoFromFile(const unsigned char* file, std::uint32_t length, unsigned char* info,
                                std::uint32_t* downloadSeconds);
    int Disonnect();
    // Each returns 0 when the reader was asked, -1 when the link failed; `result` gets the reader's
    // result (0 done, 4 cancelled at the reader, others refused: see kResult*).
    int CtSetSilentMode(bool silent, bool* previous, std::uint32_t* result);
    int CtDeleteALLModules(std::uint32_t* result);
    int CtKeyUpdate(const unsigned char* key, std::uint32_t keyLength, std::uint32_t* result);
    int CtLoadModule(const unsigned char* binary, std::uint32_t binaryLength, const unsigned char* signature,
                     std::uint32_t signatureLength, std::uint32_t* result);
    // Asks the reader whether it would load the module after a delete of all modules with that key,
    // keeping nothing: what the device manager asks of every module before it deletes any.
    int CtCheckModule(const unsigned char* key, std::uint32_t keyLength, const unsigned char* binary,
                      std::uint32_t binaryLength, const unsigned char* signature, std::uint32_t signatureLength,
                      std::uint32_t* result);
    // The reader's module memory: all of it and what is free, in bytes.
    int CtGetModuleMemory(std::uint32_t* total, std::uint32_t* free);
    int CtSetModulestoreInfo(const unsigned char* record, unsigned char length);

    // Reader results of the module store.
    static constexpr std::uint32_t kResultCancelled = 4;
    static constexpr std::uint32_t kResultKeyRefused = 0x21;
    static constexpr std::uint32_t kResultNoKey = 0x22;
    static constexpr std::uint32_t kResultBadSignature = 0x23;
    static constexpr std::uint32_t kResultBadModule = 0x24;
    static constexpr std::uint32_t kResultNoRoom = 0x25;

    void SetChangeInterruptCallback(ReaderInterruptCallback callback, void* context);
    void SetKeyInterruptCallback(ReaderInterruptCallback callback, void* context);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
