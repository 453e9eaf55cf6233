// Local COM within one process and its host: BSTRs and class ids, the server's answer to calls that
// do not add up, registration scripts, and a class object of this process reached through the host
// as any client reaches it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/processes/service_control.h"
#include "platform/com/call_message.h"
#include "platform/com/com_api.h"
#include "platform/com/com_protocol.h"
#include "platform/com/ole_automation.h"
#include "platform/com/type_library.h"
#include "platform/com/registration_script.h"
#include "platform/com/server_session.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"
#include "testing/com_test_interface.h"
#include "testing/eventually.h"
#include "testing/simulated_user.h"
#include "testing/temp_root.h"

namespace {

using namespace platform::com;
using testing_support::CLSID_TestObj;
using testing_support::IID_ITestCounter;
using testing_support::IID_ITestNobody;
using testing_support::IID_ITestObj;
using testing_support::ITestCounter;
using testing_support::ITestObj;

using Bstr = testing_support::TestBstr;

// A BSTR carries its own length, so a zero inside the text counts like any other character. The
// three blocks cover counted text, zero-terminated and null text, and the Latin-1 helpers the
// later tests build on.
TEST(Bstr, KeepsItsLengthZerosIncluded) {
    const char16_t text[] = u"ab\0cd";
    // The count of 5 takes in the zero at index 2. SysAllocString would stop there and give a
    // length of 2. Each character is two bytes, hence the byte length of 10 below.
    BSTR b = SysAllocStringLen(text, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    EXPECT_EQ(SysStringByteLen(b), 10u);
    // Index 5 lies just past the counted text: the allocation adds a terminator that neither
    // length includes.
    EXPECT_EQ(b[5], u'\0');
    EXPECT_EQ(std::u16string(b, 5), std::u16string(text, 5));
    SysFreeString(b);

    BSTR plain = SysAllocString(u"hello");
    EXPECT_EQ(SysStringLen(plain), 5u);
    SysFreeString(plain);
    // A null BSTR is a valid empty string: null text allocates nothing, its length is 0 and
    // freeing it does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    // Both escaped bytes are above 0x7F, so this shows that each byte becomes one character and
    // comes back as the same byte, with no UTF-8 decoding in between.
    BSTR latin = BstrFromLatin1("Gr\xFC\xDF");
    EXPECT_EQ(Latin1FromBstr(latin), "Gr\xFC\xDF");
    SysFreeString(latin);
}

// Parsing takes hexadecimal digits of either case and GuidText writes upper case, so text that
// went through both can differ from its input in case. Tests that compare registry values with
// GuidText rely on that one form.
TEST(Guid, TextRoundTripAndRefusals) {
    GUID guid{};
    ASSERT_TRUE(ParseGuid("{4b738c36-6652-4277-a3b2-7b6d55d774f5}", guid));
    EXPECT_EQ(GuidText(guid), "{4B738C36-6652-4277-A3B2-7B6D55D774F5}");
    // The first four texts break one rule each: no braces, a last group one digit short, an
    // underscore in place of a hyphen, and a G among the hexadecimal digits.
    for (const char* bad : {"4B738C36-6652-4277-A3B2-7B6D55D774F5", "{4B738C36-6652-4277-A3B2-7B6D55D774F}",
                            "{4B738C36-6652-4277-A3B2_7B6D55D774F5}", "{4B738C3G-6652-4277-A3B2-7B6D55D774F5}", ""})
        EXPECT_FALSE(ParseGuid(bad, guid)) << bad;
}

// The server's side of one call on a test object of this process.
class CallMessage : public ::testing::Test {
protected:
    // The interfaces are registered before the object is made. The factory is needed for this one
    // creation only, so its reference goes at once, while object_ keeps the one that TearDown
    // gives back.
    void SetUp() override {
        testing_support::RegisterTestInterfaces();
        IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestObj, reinterpret_cast<void**>(&object_)), S_OK);
        factory->Release();
    }
    void TearDown() override { object_->Release(); }
    // Runs one call the way the server does, but with the message held in memory: the slot and the
    // parameter bytes go in, an answer comes out. Slots count from 0 through IUnknown (0 to 2) and
    // IDispatch (3 to 6), so the object's first own method is slot 7.
    HRESULT Invoke(UINT slot, const WireWriter& params, std::vector<std::uint8_t>* rest = nullptr) {
        WireReader in(params.Bytes().data(), params.Bytes().size());
        WireWriter out;
        InvokeFromMessage(object_, testing_support::TestObjDesc(), slot, in, out);
        WireReader answer(out.Bytes().data(), out.Bytes().size());
        // An answer opens with the HRESULT in four bytes. What follows are the values the method
        // gives back, and `rest` receives those without the result.
        const auto hr = static_cast<HRESULT>(answer.GetU32());
        if (rest != nullptr) rest->assign(out.Bytes().begin() + 4, out.Bytes().end());
        return hr;
    }
    ITestObj* object_ = nullptr;
};

