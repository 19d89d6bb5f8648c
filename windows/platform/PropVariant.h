#pragma once

#include "platform/Com.h"

// PROPVARIANT, the tagged value of the Portable Devices property collections, with the kinds the shell uses:
// 32- and 64-bit unsigned integers, an HRESULT, UTF-16 text, a class id, an interface and a byte vector.
//
// - PropVariantClear frees what the value owns (text and class id and byte vector in task memory, a reference on an
//   interface) and leaves it VT_EMPTY. PropVariantCopy makes `destination` an independent value: text is copied, an
//   interface gains a reference, and a byte vector gains a holder of the same task memory block (never written by
//   its holders, so it reads the same as a copy).

using VARTYPE = WORD;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_CLSID = 72;
inline constexpr VARTYPE VT_VECTOR = 0x1000;

using SCODE = HRESULT;

struct ULARGE_INTEGER {
    ULONGLONG QuadPart;
};

struct CAUB {
    ULONG cElems;
    BYTE* pElems;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        ULONG ulVal;
        ULARGE_INTEGER uhVal;
        SCODE scode;
        LPWSTR pwszVal;
        CLSID* puuid;
        IUnknown* punkVal;
        CAUB caub;
    };
};
using REFPROPVARIANT = const PROPVARIANT&;

void PropVariantInit(PROPVARIANT* value);
HRESULT PropVariantClear(PROPVARIANT* value);
HRESULT PropVariantCopy(PROPVARIANT* destination, const PROPVARIANT* source);
