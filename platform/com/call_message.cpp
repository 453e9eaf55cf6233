#include "platform/com/call_message.h"

#include <cstring>

#include "platform/com/bstr.h"

namespace platform::com {
namespace {

constexpr std::uint32_t kNullBstr = 0xFFFFFFFFu;

bool TravelsTo(ParamDir dir, bool toServer) {
    return toServer ? (dir == ParamDir::In || dir == ParamDir::InOut)
                    : (dir == ParamDir::Out || dir == ParamDir::InOut);
}

// One parameter's room on the server's side.
struct Slot {
    BYTE u8 = 0;
    USHORT u16 = 0;
    ULONG u32 = 0;
    LONG i32 = 0;
    BSTR bstr = nullptr;
    void* Address(ParamKind kind) {
        switch (kind) {
        case ParamKind::U8: return &u8;
        case ParamKind::U16: return &u16;
        case ParamKind::U32: return &u32;
        case ParamKind::I32: return &i32;
        case ParamKind::Bstr: return &bstr;
        }
        return nullptr;
    }
};

void WriteOne(WireWriter& out, ParamKind kind, const void* at) {
    switch (kind) {
    case ParamKind::U8: out.PutU8(*static_cast<const BYTE*>(at)); break;
    case ParamKind::U16: out.PutU16(*static_cast<const USHORT*>(at)); break;
    case ParamKind::U32: out.PutU32(*static_cast<const ULONG*>(at)); break;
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
        if (!in.GetBstr(text)) return false;
        auto* target = static_cast<BSTR*>(at);
        if (replace) SysFreeString(*target);
        *target = text;
        break;
    }
    }
    return in.Ok();
}

}  // namespace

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
    const UINT bytes = SysStringByteLen(text);
    PutU32(bytes);
    const auto* at = reinterpret_cast<const std::uint8_t*>(text);
    bytes_.insert(bytes_.end(), at, at + bytes);
    return *this;
}

bool WireReader::Take(std::size_t count, const std::uint8_t*& at) {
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

void WriteParams(WireWriter& out, const MethodDesc& method, void* const* args, bool toServer) {
    for (std::size_t i = 0; i < method.paramCount; ++i) {
        const ParamDesc& param = method.params[i];
        if (TravelsTo(param.dir, toServer)) WriteOne(out, param.kind, args[i]);
    }
}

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
    if (slot < desc.firstMethod) {
        // IUnknown's slots never travel as calls; IDispatch's answer as they do on the object itself.
        out.PutU32(static_cast<std::uint32_t>(slot >= 3 && desc.firstMethod == 7
                                                  ? E_NOTIMPL
                                                  : HRESULT_FROM_WIN32(RPC_S_PROCNUM_OUT_OF_RANGE)));
        return;
    }
    const UINT index = slot - desc.firstMethod;
    if (index >= desc.methodCount) {
        out.PutU32(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(RPC_S_PROCNUM_OUT_OF_RANGE)));
        return;
    }
    const MethodDesc& method = desc.methods[index];
    Slot slots[kMaxParams];
    void* args[kMaxParams] = {};
    bool ok = method.paramCount <= kMaxParams;
    for (std::size_t i = 0; ok && i < method.paramCount; ++i) {
        const ParamDesc& param = method.params[i];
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
    for (std::size_t i = 0; i < method.paramCount && i < kMaxParams; ++i) SysFreeString(slots[i].bstr);
}

}  // namespace platform::com