// Each case is a slot with its parameter bytes and the one HRESULT expected for it. Slots that
// cannot be called give the out-of-range error, while parameter bytes that do not match the
// method's parameters give the bad stub data error.
TEST_F(CallMessage, AnswersWhatDoesNotAddUpWithAnErrorAndCallsNothing) {
    const HRESULT bad = HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    const HRESULT range = HRESULT_FROM_WIN32(RPC_S_PROCNUM_OUT_OF_RANGE);
    Bstr text(u"abc");
    struct Case {
        const char* what;
        UINT slot;
        WireWriter params;
        HRESULT expected;
    };
    std::vector<Case> cases;
    cases.push_back({"IUnknown's slots never travel", 1, WireWriter(), range});
    cases.push_back({"IDispatch's slots answer as on the object", 4, WireWriter(), E_NOTIMPL});
    // The object's own methods take slots 7 to 13, so 14 is the first slot without a method and
    // tests the exact edge of the range check.
    cases.push_back({"past the last method", 7 + 7, WireWriter(), range});
    // The highest UINT: a range check that first added something to the slot would wrap round to a
    // small number and let it pass.
    cases.push_back({"far past it", 0xFFFFFFFFu, WireWriter(), range});
    WireWriter good;
    // The parameters of Data as they travel: a 16-bit number, the two [in, out] bytes by value,
    // then the BSTR. The [out] BSTR is not sent. The malformed messages below start with the same
    // fields and go wrong after them.
    good.PutU16(1).PutU8(2).PutU8(3).PutBstr(text.value);
    cases.push_back({"a call that adds up", 7, good, S_OK});
    WireWriter odd;
    // A BSTR travels as a 32-bit count of bytes followed by the bytes. Three bytes are all present
    // here, but they cannot be whole 16-bit characters.
    odd.PutU16(1).PutU8(2).PutU8(3).PutU32(3).PutU8('a').PutU8(0).PutU8('b');
    cases.push_back({"an odd BSTR length", 7, odd, bad});
    WireWriter longer;
    // The length claims 400 bytes and two follow, so it has to be held against what is left of the
    // message before anything is copied.
    longer.PutU16(1).PutU8(2).PutU8(3).PutU32(400).PutU16('a');
    cases.push_back({"a BSTR longer than the message", 7, longer, bad});
    WireWriter huge;
    // 0xFFFFFFFE is even, so the test for odd lengths does not catch it, and a 32-bit bounds check
    // that adds to it would wrap round.
    huge.PutU16(1).PutU8(2).PutU8(3).PutU32(0xFFFFFFFEu);
    cases.push_back({"a BSTR length near the top", 7, huge, bad});
    WireWriter shortOne;
    shortOne.PutU16(1).PutU8(2);
    cases.push_back({"parameters missing", 7, shortOne, bad});
    // A copy of the good message with one byte more. The whole message has to be used up, so that
    // a caller and a server with different ideas of the parameters do not go on with half-matching
    // values.
    WireWriter trailing = good;
    trailing.PutU8(0);
    cases.push_back({"bytes after the parameters", 7, trailing, bad});
    for (auto& c : cases) EXPECT_EQ(Invoke(c.slot, c.params), c.expected) << c.what;
}

// Slot 8 is Info, which takes an [in] tag and an [in, out] text. The answer holds the changed text
// alone: "k" and "v" give "k=v", and AtEnd shows that the tag is not sent back.
TEST_F(CallMessage, OutAndInOutValuesComeBackInOrder) {
    Bstr tag(u"k"), data(u"v");
    WireWriter params;
    params.PutBstr(tag.value).PutBstr(data.value);
    std::vector<std::uint8_t> rest;
    ASSERT_EQ(Invoke(7 + 1, params, &rest), S_OK);
    WireReader answer(rest.data(), rest.size());
    Bstr joined;
    ASSERT_TRUE(answer.GetBstr(joined.value));
    EXPECT_EQ(joined.Text(), u"k=v");
    EXPECT_TRUE(answer.AtEnd());
}

// The number goes into the 32-bit member of the union whatever the type is. Narrower types read
// its low part on a little-endian machine, so Var(VT_BOOL, VARIANT_TRUE) and Var(VT_I2, -1) hold
// -1 as well.
VARIANT Var(VARTYPE vt, LONG number = 0) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.lVal = number;
    return v;
}
// The BSTR is newly allocated and belongs to the returned VARIANT. Whoever takes it must clear it,
// as InvokeOn does for its arguments.
VARIANT VarText(const char* text) {
    VARIANT v = Var(VT_BSTR);
    v.bstrVal = BstrFromLatin1(text);
    return v;
}
VARIANT VarReal(double value) {
    VARIANT v = Var(VT_R8);
    v.dblVal = value;
    return v;
}
// Only the address is stored, so the variable behind it must outlive the VARIANT. The tests leave
// references out when they clear VARIANTs, because the variables stay their own.
VARIANT VarRef(VARTYPE vt, void* at) {
    VARIANT v = Var(static_cast<VARTYPE>(VT_BYREF | vt));
    v.byref = at;
    return v;
}
// The value as text, or the error.
std::string AsText(const VARIANT& v) {
    VARIANT text;
    // VariantChangeType clears its destination before writing to it, so the destination must hold
    // a valid type first.
    VariantInit(&text);
    const HRESULT hr = VariantChangeType(&text, &v, 0, VT_BSTR);
    // A failure becomes text too, so a comparison with the expected value fails with the error
    // number in its message.
    if (FAILED(hr)) return "error " + std::to_string(hr);
    std::string out = Latin1FromBstr(text.bstrVal);
    VariantClear(&text);
    return out;
}

