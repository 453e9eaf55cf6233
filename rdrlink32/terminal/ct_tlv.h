// Card-terminal data objects: the coding of one object (tag, a length of one byte or 0xFF and two
// bytes, the value), the object parsed from a command (a view into the command's bytes) and the
// answer objects that the terminal's own files consist of. Not the common runtime's TLV items, whose
// length coding differs (0x81/0x82).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

class CCtRequestObj;
class CCtFileSystem;

// What the answer objects and the terminal's files need of the reader object that owns them: one
// exchange with the reader and the reader line's short tag. The reader objects implement it.
class CCtReaderAccess {
public:
    virtual ~CCtReaderAccess() = default;
    // One CT_data-style exchange with the reader. `lenr` is the room in `response` on entry and the
    // answer's length on return; the result is a CT-API result.
    virtual signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                                    WORD& lenr) = 0;
    // "KVPS2", "KVLPT", "KVUSB", ...
    virtual std::string GetReaderTag() = 0;
};

// A data object parsed from a command. It points into the command and lives no longer than it.
class CCtTLV {
public:
    CCtTLV() = default;
    virtual ~CCtTLV() = default;

    // Reads the object that starts at `bytes`, of which `available` belong to the command. False
    // (and the object left empty) when its header or its value would reach past them.
    BOOL Parse(const BYTE* bytes, DWORD available);

    virtual BYTE GetTag() const { return tag_; }
    DWORD GetLength() const { return length_; }
    const BYTE* GetValue() const { return value_; }
    // The first value byte; `fallback` for an empty object.
    BYTE FirstByte(BYTE fallback) const { return length_ > 0 ? value_[0] : fallback; }
    DWORD Size() const { return EncodedSize(length_); }

    // L + 2 below 255, L + 4 from 255 on.
    static DWORD EncodedSize(DWORD length) { return length < 255 ? length + 2 : length + 4; }

private:
    BYTE tag_ = 0;
    DWORD length_ = 0;
    const BYTE* value_ = nullptr;
};

// A data object that writes itself into an answer. Constant objects fill their value once; the
// card and freeze status objects renew it at every encoding.
class CCtTLVOut {
public:
    virtual ~CCtTLVOut() = default;

    virtual BYTE GetTag() const = 0;
    // Puts the value into the object.
    virtual void Fill() = 0;
    // Appends the encoding to the request's answer; false (nothing appended) when it does not fit.
    virtual BOOL WriteTo(CCtRequestObj& request);
    // The whole encoding, the value filled and refreshed first. Its length is what was encoded,
    // whatever an earlier Size said.
    virtual std::vector<BYTE> Encode();
    virtual void Refresh() {}
    virtual void Reset();
    // The encoded size, filling the value first when it is not filled.
    DWORD Size();

    void AttachFileSystem(CCtFileSystem* fileSystem) { fileSystem_ = fileSystem; }
    const std::vector<BYTE>& GetValueBytes() const { return value_; }

protected:
    void SetValue(const BYTE* bytes, DWORD count);
    void SetValue(std::initializer_list<BYTE> bytes) {
        SetValue(bytes.begin(), static_cast<DWORD>(bytes.size()));
    }
    bool IsFilled() const { return filled_; }
    CCtFileSystem* FileSystem() const { return fileSystem_; }

private:
    std::vector<BYTE> value_;
    bool filled_ = false;
    CCtFileSystem* fileSystem_ = nullptr;
};

// An object whose value is a 16-bit number, high byte first.
class CCtTLVInteger : public CCtTLVOut {
public:
    virtual WORD GetValue() const = 0;
    void Fill() override;
};

// The constant objects, one type per tag as the terminal's files list them.
template <BYTE Tag, BYTE... Bytes>
class CCtTLVConstant : public CCtTLVOut {
public:
    BYTE GetTag() const override { return Tag; }
    void Fill() override { SetValue({Bytes...}); }
};

template <BYTE Tag, WORD Value>
class CCtTLVIntegerConstant : public CCtTLVInteger {
public:
    BYTE GetTag() const override { return Tag; }
    WORD GetValue() const override { return Value; }
};

using CCtTLV02 = CCtTLVConstant<0x02, 0x00, 0x01>;
using CCtTLV03 = CCtTLVIntegerConstant<0x03, 0x2000>;
using CCtTLV0E = CCtTLVConstant<0x0E, 0x01, 0x01, 0x02>;
using CCtTLV10 = CCtTLVConstant<0x10, 0x00>;
using CCtTLV11 = CCtTLVConstant<0x11, 0x00>;
using CCtTLV12 = CCtTLVConstant<0x12, 0x00>;
using CCtTLV13 = CCtTLVConstant<0x13, 0x00>;
using CCtTLV1E = CCtTLVIntegerConstant<0x1E, 500>;
using CCtTLV1F = CCtTLVIntegerConstant<0x1F, 500>;
using CCtTLV20 = CCtTLVConstant<0x20, 0x81>;
using CCtTLV22 = CCtTLVConstant<0x22, 0x01, 0x02, 0x03, 0x80, 0x81, 0x82>;
using CCtTLV30Config = CCtTLVConstant<0x30, 0x01, 0x03>;

// The reader line's tag text.
class CCtTLV01 : public CCtTLVOut {
public:
    BYTE GetTag() const override { return 0x01; }
    void Fill() override;
};

// The card status: asks the reader (GET STATUS) every time it is encoded.
class CCtTLV21 : public CCtTLVOut {
public:
    BYTE GetTag() const override { return 0x21; }
    void Fill() override;
    void Refresh() override { Fill(); }
};

class CCtTLV30Status : public CCtTLVOut {
public:
    BYTE GetTag() const override { return 0x30; }
    void Fill() override { SetValue({0xFF}); }
    void Refresh() override {
        Reset();
        Fill();
    }
};
