/* The component-model types a client of KrelCom needs: identifiers, result
 * codes and the two base interfaces. Self-contained (only the fixed-width
 * integer header), so a client can use the module with dlopen and this
 * header alone.
 *
 * One file, two views. C++ sees the interfaces as abstract classes whose
 * virtual functions come in the component model's slot order and have no
 * virtual destructor, so the Itanium C++ ABI lays their tables out exactly
 * as the slot tables. C sees the same objects as structs holding lpVtbl, a
 * pointer to a struct of function pointers in slot order whose first
 * argument is the object (p->lpVtbl->Release(p)); there, a REFIID is a
 * pointer to the identifier, as a C++ reference is passed. The header
 * compiles as C99 and as C++17.
 *
 * On Windows all of these are the platform's own, from its headers (one
 * definition of each, shared with every other component a client uses). */
#ifndef KRELCOM_COMTYPES_H
#define KRELCOM_COMTYPES_H

#ifdef _WIN32

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif
#include <windows.h>
/* After <windows.h>: */
#include <objbase.h>
#include <unknwn.h>

#ifdef __cplusplus
#define KRELCOM_IDENTIFIER inline constexpr
#else
#define KRELCOM_IDENTIFIER static const
#endif

#else /* not _WIN32 */

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef int32_t BOOL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

/* An identifier constant: one definition for the whole program in C++, a
 * constant of each translation unit in C. */
#ifdef __cplusplus
#define KRELCOM_IDENTIFIER inline constexpr
#else
#define KRELCOM_IDENTIFIER static const
#endif

/* {00000000-0000-0000-C000-000000000046} */
KRELCOM_IDENTIFIER IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
/* {00000001-0000-0000-C000-000000000046} */
KRELCOM_IDENTIFIER IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#ifdef __cplusplus

using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// Result codes. The bit pattern is the contract; the values are negative
// as signed 32-bit numbers.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// System error numbers that reach clients wrapped in an HRESULT.
constexpr int32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr int32_t ERROR_MOD_NOT_FOUND = 126;
constexpr int32_t ERROR_PROC_NOT_FOUND = 127;
constexpr int32_t ERROR_BUSY = 170;

// 0x8007xxxx: facility "Win32" with the error number in the low 16 bits.
constexpr HRESULT HRESULT_FROM_WIN32(int32_t error) {
    return error <= 0
               ? static_cast<HRESULT>(error)
               : static_cast<HRESULT>((static_cast<uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;  // slot 0
    virtual ULONG AddRef() = 0;                                  // slot 1
    virtual ULONG Release() = 0;                                 // slot 2
};

struct IClassFactory : public IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;  // slot 3
    virtual HRESULT LockServer(BOOL lock) = 0;                                    // slot 4
};

#else /* C */

typedef const GUID* REFGUID;
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;

/* Non-zero when the identifiers are equal; takes pointers. */
static inline int IsEqualGUID(REFGUID a, REFGUID b) {
    int i;
    if (a->Data1 != b->Data1 || a->Data2 != b->Data2 || a->Data3 != b->Data3) return 0;
    for (i = 0; i < 8; ++i)
        if (a->Data4[i] != b->Data4[i]) return 0;
    return 1;
}
#define IsEqualIID(a, b) IsEqualGUID((a), (b))
#define IsEqualCLSID(a, b) IsEqualGUID((a), (b))

/* Result codes: constant expressions of type HRESULT, the same bit patterns
 * as the C++ view's. */
#define KRELCOM_HRESULT(bits) ((HRESULT)(bits##u))
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL KRELCOM_HRESULT(0x80004001)
#define E_NOINTERFACE KRELCOM_HRESULT(0x80004002)
#define E_POINTER KRELCOM_HRESULT(0x80004003)
#define E_FAIL KRELCOM_HRESULT(0x80004005)
#define E_UNEXPECTED KRELCOM_HRESULT(0x8000FFFF)
#define E_OUTOFMEMORY KRELCOM_HRESULT(0x8007000E)
#define E_INVALIDARG KRELCOM_HRESULT(0x80070057)
#define CLASS_E_NOAGGREGATION KRELCOM_HRESULT(0x80040110)
#define REGDB_E_READREGDB KRELCOM_HRESULT(0x80040150)
#define REGDB_E_CLASSNOTREG KRELCOM_HRESULT(0x80040154)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_BUSY 170

/* 0x8007xxxx: facility "Win32" with the error number in the low 16 bits. */
#define HRESULT_FROM_WIN32(error)             \
    ((int32_t)(error) <= 0 ? (HRESULT)(error) \
                           : (HRESULT)(((uint32_t)(error)&0xFFFFu) | 0x80070000u))

typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
    HRESULT (*QueryInterface)(IUnknown* self, REFIID iid, void** out); /* slot 0 */
    ULONG (*AddRef)(IUnknown* self);                                   /* slot 1 */
    ULONG (*Release)(IUnknown* self);                                  /* slot 2 */
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};

typedef struct IClassFactory IClassFactory;
typedef struct IClassFactoryVtbl {
    HRESULT (*QueryInterface)(IClassFactory* self, REFIID iid, void** out);
    ULONG (*AddRef)(IClassFactory* self);
    ULONG (*Release)(IClassFactory* self);
    HRESULT (*CreateInstance)
    (IClassFactory* self, IUnknown* outer, REFIID iid, void** out); /* slot 3 */
    HRESULT (*LockServer)(IClassFactory* self, BOOL lock);          /* slot 4 */
} IClassFactoryVtbl;
struct IClassFactory {
    const IClassFactoryVtbl* lpVtbl;
};

#endif /* __cplusplus */

#endif /* _WIN32 */

#endif /* KRELCOM_COMTYPES_H */