TEST(Variant, ChangesTypeOrSaysWhy) {
    // Declared ahead of the table because one case keeps its address.
    LONG seven = 7;
    struct Case {
        const char* what;
        VARIANT from;
        VARTYPE to;
        HRESULT hr;
        const char* text;
    };
    // Three errors are told apart. Overflow means a number outside the target's range, such as 300
    // for a byte or -1 for an unsigned type. A type mismatch means a value that gives no number,
    // such as "x1" or null. A bad variant type means that the source or the target kind takes no
    // part in conversions. Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    Case cases[] = {
        {"a number that fits", Var(VT_I4, 42), VT_UI1, S_OK, "42"},
        {"one that does not", Var(VT_I4, 300), VT_UI1, DISP_E_OVERFLOW, nullptr},
        {"a negative unsigned", Var(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, nullptr},
        {"decimal text", VarText("17"), VT_UI2, S_OK, "17"},
        {"text that is no number", VarText("x1"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {"hexadecimal text", VarText("0x10"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {"a half rounds to even", VarReal(2.5), VT_I4, S_OK, "2"},
        {"and up to even", VarReal(3.5), VT_I4, S_OK, "4"},
        {"empty as a number", Var(VT_EMPTY), VT_I4, S_OK, "0"},
        {"empty as text", Var(VT_EMPTY), VT_BSTR, S_OK, ""},
        {"true", Var(VT_BOOL, VARIANT_TRUE), VT_I4, S_OK, "-1"},
        {"null", Var(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {"a reference", VarRef(VT_I4, &seven), VT_UI4, S_OK, "7"},
        {"an object", Var(VT_DISPATCH), VT_I4, DISP_E_BADVARTYPE, nullptr},
        {"to a reference", Var(VT_I4, 1), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, nullptr},
    };
    for (Case& c : cases) {
        VARIANT to;
        VariantInit(&to);
        EXPECT_EQ(VariantChangeType(&to, &c.from, 0, c.to), c.hr) << c.what;
        // A null text marks a case that must fail, which leaves no converted value to compare.
        if (c.text != nullptr) {
            EXPECT_EQ(to.vt, c.to) << c.what;
            EXPECT_EQ(AsText(to), c.text) << c.what;
        }
        VariantClear(&to);
        // Frees the BSTRs that VarText made for the table. The reference case is left out since it
        // points at the local variable `seven`.
        if ((c.from.vt & VT_BYREF) == 0) VariantClear(&c.from);
    }
}

// A member called by name through the object's IDispatch, as a script calls it: `args` in their
// order; the result, the EXCEPINFO's scode and the argument in error.
struct ByName {
    HRESULT hr = S_OK;
    SCODE scode = 0;
    // 99 is a value no call here can produce as an argument index, so finding it afterwards means
    // that Invoke named no argument.
    UINT argError = 99;
    VARIANT result{};
};
// Takes over `args`: BSTRs in them are freed before it returns, so a caller passes fresh ones and
// does not free them. Variables behind references stay with the caller, who reads the [out] values
// from them. `named` holds the positions for named arguments and is left empty for a purely
// positional call.
ByName InvokeOn(IDispatch* object, DISPID id, std::vector<VARIANT> args, WORD flags = DISPATCH_METHOD,
                const IID& riid = IID_NULL, std::vector<DISPID> named = {}) {
    ByName out;
    VariantInit(&out.result);
    // DISPPARAMS wants the last argument first: {tag, data} becomes rgvarg[0] = data and rgvarg[1]
    // = tag. An argError therefore counts from the last argument. The copies share their BSTRs
    // with `args`, so only one of the two vectors may be cleared.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(reversed.size()),
                      static_cast<UINT>(named.size())};
    EXCEPINFO exception{};
    out.hr = object->Invoke(id, riid, LOCALE_USER_DEFAULT, flags, &params, &out.result, &exception, &out.argError);
    out.scode = exception.scode;
    // The strings in an EXCEPINFO belong to the caller of Invoke. Both are null when no exception
    // was filled in, and freeing null does nothing.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    for (VARIANT& v : reversed)
        if ((v.vt & VT_BYREF) == 0) VariantClear(&v);
    return out;
}

// Every kind of member through Invoke gives what the same call through the interface gives: on the
// object itself and, with the same table, through a proxy of a server reached through the host.
void CallsByNameGiveWhatTheInterfaceGives(ITestObj* object) {
    // The first name is the member and those after it are its parameters. "DATA" finds Data in
    // spite of its case, and "Sad" is 2 because positions count from 0. One unknown name makes the
    // whole call fail, yet the names that were found still get their ids.
    DISPID ids[3] = {};
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"DATA"), const_cast<LPOLESTR>(u"Sad"), const_cast<LPOLESTR>(u"nope")};
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2) << "a parameter's position";
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);
    // The unknown name now stands first, as the member itself, and its id is overwritten with
    // DISPID_UNKNOWN although ids[0] held 1 from the call before.
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names + 2, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);

    // Data: [in, out] bytes by reference (one to a VARIANT, coerced from a 32-bit number), an [out] BSTR.
    for (USHORT ctn : {5, 0}) {
        // Both ways of calling start from the same values, 1 and 2, and each has variables of its
        // own, so equal results cannot come from one call seeing what the other wrote.
        BYTE dad = 1, sad = 2;
        Bstr in(u"\u00e4bc"), out;
        const HRESULT direct = object->Data(ctn, &dad, &sad, in.value, &out.value);
        VARIANT dadVar = Var(VT_I4, 1), outVar = Var(VT_EMPTY);
        BYTE sadByName = 2;
        VARIANT text = Var(VT_BSTR);
        // A copy of the input text, because InvokeOn frees its arguments while `in` keeps its own
        // BSTR.
        text.bstrVal = SysAllocString(in.value);
        ByName r = InvokeOn(object, 1, {Var(VT_I4, ctn), VarRef(VT_VARIANT, &dadVar), VarRef(VT_UI1, &sadByName), text,
                                        VarRef(VT_VARIANT, &outVar)});
        EXPECT_EQ(r.hr, direct) << "ctn " << ctn << ": S_FALSE is the call's result too";
        // The VARIANT went in as a 32-bit number and comes back as a byte: writing back changes
        // its type to that of the parameter.
        EXPECT_EQ(dadVar.vt, VT_UI1);
        EXPECT_EQ(dadVar.bVal, dad);
        EXPECT_EQ(sadByName, sad);
        // An assertion, since the next line reads bstrVal and would follow a wrong member of the
        // union if the type were another.
        ASSERT_EQ(outVar.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(outVar.bstrVal, SysStringLen(outVar.bstrVal)), out.Text());
        // The method's HRESULT is Invoke's own return value and its [out] values went through the
        // references, which leaves nothing for the result.
        EXPECT_EQ(r.result.vt, VT_EMPTY);
        // InvokeOn skipped this VARIANT as it was passed by reference, so the BSTR the call put in
        // it is freed here.
        VariantClear(&outVar);
    }

    // Info: an [in, out] BSTR by exact reference; Numbers: text and a real coerced, [out] values.
    Bstr tag(u"tag"), data(u"old");
    ASSERT_EQ(object->Info(tag.value, &data.value), S_OK);
    // The call may replace an [in, out] BSTR with a new one. The variable is passed by its
    // address, and whatever it holds afterwards is freed below.
    BSTR byName = SysAllocString(u"old");
    ByName info = InvokeOn(object, 2, {VarText("tag"), VarRef(VT_BSTR, &byName)});
    EXPECT_EQ(info.hr, S_OK);
    EXPECT_EQ(std::u16string(byName, SysStringLen(byName)), data.Text());
    SysFreeString(byName);
    ULONG sum = 0, sumByName = 0;
    LONG negated = 0, negatedByName = 0;
    // The values sit at the edges of 8 and 16 bits, so a parameter cut down on its way would
    // change the sum: 255 + 65535 + 65536 - 1 = 131325. The last one, -1, comes back negated as 1.
    ASSERT_EQ(object->Numbers(255, 65535, 65536, -1, &sum, &negated), S_OK);
    EXPECT_EQ(InvokeOn(object, 3, {VarReal(255.0), VarText("65535"), Var(VT_I4, 65536), Var(VT_I2, -1),
                                   VarRef(VT_UI4, &sumByName), VarRef(VT_I4, &negatedByName)})
                  .hr,
              S_OK);
    EXPECT_EQ(sumByName, sum);
    EXPECT_EQ(negatedByName, negated);

    // A property read gives its value as the result.
    LONG live = 0;
    // No object is made or released between the two reads, so the count must be the same both
    // ways, however many objects there are.
    ASSERT_EQ(object->Objects(&live), S_OK);
    ByName objects = InvokeOn(object, 6, {}, DISPATCH_PROPERTYGET);
    EXPECT_EQ(objects.hr, S_OK);
    EXPECT_EQ(objects.result.vt, VT_I4);
    EXPECT_EQ(objects.result.lVal, live);

    // Named arguments, by the positions GetIDsOfNames gives.
    EXPECT_EQ(InvokeOn(object, 5, {Var(VT_I4, 0)}, DISPATCH_METHOD, IID_NULL, {0}).hr, S_OK);

    // What does not fit answers the dispatch errors and calls nothing.
    ULONG pid = 0;
    LONG wrongKind = 0;
    // The calls run while the array is being built, and the loop below only compares what they
    // gave. That is why the variables they refer to are declared first.
    struct Case {
        const char* what;
        ByName got;
        HRESULT hr;
        UINT argError;
    } cases[] = {
        {"an unknown member", InvokeOn(object, 99, {}), DISP_E_MEMBERNOTFOUND, 99},
        {"an interface id given", InvokeOn(object, 7, {VarRef(VT_UI4, &pid)}, DISPATCH_METHOD, IID_ITestObj),
         DISP_E_UNKNOWNINTERFACE, 99},
        {"a property put on a method", InvokeOn(object, 7, {VarRef(VT_UI4, &pid)}, DISPATCH_PROPERTYPUT),
         DISP_E_MEMBERNOTFOUND, 99},
        {"a property read as a method", InvokeOn(object, 6, {}), DISP_E_MEMBERNOTFOUND, 99},
        {"too few arguments", InvokeOn(object, 2, {VarText("tag")}), DISP_E_BADPARAMCOUNT, 99},
        {"too many", InvokeOn(object, 5, {Var(VT_I4, 0), Var(VT_I4, 0)}), DISP_E_BADPARAMCOUNT, 99},
        {"text that is no number", InvokeOn(object, 5, {VarText("soon")}), DISP_E_TYPEMISMATCH, 0},
        {"an [out] not by reference", InvokeOn(object, 7, {Var(VT_UI4, 0)}), DISP_E_TYPEMISMATCH, 0},
        {"a reference of another type", InvokeOn(object, 7, {VarRef(VT_I4, &wrongKind)}), DISP_E_TYPEMISMATCH, 0},
        {"an unknown named argument", InvokeOn(object, 5, {Var(VT_I4, 0)}, DISPATCH_METHOD, IID_NULL, {4}),
         DISP_E_PARAMNOTFOUND, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.hr, c.hr) << c.what;
        // 99 stays where the call as a whole was refused. The cases with 0 blame an argument, and
        // as each of them passes just one, its index in the reversed order is 0.
        EXPECT_EQ(c.got.argError, c.argError) << c.what;
    }
    // Two of the refused calls passed a valid reference to `pid`, so a value written there would
    // show that the member had run after all.
    EXPECT_EQ(pid, 0u) << "nothing was called";
}

