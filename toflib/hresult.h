#pragma once

#include <cstdint>

namespace krel::toflib {

// The capture component's result codes: negative is failure. They keep the
// values callers and log readers know; errors of the operating system are
// carried in the 0x8007xxxx range with the errno value in the low bits.
using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80040216u);
// The "more data" answer of a size query: the length is known, the data
// was not asked for.
inline constexpr HRESULT HRESULT_MORE_DATA = static_cast<HRESULT>(0x800700EAu);
// Refusal of an operation that needs the built capture graph.
inline constexpr HRESULT HRESULT_INVALID_STATE = static_cast<HRESULT>(0x8007139Fu);

constexpr bool failed(HRESULT hr) { return hr < 0; }

// A negative errno value as a failure code; 0 stays S_OK.
constexpr HRESULT hresult_from_errno(int result)
{
    if (result >= 0) {
        return S_OK;
    }
    return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(-result) & 0xFFFFu));
}

}  // namespace krel::toflib
