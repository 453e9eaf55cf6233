// VARIANTs: their lifetime and their coercion between the scalar types and text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/ole_automation.h"

namespace {

// A value on its way between two types.
struct Value {
    // Names the one field below that holds the value; the others keep their defaults. Whole
    // numbers of every width are widened to long long, so a VT_UI4 of 4294967295 and a VT_I4 of -1
    // stay distinct until the target's range is checked.
    enum Kind { Empty, Integer, Real, Text } kind = Empty;
    long long integer = 0;
    double real = 0;
    std::string text;
};

// Matches bare type numbers, so a type with VT_BYREF or another flag bit set is not scalar.
// VariantChangeType relies on this when it tests the requested type unmasked.
bool Scalar(VARTYPE base) {
    switch (base) {
    case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT:
    case VT_R4: case VT_R8: case VT_BOOL: case VT_ERROR:
        return true;
    default:
        return false;
    }
}

// The value of `v` (a reference followed); false for a type this platform does not carry.
bool Read(const VARIANT& v, Value& out) {
    const VARTYPE base = v.vt & VT_TYPEMASK;
    const bool ref = (v.vt & VT_BYREF) != 0;
    // Must come before the cases below, which dereference the pointer without a further test.
    if (ref && v.byref == nullptr) return false;
    // One level is followed: the inner VARIANT may not be a reference itself, so the recursion
    // ends after one step even for a VARIANT that refers to itself.
    if (ref && base == VT_VARIANT) return (v.pvarVal->vt & VT_BYREF) == 0 && Read(*v.pvarVal, out);
    auto integer = [&out](long long value) {
        out.kind = Value::Integer;
        out.integer = value;
        return true;
    };
    switch (base) {
    case VT_EMPTY: out.kind = Value::Empty; return !ref;
    case VT_I1: return integer(ref ? *v.pcVal : v.cVal);
    case VT_UI1: return integer(ref ? *v.pbVal : v.bVal);
    case VT_I2: return integer(ref ? *v.piVal : v.iVal);
    // VARIANT_TRUE is -1, so a true value travels as the integer -1 and turns into the text "-1".
    case VT_BOOL: return integer(ref ? *v.pboolVal : v.boolVal);
    case VT_UI2: return integer(ref ? *v.puiVal : v.uiVal);
    case VT_I4: case VT_INT: case VT_ERROR: return integer(ref ? *v.plVal : v.lVal);
    case VT_UI4: case VT_UINT: return integer(ref ? *v.pulVal : v.ulVal);
    case VT_R4: out.kind = Value::Real; out.real = ref ? *v.pfltVal : v.fltVal; return true;
    case VT_R8: out.kind = Value::Real; out.real = ref ? *v.pdblVal : v.dblVal; return true;
    case VT_BSTR: out.kind = Value::Text; out.text = platform::com::Latin1FromBstr(ref ? *v.pbstrVal : v.bstrVal); return true;
    default: return false;
    }
}

// The value as a whole number, rounded to the nearest (halves to even).
HRESULT AsInteger(const Value& value, long long& out) {
    switch (value.kind) {
    case Value::Empty: out = 0; return S_OK;
    case Value::Integer: out = value.integer; return S_OK;
    case Value::Real: {
        // The limit lies just under the long long maximum of about 9.22e18. Casting a larger
        // double, an infinity or a NaN would be undefined behaviour.
        if (!std::isfinite(value.real) || std::fabs(value.real) > 9.2e18) return DISP_E_OVERFLOW;
        // With the default rounding mode 2.5 gives 2 and 3.5 gives 4.
        out = static_cast<long long>(std::nearbyint(value.real));
        return S_OK;
    }
    case Value::Text: {
        const char* begin = value.text.c_str();
        char* end = nullptr;
        const double number = std::strtod(begin, &end);
        while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
        // strtod also accepts hexadecimal, "inf" and "nan"; refusing x and n in the text keeps
        // those out. An unread remainder, as in "12abc", is a mismatch too.
        if (end == begin || end == nullptr || *end != '\0' || value.text.find_first_of("xXnN") != std::string::npos)
            return DISP_E_TYPEMISMATCH;
        // Goes back through the Real case so that text obeys the same rounding and range: "2.5"
        // gives 2 and "1e19" overflows.
        return AsInteger(Value{Value::Real, 0, number, {}}, out);
    }
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT AsReal(const Value& value, double& out) {
    if (value.kind == Value::Real) {
        out = value.real;
        return S_OK;
    }
    if (value.kind == Value::Text) {
        const char* begin = value.text.c_str();
        char* end = nullptr;
        out = std::strtod(begin, &end);
        if (end == begin || *end != '\0' || value.text.find_first_of("xXnN") != std::string::npos)
            return DISP_E_TYPEMISMATCH;
        return S_OK;
    }
    // Empty and Integer remain here, and AsInteger cannot fail for either; an empty value becomes
    // 0.0.
    long long integer = 0;
    const HRESULT hr = AsInteger(value, integer);
    out = static_cast<double>(integer);
    return hr;
}

// Narrows to the type of the VARIANT field passed in, checking the range first: 300 for a BYTE
// exceeds 255 and gives DISP_E_OVERFLOW, with `out` left as it was.
template <typename T>
HRESULT Fit(long long value, T& out) {
    if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
        value > static_cast<long long>(std::numeric_limits<T>::max()))
        return DISP_E_OVERFLOW;
    out = static_cast<T>(value);
    return S_OK;
}

// Overwrites `out` without releasing it, so it must own nothing on entry. The type is set after
// the value is stored: on failure `out` is still VT_EMPTY and the caller has nothing to free.
HRESULT Write(const Value& value, VARTYPE vt, VARIANT& out) {
    VariantInit(&out);
    if (vt == VT_BSTR) {
        std::string text;
        if (value.kind == Value::Text) {
            text = value.text;
        } else if (value.kind == Value::Integer) {
            text = std::to_string(value.integer);
        } else if (value.kind == Value::Real) {
            char buffer[40];
            // Fifteen significant digits hide binary rounding noise: the sum of 0.1 and 0.2 is
            // written as "0.3".
            std::snprintf(buffer, sizeof buffer, "%.15g", value.real);
            text = buffer;
        }
        out.bstrVal = platform::com::BstrFromLatin1(text);
        if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
        out.vt = VT_BSTR;
        return S_OK;
    }
    if (vt == VT_R4 || vt == VT_R8) {
        double real = 0;
        if (HRESULT hr = AsReal(value, real); FAILED(hr)) return hr;
        if (vt == VT_R4) {
            // A finite value beyond the float range is reported as an overflow, while infinities
            // and NaN pass on to the cast.
            if (std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
            out.fltVal = static_cast<float>(real);
        } else {
            out.dblVal = real;
        }
        out.vt = vt;
        return S_OK;
    }
    long long integer = 0;
    if (HRESULT hr = AsInteger(value, integer); FAILED(hr)) return hr;
    HRESULT hr = S_OK;
    switch (vt) {
    case VT_I1: hr = Fit(integer, out.cVal); break;
    case VT_UI1: hr = Fit(integer, out.bVal); break;
    case VT_I2: hr = Fit(integer, out.iVal); break;
    case VT_UI2: hr = Fit(integer, out.uiVal); break;
    case VT_I4: case VT_INT: hr = Fit(integer, out.lVal); break;
    case VT_UI4: case VT_UINT: hr = Fit(integer, out.ulVal); break;
    case VT_BOOL: out.boolVal = integer != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_ERROR: hr = Fit(integer, out.scode); break;
    default: return DISP_E_BADVARTYPE;
    }
    if (SUCCEEDED(hr)) out.vt = vt;
    return hr;
}

}  // namespace

// Releases nothing: it is for raw memory or for a VARIANT whose contents have been given away. One
// that still owns a string or an object needs VariantClear.
void VariantInit(VARIANT* value) {
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
    value->raw = 0;
}

HRESULT VariantClear(VARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    // The whole type is compared, so VT_BSTR with VT_BYREF does not match and the referenced
    // string stays with its owner.
    if (value->vt == VT_BSTR)
        SysFreeString(value->bstrVal);
    else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal != nullptr)
        value->punkVal->Release();
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    if (destination == source) return S_OK;
    // The bitwise copy is enough for scalars and references; a copied reference shares the
    // source's storage. Strings and objects need the extra step below.
    VARIANT copy = *source;
    if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
        source->punkVal->AddRef();
    }
    // The old value goes last: a failed allocation leaves the destination intact, and an object
    // held by both sides already has its new reference before the old one is released.
    VariantClear(destination);
    *destination = copy;
    return S_OK;
}