TEST_F(CallMessage, CallsByNameGiveWhatTheInterfaceGives) { CallsByNameGiveWhatTheInterfaceGives(object_); }

// Invoke's frames that do not add up answer an error and call nothing.
TEST_F(CallMessage, InvokeFramesThatDoNotAddUp) {
    const HRESULT bad = HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    // `end`: 1 the result flag, 2 a byte after it as well, 0 the frame cut before the flag.
    auto frame = [](DISPID member, UINT count, UINT named, std::vector<std::uint8_t> args, int end = 1) {
        WireWriter w;
        // Invoke's fixed fields in the order of its parameters: member, interface id, locale and
        // flags, followed by the two counts. The arguments come next as raw bytes, so that a case
        // can make them malformed.
        w.PutU32(static_cast<std::uint32_t>(member)).PutGuid(IID_NULL).PutU32(0).PutU16(DISPATCH_METHOD);
        w.PutU32(count).PutU32(named);
        for (std::uint8_t b : args) w.PutU8(b);
        // The flag is a single zero byte, so end = 2 writes it and one stray byte, and end = 0
        // stops right after the arguments.
        for (int i = 0; i < end; ++i) w.PutU8(0);
        return w;
    };
    // An argument is its type in two bytes, low byte first, and then its value: {VT_I4, 0, 0, 0,
    // 0, 0} is a 32-bit zero. VT_BYREF is 0x4000, so a high byte of 0x40 marks a reference, and
    // VT_VARIANT, 0x40, VT_I4, 0x40 is a reference to a VARIANT that is a reference itself. The
    // first case succeeds, which shows that the frame itself is well formed.
    struct Case {
        const char* what;
        WireWriter params;
        HRESULT hr;
    } cases[] = {
        {"a whole call", frame(5, 1, 0, {VT_I4, 0, 0, 0, 0, 0}), S_OK},
        {"more arguments than a call has", frame(5, kMaxDispatchArgs + 1, 0, {}), bad},
        {"more named than arguments", frame(5, 0, 1, {}), bad},
        {"a type that does not travel", frame(5, 1, 0, {VT_DISPATCH, 0}), bad},
        {"a reference to a reference", frame(5, 1, 0, {VT_VARIANT, 0x40, VT_I4, 0x40, 1, 0, 0, 0}), bad},
        {"a value cut short", frame(5, 1, 0, {VT_I4, 0, 1, 2}), bad},
        {"bytes after it", frame(5, 1, 0, {VT_I4, 0, 0, 0, 0, 0}, 2), bad},
        {"cut before the result flag", frame(5, 1, 0, {VT_I4, 0, 0, 0, 0, 0}, 0), bad},
        {"no argument, cut before the result flag", frame(6, 0, 0, {}, 0), bad},
    };
    for (Case& c : cases) EXPECT_EQ(Invoke(kSlotInvoke, c.params), c.hr) << c.what;
    WireWriter names;
    // The count is one above the limit and no names follow it.
    names.PutGuid(IID_NULL).PutU32(0).PutU32(kMaxDispatchNames + 1);
    EXPECT_EQ(Invoke(kSlotGetIDsOfNames, names), bad);
    WireWriter nullName;
    // A length of 0xFFFFFFFF stands for a null string. The count of 1 is in order here, but a name
    // to look up must not be null.
    nullName.PutGuid(IID_NULL).PutU32(0).PutU32(1).PutU32(0xFFFFFFFFu);
    EXPECT_EQ(Invoke(kSlotGetIDsOfNames, nullName), bad);
}

