// The bytes of a call: little-endian numbers and BSTRs (byte length, then the UTF-16 units; an
// all-ones length for a null BSTR), and the parameters of a method as its table describes them.
// A reader never trusts a length it reads: anything that does not add up marks the message bad.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/com/interface_table.h"
#include "platform/com/ole_automation.h"

namespace platform::com {

class WireWriter {
public:
    // Room for a call's usual size from the start: one allocation per message.
    WireWriter() { bytes_.reserve(256); }
    WireWriter& PutU8(std::uint8_t value);
    WireWriter& PutU16(std::uint16_t value);
    WireWriter& PutU32(std::uint32_t value);
    WireWriter& PutU64(std::uint64_t value);
    WireWriter& PutGuid(REFGUID guid);
    WireWriter& PutBstr(BSTR text);
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    // The bytes, taken out (the writer is empty after).
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }
    void Clear() { bytes_.clear(); }

private:
    std::vector<std::uint8_t> bytes_;
};

class WireReader {
public:
    WireReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t GetU8();
    std::uint16_t GetU16();
    std::uint32_t GetU32();
    std::uint64_t GetU64();
    GUID GetGuid();
    // A new BSTR (null for a null one); false, with the message marked bad, for a length that is
    // odd or longer than what is left.
    bool GetBstr(BSTR& out);
    bool Ok() const { return ok_; }
    // Every byte read, and no read fell short: a read past the end moves nothing, so the position
    // alone would also stand at the end of a frame cut before its last field.
    bool AtEnd() const { return ok_ && pos_ == size_; }

private:
    bool Take(std::size_t count, const std::uint8_t*& at);
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// IDispatch's slots of a dual interface that travel as calls (GetTypeInfo does not: a client loads
// the registered type library itself).
inline constexpr UINT kSlotGetTypeInfoCount = 3;
inline constexpr UINT kSlotGetIDsOfNames = 5;
inline constexpr UINT kSlotInvoke = 6;
// Most names of one GetIDsOfNames and arguments of one Invoke.
inline constexpr UINT kMaxDispatchNames = 64;
inline constexpr UINT kMaxDispatchArgs = 64;

// A VARIANT on the wire: its type (u16), then its value (a reference's: the value it refers to; a
// reference to a VARIANT: that VARIANT). Only the types VariantTypeSupported admits.
void PutVariant(WireWriter& out, const VARIANT& value);
// An Invoke's request after the slot: member, riid, lcid, flags, the arguments (rgvarg's order), the
// named arguments' ids and whether a result is wanted. DISP_E_BADVARTYPE (nothing written) for an
// argument of a type that does not travel or a null reference, E_INVALIDARG for counts that do not.
HRESULT WriteInvokeRequest(WireWriter& out, DISPID member, REFIID riid, LCID lcid, WORD flags,
                           const DISPPARAMS& params, bool wantResult);
// The caller's side of Invoke's answer (after the HRESULT): the result, the exception, the argument
// in error (given only with the errors that name one, `hr`), and the new values of the references
// among the arguments. False when it does not add up.
bool ReadInvokeReply(WireReader& in, HRESULT hr, DISPPARAMS& params, VARIANT* result, EXCEPINFO* exception,
                     UINT* argError);

// The parameters that travel to the server ([in], [in, out]) or back ([out], [in, out]).
void WriteParams(WireWriter& out, const MethodDesc& method, void* const* args, bool toServer);
// The caller's side of an answer: [out] and [in, out] values into the caller's pointers (an
// [in, out] BSTR replaced, the old one freed). False when the answer does not add up; [out]
// BSTRs are then null.
bool ReadReplyParams(WireReader& in, const MethodDesc& method, void* const* args);
// Before a call: [out] BSTRs null, so that a failed call leaves nothing to free.
void ClearOutParams(const MethodDesc& method, void* const* args);

// The server's side of a call on `itf` (whose table is `desc`): reads the parameters after the
// slot, calls the method and writes the answer (HRESULT first). A slot outside the table, or
// parameters that do not add up, answer an error HRESULT and call nothing.
void InvokeFromMessage(void* itf, const InterfaceDesc& desc, UINT slot, WireReader& in, WireWriter& out);

}  // namespace platform::com