// Bits outside the type mask and VT_BYREF, such as VT_ARRAY, rule a type out. VT_VARIANT is
// accepted by reference only, VT_EMPTY and VT_NULL by value only.
bool VariantTypeSupported(VARTYPE vt) {
    const VARTYPE base = vt & VT_TYPEMASK;
    if ((vt & ~(VT_TYPEMASK | VT_BYREF)) != 0) return false;
    if (vt & VT_BYREF) return Scalar(base) || base == VT_BSTR || base == VT_VARIANT;
    return base == VT_EMPTY || base == VT_NULL || base == VT_BSTR || Scalar(base);
}

HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT /*flags*/, VARTYPE vt) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    if ((vt & VT_BYREF) != 0 || !(Scalar(vt) || vt == VT_BSTR)) return DISP_E_BADVARTYPE;
    Value value;
    // VT_NULL counts as a supported type but has no value to read, so it is answered before Read
    // would turn it into DISP_E_BADVARTYPE.
    if ((source->vt & VT_TYPEMASK) == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (!VariantTypeSupported(source->vt) || !Read(*source, value)) return DISP_E_BADVARTYPE;
    VARIANT result;
    const HRESULT hr = Write(value, vt, result);
    if (FAILED(hr)) return hr;
    // The result is complete before the destination is cleared, so both arguments may be the same
    // VARIANT and a failed conversion keeps the old value. The plain assignment then hands over
    // any string in `result`, which must not be cleared here.
    VariantClear(destination);
    *destination = result;
    return S_OK;
}