// A user whose clients hold all the channels a server gives one user is refused, and only that user.
// A client's creation of a test object as the session serves it: the answer's result.
HRESULT CreateIn(ServerSession& session) {
    // The request names an interface and no class, because the session was made with the factory
    // it serves. A created object stays held by the session until that session is destroyed, so
    // callers have nothing to release.
    WireWriter request;
    request.PutU32(static_cast<std::uint32_t>(ChannelOp::CreateInstance)).PutGuid(IID_ITestObj);
    std::vector<platform::UniqueFd> fds;
    platform::UniqueFd added;
    const auto answer = session.Serve(request.Bytes().data(), request.Bytes().size(), fds, added);
    WireReader in(answer.data(), answer.size());
    return static_cast<HRESULT>(in.GetU32());
}

// The limit counts channels by user id, not by process: process ids 100 and 101 share user 4242
// and so share its room, while user 4343 has room of its own.
TEST(ServerSessions, AUserOverItsChannelsIsRefusedWhileOthersGoOn) {
    testing_support::RegisterTestInterfaces();
    IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
    {
        // The block ends the sessions before the objects are counted, and the factory they were
        // given is released only after that.
        std::vector<std::unique_ptr<ServerSession>> full;
        for (std::size_t i = 0; i < kMaxChannelsPerUser; ++i)
            full.push_back(std::make_unique<ServerSession>(i, CallerCredentials{100, 4242}, true, factory));
        // The sessions in `full` were merely constructed, so construction alone takes up the room.
        // This one is constructed as well, and its lack of room shows when it is asked to create
        // something.
        ServerSession over(9000, CallerCredentials{101, 4242}, true, factory);
        EXPECT_EQ(CreateIn(over), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA));
        EXPECT_FALSE(over.TakeChannelRoom());
        ServerSession other(9001, CallerCredentials{102, 4343}, true, factory);
        EXPECT_EQ(CreateIn(other), S_OK);
        // Destroys one session and frees one place. `over` still exists but holds no place, so the
        // new session of the same user can have it.
        full.pop_back();
        ServerSession again(9002, CallerCredentials{101, 4242}, true, factory);
        EXPECT_EQ(CreateIn(again), S_OK) << "a channel that ended gives its room back";
    }
    EXPECT_EQ(testing_support::LiveTestObjects(), 0) << "sessions release what their clients held";
    factory->Release();
}

