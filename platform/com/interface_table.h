// What crosses the process boundary for an interface, in place of an IDL compiler: a small table
// per interface (its id, the slot of its first own method, and per method the kind and direction
// of each parameter with a thunk that calls the real object), and the proxy a client holds in
// place of the object. Each interface's header declares the interface, its table and its proxy;
// client and server both register the table before use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/com/com_types.h"

namespace platform::com {

// Kinds of parameters that travel: 8-, 16- and 32-bit integers and BSTRs.
enum class ParamKind : std::uint8_t { U8, U16, U32, I32, Bstr };
// [in] travels to the server, [out] back, [in, out] both ways.
enum class ParamDir : std::uint8_t { In = 1, Out = 2, InOut = 3 };

struct ParamDesc {
    ParamKind kind;
    ParamDir dir;
};

// Room for one parameter's value of any kind, where a call is put together or taken apart.
struct ParamSlot {
    BYTE u8 = 0;
    USHORT u16 = 0;
    ULONG u32 = 0;
    LONG i32 = 0;
    BSTR bstr = nullptr;
    // Where a value of the kind lives.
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

// Calls a method on the real object. `args` holds one pointer per parameter: for [in] the
// address of the value (a BSTR's address for an [in] BSTR), for [out] and [in, out] the pointer
// the method is given.
using MethodThunk = HRESULT (*)(void* itf, void* const* args);

inline constexpr std::size_t kMaxParams = 16;

struct MethodDesc {
    const char* name;
    const ParamDesc* params;
    std::size_t paramCount;
    MethodThunk thunk;
};

class ProxyInit;

struct InterfaceDesc {
    IID iid;
    const char* name;
    // The vtable slot of the first method in `methods`: 3 below IUnknown, 7 for a dual interface
    // (whose IDispatch calls travel as well, and whose type information comes from its registered
    // type library, type_library.h).
    UINT firstMethod;
    const MethodDesc* methods;
    std::size_t methodCount;
    // A new proxy (one reference) for an object's interface; its IUnknown.
    IUnknown* (*makeProxy)(ProxyInit&& init);
};

// Makes the table known in this process (once per interface; a second table for the same id is
// ignored). IUnknown's is built in.
void RegisterInterface(const InterfaceDesc& desc);
const InterfaceDesc* FindInterface(REFIID iid);

// The thunk of a member function: Thunk<&IFoo::Bar>.
template <typename P>
P ArgumentAt(void* const* args, std::size_t index) {
    if constexpr (std::is_pointer_v<P> && !std::is_same_v<P, BSTR>)
        return static_cast<P>(args[index]);
    else
        return *static_cast<P*>(args[index]);
}
template <auto Method>
struct ThunkOf;
template <typename I, typename... P, HRESULT (I::*Method)(P...)>
struct ThunkOf<Method> {
    static HRESULT Call(void* itf, void* const* args) {
        return CallWith(static_cast<I*>(itf), args, std::index_sequence_for<P...>{});
    }
    template <std::size_t... N>
    static HRESULT CallWith(I* itf, void* const* args, std::index_sequence<N...>) {
        (void)args;
        return (itf->*Method)(ArgumentAt<P>(args, N)...);
    }
};
template <auto Method>
inline constexpr MethodThunk Thunk = &ThunkOf<Method>::Call;

class ClientSession;

// What a proxy is made from: the client's session with the server and the object's interface there.
class ProxyInit {
public:
    ProxyInit(std::shared_ptr<ClientSession> session, std::uint64_t ipid, const InterfaceDesc& desc)
        : session_(std::move(session)), ipid_(ipid), desc_(&desc) {}

private:
    friend class ProxyCore;
    std::shared_ptr<ClientSession> session_;
    std::uint64_t ipid_;
    const InterfaceDesc* desc_;
};

// The part of every proxy that is not the interface's: the reference count, the way to the server
// and the call by method index.
class ProxyCore {
public:
    explicit ProxyCore(ProxyInit&& init);
    virtual ~ProxyCore();
    ProxyCore(const ProxyCore&) = delete;
    ProxyCore& operator=(const ProxyCore&) = delete;

    std::uint64_t Ipid() const { return ipid_; }
    // Another proxy of the same interface on the same connection, for the object id `ipid` (one the
    // server never gave this client is refused there: tests show it). Its IUnknown, one reference.
    IUnknown* ProxyFor(std::uint64_t ipid);

protected:
    HRESULT ProxyQueryInterface(IUnknown* self, REFIID riid, void** ppv);
    ULONG ProxyAddRef() { return ++refs_; }
    ULONG ProxyRelease();
    // Calls the method `index` of the table (0 = first own method); `args` as for a thunk.
    HRESULT CallMethod(UINT index, void* const* args);
    // A dual interface's IDispatch: GetIDsOfNames, Invoke and GetTypeInfoCount travel to the object;
    // GetTypeInfo loads the library that HKEY_CLASSES_ROOT\Interface\{iid}\TypeLib names.
    HRESULT ProxyGetTypeInfoCount(UINT* count);
    HRESULT ProxyGetTypeInfo(UINT index, ITypeInfo** info);
    HRESULT ProxyGetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
    HRESULT ProxyInvoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argError);

private:
    std::shared_ptr<ClientSession> session_;
    std::uint64_t ipid_;
    const InterfaceDesc* desc_;
    std::atomic<ULONG> refs_{1};
};

template <typename P>
void* ArgumentAddress(P& value) {
    if constexpr (std::is_pointer_v<P> && !std::is_same_v<P, BSTR>)
        return const_cast<void*>(static_cast<const void*>(value));
    else
        return &value;
}

// The proxy of interface I: each of I's methods is written as `return Call(index, arguments...);`.
template <typename I>
class Proxy : public I, public ProxyCore {
public:
    explicit Proxy(ProxyInit&& init) : ProxyCore(std::move(init)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override { return ProxyQueryInterface(this, riid, ppv); }
    ULONG AddRef() override { return ProxyAddRef(); }
    ULONG Release() override { return ProxyRelease(); }
    HRESULT GetTypeInfoCount(UINT* count) override { return ProxyGetTypeInfoCount(count); }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override { return ProxyGetTypeInfo(index, info); }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        return ProxyGetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override {
        return ProxyInvoke(member, riid, lcid, flags, params, result, exception, argError);
    }

protected:
    template <typename... A>
    HRESULT Call(UINT index, A... arguments) {
        void* args[sizeof...(A) + 1] = {ArgumentAddress(arguments)...};
        return CallMethod(index, args);
    }
};

template <typename P>
IUnknown* MakeProxy(ProxyInit&& init) {
    return static_cast<IUnknown*>(new P(std::move(init)));
}

}  // namespace platform::com
