/*
 * Turns COM method calls into byte messages and back, for the calling and the serving side. A
 * request goes from WriteParams or WriteInvokeRequest to InvokeFromMessage, which reads it, calls
 * the object and writes an answer for ReadReplyParams or ReadInvokeReply. The HRESULT leads that
 * answer, and those two readers expect it to be consumed already. Table parameters travel without
 * type or name, so both sides must walk the same description in the same order. WireReader's
 * failure flag stays set once raised, so several numbers can be read in a row and tested once.
 */
#include "platform/com/call_message.h"

#include <cstring>

#include "platform/com/bstr.h"

namespace platform::com {
namespace {

// An odd number, so it can't collide with a real byte length, which is even. It keeps a null BSTR
// distinct from an empty one, whose length is 0.
constexpr std::uint32_t kNullBstr = 0xFFFFFFFFu;

bool TravelsTo(ParamDir dir, bool toServer) {
    return toServer ? (dir == ParamDir::In || dir == ParamDir::InOut)
                    : (dir == ParamDir::Out || dir == ParamDir::InOut);
}

void WriteOne(WireWriter& out, ParamKind kind, const void* at) {
    switch (kind) {
    case ParamKind::U8: out.PutU8(*static_cast<const BYTE*>(at)); break;
    case ParamKind::U16: out.PutU16(*static_cast<const USHORT*>(at)); break;
    case ParamKind::U32: out.PutU32(*static_cast<const ULONG*>(at)); break;
    // The cast keeps the bit pattern: -2 travels as 0xFFFFFFFE, and ReadOne casts it back to -2.
    case ParamKind::I32: out.PutU32(static_cast<std::uint32_t>(*static_cast<const LONG*>(at))); break;
    case ParamKind::Bstr: out.PutBstr(*static_cast<const BSTR*>(at)); break;
    }
}

// Reads one value into `at`; a BSTR there is replaced (the old one freed when `replace`).
bool ReadOne(WireReader& in, ParamKind kind, void* at, bool replace) {
    switch (kind) {
    case ParamKind::U8: *static_cast<BYTE*>(at) = in.GetU8(); break;
    case ParamKind::U16: *static_cast<USHORT*>(at) = in.GetU16(); break;
    case ParamKind::U32: *static_cast<ULONG*>(at) = in.GetU32(); break;
    case ParamKind::I32: *static_cast<LONG*>(at) = static_cast<LONG>(in.GetU32()); break;
    case ParamKind::Bstr: {
        BSTR text = nullptr;
        // The new string is read before the old one is freed, so a failed read leaves the target
        // as it was.
        if (!in.GetBstr(text)) return false;
        auto* target = static_cast<BSTR*>(at);
        if (replace) SysFreeString(*target);
        *target = text;
        break;
    }
    }
    return in.Ok();
}

// A value of a VARIANT's base type at `at` (a union member of a VARIANT or what a reference refers to).
void PutValue(WireWriter& out, VARTYPE base, const void* at) {
    switch (base) {
    case VT_I1: case VT_UI1: out.PutU8(*static_cast<const std::uint8_t*>(at)); break;
    case VT_I2: case VT_UI2: case VT_BOOL: out.PutU16(*static_cast<const std::uint16_t*>(at)); break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: {
        std::uint32_t bits = 0;
        // Copies the bits without caring which 4-byte type lies there, so a float travels
        // unchanged and needs no conversion.
        std::memcpy(&bits, at, 4);
        out.PutU32(bits);
        break;
    }
    case VT_R8: {
        std::uint64_t bits = 0;
        std::memcpy(&bits, at, 8);
        out.PutU64(bits);
        break;
    }
    case VT_BSTR: out.PutBstr(*static_cast<const BSTR*>(at)); break;
    default: break;  // VT_EMPTY, VT_NULL: the type says it all
    }
}

// Reads a value of the base type into `into` (which takes that type).
bool GetValue(WireReader& in, VARTYPE base, VARIANT& into) {
    // The type stays VT_EMPTY until the value is in. When GetBstr fails, the caller can therefore
    // still pass `into` to VariantClear.
    VariantInit(&into);
    switch (base) {
    case VT_I1: case VT_UI1: into.bVal = in.GetU8(); break;
    case VT_I2: case VT_UI2: case VT_BOOL: into.uiVal = in.GetU16(); break;
    // The members share storage, so filling ulVal also sets the signed, error or float view of the
    // same 4 bytes.
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: into.ulVal = in.GetU32(); break;
    case VT_R8: into.raw = in.GetU64(); break;
    case VT_BSTR:
        if (!in.GetBstr(into.bstrVal)) return false;
        break;
    default: break;
    }
    into.vt = base;
    return in.Ok();
}

// A VARIANT the caller may hand on: a type that travels, references that refer to something, and a
// reference to a VARIANT only to one that is no reference itself.
bool Travels(const VARIANT& value) {
    if (!VariantTypeSupported(value.vt)) return false;
    if ((value.vt & VT_BYREF) == 0) return true;
    if (value.byref == nullptr) return false;
    if ((value.vt & VT_TYPEMASK) != VT_VARIANT) return true;
    // Allowing a single level of reference is what ends PutVariant's recursion after one step and
    // lets GetArgument manage with one cell per argument.
    return (value.pvarVal->vt & VT_BYREF) == 0 && VariantTypeSupported(value.pvarVal->vt);
}

// Reads an argument; a reference's value lands in `cell`, which the argument then refers to.
bool GetArgument(WireReader& in, VARIANT& argument, VARIANT& cell) {
    // Both are initialised before anything can fail, because ServeDispatch clears them even when
    // this returns false.
    VariantInit(&argument);
    VariantInit(&cell);
    const VARTYPE vt = in.GetU16();
    if (!in.Ok() || !VariantTypeSupported(vt)) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if ((vt & VT_BYREF) == 0) return GetValue(in, base, argument);
    if (base == VT_VARIANT) {
        const VARTYPE inner = in.GetU16();
        if (!in.Ok() || (inner & VT_BYREF) != 0 || !VariantTypeSupported(inner) || !GetValue(in, inner, cell))
            return false;
        // The type is set only after the cell is filled, so a failed read leaves the argument
        // VT_EMPTY and not a reference without a target.
        argument.vt = vt;
        argument.pvarVal = &cell;
        return true;
    }
    if (!GetValue(in, base, cell)) return false;
    argument.vt = vt;
    // The cell's value members start at the same address as raw, so this pointer serves for every
    // base type. The cell must outlive the argument.
    argument.byref = &cell.raw;
    return true;
}

// What an argument's reference refers to after the call, back to the caller.
void PutReferenced(WireWriter& out, const VARIANT& argument) {
    const VARTYPE base = argument.vt & VT_TYPEMASK;
    if (base == VT_VARIANT) {
        VARIANT empty;
        VariantInit(&empty);
        // The method may have stored something that can't travel, such as another reference. An
        // empty VARIANT goes out in its place, so the caller still finds a type and value where it
        // expects them.
        PutVariant(out, Travels(*argument.pvarVal) && (argument.pvarVal->vt & VT_BYREF) == 0 ? *argument.pvarVal : empty);
    } else {
        PutValue(out, base, argument.byref);
    }
}

void ServeDispatch(IDispatch* dispatch, UINT slot, WireReader& in, WireWriter& out) {
    const auto bad = static_cast<std::uint32_t>(HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA));
    if (slot == kSlotGetTypeInfoCount) {
        if (!in.AtEnd()) return void(out.PutU32(bad));
        UINT count = 0;
        const HRESULT hr = dispatch->GetTypeInfoCount(&count);
        out.PutU32(static_cast<std::uint32_t>(hr)).PutU32(count);
        return;
    }
    if (slot == kSlotGetIDsOfNames) {
        const IID riid = in.GetGuid();
        const LCID lcid = in.GetU32();
        const UINT count = in.GetU32();
        // The count is checked before the loop, so a false one can't make it collect more than
        // kMaxDispatchNames strings.
        if (!in.Ok() || count > kMaxDispatchNames) return void(out.PutU32(bad));
        std::vector<BSTR> names;
        bool ok = true;
        for (UINT i = 0; ok && i < count; ++i) {
            BSTR name = nullptr;
            ok = in.GetBstr(name) && name != nullptr;
            // Whatever was read is kept even when a later name fails, so the one loop at the end
            // frees the strings on both paths.
            if (name != nullptr) names.push_back(name);
        }
        ok = ok && in.AtEnd();
        if (ok) {
            // Ids the object doesn't fill in go back as DISPID_UNKNOWN. The answer holds `count`
            // ids whatever the HRESULT.
            std::vector<DISPID> ids(count, DISPID_UNKNOWN);
            const HRESULT hr = dispatch->GetIDsOfNames(riid, names.data(), count, lcid, ids.data());
            out.PutU32(static_cast<std::uint32_t>(hr));
            for (DISPID id : ids) out.PutU32(static_cast<std::uint32_t>(id));
        } else {
            out.PutU32(bad);
        }
        for (BSTR name : names) SysFreeString(name);
        return;
    }
    if (slot != kSlotInvoke) {
        out.PutU32(static_cast<std::uint32_t>(E_NOTIMPL));  // GetTypeInfo is answered in the client
        return;
    }
    const DISPID member = static_cast<DISPID>(in.GetU32());
    const IID riid = in.GetGuid();
    const LCID lcid = in.GetU32();
    const WORD flags = in.GetU16();
    const UINT count = in.GetU32();
    const UINT named = in.GetU32();
    // These bounds protect the fixed arrays below: `count` limits args and cells, and `named`,
    // being no larger than `count`, limits names.
    if (!in.Ok() || count > kMaxDispatchArgs || named > count) return void(out.PutU32(bad));
    VARIANT args[kMaxDispatchArgs];
    VARIANT cells[kMaxDispatchArgs];
    DISPID names[kMaxDispatchArgs];
    UINT read = 0;
    bool ok = true;
    // `read` also counts the argument that failed, since the increment runs before `ok` is tested
    // again. If the third of five fails, read is 3 and the cleanup covers it too.
    for (; ok && read < count; ++read) ok = GetArgument(in, args[read], cells[read]);
    for (UINT i = 0; ok && i < named; ++i) names[i] = static_cast<DISPID>(in.GetU32());
    const bool wantResult = in.GetU8() != 0;
    // The numbers read above need no test of their own: after a short read they are 0 and AtEnd is
    // false. Leftover bytes are refused here as well, before the object is called.
    ok = ok && in.AtEnd();
    if (ok) {
        DISPPARAMS params{count > 0 ? args : nullptr, named > 0 ? names : nullptr, count, named};
        VARIANT result;
        VariantInit(&result);
        // Zeroed so that the strings freed below are null if Invoke doesn't set them.
        EXCEPINFO exception{};
        UINT argError = 0;
        const HRESULT hr =
            dispatch->Invoke(member, riid, lcid, flags, &params, wantResult ? &result : nullptr, &exception, &argError);
        out.PutU32(static_cast<std::uint32_t>(hr));
        VARIANT empty;
        VariantInit(&empty);
        // A result is written even when none was wanted or the call failed; it is then VT_EMPTY,
        // just its two type bytes. ReadInvokeReply relies on finding it.
        PutVariant(out, Travels(result) && (result.vt & VT_BYREF) == 0 ? result : empty);
        out.PutU32(static_cast<std::uint32_t>(exception.scode)).PutU16(exception.wCode);
        out.PutBstr(exception.bstrSource).PutBstr(exception.bstrDescription);
        out.PutU32(argError);
        // References go back in ascending order and, except for a VARIANT's, without a type, as
        // the caller knows its own. This must run before the cells are cleared.
        for (UINT i = 0; i < count; ++i)
            if (args[i].vt & VT_BYREF) PutReferenced(out, args[i]);
        VariantClear(&result);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        // The help file isn't sent, but it belongs to Invoke's caller, which is this function, and
        // so is freed here.
        SysFreeString(exception.bstrHelpFile);
    } else {
        out.PutU32(bad);
    }
    // A partly read argument may hold a BSTR in either place.
    for (UINT i = 0; i < read && i < count; ++i) {
        // A reference owns nothing itself; its value sits in the cell. If the method replaced a
        // BSTR through the reference, the cell holds the new string and the next line frees that
        // one.
        if ((args[i].vt & VT_BYREF) == 0) VariantClear(&args[i]);
        VariantClear(&cells[i]);
    }
}

}  // namespace