class RegistrationScriptTest : public testing_support::TempRootTest {
protected:
    // Reads one value below HKEY_CLASSES_ROOT. A missing key and a missing value both give
    // nullopt, which lets the tests check for absence with EXPECT_FALSE. The buffer starts zeroed,
    // so a short value stored without a terminator still ends; one too long for the 512 bytes also
    // gives nullopt.
    static std::optional<std::string> Text(const std::string& path, const char* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
        char value[512] = {};
        DWORD size = sizeof value;
        DWORD type = 0;
        const LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        // Closed before the status is looked at, so the key is released whether or not the value
        // was found.
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return std::nullopt;
        return std::string(value);
    }
    // Joins the keys for class, application and type library into one script, so that a single
    // call applies or removes them together. Two interface ids serve again as application id and
    // type library id: the tests need only that they differ.
    static RegistrationScript Script() {
        RegistrationScript script = ClassScript({CLSID_TestObj, "TestObj Class", "KvTest.TestObj.1", "KvTest.TestObj",
                                                 "/opt/kvtest/server", IID_ITestObj, IID_ITestCounter});
        for (auto& more : {AppIdScript(IID_ITestObj, "kvtest", "kvtest.exe"),
                           TypeLibScript(IID_ITestCounter, "1.0", "KvTest 1.0 Typbibliothek")})
            script.keys.insert(script.keys.end(), more.keys.begin(), more.keys.end());
        return script;
    }
};

TEST_F(RegistrationScriptTest, AppliedAndRemovedAsOneUnit) {
    ASSERT_EQ(ApplyRegistrationScript(Script()), S_OK);
    const std::string clsid = GuidText(CLSID_TestObj);
    EXPECT_EQ(Text("CLSID\\" + clsid + "\\LocalServer32", ""), "/opt/kvtest/server");
    EXPECT_EQ(Text("CLSID\\" + clsid, "AppID"), GuidText(IID_ITestObj));
    EXPECT_EQ(Text("CLSID\\" + clsid, "TypeLib"), GuidText(IID_ITestCounter));
    EXPECT_EQ(Text("CLSID\\" + clsid + "\\ProgID", ""), "KvTest.TestObj.1");
    // The name without a version leads to the versioned one through CurVer, so both names must be
    // written consistently.
    EXPECT_EQ(Text("KvTest.TestObj\\CurVer", ""), "KvTest.TestObj.1");
    EXPECT_EQ(Text("AppID\\kvtest.exe", "AppID"), GuidText(IID_ITestObj));
    EXPECT_EQ(Text("TypeLib\\" + GuidText(IID_ITestCounter) + "\\1.0", ""), "KvTest 1.0 Typbibliothek");
    // Classes of other servers stay.
    RegistrationScript other{{{"CLSID\\" + GuidText(IID_ITestNobody), {{"", "other"}}}}};
    // This class lies under the same CLSID key as the script's own, so the removal below must take
    // out the script's subkeys and leave the shared parent key standing.
    ASSERT_EQ(ApplyRegistrationScript(other), S_OK);

    ASSERT_EQ(RemoveRegistrationScript(Script()), S_OK);
    EXPECT_FALSE(Text("CLSID\\" + clsid, ""));
    EXPECT_FALSE(Text("KvTest.TestObj.1", ""));
    EXPECT_FALSE(Text("AppID\\" + GuidText(IID_ITestObj), ""));
    EXPECT_EQ(Text("CLSID\\" + GuidText(IID_ITestNobody), ""), "other");
    EXPECT_EQ(RemoveRegistrationScript(Script()), S_OK) << "removing what is gone is no error";
}

