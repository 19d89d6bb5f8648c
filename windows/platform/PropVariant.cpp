/*
 * Manages what a PROPVARIANT owns: the tag decides which union member is live, so clearing and
 * copying each switch on it, and a kind that owns memory or a reference needs a case in both,
 * since `default` treats it as plain data.
 */
#include "platform/PropVariant.h"

#include "platform/ComObjects.h"

#include <cstring>
#include <string_view>

namespace {

LPWSTR copyText(LPCWSTR text) {
    // Counts UTF-16 units; the extra one carries the terminating zero along, so "ab" takes 3 units
    // or 6 bytes.
    const size_t length = std::u16string_view(text).size();
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
    if (copy != nullptr) std::memcpy(copy, text, (length + 1) * sizeof(WCHAR));
    return copy;
}

} // namespace

void PropVariantInit(PROPVARIANT* value) { std::memset(value, 0, sizeof(PROPVARIANT)); }

HRESULT PropVariantClear(PROPVARIANT* value) {
    if (value == nullptr) return S_OK;
    switch (value->vt) {
    case VT_LPWSTR: CoTaskMemFree(value->pwszVal); break;
    case VT_CLSID: CoTaskMemFree(value->puuid); break;
    case VT_UNKNOWN:
        if (value->punkVal) value->punkVal->Release();
        break;
    case VT_VECTOR | VT_UI1: CoTaskMemFree(value->caub.pElems); break;
    default: break;
    }
    // Zeroing also sets the tag to VT_EMPTY, so clearing the value a second time frees nothing.
    PropVariantInit(value);
    return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* destination, const PROPVARIANT* source) {
    if (destination == nullptr || source == nullptr) return E_POINTER;
    // Built aside and stored last, so a failed allocation leaves `destination` untouched. What
    // `destination` held before is overwritten without being freed.
    PROPVARIANT copy = *source;
    switch (source->vt) {
    case VT_LPWSTR:
        copy.pwszVal = source->pwszVal ? copyText(source->pwszVal) : nullptr;
        if (source->pwszVal && !copy.pwszVal) return E_OUTOFMEMORY;
        break;
    case VT_CLSID:
        copy.puuid = source->puuid ? static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID))) : nullptr;
        if (source->puuid && !copy.puuid) return E_OUTOFMEMORY;
        if (copy.puuid) *copy.puuid = *source->puuid;
        break;
    case VT_UNKNOWN:
        if (copy.punkVal) copy.punkVal->AddRef();
        break;
    case VT_VECTOR | VT_UI1: copy.caub.pElems = winplatform::shareTaskMemory(source->caub.pElems); break;
    default: break;
    }
    *destination = copy;
    return S_OK;
}