// A reference to a VARIANT holding a VT_I4 takes 8 bytes: 2 for the outer type, 2 for the inner, 4
// for the value. The caller must have checked the value with Travels or its equivalent, as the
// pointers are followed untested.
void PutVariant(WireWriter& out, const VARIANT& value) {
    out.PutU16(value.vt);
    const VARTYPE base = value.vt & VT_TYPEMASK;
    if ((value.vt & VT_BYREF) == 0)
        PutValue(out, base, &value.raw);
    else if (base == VT_VARIANT)
        PutVariant(out, *value.pvarVal);
    else
        PutValue(out, base, value.byref);
}

HRESULT WriteInvokeRequest(WireWriter& out, DISPID member, REFIID riid, LCID lcid, WORD flags, const DISPPARAMS& params,
                           bool wantResult) {
    if (params.cArgs > kMaxDispatchArgs || params.cNamedArgs > params.cArgs ||
        (params.cArgs > 0 && params.rgvarg == nullptr) || (params.cNamedArgs > 0 && params.rgdispidNamedArgs == nullptr))
        return E_INVALIDARG;
    // All arguments are checked before the first byte is written, so a refusal leaves no half
    // request in the writer.
    for (UINT i = 0; i < params.cArgs; ++i)
        if (!Travels(params.rgvarg[i])) return DISP_E_BADVARTYPE;
    out.PutU32(static_cast<std::uint32_t>(member)).PutGuid(riid).PutU32(lcid).PutU16(flags);
    out.PutU32(params.cArgs).PutU32(params.cNamedArgs);
    for (UINT i = 0; i < params.cArgs; ++i) PutVariant(out, params.rgvarg[i]);
    for (UINT i = 0; i < params.cNamedArgs; ++i) out.PutU32(static_cast<std::uint32_t>(params.rgdispidNamedArgs[i]));
    out.PutU8(wantResult ? 1 : 0);
    return S_OK;
}