// SimulatedUser applies only within its block. The checks after each block run as the test's own
// user again, so an absent key means that nothing was written and not that reading was refused.
TEST_F(RegistrationScriptTest, RefusedToAnUnprivilegedUserWithNothingWritten) {
    {
        testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
        EXPECT_EQ(ApplyRegistrationScript(Script()), E_ACCESSDENIED);
    }
    EXPECT_FALSE(Text("KvTest.TestObj.1", ""));
    ASSERT_EQ(ApplyRegistrationScript(Script()), S_OK);
    {
        testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
        EXPECT_EQ(RemoveRegistrationScript(Script()), E_ACCESSDENIED);
    }
    // The refused removal must not have taken away part of the registration, so one of its deeper
    // keys is read back.
    EXPECT_EQ(Text("CLSID\\" + GuidText(CLSID_TestObj) + "\\LocalServer32", ""), "/opt/kvtest/server");
}

// A class object of this process, reached through the host like any other client reaches it.
class InProcessServer : public testing_support::TempRootTest {
protected:
    // COM must be initialised before a class object can be registered. Registration holds a
    // reference of its own, so the local one is released at once and the factory lives until
    // TearDown revokes it by its cookie.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        testing_support::RegisterTestInterfaces();
        IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
        ASSERT_EQ(CoRegisterClassObject(CLSID_TestObj, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
        factory->Release();
    }
    void TearDown() override {
        CoRevokeClassObject(cookie_);
        CoUninitialize();
    }
    // gtest's ASSERT macros need a function that returns nothing, so a failure is recorded with
    // EXPECT and shows to the caller as a null pointer. The tests assert on that before they use
    // the object.
    ITestObj* Create() {
        ITestObj* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        return object;
    }
    DWORD cookie_ = 0;
};

TEST_F(InProcessServer, CallsOfEveryKind) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    BYTE dad = 1, sad = 2;
    Bstr in(u"\u00e4 data \u20ac"), out;
    EXPECT_EQ(object->Data(5, &dad, &sad, in.value, &out.value), S_OK);
    // With 5, Data exchanges the two bytes, 1 and 2 becoming 2 and 1, and returns the text. The
    // euro sign lies outside Latin-1, so it would be lost if the text were narrowed to bytes on
    // the way.
    EXPECT_EQ(dad, 2);
    EXPECT_EQ(sad, 1);
    EXPECT_EQ(out.Text(), in.Text());
    Bstr nothing;
    EXPECT_EQ(object->Data(0, &dad, &sad, nullptr, &nothing.value), S_FALSE) << "a success other than S_OK travels";
    EXPECT_EQ(nothing.value, nullptr) << "a null BSTR stays null";

    Bstr tag(u"tag"), data(u"old");
    EXPECT_EQ(object->Info(tag.value, &data.value), S_OK);
    EXPECT_EQ(data.Text(), u"tag=old");
    // Info puts "tag=" in front, which is where the 4 comes from: 64004 characters, or 128008
    // bytes of UTF-16, come back in one answer.
    std::u16string big(64000, u'x');
    Bstr large(big);
    EXPECT_EQ(object->Info(tag.value, &large.value), S_OK);
    EXPECT_EQ(large.Text().size(), big.size() + 4) << "a control request's whole buffer fits";

    ULONG sum = 0;
    LONG negated = 0;
    EXPECT_EQ(object->Numbers(0xFF, 0xFFFF, 0x10000, -1, &sum, &negated), S_OK);
    EXPECT_EQ(sum, 0xFFu + 0xFFFFu + 0x10000u - 1u);
    EXPECT_EQ(negated, 1);

    ULONG pid = 0, uid = 0;
    EXPECT_EQ(object->Caller(1, &pid, &uid), S_OK);
    // Client and server are the same process here, so the caller seen at the server's end must
    // have this process's own ids.
    EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
    EXPECT_EQ(uid, static_cast<ULONG>(::getuid()));
    EXPECT_EQ(object->Release(), 0u);
}

