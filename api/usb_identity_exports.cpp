// Which USB module the USB link opens, and what the open one says of
// itself. Neither needs the library open: the choice is made before it.

#include <cstdio>
#include <cstring>

#include "base/exception_boundary.h"
#include "lirex/lirex.h"
#include "ports/usb_identity.h"

namespace {

constexpr size_t kMaxSerialChars = 127;

void copy_text(char (&out)[128], const std::string& text)
{
    std::snprintf(out, sizeof out, "%s", text.c_str());
}

}  // namespace

extern "C" LIREX_API LIREX_RC Lirex_SetUsbSerialNumber(const char* serial)
{
    return RunGuarded("Lirex_SetUsbSerialNumber", [&]() -> LIREX_RC {
        if (serial != nullptr && std::strlen(serial) > kMaxSerialChars) {
            return LIREX_RC_INVALID_ARG;
        }
        lirex::ports::set_wanted_usb_serial(serial != nullptr ? serial : "");
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_GetUsbIdentity(Lirex_UsbIdentity* identity)
{
    return RunGuarded("Lirex_GetUsbIdentity", [&]() -> LIREX_RC {
        if (identity == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto open = lirex::ports::usb_identity();
        if (!open) {
            return LIREX_RC_NOT_CONNECTED;
        }
        copy_text(identity->manufacturer, open->manufacturer);
        copy_text(identity->product, open->product);
        copy_text(identity->serial, open->serial);
        return LIREX_RC_SUCCESS;
    });
}