bool ReadInvokeReply(WireReader& in, HRESULT hr, DISPPARAMS& params, VARIANT* result, EXCEPINFO* exception,
                     UINT* argError) {
    VARIANT value;
    const VARTYPE vt = in.GetU16();
    if (!in.Ok() || (vt & VT_BYREF) != 0 || !VariantTypeSupported(vt) || !GetValue(in, vt, value)) return false;
    // The value, with any BSTR in it, passes to the caller by plain copy. What `result` held
    // before isn't freed, and an unwanted value is cleared here instead.
    if (result != nullptr)
        *result = value;
    else
        VariantClear(&value);
    const SCODE scode = static_cast<SCODE>(in.GetU32());
    const WORD code = in.GetU16();
    BSTR source = nullptr, description = nullptr;
    if (!in.GetBstr(source) || !in.GetBstr(description)) {
        // If the description fails, the source has already been allocated; if the source itself
        // fails, it is null and freeing it does nothing.
        SysFreeString(source);
        return false;
    }
    if (exception != nullptr) {
        *exception = EXCEPINFO{};
        exception->scode = scode;
        exception->wCode = code;
        exception->bstrSource = source;
        exception->bstrDescription = description;
    } else {
        SysFreeString(source);
        SysFreeString(description);
    }
    const UINT error = in.GetU32();
    if (argError != nullptr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND)) *argError = error;
    // Matches ServeDispatch's order. The caller's own types decide which arguments have a value in
    // the answer and how wide it is, so they must be the same as when the request was written.
    for (UINT i = 0; i < params.cArgs; ++i) {
        VARIANT& argument = params.rgvarg[i];
        if ((argument.vt & VT_BYREF) == 0) continue;
        const VARTYPE base = argument.vt & VT_TYPEMASK;
        VARIANT back;
        if (base == VT_VARIANT) {
            const VARTYPE inner = in.GetU16();
            if (!in.Ok() || (inner & VT_BYREF) != 0 || !VariantTypeSupported(inner) || !GetValue(in, inner, back))
                return false;
            // Releases what the caller's VARIANT held, such as the BSTR sent with the request,
            // before the new value replaces it.
            VariantClear(argument.pvarVal);
            *argument.pvarVal = back;
            continue;
        }
        if (!GetValue(in, base, back)) return false;
        if (base == VT_BSTR) {
            SysFreeString(*argument.pbstrVal);
            *argument.pbstrVal = back.bstrVal;
        } else {
            // Copies no more than the caller's variable holds: 2 bytes for a VT_I2, so its
            // neighbours in memory stay untouched.
            std::size_t size = base == VT_R8 ? 8 : (base == VT_I1 || base == VT_UI1) ? 1
                               : (base == VT_I2 || base == VT_UI2 || base == VT_BOOL) ? 2 : 4;
            std::memcpy(argument.byref, &back.raw, size);
        }
    }
    return in.AtEnd();
}