// Through a proxy: names, Invoke and the type information, once the test library is registered.
TEST_F(InProcessServer, CallsByNameThroughTheHost) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    CallsByNameGiveWhatTheInterfaceGives(object);
    UINT count = 0;
    EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* info = nullptr;
    // The type information count is already 1, yet fetching it fails until the library is
    // registered. After the registration below, the same call on the same proxy succeeds.
    EXPECT_EQ(object->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
    ITypeLib* library = nullptr;
    ASSERT_EQ(TypeLibOfDescription(testing_support::TestTypeLibrary(), &library), S_OK);
    ASSERT_EQ(RegisterTypeLib(library, u"C:\\Program Files\\kvcomtest_server.exe", nullptr), S_OK);
    library->Release();
    ASSERT_EQ(object->GetTypeInfo(0, 0, &info), S_OK);
    BSTR name = nullptr, help = nullptr;
    // 2 is the member id of Info, the same number that calls it by name through Invoke.
    EXPECT_EQ(info->GetDocumentation(2, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(Latin1FromBstr(name), "Info");
    EXPECT_EQ(Latin1FromBstr(help), "Methode Info");
    SysFreeString(name);
    SysFreeString(help);
    info->Release();
    EXPECT_EQ(UnRegisterTypeLib(testing_support::LIBID_KvTestLib, 1, 0, 0, 0), S_OK);
    // Fails again on a proxy that has just given type information, so an earlier success must not
    // hide that the registration has gone.
    EXPECT_EQ(object->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(object->Release(), 0u);
}

// At exit a thread's own objects go before what the program's statics and exit handlers still do: a
// call on a proxy from there (a global's destructor releasing its object) works on rooms of its own.
// The client is a program of its own, not a fork of this process: a forked child of a process with
// threads (this one's server threads) may stop for good on a lock one of them held at the fork.
TEST_F(InProcessServer, ACallAfterTheThreadsOwnObjectsWentAtExitStillWorks) {
    testing_support::ChildProcess client("kvcomtest_client", {"late"});
    ASSERT_TRUE(client.Started());
    EXPECT_EQ(client.Wait(), 0u) << "2: no object made, 3: the late call failed, 259: still running";
    // The client is another process and its references may be given up a little after it ended, so
    // the count is polled until it reaches 0.
    EXPECT_TRUE(testing_support::Eventually([] { return testing_support::LiveTestObjects() == 0; }));
}

TEST_F(InProcessServer, InterfacesAndClassesNobodyServes) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    ITestCounter* counter = nullptr;
    // A second interface asked of the proxy must lead to the object already there, not to a new
    // one. Both counts of 1 below confirm it.
    ASSERT_EQ(object->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
    LONG live = 0;
    EXPECT_EQ(object->Objects(&live), S_OK);
    EXPECT_EQ(live, 1);
    LONG count = 0;
    EXPECT_EQ(counter->Count(&count), S_OK);
    EXPECT_EQ(count, 1) << "the second interface is the same object";
    // Starts out non-null so that the check below proves that the failed call cleared the pointer.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_ITestNobody, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestNobody, &none), E_NOINTERFACE);
    // An interface id used as a class id nobody registered. The call before it found the class but
    // not the interface, so the two errors tell a client which of them is missing.
    EXPECT_EQ(CoCreateInstance(IID_ITestNobody, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, &none), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(none, nullptr);
    counter->Release();
    object->Release();
    // Both interface pointers have to be released before the object can go, and the release may
    // arrive with a delay, hence the polling.
    EXPECT_TRUE(testing_support::Eventually([] { return testing_support::LiveTestObjects() == 0; }))
        << "the last proxies' Release reached the object";
}

TEST_F(InProcessServer, ASuspendedProcessTakesNoNewClientAndKeepsItsObjects) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    // A client the host handed over before the suspension, making its object after it.
    IClassFactory* factory = testing_support::NewTestClassFactory(nullptr);
    // Built directly, with this process's own ids, to stand for a client that already has its
    // channel. It does not ask the host again, so the refusal has to come from the session itself.
    auto handedBefore = std::make_unique<ServerSession>(1, CallerCredentials{::getpid(), ::getuid()}, true, factory);
    ASSERT_EQ(CoSuspendClassObjects(), S_OK);
    EXPECT_EQ(CreateIn(*handedBefore), CO_E_SERVER_STOPPING) << "refused, so that it activates anew";
    void* none = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObj, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, &none), REGDB_E_CLASSNOTREG)
        << "the host no longer lists the class";
    DWORD another = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestObj, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &another),
              CO_E_SERVER_STOPPING);
    BYTE dad = 1, sad = 2;
    Bstr in(u"still served"), out;
    EXPECT_EQ(object->Data(5, &dad, &sad, in.value, &out.value), S_OK) << "objects already made live on";
    EXPECT_EQ(out.Text(), in.Text());
    object->Release();
    // The session goes before the factory it was made with.
    handedBefore.reset();
    factory->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK) << "the class object stays registered here until revoked";
    // The class object is revoked already, so TearDown must not be left with a cookie that named
    // it.
    cookie_ = 0;
}

// If calls on one object were served one after another, the quick ones would wait behind the
// sleeping one, and it would be finished by the time they are answered.
TEST_F(InProcessServer, ASlowMethodHoldsUpOnlyItsOwnCaller) {
    ITestObj* object = Create();
    ASSERT_NE(object, nullptr);
    auto slow = std::async(std::launch::async, [&] { return object->Sleep(60000); });
    // Other calls on the same object, from other threads, are answered meanwhile.
    std::vector<std::future<HRESULT>> quick;
    for (int i = 0; i < 8; ++i)
        quick.push_back(std::async(std::launch::async, [&] {
            ULONG sum = 0;
            LONG negated = 0;
            return object->Numbers(1, 2, 3, 4, &sum, &negated);
        }));
    for (auto& q : quick) EXPECT_EQ(q.get(), S_OK);
    // A wait of zero only asks for the state: the sleeping call is still running although all
    // eight others have returned.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Ends the sleep early, so the test does not wait out the 60000. It has to come before
    // slow.get(), which blocks until the call returns.
    testing_support::WakeSleepers();
    EXPECT_EQ(slow.get(), S_OK);
    // The threads use `object` by reference, so it is released only after every future has been
    // collected.
    object->Release();
}

TEST_F(InProcessServer, RpcSsIsARunningServiceOfTheHost) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    // The right to stop is asked for on opening, so the refusal further down comes from the
    // service not taking the control and not from a handle without the right.
    SC_HANDLE rpc = OpenServiceA(manager, "RPCSS", SERVICE_QUERY_STATUS | SERVICE_STOP);
    ASSERT_NE(rpc, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(rpc, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(ControlService(rpc, SERVICE_CONTROL_STOP, &status));
    // Read directly after the refused call, before another call can replace the thread's last
    // error.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    CloseServiceHandle(rpc);
    CloseServiceHandle(manager);
}

}  // namespace