WireWriter& WireWriter::PutU8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
}
WireWriter& WireWriter::PutU16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value));
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    return *this;
}
WireWriter& WireWriter::PutU32(std::uint32_t value) {
    // Lowest byte first on any machine: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}
WireWriter& WireWriter::PutU64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}
WireWriter& WireWriter::PutGuid(REFGUID guid) {
    PutU32(guid.Data1).PutU16(guid.Data2).PutU16(guid.Data3);
    bytes_.insert(bytes_.end(), std::begin(guid.Data4), std::end(guid.Data4));
    return *this;
}
WireWriter& WireWriter::PutBstr(BSTR text) {
    if (text == nullptr) return PutU32(kNullBstr);
    // The length comes from the prefix, so zeros inside the string travel too. The terminator
    // isn't sent; the reader's allocation adds it again.
    const UINT bytes = SysStringByteLen(text);
    PutU32(bytes);
    const auto* at = reinterpret_cast<const std::uint8_t*>(text);
    bytes_.insert(bytes_.end(), at, at + bytes);
    return *this;
}

bool WireReader::Take(std::size_t count, const std::uint8_t*& at) {
    // pos_ never exceeds size_, so the subtraction can't wrap, whereas pos_ + count could with a
    // huge count. On success `at` points into the message itself and is valid only as long as
    // those bytes are.
    if (!ok_ || size_ - pos_ < count) {
        ok_ = false;
        return false;
    }
    at = data_ + pos_;
    pos_ += count;
    return true;
}
std::uint8_t WireReader::GetU8() {
    const std::uint8_t* at = nullptr;
    return Take(1, at) ? at[0] : 0;
}
std::uint16_t WireReader::GetU16() {
    const std::uint8_t* at = nullptr;
    return Take(2, at) ? static_cast<std::uint16_t>(at[0] | (at[1] << 8)) : 0;
}
std::uint32_t WireReader::GetU32() {
    const std::uint8_t* at = nullptr;
    if (!Take(4, at)) return 0;
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
std::uint64_t WireReader::GetU64() {
    // The low half is read in a statement of its own, because the operands of | have no fixed
    // order of evaluation.
    const std::uint64_t low = GetU32();
    return low | (static_cast<std::uint64_t>(GetU32()) << 32);
}
GUID WireReader::GetGuid() {
    GUID guid{};
    guid.Data1 = GetU32();
    guid.Data2 = GetU16();
    guid.Data3 = GetU16();
    const std::uint8_t* at = nullptr;
    if (Take(8, at)) std::memcpy(guid.Data4, at, 8);
    return guid;
}
bool WireReader::GetBstr(BSTR& out) {
    out = nullptr;
    const std::uint32_t bytes = GetU32();
    if (!ok_) return false;
    if (bytes == kNullBstr) return true;
    const std::uint8_t* at = nullptr;
    // The length is held against the bytes left before anything is allocated, so a false one can't
    // cause a large allocation.
    if (bytes % 2 != 0 || !Take(bytes, at)) {
        ok_ = false;
        return false;
    }
    out = SysAllocStringLen(nullptr, bytes / 2);
    if (out == nullptr) {
        ok_ = false;
        return false;
    }
    std::memcpy(out, at, bytes);
    return true;
}

// Serves both directions: true for a request, false for an answer. Each parameter that travels
// needs a non-null pointer in `args`.
void WriteParams(WireWriter& out, const MethodDesc& method, void* const* args, bool toServer) {
    for (std::size_t i = 0; i < method.paramCount; ++i) {
        const ParamDesc& param = method.params[i];
        if (TravelsTo(param.dir, toServer)) WriteOne(out, param.kind, args[i]);
    }
}

// [in, out] strings are left alone, since they are input still to be sent.
void ClearOutParams(const MethodDesc& method, void* const* args) {
    for (std::size_t i = 0; i < method.paramCount; ++i)
        if (method.params[i].dir == ParamDir::Out && method.params[i].kind == ParamKind::Bstr && args[i] != nullptr)
            *static_cast<BSTR*>(args[i]) = nullptr;
}

bool ReadReplyParams(WireReader& in, const MethodDesc& method, void* const* args) {
    for (std::size_t i = 0; i < method.paramCount; ++i) {
        const ParamDesc& param = method.params[i];
        if (!TravelsTo(param.dir, false) || args[i] == nullptr) continue;
        if (!ReadOne(in, param.kind, args[i], param.dir == ParamDir::InOut)) return false;
    }
    return in.AtEnd();
}

void InvokeFromMessage(void* itf, const InterfaceDesc& desc, UINT slot, WireReader& in, WireWriter& out) {
    // With firstMethod 7, slot 6 goes to ServeDispatch and slot 2 is refused; with firstMethod 3,
    // slots 0 to 2 are all refused.
    if (slot < desc.firstMethod) {
        // IUnknown's slots never travel as calls; a dual interface's IDispatch calls do.
        if (slot >= kSlotGetTypeInfoCount && desc.firstMethod == 7)
            ServeDispatch(static_cast<IDispatch*>(static_cast<IUnknown*>(itf)), slot, in, out);
        else
            out.PutU32(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(RPC_S_PROCNUM_OUT_OF_RANGE)));
        return;
    }
    // Can't wrap, as smaller slots have returned above: slot 9 with firstMethod 7 gives index 2.
    const UINT index = slot - desc.firstMethod;
    if (index >= desc.methodCount) {
        out.PutU32(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(RPC_S_PROCNUM_OUT_OF_RANGE)));
        return;
    }
    const MethodDesc& method = desc.methods[index];
    ParamSlot slots[kMaxParams];
    void* args[kMaxParams] = {};
    bool ok = method.paramCount <= kMaxParams;
    for (std::size_t i = 0; ok && i < method.paramCount; ++i) {
        const ParamDesc& param = method.params[i];
        // [out] parameters get an address too, so that the method has somewhere to write.
        args[i] = slots[i].Address(param.kind);
        if (TravelsTo(param.dir, true)) ok = ReadOne(in, param.kind, args[i], false);
    }
    ok = ok && in.AtEnd();
    if (ok) {
        const HRESULT hr = method.thunk(itf, args);
        out.PutU32(static_cast<std::uint32_t>(hr));
        WriteParams(out, method, args, false);
    } else {
        out.PutU32(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA)));
    }
    // Comes after WriteParams, which still reads the strings through `args`.
    for (std::size_t i = 0; i < method.paramCount && i < kMaxParams; ++i) SysFreeString(slots[i].bstr);
}

}  // namespace platform::com
